// Encoding context: everything the later stages and the worker threads rely on.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/result.h"
#include "log/debug_log.h"
#include "log/traces.h"
#include "output/crash_safe.h"
#include "platform/hw_encoder.h"
#include "platform/system_info.h"
#include "setup/setup.h"
#include "video/picture_conversion.h"

namespace varnek {

namespace {

// Logs how far the setup has come, so the last number in the log lies before the step that failed.
// The numbers are fixed by the callers and are not positions in the source.
void Checkpoint(int line) { DebugLogf(trace::kEncodeContextStep, line); }

// Lower-cased text from the last '.', or empty when there is none or it is
// the first character.
std::string LowerExtension(const char* path) {
    std::string lower(path);
    // tolower is undefined for negative values, which a plain char can hold for non-ASCII path
    // bytes.
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    size_t dot = lower.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::string();
    return lower.substr(dot);
}

// PCM and ADPCM ids from PCM_S16LE up to ADPCM_G722; 0 never matches.
bool IsPcmOrAdpcm(AVCodecID id) { return static_cast<uint32_t>(id) - 0x10000u <= 0x101Cu; }

// 320000 is also the ceiling ApplyCodecRules keeps for aac, and RoundAudioBitrate leaves it
// unchanged: 351000 / 32000 gives 10, times 32000 is 320000 again.
void ReplaceWithAac(EncoderConfig* cfg) {
    snprintf(cfg->audio_codec, sizeof cfg->audio_codec, "%s", "aac");
    cfg->audio_bitrate = 320000;
}

// Compares codec ids, so different encoder names of one codec are treated alike. An empty or
// unknown name leaves AV_CODEC_ID_NONE, which matches no rule, and the configured name then stays.
void ApplyContainerRules(EncoderConfig* cfg, const std::string& ext) {
    AVCodecID id = AV_CODEC_ID_NONE;
    if (cfg->audio_codec[0]) {
        if (const AVCodec* c = FindEncoderByName(cfg->audio_codec)) id = c->id;
    }
    if (ext == ".mp4" && IsPcmOrAdpcm(id)) ReplaceWithAac(cfg);
    // WAV readers know PCM and ADPCM only; a compressed codec there gives a
    // file nothing decodes.
    if (ext == ".wav" && id != AV_CODEC_ID_NONE && !IsPcmOrAdpcm(id))
        snprintf(cfg->audio_codec, sizeof cfg->audio_codec, "%s", "pcm_s16le");
    if (ext == ".mov" && id == AV_CODEC_ID_ADPCM_IMA_WAV) ReplaceWithAac(cfg);
    if ((ext == ".m2ts" || ext == ".mts" || ext == ".ts") && IsPcmOrAdpcm(id)) ReplaceWithAac(cfg);
}

void ApplyCodecRules(EncoderConfig* cfg) {
    // A reference into cfg, so each limit below changes the configured rate directly.
    int32_t& rate = cfg->audio_bitrate;
    const char* name = cfg->audio_codec;
    if (strcmp(name, "nellymoser") == 0) cfg->sample_fmt = AV_SAMPLE_FMT_FLT;
    if (strcasecmp(name, "libmp3lame") == 0 && rate > 320000) rate = 320000;
    if (strcasecmp(name, "ac3") == 0) {
        if (rate < 64000) rate = 64000;
        if (rate > 644000) rate = 644000;
        // Rounds up to the next multiple of 16000: 100000 / 16000 is 6, so the rate becomes 7 *
        // 16000 = 112000.
        if (rate % 16000 != 0) rate = (rate / 16000 + 1) * 16000;
    } else if (strcasecmp(name, "mp2") == 0) {
        // Rounds down, unlike ac3: 100000 becomes 96000, which RoundAudioBitrate then keeps.
        if (rate % 32000 != 0) rate = (rate / 32000) * 32000;
    } else if (strcasecmp(name, "dca") == 0) {
        // The channel count stays as configured (at most 2 below): DTS needs one.
        SetCodecOption(cfg, "strict", "experimental");
    } else if (strcasecmp(name, "libvorbis") == 0) {
        if (rate <= 48000) rate = 48000;
    } else if (strcasecmp(name, "aac") == 0) {
        if (rate <= 32000) rate = 32000;
        if (rate >= 320000) rate = 320000;
        SetCodecOption(cfg, "strict", "-2");
    }
}

// To a multiple of 32000: down when less than 1000 above one, else up. A
// host's rate near the 32-bit limit keeps the largest multiple that fits
// instead of overflowing.
int32_t RoundAudioBitrate(int32_t rate) {
    // 128999 + 31000 is 159999 and gives 128000, while 129000 reaches 160000 and gives 160000. The
    // sum is made in 64 bits, so it cannot overflow.
    const int64_t rounded = (int64_t{rate} + 31000) / 32000 * 32000;
    return static_cast<int32_t>(std::min<int64_t>(rounded, INT32_MAX / 32000 * 32000));
}

int32_t CreatePictureRing(EncoderInstance* inst) { return inst->video->OpenPictureRing(); }

}  // namespace

// A rate far outside what sound cards give makes the resampler's filter
// (and every push) enormous.
int32_t CheckAudioSource(const EncoderConfig& cfg) {
    if (cfg.src_sample_rate < kMinSourceRate || cfg.src_sample_rate > kMaxSourceRate)
        return VARNEK_ERR_AUDIO_SOURCE_RATE;
    if (cfg.src_channels > kMaxSourceChannels) return VARNEK_ERR_AUDIO_SOURCE_CHANNELS;
    return kOk;
}

namespace {

// Prepares one track and changes its snapshot in place, so the adjusted codec, rate and format are
// what later readers of that snapshot see.
int32_t PrepareAudio(EncoderInstance* inst, int track, const std::string& ext) {
    EncoderConfig& cfg = inst->TrackSnapshot(track);
    AudioPipeline* ap = inst->Track(track);
    if (track == 0) Checkpoint(1087);
    ap->OpenQueue();
    if (track == 0) Checkpoint(1097);
    // A copied track needs only its queue; the source check, codec rules, resampler and writer
    // buffer serve encoding.
    if (cfg.audio_copy == 1) return kOk;
    const int32_t source = CheckAudioSource(cfg);
    if (source != kOk) return source;

    // The container rules go first because they may replace the codec whose limits ApplyCodecRules
    // applies. Both precede the resampler, since nellymoser changes the sample format.
    ApplyContainerRules(&cfg, ext);
    ApplyCodecRules(&cfg);
    int32_t r = SetupResampler(inst, track);
    if (r < 0) return r;
    // Runs after the codec limits and can still move their result: the 112000 from the ac3 example
    // ends as 128000.
    cfg.audio_bitrate = RoundAudioBitrate(cfg.audio_bitrate);

    return ap->OpenWriterBuffer();
}

// Keeps a GOP of 1 or more; otherwise takes the whole frames of one second, so 29.97 fps gives 29,
// which the crash-safe interval may then change. A second call leaves a positive result alone.
void SetGopFromFps(EncoderInstance* inst) {
    if (inst->snapshot.gop_size >= 1) return;
    // Without video the rate may be anything; keep the conversion defined.
    const double fps = std::isfinite(inst->snapshot.fps) ? std::max(0.0, std::min(inst->snapshot.fps.get(), kMaxFps)) : 0.0;
    inst->snapshot.gop_size = static_cast<int32_t>(fps);
    if (inst->snapshot.crash_safe_ms > 0)
        inst->snapshot.gop_size = CrashSafeGop(inst->snapshot.gop_size, fps, inst->snapshot.crash_safe_ms);
}

}  // namespace

// Completes the snapshot in a fixed order: checks, video queue and frame, audio tracks, then
// encoder options, which need the final codec name. A failure returns at once, and what was opened
// before it is not released here.
int32_t InitEncodeContext(EncoderInstance* inst) {
    Checkpoint(988);
    const std::string ext = LowerExtension(inst->snapshot.output_path);
    if (ext.empty()) return VARNEK_ERR_NO_EXTENSION;
    // Time base, GOP and ring size all derive from the rate; an undefined one
    // would build a stream no player can time.
    if (inst->snapshot.has_video == 1 && !inst->snapshot.video_org_stream &&
        !FpsTakenByStart(inst->snapshot.fps))
        return VARNEK_ERR_BAD_FPS;

    if (inst->snapshot.has_video == 1) {
        Checkpoint(1009);
        inst->video->OpenQueue();
        if (!inst->snapshot.video_org_stream) {
            int32_t r = AllocEncodeFrame(inst);
            if (r < 0) return r;
            Checkpoint(1020);
            if (inst->snapshot.hw_enabled != 0) {
                const HwSubstitution hw =
                    ChooseHwEncoder(inst->snapshot.video_codec, inst->snapshot.out_width, inst->snapshot.out_height);
                // The new name also steers the option block further down, which compares it with
                // libx264 and libx265; a substitute with another name gets neither software set.
                if (hw.name) snprintf(inst->snapshot.video_codec, sizeof inst->snapshot.video_codec, "%s", hw.name);
                if (hw.no_bframes) SetCodecOption(&inst->snapshot, "bf", "0");
            }
            DebugLogf(trace::kVideoCodec, inst->snapshot.video_codec);
            // Any value other than 1 becomes 0, leaving later readers two modes to handle.
            inst->snapshot.push_mode = inst->snapshot.push_mode == 1 ? 1 : 0;
            if (inst->snapshot.push_mode == 1) {
                r = CreatePictureRing(inst);
                if (r < 0) return r;
                Checkpoint(1076);
            }
        }
    }

    if (inst->snapshot.has_audio == 1) {
        int32_t r = PrepareAudio(inst, 0, ext);
        if (r < 0) return r;
    }
    // Track 0 depends on has_audio above; the further tracks are prepared whenever they exist.
    for (int k = 1; k < kMaxAudioTracks; ++k) {
        if (!inst->Track(k)) continue;
        int32_t r = PrepareAudio(inst, k, ext);
        if (r < 0) return r;
    }

    if (!inst->snapshot.video_org_stream) {
        char cpus[16];
        snprintf(cpus, sizeof cpus, "%d", GetCpuCount());
        if (strcmp(inst->snapshot.video_codec, "libx264") == 0) {
            Checkpoint(1213);
            SetX264Options(inst);
            Checkpoint(1228);
            // Comes after SetX264Options, whose table asks for one thread; in the reverse order
            // that 1 would be the last value set.
            SetCodecOption(&inst->snapshot, "threads", cpus);
        } else if (strcasecmp(inst->snapshot.video_codec, "libx265") == 0) {
            SetCodecOption(&inst->snapshot, "preset", "ultrafast");
            SetCodecOption(&inst->snapshot, "crf", "23");
            SetCodecOption(&inst->snapshot, "threads", cpus);
        }
        // For libx264 the GOP was already worked out inside SetX264Options; for the other encoders
        // this is the first call.
        SetGopFromFps(inst);
        char gop[16];
        snprintf(gop, sizeof gop, "%d", inst->snapshot.gop_size);
        // The longest and shortest keyframe distances get the same value, which asks for evenly
        // spaced keyframes.
        SetCodecOption(&inst->snapshot, "g", gop);
        SetCodecOption(&inst->snapshot, "keyint_min", gop);
    }
    return kOk;
}

int32_t SetupResampler(EncoderInstance* inst, int track) {
    return inst->Track(track)->OpenResampler();
}

int32_t AllocEncodeFrame(EncoderInstance* inst) { return inst->video->OpenEncodeFrame(); }

int32_t SetX264Options(EncoderInstance* inst) {
    // Needed here too, because InitEncodeContext calls this function before its own GOP step and
    // the text below must hold the final number.
    SetGopFromFps(inst);
    char gop[16];
    snprintf(gop, sizeof gop, "%d", inst->snapshot.gop_size);
    // Favours speed over compression: no B-frames, one reference, no trellis, no loop filter and
    // the simpler entropy coder. "-loop" clears that single flag and leaves the others as they
    // are.
    static const char* const kSet[][2] = {
        {"coder", "0"},         {"flags", "-loop"},
        {"cmp", "chroma"},      {"partitions", "-parti8x8-parti4x4-partp8x8-partb8x8"},
        {"me_method", "dia"},   {"subq", "0"},
        {"me_range", "16"},     {"sc_threshold", "0"},
        {"i_qfactor", "0.71"},  {"b_strategy", "0"},
        {"qcomp", "0.6"},       {"qmin", "0"},
        {"qmax", "69"},         {"qdiff", "4"},
        {"bf", "0"},            {"refs", "1"},
        {"trellis", "0"},       {"wpredp", "0"},
        {"direct-pred", "1"},   {"aq-mode", "0"},
        {"b-pyramid", "0"},     {"mixed-refs", "0"},
        {"weightb", "0"},       {"8x8dct", "0"},
        {"fast-pskip", "1"},    {"mbtree", "0"},
        {"threads", "1"},
    };
    for (const auto& kv : kSet) SetCodecOption(&inst->snapshot, kv[0], kv[1]);
    SetCodecOption(&inst->snapshot, "g", gop);
    SetCodecOption(&inst->snapshot, "keyint_min", gop);
    return kOk;
}

}  // namespace varnek
