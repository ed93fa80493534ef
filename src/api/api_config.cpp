// Configuration setters: they only store values into the setters' copy of
// the configuration.
#include "api/answer.h"
#include "api/handle_registry.h"
#include "config/presets.h"
#include "config/setters.h"
#include "instance/encoder_instance.h"
#include "base/result.h"
#include "varnek/varnek.h"

using namespace varnek;

namespace {

// A running encoding's pacing and back-pressure waits read the frame rate
// afresh once woken.
int32_t RateSet(EncoderInstance* inst, int32_t result) {
    // The setter is evaluated as the argument for result, so it has already run here and a woken
    // wait finds the new rate in the configuration. The notice goes out for a refused value too; a
    // wait woken then just reads the rate again.
    inst->output.Changes().Notify();
    return result;
}

}  // namespace

extern "C" {

int32_t apiEncoderSetImageSize(VarnekHandle handle, int32_t width, int32_t height) {
    // The named local keeps the handle in use until the export returns, and apiEncoderClose lets
    // such uses end before it closes the instance. A temporary would end the use at once, and the
    // pointer from FromHandle could then outlive its instance.
    HandleUse use(handle);
    // This export and apiEncoderSetImageFormat answer an unusable handle with 0, the others in
    // this file with a named code. A host that tests only for negative results would miss it.
    if (!use) return 0;
    // The setter's result goes straight to the host; unlike the exports that go through Answered,
    // this one adds no entry to the last error.
    return SetImageSize(&FromHandle(handle)->config, width, height);
}

int32_t apiEncoderSetImageFormat(VarnekHandle handle, int32_t code) {
    HandleUse use(handle);
    if (!use) return 0;
    // __func__ stands outside the lambda so that a failure is recorded under the export's name;
    // inside, it would name the lambda's operator(). Answered runs the lambda before it returns,
    // so code is still alive for the capture by reference. It also turns whatever the setter
    // throws into a result, so no exception reaches a C host.
    return Answered(handle, __func__, [&](EncoderInstance* inst) { return SetImageFormat(&inst->config, code); });
}

int32_t apiEncoderSetOutputSize(VarnekHandle handle, int32_t width, int32_t height) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_OUTPUT_SIZE_HANDLE;
    return SetOutputSize(&FromHandle(handle)->config, width, height);
}

int32_t apiEncoderSetOutputPath(VarnekHandle handle, const char* path) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_OUTPUT_PATH_HANDLE;
    return Answered(handle, __func__, [&](EncoderInstance* inst) { return SetOutputPath(&inst->config, path); });
}

int32_t apiEncodeerSetHeaderMetadata(VarnekHandle handle, HeaderMetadata metadata) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_METADATA_HANDLE;
    return SetHeaderMetadata(&FromHandle(handle)->config, metadata);
}

int32_t apiEncoderSetFps(VarnekHandle handle, double fps) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_FPS_HANDLE;
    EncoderInstance* inst = FromHandle(handle);
    // Any thread: the pushes read the rate meanwhile.
    if (inst->start_attempted != 0)
        return Answered(handle, __func__, [&](EncoderInstance* i) { return RateChangeAfterStart(i->config, fps); });
    // Reached only while no start has been attempted. After that RateChangeAfterStart gives the
    // answer and the rate the pushes pace by stays as it is, so that path has no wait to wake.
    return RateSet(inst, SetFps(&inst->config, fps));
}

int32_t apiEncoderSetVideoBitrate(VarnekHandle handle, int32_t kbps) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_VIDEO_BITRATE_HANDLE;
    return SetVideoBitrate(&FromHandle(handle)->config, kbps);
}

int32_t apiEncoderSetVideoProfile(VarnekHandle handle, const char* profile) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_VIDEO_PROFILE_HANDLE;
    return Answered(handle, __func__, [&](EncoderInstance* inst) { return SetVideoProfile(&inst->config, profile); });
}

int32_t apiEncoderSetVideoCodec(VarnekHandle handle, const char* name) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_VIDEO_CODEC_HANDLE;
    return Answered(handle, __func__, [&](EncoderInstance* inst) { return SetVideoCodec(&inst->config, name); });
}

// Hands gop to SetGopSize and returns that setter's result; the size already stored is not read
// back to the host.
int32_t apiEncoderGetGopSize(VarnekHandle handle, int32_t gop) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_GOP_HANDLE;
    return SetGopSize(&FromHandle(handle)->config, gop);
}

int32_t apiEncoderSetAspect(VarnekHandle handle, double aspect) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_ASPECT_HANDLE;
    return SetAspect(&FromHandle(handle)->config, aspect);
}

int32_t apiEncoderSetAudioSrcContext(VarnekHandle handle, int32_t channels, int32_t sample_rate, int32_t bits_per_sample) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_AUDIO_SRC_HANDLE;
    return SetAudioSrcContext(&FromHandle(handle)->config, channels, sample_rate, bits_per_sample);
}

// Differs from apiEncoderSetAudioSrcContext in the last argument, which is passed on as a sample
// format to SetAudioSrcContext2 and not as bits per sample.
int32_t apiEncoderSetAudioSrcContext2(VarnekHandle handle, int32_t channels, int32_t sample_rate, int32_t sample_fmt) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_AUDIO_SRC2_HANDLE;
    return SetAudioSrcContext2(&FromHandle(handle)->config, channels, sample_rate, sample_fmt);
}

