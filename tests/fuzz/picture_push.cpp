// Picture pushes after a real start, in both push modes: descriptors and
// pixels from the input. Every picture the library takes must reach the file.
#include <algorithm>
#include <climits>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "fuzz/fuzz_common.h"

using namespace varnek::fuzz;

namespace {

// Parallel to kFormats: one index picks the library's code and the FFmpeg format used to size the
// buffer. Two codes share BGRA, so keep both lists in step.
constexpr int32_t kCodes[] = {VARNEK_IMAGE_BGRA,    VARNEK_IMAGE_RGBA_OR_BGRA, VARNEK_IMAGE_NV12,
                              VARNEK_IMAGE_NV21,    VARNEK_IMAGE_YUV420P,      VARNEK_IMAGE_RGBA};
constexpr AVPixelFormat kFormats[] = {AV_PIX_FMT_BGRA, AV_PIX_FMT_BGRA, AV_PIX_FMT_NV12,
                                      AV_PIX_FMT_NV21, AV_PIX_FMT_YUV420P, AV_PIX_FMT_RGBA};
constexpr int32_t kSizes[][2] = {{64, 48}, {32, 24}, {33, 17}, {16, 16}, {48, 64}};
// INT_MAX / 4 + 1 is 536870912; as a width, times 4 bytes, it is 2147483648, which Wrap turns into
// INT_MIN.
constexpr int32_t kOdd[] = {0, 1, -1, 2, 3, 7, 65, 4097, 65536, INT_MAX, INT_MIN, INT_MAX / 4 + 1};
constexpr size_t kMaxBytes = 256 * 1024;

// Host arithmetic in 32 bits wraps.
int32_t Wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// Draws 3 to 5 keep the usual value, so half the fields stay plausible and some descriptors get
// past the first checks with just one field wrong.
int32_t Pick(FuzzedDataProvider& in, int32_t usual) {
    switch (in.ConsumeIntegralInRange(0, 5)) {
        case 0: return in.PickValueInArray(kOdd);
        case 1: return Wrap(int64_t{usual} + in.ConsumeIntegralInRange(-3, 3));
        case 2: return in.ConsumeIntegral<int32_t>();
        default: return usual;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int mode = in.ConsumeBool() ? 1 : 0;
    const size_t format = in.ConsumeIntegralInRange<size_t>(0, 5);
    const auto& src = kSizes[in.ConsumeIntegralInRange<size_t>(0, 4)];
    // The index stops at 3, so 48 x 64 serves only as a source size.
    const auto& out = kSizes[in.ConsumeIntegralInRange<size_t>(0, 3)];
    const bool x264 = in.ConsumeBool();
    const std::string path = FreshOutput("out.mkv");

    VarnekHandle h = apiEncoderCreate();
    apiEncoderSetOutputPath(h, path.c_str());
    apiEncoderSetImageSize(h, src[0], src[1]);
    apiEncoderSetImageFormat(h, kCodes[format]);
    // Clearing the lowest bit makes the sides even: 33 x 17 becomes 32 x 16.
    apiEncoderSetOutputSize(h, out[0] & ~1, out[1] & ~1);
    apiEncoderSetFps(h, 25);
    apiEncoderSetVideoBitrate(h, 100);
    apiEncoderSetVideoCodec(h, x264 ? "libx264" : "mpeg4");
    apiEncoderSetVideoPktPushMode(h, mode);
    if (apiEncoderEncode(h) != VARNEK_OK) {
        apiEncoderClose(h);
        return 0;
    }

    // Both the expected packet count and the clock for the next push.
    int64_t taken = 0;
    const int pushes = in.ConsumeIntegralInRange(0, 12);
    for (int i = 0; i < pushes && in.remaining_bytes() > 0; ++i) {
        VideoFrameDesc d{};
        // Half the pictures use the configured code, a quarter one from the list and a quarter an
        // arbitrary number.
        d.format = in.ConsumeBool() ? kCodes[format] : in.ConsumeBool() ? in.PickValueInArray(kCodes)
                                                                         : in.ConsumeIntegral<int32_t>();
        const bool at_output = in.ConsumeBool();
        d.width = Pick(in, at_output ? out[0] & ~1 : src[0]);
        d.height = Pick(in, at_output ? out[1] & ~1 : src[1]);
        const AVPixelFormat fmt = kFormats[format];
        const bool packed_rgb = fmt == AV_PIX_FMT_BGRA || fmt == AV_PIX_FMT_RGBA;
        // Follows the width already drawn, not the configured one, so an odd width still gets a
        // matching stride: BGRA at width 33 gives 132.
        d.stride = Pick(in, packed_rgb ? Wrap(int64_t{d.width} * 4) : d.width);
        // With alignment 1 this is the tightly packed size, 4608 for 64 x 48 in YUV420P.
        // Impossible sizes give a negative result, and the next line then falls back to 64 bytes.
        const int needed = av_image_get_buffer_size(fmt, d.width, d.height, 1);
        int64_t bytes = needed > 0 ? needed : 64;
        // Draw 3 keeps the exact size; the others miss it slightly, ignore it or derive it from
        // the stride.
        switch (in.ConsumeIntegralInRange(0, 3)) {
            case 0: bytes += in.ConsumeIntegralInRange(-8, 8); break;
            case 1: bytes = in.ConsumeIntegralInRange<int64_t>(-2, kMaxBytes); break;
            case 2: bytes = int64_t{d.stride} * d.height; break;
            default: break;
        }
        // Bounds the allocation when a huge stride and height were multiplied.
        bytes = std::min<int64_t>(bytes, kMaxBytes);
        std::vector<uint8_t> pixels = Bytes(in, bytes > 0 ? static_cast<size_t>(bytes) : 0);
        d.size = static_cast<int32_t>(bytes);
        d.data = in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : pixels.data();
        // One frame per picture taken: the pacing neither drops nor repeats.
        const int32_t r = apiEncoderPushVideo(h, &d, taken * 40);
        // A refused picture does not advance the clock: after two taken, the next push is at 80
        // until one succeeds.
        if (r == VARNEK_OK) ++taken;
        else if (r >= 0) Finding("picture push answered", r);
    }
    EndAndClose(h);
    // The file is read only after the close, when it is complete. With nothing taken there is no
    // count to compare.
    if (taken > 0) {
        const int64_t frames = CountVideoPackets(path);
        // Packs both counts into one number: 5 taken and 4 found prints 5004, while an unreadable
        // file, counted as -1, prints 4999.
        if (frames != taken) Finding("pictures taken but missing from the file", taken * 1000 + frames);
    }
    return 0;
}
