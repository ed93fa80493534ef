// Any sequence of setters with any arguments, then a start, pushes of both
// media, the end marks (or a stop) and the close. Paths stay in the fuzz
// directory; sizes stay small enough that an allocation is never the story.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <limits>

#include "fuzz/fuzz_common.h"
#include "support/tiny_source.h"

using namespace varnek::fuzz;
using varnek::test::TinyInput;
using varnek::test::TinySource;

namespace {

// Opened once at init and kept open, since cases 20 and 21 of Setter lend its streams to the
// encoder in run after run.
TinyInput g_source;

constexpr const char* kExtensions[] = {".mp4", ".mkv", ".avi", ".flv", ".mpg", ".vob", ".ts", ".mov", ".mp3",
                                       ".m4a", ".wav", ".rmvb", ".rm", ".dat", ".3gp", ".webm", ".m3u8",
                                       ".divx", ".ogg", ".asf", ".swf", ""};
constexpr const char* kVideoCodecs[] = {"libx264", "mpeg4", "xvid", "h264", "mpeg2video", "mpeg1video", "flv",
                                        "divx", "mjpeg", "wmv2", "h263", "copy", "", "nonesuch", "libvpx"};
constexpr const char* kAudioCodecs[] = {"aac", "mp3", "mp2", "ac3", "vorbis", "pcm_s16le", "flac",
                                        "copy", "", "nonesuch", "adpcm_ima_wav", "wmav2", "nellymoser"};
constexpr int32_t kInts[] = {0, 1, -1, 2, 3, 7, 16, 17, 64, 100, 240, 320, 1000, 44100, INT_MAX, INT_MIN};
// Apart from INT_MAX the sides are at most 96, which keeps valid pictures small; 33 and 65 are
// odd, and the rest are zero, negative or 1.
constexpr int32_t kSides[] = {16, 32, 33, 48, 64, 65, 96, 0, -2, 1, INT_MAX, INT_MIN};
constexpr double kRates[] = {25, 30, 29.97, 8, 1, 0.5, 0, -1, 1e6, 1e-9, 1e300};
constexpr int32_t kPresets[] = {0x100, 0x120, 0x14F, 0x900, 0x901, 0x904, 0x905, 0, -1, 0x150};

// Half the draws come from the list, because a random 32-bit number would seldom hit a small or
// boundary value.
int32_t Int(FuzzedDataProvider& in) {
    return in.ConsumeBool() ? in.PickValueInArray(kInts) : in.ConsumeIntegral<int32_t>();
}
int32_t Side(FuzzedDataProvider& in) { return in.PickValueInArray(kSides); }
// NaN and infinity get a quarter of the draws each: both slip past simple range tests, as
// comparisons with NaN are false and infinity is greater than zero.
double Rate(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: return std::numeric_limits<double>::quiet_NaN();
        case 1: return std::numeric_limits<double>::infinity();
        case 2: return in.ConsumeFloatingPoint<double>();
        default: return in.PickValueInArray(kRates);
    }
}
// A codec or profile name: from the list, or bytes of the input.
std::string Name(FuzzedDataProvider& in, const char* const* list, size_t n) {
    if (in.ConsumeIntegralInRange(0, 7) == 0) return in.ConsumeRandomLengthString(40);
    // n must be at least 1; with 0 the unsigned n - 1 would wrap to the largest size_t and index
    // far outside the list.
    return list[in.ConsumeIntegralInRange<size_t>(0, n - 1)];
}

// FUZZ_TRACE=1 names every call, to read a finding back.
bool Trace() {
    // The environment is read on the first call only; later calls reuse the answer.
    static const bool on = getenv("FUZZ_TRACE") != nullptr;
    return on;
}

