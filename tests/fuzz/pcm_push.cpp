// PCM pushes after a real start: host formats, encoders, containers, noise
// suppression, audio tracks beside track 0 (each its own format, pushed in
// any order, a track number that is not there included), block sizes and
// bytes from the input.
#include <climits>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include "fuzz/fuzz_common.h"

using namespace varnek::fuzz;

namespace {

// 2 is listed twice, so stereo is drawn twice as often; 0 and -1 are no channel counts at all.
constexpr int32_t kChannels[] = {1, 2, 2, 6, 3, 4, 5, 7, 8, 0, 9, -1};
constexpr int32_t kRates[] = {44100, 48000, 32000, 22050, 16000, 11025, 8000, 96000, 1000, 768000, 999, 0};
// Planar formats stand beside interleaved ones. -1 is AV_SAMPLE_FMT_NONE and 99 lies past FFmpeg's
// list.
constexpr int32_t kFormats[] = {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_FLT,  AV_SAMPLE_FMT_S32,  AV_SAMPLE_FMT_U8,
                                AV_SAMPLE_FMT_DBL, AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_S64,
                                -1,                99};
// Encoder and file name are drawn as one pair, so an input cannot combine them freely.
struct Output {
    const char* codec;
    const char* file;
};
// aac, mp3 and pcm_s16le come back with a second container, so the same encoder meets different
// muxers.
constexpr Output kOutputs[] = {{"aac", "out.mka"},      {"mp3", "out.mp3"},  {"mp2", "out.mkv"},
                               {"ac3", "out.mka"},      {"vorbis", "out.mka"}, {"pcm_s16le", "out.mka"},
                               {"aac", "out.mp4"},      {"mp3", "out.flv"},  {"flac", "out.mka"},
                               {"nellymoser", "out.flv"}, {"pcm_s16le", "out.flv"}};
// For track 0 a 0 skips the encode setter; for the further tracks it is passed on as the rate.
constexpr int32_t kEncoderRates[] = {0, 44100, 48000, 22050, 8000, 32000};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Init();
    return 0;
}

// Settings are drawn up front even where they end up unused, such as ns_level without suppression.
// The order of the draws gives saved inputs their meaning, so a moved or added draw changes them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int32_t channels = in.PickValueInArray(kChannels);
    // Half the inputs take a listed rate; the others may give any 32-bit value, negative ones
    // included.
    const int32_t rate = in.ConsumeBool() ? in.PickValueInArray(kRates) : in.ConsumeIntegral<int32_t>();
    const bool second_setter = in.ConsumeBool();
    const int32_t format = in.PickValueInArray(kFormats);
    const Output& o = in.PickValueInArray(kOutputs);
    const int32_t enc_channels = in.ConsumeIntegralInRange(1, 2);
    const int32_t enc_rate = in.PickValueInArray(kEncoderRates);
    const bool ns = in.ConsumeIntegralInRange(0, 2) == 0;
    const int32_t ns_level = in.ConsumeIntegralInRange(-1, 4);
    const int tracks = in.ConsumeIntegralInRange(0, 3);

    VarnekHandle h = apiEncoderCreate();
    apiEncoderSetOutputPath(h, FreshOutput(o.file).c_str());
    // Only the second setter receives the drawn format; the first is given 16 in its place.
    if (second_setter)
        apiEncoderSetAudioSrcContext2(h, channels, rate, format);
    else
        apiEncoderSetAudioSrcContext(h, channels, rate, 16);
    // With enc_rate 0 the call is left out, so enc_channels has no effect and the encoder settings
    // stay at their defaults.
    if (enc_rate) apiEncoderSetAudioEncodeContext(h, enc_channels, enc_rate);
    apiEncoderSetAudioCodec(h, o.codec);
    // The setters' answers are ignored: a value such as -1 may be refused, and the run goes on
    // with what was set before.
    if (in.ConsumeBool()) apiEncoderSetAudioBitrate(h, in.ConsumeIntegralInRange(-1, 400));
    // Made for one input in four, whatever the codec, so the MP3 setting also meets encoders that
    // are not MP3.
    if (in.ConsumeIntegralInRange(0, 3) == 0) apiEncoderMp3VbrQuality(h, in.ConsumeIntegralInRange(0, 9));
    if (ns) {
        apiEncoderEnableNs(h);
        apiEncoderSetNsLevel(h, ns_level);
    }
    // Tracks 1.. take their own format; a refusal must be a named value.
    int32_t added = 0;
    for (int k = 0; k < tracks; ++k) {
        int32_t number = 0;
        const int32_t r = apiEncoderAddAudioTrack(h, in.PickValueInArray(kChannels), in.PickValueInArray(kRates),
                                                  in.PickValueInArray(kFormats), &number);
        if (r >= 0 && r != VARNEK_OK) Finding("track add answered", r);
        if (r != VARNEK_OK) continue;
        // Accepted tracks must be numbered 1, 2, 3 without gaps, and a refused one uses up no
        // number: if the first add is refused and the second accepted, added is still 0 and the
        // answer must be 1.
        if (number != added + 1) Finding("track added as", number);
        added = number;
        if (in.ConsumeBool())
            apiEncoderSetAudioTrackEncodeContext(h, number, in.ConsumeIntegralInRange(-1, 9),
                                                 in.PickValueInArray(kEncoderRates), in.ConsumeIntegralInRange(-1, 600));
        if (in.ConsumeIntegralInRange(0, 2) == 0) apiEncoderSetAudioTrackNs(h, number, in.ConsumeIntegralInRange(-2, 4));
    }
    // Many drawn combinations cannot start; that is no finding, but the handle still has to be
    // closed.
    if (apiEncoderEncode(h) != VARNEK_OK) {
        apiEncoderClose(h);
        return 0;
    }
    const int pushes = in.ConsumeIntegralInRange(0, 16);
    for (int i = 0; i < pushes && in.remaining_bytes() > 0; ++i) {
        // Half the blocks may be large; the other half stay near zero, where empty and negative
        // sizes are likely to turn up.
        int32_t bytes = in.ConsumeBool() ? in.ConsumeIntegralInRange(0, 65536) : in.ConsumeIntegralInRange(-2, 64);
        // A negative count must not be cast to size_t, where -2 would become a huge size. The
        // buffer is then empty while the descriptor still carries the negative count.
        std::vector<uint8_t> pcm = Bytes(in, bytes > 0 ? static_cast<size_t>(bytes) : 0);
        // One descriptor in sixteen pairs a null pointer with the drawn byte count. The buffer
        // dies at the end of the pass, so a push that kept the pointer would read freed memory.
        AudioBufferDesc d{in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : pcm.data(), bytes};
        // Mostly a track that is there; now and then one past the last.
        const int32_t track = added > 0 ? in.ConsumeIntegralInRange(0, added + (in.ConsumeIntegralInRange(0, 7) == 0))
                                        : 0;
        // Track 0 can be reached through both calls, so the input picks one. With two added tracks
        // the number is normally 0 to 2, and in one draw of eight the range grows to 3, which does
        // not exist.
        const int32_t r = track == 0 && in.ConsumeBool() ? apiEncoderPushAudio(h, &d) : apiEncoderPushAudioTrack(h, track, &d);
        if (r >= 0 && r != VARNEK_OK) Finding("PCM push answered", r);
    }
    // The host supplies no stamps here, so a trailer refused by the muxer is not excused.
    EndAndClose(h);
    return 0;
}