int32_t apiEncoderSetAudioBitrate(VarnekHandle handle, int32_t kbps) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_AUDIO_BITRATE_HANDLE;
    return SetAudioBitrate(&FromHandle(handle)->config, kbps);
}

int32_t apiEncoderSetAudioEncodeContext(VarnekHandle handle, int32_t channels, int32_t sample_rate) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_AUDIO_ENCODE_HANDLE;
    return SetAudioEncodeContext(&FromHandle(handle)->config, channels, sample_rate);
}

int32_t apiEncoderSetAudioCodec(VarnekHandle handle, const char* name) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_AUDIO_CODEC_HANDLE;
    return Answered(handle, __func__, [&](EncoderInstance* inst) { return SetAudioCodec(&inst->config, name); });
}

// Takes no value, so a host can switch this on but not off through this export.
int32_t apiEncoderEnableNs(VarnekHandle handle) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_ENABLE_NS_HANDLE;
    return EnableNs(&FromHandle(handle)->config);
}

int32_t apiEncoderSetNsLevel(VarnekHandle handle, int32_t level) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_NS_LEVEL_HANDLE;
    return SetNsLevel(&FromHandle(handle)->config, level);
}

int32_t apiEncoderMp3VbrQuality(VarnekHandle handle, int32_t quality) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_MP3_QUALITY_HANDLE;
    return Answered(handle, __func__, [&](EncoderInstance* inst) { return SetMp3VbrQuality(&inst->config, quality); });
}

int32_t apiEncoderSetVideoPktPushMode(VarnekHandle handle, int32_t mode) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_PUSH_MODE_HANDLE;
    // The mode also settles where the encoder is drained: under mode 0 apiEncodePushVideoTrailer
    // does it in the calling host thread. Once a start has been attempted the plain setter is not
    // reached, and PushModeChangeAfterStart gives the answer.
    if (FromHandle(handle)->start_attempted != 0)
        return Answered(handle, __func__,
                        [&](EncoderInstance* i) { return PushModeChangeAfterStart(i->config, mode); });
    return SetVideoPktPushMode(&FromHandle(handle)->config, mode);
}

int32_t apiEncoderEnableHW(VarnekHandle handle) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_ENABLE_HW_HANDLE;
    return EnableHw(&FromHandle(handle)->config);
}

// apiEncoderSetAudioTrackOrgStream with track 0 ends in the same setter, so a change to how track
// 0 takes its stream shows in both exports.
int32_t apiEncoderSetAudioOrgStream(VarnekHandle handle, AVStream* stream) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_AUDIO_ORG_STREAM_HANDLE;
    return SetAudioOrgStream(&FromHandle(handle)->config, stream);
}

int32_t apiEncoderSetVideoOrgStream(VarnekHandle handle, AVStream* stream) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_VIDEO_ORG_STREAM_HANDLE;
    return SetVideoOrgStream(&FromHandle(handle)->config, stream);
}

// With crash safety the last writer still has to finish the file after the writers count as done;
// apiEncoderGetStats answers VARNEK_STATE_FINISHING for that time.
int32_t apiEncoderSetCrashSafe(VarnekHandle handle, int32_t interval_ms) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_CRASH_SAFE_HANDLE;
    return Answered(handle, __func__, [&](EncoderInstance* inst) { return SetCrashSafe(&inst->config, interval_ms); });
}

int32_t apiEncoderSetOutputFormat(VarnekHandle handle, int32_t code) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_OUTPUT_FORMAT_HANDLE;
    // A preset sets a frame rate too.
    EncoderInstance* inst = FromHandle(handle);
    return RateSet(inst, SetOutputFormat(&inst->config, code));
}

namespace {

// Takes no HandleUse of its own: the caller must hold one for the whole call, since the handle is
// turned into an instance without a check. The caller also passes its own __func__ as where,
// because here it would name this helper in the last error.
int32_t SetInfo(VarnekHandle handle, const char* where, AVMediaType type, const char* title, const char* language) {
    return Answered(handle, where, [&](EncoderInstance* inst) {
        // The streams are made by the start; a later title would reach none.
        if (inst->start_attempted != 0) return VARNEK_ERR_SET_AFTER_START;
        return SetStreamInfo(&inst->config, type, title, language);
    });
}

}  // namespace

int32_t apiEncoderSetFastStart(VarnekHandle handle, int32_t on) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_FAST_START_HANDLE;
    return Answered(handle, __func__, [&](EncoderInstance* inst) {
        // Tested before the value, so after a start even on = 2 answers
        // VARNEK_ERR_SET_AFTER_START, while before it 2 answers VARNEK_ERR_FAST_START_VALUE.
        // Either way fast_start keeps its former value.
        if (inst->start_attempted != 0) return VARNEK_ERR_SET_AFTER_START;
        if (on != 0 && on != 1) return VARNEK_ERR_FAST_START_VALUE;
        inst->config.fast_start = on;
        return kOk;
    });
}

int32_t apiEncoderSetVideoStreamInfo(VarnekHandle handle, const char* title_utf8, const char* language) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_STREAM_INFO_HANDLE;
    return SetInfo(handle, __func__, AVMEDIA_TYPE_VIDEO, title_utf8, language);
}

}  // extern "C"