// Makes one drawn call on a handle that has not been started. Answers are ignored, because
// refusing a bad argument is allowed; what matters is that the later start and pushes cope with
// whatever state results. Draw 25 reaches the default and calls nothing.
void Setter(FuzzedDataProvider& in, VarnekHandle h) {
    const int call = in.ConsumeIntegralInRange(0, 25);
    if (Trace()) fprintf(stderr, "setter %d\n", call);
    switch (call) {
        case 0: {
            const int32_t w = Side(in), ht = Side(in);
            if (Trace()) fprintf(stderr, "  %d x %d\n", w, ht);
            apiEncoderSetImageSize(h, w, ht);
            break;
        }
        // Half the draws stay between 999 and 1006, the range Pushes also uses for its pictures,
        // so the two can agree.
        case 1: apiEncoderSetImageFormat(h, in.ConsumeBool() ? in.ConsumeIntegralInRange(999, 1006) : Int(in)); break;
        case 2: {
            const int32_t w = Side(in), ht = Side(in);
            if (Trace()) fprintf(stderr, "  %d x %d\n", w, ht);
            apiEncoderSetOutputSize(h, w, ht);
            break;
        }
        case 3: {
            // A name of the fuzz directory's own: out, any characters, a known extension.
            std::string tail = in.ConsumeRandomLengthString(12);
            // A slash would lead into another directory, and a zero byte would end the C string
            // before the extension.
            for (char& c : tail)
                if (c == '/' || c == '\0' || c == '%') c = '_';
            // The "out" prefix lets the next FreshOutput find and delete the file. Since that call
            // removes earlier outputs, this case belongs before the start, while no output is
            // being written.
            const std::string path =
                FreshOutput("out" + tail + in.PickValueInArray(kExtensions));
            apiEncoderSetOutputPath(h, path.c_str());
            break;
        }
        case 4: {
            HeaderMetadata m{};
            const std::string t = in.ConsumeRandomLengthString(64);
            // Two input bytes form one 16-bit unit, low byte first: 0x41 then 0x00 gives 0x0041.
            // An odd last byte is dropped, and the bound leaves the final unit at the zero set by
            // m{}, so the title stays terminated.
            for (size_t i = 0; i + 1 < t.size() && i / 2 + 1 < VARNEK_METADATA_UNITS; i += 2)
                m.title[i / 2] = uint16_t(uint8_t(t[i]) | uint8_t(t[i + 1]) << 8);
            m.comment[0] = 0xD800;  // a lone surrogate
            apiEncodeerSetHeaderMetadata(h, m);
            break;
        }
        case 5: apiEncoderSetFps(h, Rate(in)); break;
        case 6: apiEncoderSetVideoBitrate(h, Int(in)); break;
        case 7: {
            const std::string p = in.ConsumeRandomLengthString(16);
            // The string is drawn before the choice of null, so it uses up input in both cases.
            apiEncoderSetVideoProfile(h, in.ConsumeBool() ? nullptr : p.c_str());
            break;
        }
        case 8: apiEncoderSetVideoCodec(h, Name(in, kVideoCodecs, std::size(kVideoCodecs)).c_str()); break;
        case 9: apiEncoderGetGopSize(h, Int(in)); break;
        case 10: apiEncoderSetAspect(h, Rate(in)); break;
        case 11: apiEncoderSetAudioSrcContext(h, in.ConsumeIntegralInRange(-1, 10), Int(in), Int(in)); break;
        case 12:
            apiEncoderSetAudioSrcContext2(h, in.ConsumeIntegralInRange(-1, 10), Int(in),
                                          in.ConsumeIntegralInRange(-2, 13));
            break;
        case 13: apiEncoderSetAudioBitrate(h, Int(in)); break;
        case 14: apiEncoderSetAudioEncodeContext(h, in.ConsumeIntegralInRange(-1, 8), Int(in)); break;
        case 15: apiEncoderSetAudioCodec(h, Name(in, kAudioCodecs, std::size(kAudioCodecs)).c_str()); break;
        case 16: apiEncoderEnableNs(h); break;
        case 17: apiEncoderSetNsLevel(h, Int(in)); break;
        case 18: apiEncoderMp3VbrQuality(h, in.ConsumeIntegralInRange(-2, 11)); break;
        case 19: apiEncoderSetVideoPktPushMode(h, in.ConsumeIntegralInRange(-1, 2)); break;
        // Null is passed half the time, which also covers taking back a stream set by an earlier
        // call.
        case 20: apiEncoderSetAudioOrgStream(h, in.ConsumeBool() ? g_source.audio() : nullptr); break;
        case 21: apiEncoderSetVideoOrgStream(h, in.ConsumeBool() ? g_source.video() : nullptr); break;
        case 22: apiEncoderSetOutputFormat(h, in.ConsumeBool() ? in.PickValueInArray(kPresets) : Int(in)); break;
        case 23: {
            RmvbEncodeParam p{};
            const std::string a = in.ConsumeRandomLengthString(80), q = in.ConsumeRandomLengthString(80);
            // The copy is cut to the size of the field; a shorter string ends in the zeros from
            // p{}.
            memcpy(p.audiences, a.data(), std::min(a.size(), sizeof p.audiences));  // maybe unterminated
            memcpy(p.picture_quality, q.data(), std::min(q.size(), sizeof p.picture_quality));
            p.video_width = Side(in);
            p.video_height = Side(in);
            p.video_fps = Rate(in);
            apiEncoderSetRmvbEncodeParam(h, p);
            break;
        }
        case 24: apiEncoderEnableHW(h); break;  // probed once per process
        default: break;
    }
}

