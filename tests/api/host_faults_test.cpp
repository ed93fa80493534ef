// Hosts as they are written in practice, through the C interface only; each
// file the library writes is read back and decoded.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_file.h"
#include "support/audio_run.h"
#include "support/audio_signal.h"
#include "support/picture_decode.h"
#include "support/picture_pattern.h"
#include "varnek/varnek.h"

namespace varnek {
namespace {

// Runs `host` on a thread of its own; if it has not returned within a minute
// (the runs below take a few seconds) the encoding is stopped, which ends
// every wait inside the library, and the run counts as a hang.
bool FinishesWithoutHang(VarnekHandle h, const std::function<void()>& host) {
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    std::thread t([&] {
        host();
        std::lock_guard<std::mutex> lock(m);
        finished = true;
        cv.notify_all();
    });
    bool hung = false;
    {
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished; })) {
            hung = true;
            apiEncoderStop(h);
        }
    }
    t.join();
    return !hung;
}

struct OneThreadCase {
    const char* name;
    const char* ext;
    int push_mode;
};

void PrintTo(const OneThreadCase& c, std::ostream* os) { *os << c.name; }

class OneThreadHost : public ::testing::TestWithParam<OneThreadCase> {};

// One picture a second and its second of PCM, pushed from one thread in
// time order. The encoder holds back more pictures than the audio writer may
// run ahead of the video clock, so the PCM piles up in the FIFO while no
// video packet has been written yet.
TEST_P(OneThreadHost, OnePictureASecondFinishesWithEverythingInTheFile) {
    const OneThreadCase& c = GetParam();
    constexpr int kW = 64, kH = 48, kSeconds = 30, kRate = 44100;
    const std::string path = test::OutputPath(std::string("one_thread_") + c.name + c.ext);
    VarnekHandle h = apiEncoderCreate();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(apiEncoderSetOutputPath(h, path.c_str()), VARNEK_OK);
    ASSERT_EQ(apiEncoderSetImageSize(h, kW, kH), VARNEK_OK);
    ASSERT_EQ(apiEncoderSetImageFormat(h, VARNEK_IMAGE_BGRA), VARNEK_OK);
    ASSERT_EQ(apiEncoderSetOutputSize(h, kW, kH), VARNEK_OK);
    ASSERT_EQ(apiEncoderSetFps(h, 1), VARNEK_OK);
    ASSERT_EQ(apiEncoderSetVideoPktPushMode(h, c.push_mode), VARNEK_OK);
    ASSERT_EQ(apiEncoderSetAudioSrcContext(h, 2, kRate, 16), VARNEK_OK);
    ASSERT_EQ(apiEncoderEncode(h), VARNEK_OK);

    std::vector<std::vector<uint8_t>> pictures;
    for (int i = 0; i < kSeconds; ++i) pictures.push_back(test::BgraPattern(kW, kH, i));
    const std::vector<uint8_t> pcm = test::MakeTone(AV_SAMPLE_FMT_S16, 2, kRate, kSeconds, 1000, 0.5);
    const size_t second_bytes = size_t{kRate} * 4, block = second_bytes / 10;

    int32_t first_failure = VARNEK_OK;
    const bool finished = FinishesWithoutHang(h, [&] {
        auto note = [&](int32_t rc) {
            if (rc != VARNEK_OK && first_failure == VARNEK_OK) first_failure = rc;
        };
        for (int i = 0; i < kSeconds; ++i) {
            VideoFrameDesc d{VARNEK_IMAGE_BGRA, kW, kH, kW * 4, pictures[i].data(), int32_t(pictures[i].size())};
            note(apiEncoderPushVideo(h, &d, int64_t{i} * 1000));
            for (size_t off = i * second_bytes; off < (i + 1) * second_bytes; off += block) {
                AudioBufferDesc a{const_cast<uint8_t*>(pcm.data()) + off, int32_t(block)};
                note(apiEncoderPushAudio(h, &a));
            }
        }
        note(apiEncodePushVideoTrailer(h));
        note(apiEncodePushAudioTrailer(h));
        if (!test::WaitDone(h)) note(0);
    });
    EXPECT_TRUE(finished) << "the host's thread and the writers waited for each other";
    EXPECT_EQ(first_failure, VARNEK_OK);
    EXPECT_EQ(apiEncoderClose(h), VARNEK_OK);
    if (!finished) return;

    const test::DecodedVideo v = test::DecodeVideoFile(path);
    ASSERT_TRUE(v.opened);
    ASSERT_EQ(v.frames.size(), size_t{kSeconds});
    // Matroska shifts every stream by the audio encoder's priming.
    for (int i = 0; i < kSeconds; ++i) {
        EXPECT_EQ(v.PtsMs(i) - v.PtsMs(0), int64_t{i} * 1000) << "frame " << i;
        const test::Yuv420 want = test::ToYuv420(pictures[i].data(), AV_PIX_FMT_BGRA, kW, kH, 0, kW, kH);
        EXPECT_GE(test::ComparePictures(v.frames[i], want).Min(), 30.0) << "frame " << i;
    }
    const test::DecodedAudio a = test::DecodeAudio(path);
    ASSERT_TRUE(a.ok) << a.error;
    // Every sample; the encoder's padding adds at most one frame each end.
    EXPECT_GE(a.samples(), int64_t{kSeconds} * kRate);
    EXPECT_LE(a.samples(), int64_t{kSeconds} * kRate + 2 * 1024);
    EXPECT_NEAR(test::MeasureTone(a.planes[0], kRate).freq_hz, 1000.0, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Containers, OneThreadHost,
                         ::testing::Values(OneThreadCase{"Mp4", ".mp4", 0}, OneThreadCase{"Mkv", ".mkv", 0},
                                           OneThreadCase{"Mp4Async", ".mp4", 1},
                                           OneThreadCase{"MkvAsync", ".mkv", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnek
