// A recorder's two host threads, video with capture stalls and PCM, in both
// push modes: the video stays on the audio's time line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "support/audio_file.h"
#include "support/audio_run.h"
#include "support/audio_signal.h"
#include "support/picture_decode.h"
#include "varnek/varnek.h"

namespace varnek::test {
namespace {

// Records six seconds through the library from two host threads and checks the finished MP4
// against the capture times. CaptureTimes sets when pictures are pushed, CodedPicture writes a
// picture's index into its pixels, and ReadCode gets it back from a decoded frame, which ties that
// frame to its capture time. The threads share the encoder handle. The file is read only after
// both trailers are pushed, the encoder reports done and the handle is closed.
constexpr int kWidth = 320, kHeight = 240, kFps = 30, kBars = 8;
constexpr double kSeconds = 6.0;
constexpr double kFrameMs = 1000.0 / kFps;

// Picture index as eight black or white bars, readable from the decoded
// luma whatever the encoder loses.
std::vector<uint8_t> CodedPicture(int index) {
    std::vector<uint8_t> bgra(size_t(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            // Bar b covers 40 columns and holds bit b of the index, so picture 5 (binary 101) is
            // bright in bars 0 and 2. Eight bits reach 255, enough for the 171 pictures of a run.
            const uint8_t v = (index >> (x * kBars / kWidth)) & 1 ? 235 : 16;
            uint8_t* p = &bgra[(size_t(y) * kWidth + x) * 4];
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
        }
    return bgra;
}

int ReadCode(const Yuv420& f) {
    int index = 0;
    for (int b = 0; b < kBars; ++b) {
        // Samples the middle of bar b, x = 20, 60 and so on up to 300 at 320 columns, as far as
        // possible from the blurred bar edges.
        const int x = (2 * b + 1) * f.width / (2 * kBars);
        if (f.y[size_t(f.height / 2) * f.width + x] > 128) index |= 1 << b;
    }
    return index;
}

// Capture times in ms: 1/30 s apart with up to 8 ms of jitter, and nothing
// captured during 100 ms stalls away from the whole seconds.
std::vector<int64_t> CaptureTimes() {
    std::vector<int64_t> times;
    uint32_t seed = 12345;
    const double stalls[] = {1450, 3450, 5450};
    for (int i = 0; i < kSeconds * kFps; ++i) {
        const double nominal = i * kFrameMs;
        // Each stall drops three of the 180 nominal pictures, the first one i = 44 to 46. The
        // encoded index is the position in the returned list, so picture 44 carries the nominal
        // time of i = 47.
        if (std::any_of(std::begin(stalls), std::end(stalls),
                        [&](double s) { return nominal >= s && nominal < s + 100; }))
            continue;
        seed = seed * 1103515245u + 12345u;
        // Jitter runs from -8 to 8 and the fixed seed repeats it on each run. Truncated nominal
        // times are at least 33 ms apart, so captures stay in order, at least 17 ms apart. The
        // first is held at 0 and cannot go negative.
        const int jitter = i == 0 ? 0 : int((seed >> 16) % 17) - 8;
        times.push_back(int64_t(nominal) + jitter);
    }
    return times;
}

class CaptureSync : public ::testing::TestWithParam<int> {};

TEST_P(CaptureSync, StalledTwoThreadRecordingStaysOnTheAudio) {
    const int mode = GetParam();
    const std::string path = OutputPath("capture_sync_mode" + std::to_string(mode) + ".mp4");
    VarnekHandle h = apiEncoderCreate();
    apiEncoderSetOutputPath(h, path.c_str());
    apiEncoderSetImageSize(h, kWidth, kHeight);
    apiEncoderSetImageFormat(h, VARNEK_IMAGE_BGRA);
    apiEncoderSetOutputSize(h, kWidth, kHeight);
    apiEncoderSetFps(h, kFps);
    apiEncoderSetVideoPktPushMode(h, mode);
    apiEncoderSetAudioSrcContext(h, 2, 44100, 16);
    ASSERT_EQ(apiEncoderEncode(h), VARNEK_OK);

    const std::vector<int64_t> times = CaptureTimes();
    int32_t video_result = VARNEK_OK, audio_result = VARNEK_OK;
    std::thread video([&] {
        for (size_t j = 0; j < times.size() && video_result == VARNEK_OK; ++j) {
            std::vector<uint8_t> bgra = CodedPicture(int(j));
            VideoFrameDesc d{VARNEK_IMAGE_BGRA, kWidth, kHeight, kWidth * 4, bgra.data(), int32_t(bgra.size())};
            video_result = apiEncoderPushVideo(h, &d, times[j]);
        }
        apiEncodePushVideoTrailer(h);
    });
    std::thread audio([&] {
        std::vector<uint8_t> pcm = MakeTone(AV_SAMPLE_FMT_S16, 2, 44100, kSeconds, 1000, 0.5);
        for (size_t off = 0; off < pcm.size() && audio_result == VARNEK_OK; off += 4096) {
            AudioBufferDesc d{pcm.data() + off, int32_t(std::min<size_t>(4096, pcm.size() - off))};
            audio_result = apiEncoderPushAudio(h, &d);
        }
        apiEncodePushAudioTrailer(h);
    });
    video.join();
    audio.join();
    EXPECT_EQ(video_result, VARNEK_OK);
    EXPECT_EQ(audio_result, VARNEK_OK);
    ASSERT_TRUE(WaitDone(h));
    apiEncoderClose(h);

    const std::vector<PacketInfo> packets = ReadPackets(path);
    const double audio_span = StreamSpan(packets, AVMEDIA_TYPE_AUDIO);
    const double video_span = StreamSpan(packets, AVMEDIA_TYPE_VIDEO);
    EXPECT_NEAR(audio_span, kSeconds, 0.05);
    EXPECT_NEAR(video_span, audio_span, kFrameMs / 1000) << "video " << video_span << " s";
    double audio_start_ms = 0;
    for (const PacketInfo& p : packets)
        if (p.media_type == AVMEDIA_TYPE_AUDIO) {
            audio_start_ms = p.pts_s * 1000;
            break;
        }

    const DecodedVideo got = DecodeVideoFile(path);
    ASSERT_TRUE(got.opened);
    // Only 171 pictures are pushed, yet about 180 frames must come out: the stalls have to be
    // filled.
    EXPECT_NEAR(double(got.frames.size()), kSeconds * kFps, 1.0);
    // Each whole second: the first frame of a picture captured at or after
    // it lies within one frame of that picture's capture time.
    int second = 1;
    for (size_t k = 0; k < got.frames.size() && second < kSeconds; ++k) {
        const int j = ReadCode(got.frames[k]);
        ASSERT_LT(size_t(j), times.size()) << "frame " << k;
        // For second 2 the first match is picture 57 or 58, depending on the jitter, because the
        // first stall removed three pictures.
        if (times[j] < second * 1000) continue;
        const double at = double(got.PtsMs(k)) - audio_start_ms;
        EXPECT_NEAR(at, double(times[j]), kFrameMs) << "second " << second << ", picture " << j;
        ++second;
    }
    // Without this check a file that ends early would pass with its last seconds never compared.
    EXPECT_EQ(second, int(kSeconds));
}

INSTANTIATE_TEST_SUITE_P(PushModes, CaptureSync, ::testing::Values(0, 1),
                         [](const auto& info) { return "Mode" + std::to_string(info.param); });

}  // namespace
}  // namespace varnek::test