// Mixes pictures and PCM in drawn order. The caller does not look at whether the start succeeded,
// so these pushes also reach handles that never started, where a negative answer is expected.
void Pushes(FuzzedDataProvider& in, VarnekHandle h) {
    const int pushes = in.ConsumeIntegralInRange(0, 8);
    for (int i = 0; i < pushes && in.remaining_bytes() > 0; ++i) {
        if (in.ConsumeBool()) {
            const int32_t w = Side(in), ht = Side(in);
            // The product is made in 64 bits, then capped at 4096 pixels of 4 bytes: 32 x 16 wants
            // 2048 bytes, while 65 x 64 is 4160 pixels and gets 16384. A zero or negative side
            // gives an empty buffer.
            const int64_t want = w > 0 && ht > 0 ? std::min<int64_t>(int64_t{w} * ht, 64 * 64) * 4 : 0;
            const size_t bytes = static_cast<size_t>(std::min<int64_t>(want, 64 * 64 * 4));
            std::vector<uint8_t> px = Bytes(in, bytes);
            // Unsigned arithmetic keeps the overflow defined: a width of INT_MAX gives a stride of
            // -4.
            const auto stride = static_cast<int32_t>(static_cast<uint32_t>(w) * 4u);
            // The size given is the true length of px, even where width and height call for far
            // more, so the library has to compare them before reading.
            VideoFrameDesc d{in.ConsumeIntegralInRange(999, 1006), w, ht, stride, px.data(), int32_t(bytes)};
            // Times need not rise: picture 1 may come at 90 and picture 2 at 20.
            const int32_t r = apiEncoderPushVideo(h, &d, int64_t{i} * in.ConsumeIntegralInRange(0, 100));
            if (r >= 0 && r != VARNEK_OK) Finding("picture push answered", r);
        } else {
            std::vector<uint8_t> pcm = Bytes(in, in.ConsumeIntegralInRange<size_t>(0, 8192));
            AudioBufferDesc d{pcm.data(), int32_t(pcm.size())};
            const int32_t r = apiEncoderPushAudio(h, &d);
            if (r >= 0 && r != VARNEK_OK) Finding("PCM push answered", r);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Init();
    TinySource source;
    // Ten frames suffice, as this target uses only the streams of the source and pushes no packets
    // from it.
    source.frames = 10;
    if (!varnek::test::WriteTinySource(Dir() + "/src.mp4", source) || !g_source.Open(Dir() + "/src.mp4"))
        Finding("no source file");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    VarnekHandle h = apiEncoderCreate();
    // Always a path of the fuzz directory, whatever the setters then do.
    apiEncoderSetOutputPath(h, FreshOutput("out.mkv").c_str());
    // Up to 24 calls, repeats included, so a later setter may override an earlier one.
    const int setters = in.ConsumeIntegralInRange(0, 24);
    for (int i = 0; i < setters && in.remaining_bytes() > 0; ++i) Setter(in, h);
    const int32_t started = apiEncoderEncode(h);
    if (Trace()) fprintf(stderr, "start %d\n", started);
    // Zero passes here as a refusal, unlike in Pushes, where an answer of zero is a finding.
    if (started > 0 && started != VARNEK_OK) Finding("start answered", started);
    Pushes(in, h);
    // One run in four stops before the end marks. Exhausted input lands here too, because the
    // provider then returns the lowest value, 0.
    if (in.ConsumeIntegralInRange(0, 3) == 0) apiEncoderStop(h);
    if (apiEncoderGetFileSize(h) < 0) Finding("negative file size");
    // Runs after a stop or a refused start as well, so in those states too the handle must report
    // done and close with VARNEK_OK.
    EndAndClose(h);
    return 0;
}
