// apiEncoderGetStats and apiEncoderGetLastError after real runs: the
// counters and the text say what the pipelines did, checked against the file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "instance/encoder_instance.h"
#include "base/result.h"
#include "platform/hw_encoder.h"
#include "support/audio_file.h"
#include "support/audio_run.h"
#include "support/audio_signal.h"
#include "support/media_reader.h"
#include "support/picture_decode.h"
#include "support/picture_pattern.h"
#include "varnek/varnek.h"

namespace varnek::test {
namespace {

// Runs whole recordings through the C interface and checks three accounts of each against one
// another: the answers of the calls, the statistics and last error text, and the written file read
// back. The tests configure a handle, start it, push pictures or PCM, give the end marks and wait
// for done before they read final counters. The handle must still be open for those reads, so the
// numbers are copied out first and compared with the file after the close. Failures are provoked
// on purpose by a held packet queue, a refusing hardware encoder, a full device and bad settings.
constexpr size_t kTextRoom = 512;

// Uses EXPECT because a function that returns a value cannot hold a fatal ASSERT: a failed call
// marks the test as failed and the test goes on with whatever is in the struct. The size field is
// filled in before the call, on a struct that is otherwise zero.
VarnekStats Stats(VarnekHandle h) {
    VarnekStats s{};
    s.size = sizeof s;
    EXPECT_EQ(apiEncoderGetStats(h, &s), VARNEK_OK);
    return s;
}

// The array is not initialised, so the conversion to a string relies on the call having written a
// terminated text. The tests compare whole messages, so the room must exceed the longest one
// expected.
std::string LastError(VarnekHandle h) {
    char text[kTextRoom];
    EXPECT_EQ(apiEncoderGetLastError(h, text, sizeof text), VARNEK_OK);
    return text;
}

// A BGRA picture of the test pattern.
struct Picture {
    // The stride is four bytes a pixel with no padding, so 320 pixels give 1280. The descriptor
    // points into the vector's own storage: a copied Picture would still describe the buffer of
    // the one it was copied from, and the object must outlive the push that uses it.
    Picture(int w, int h, int index) : bytes(BgraPattern(w, h, index)) {
        desc = VideoFrameDesc{VARNEK_IMAGE_BGRA, w, h, w * 4, bytes.data(), int32_t(bytes.size())};
    }
    // Declared before the descriptor, and filled in the initialiser list, so that the pointer and
    // size taken in the constructor's body are those of the finished buffer.
    std::vector<uint8_t> bytes;
    VideoFrameDesc desc{};
};

// Configures but does not start, so that a test can still add sound, hardware encoding or a
// deliberately bad setting before apiEncoderEncode. Input and output sizes are the same, and no
// audio source is set here.
VarnekHandle VideoInstance(const std::string& path, int w, int h, double fps, int push_mode = 0) {
    VarnekHandle handle = apiEncoderCreate();
    EXPECT_EQ(apiEncoderSetOutputPath(handle, path.c_str()), 1);
    EXPECT_EQ(apiEncoderSetImageSize(handle, w, h), 1);
    EXPECT_EQ(apiEncoderSetImageFormat(handle, VARNEK_IMAGE_BGRA), 1);
    EXPECT_EQ(apiEncoderSetOutputSize(handle, w, h), 1);
    EXPECT_EQ(apiEncoderSetFps(handle, fps), 1);
    EXPECT_EQ(apiEncoderSetVideoBitrate(handle, 1000), 1);
    EXPECT_EQ(apiEncoderSetVideoPktPushMode(handle, push_mode), 1);
    return handle;
}

// Adds up the packets of every stream, so the sum can be held against the video byte counter only
// for a file without sound.
int64_t PayloadBytes(const std::string& path) {
    int64_t bytes = 0;
    for (const auto& p : ReadAllPackets(path)) bytes += p->size;
    return bytes;
}

// The capture times of the pacing table: how many frames each picture fills.
TEST(StatsRun, PacingDropsAndRepeatsAreCountedAsTheFileShowsThem) {
    const std::string path = OutputPath("stats_pacing.mp4");
    VarnekHandle h = VideoInstance(path, 320, 240, 25);
    EXPECT_EQ(Stats(h).state, VARNEK_STATE_CONFIGURING);
    ASSERT_EQ(apiEncoderEncode(h), 1);
    EXPECT_EQ(Stats(h).state, VARNEK_STATE_RUNNING);
    // At 25 frames per second a frame lasts 40 ms. The first picture, at 1000, fills frames 0 to
    // 25, which makes 26 copies; 1120 after 1040 skips one frame and so fills two. The second 1120
    // still gets a frame, while 1116 lies behind it and gets none. The huge time is dropped
    // without moving the clock, as the single copy for 1340 shows.
    const int64_t times[] = {1000, 1040, 1120, 1120, 1116, 1160, 1244, 1300, 1000000000000LL, 1340};
    // copies:             26    1     2     1     0     1     1     2     0                1  -> 35 frames
    for (size_t i = 0; i < std::size(times); ++i) {
        Picture pic(320, 240, int(i));
        ASSERT_EQ(apiEncoderPushVideo(h, &pic.desc, times[i]), 1);
    }
    // Read straight after the last push, with no waiting: in push mode 0 the encoded count is
    // expected to be exact by the time a push returns.
    VarnekStats s = Stats(h);
    EXPECT_EQ(s.pictures_pushed, 10);
    EXPECT_EQ(s.pictures_dropped_pacing, 2);
    // Counts only the extra copies: 26 - 1, 2 - 1 and 2 - 1 make 27. With 10 pushed and 2 dropped,
    // 8 + 27 gives the 35 encoded.
    EXPECT_EQ(s.pictures_repeated, 25 + 1 + 1);
    EXPECT_EQ(s.pictures_encoded, 35);
    EXPECT_EQ(s.pictures_dropped_ring_full, 0);
    EXPECT_STREQ(s.video_encoder, "libx264");
    EXPECT_STREQ(s.audio_encoder, "");
    EXPECT_EQ(s.hw_fallback, 0);

    ASSERT_EQ(apiEncodePushVideoTrailer(h), 1);
    ASSERT_TRUE(WaitDone(h));
    s = Stats(h);
    EXPECT_EQ(s.state, VARNEK_STATE_DONE);
    EXPECT_EQ(s.video_packets_written, 35);
    // The clock shows the start of the last frame, not its end: 35 frames are numbered 0 to 34, so
    // it stands at 1360 ms and not at 1400.
    EXPECT_EQ(s.video_clock_ms, 34 * 40);
    EXPECT_EQ(s.video_queue_packets, 0);
    EXPECT_GE(s.video_queue_packets_peak, 1);
    EXPECT_GE(s.output_bytes, s.video_bytes_written);  // mp4 writes each packet through at once
    EXPECT_GT(s.elapsed_ms, 0);
    EXPECT_GT(s.speed, 0.0);
    EXPECT_EQ(LastError(h), "");
    // The clock stands still once done.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Stats(h).elapsed_ms, s.elapsed_ms);
    ASSERT_EQ(apiEncoderClose(h), 1);

    EXPECT_EQ(DecodeVideoFile(path).frames.size(), 35u);
    // The muxer may widen a start code per picture.
    EXPECT_NEAR(double(PayloadBytes(path)), double(s.video_bytes_written), 4.0 * s.video_packets_written);
    EXPECT_LE(s.output_bytes, FileSize(path));  // the trailer comes at the close
}

// A ring of six pictures (30 s at 0.2 frames per second) in front of an
// encode thread that is held: it blocks when it hands on its first packet,
// as a stalled writer would make it. A fast machine's encoder may otherwise
// keep the ring from ever filling.
TEST(StatsRun, PicturesDroppedByAFullRingAreCountedAndMissingFromTheFile) {
    const std::string path = OutputPath("stats_ring.mkv");
    VarnekHandle h = VideoInstance(path, 1280, 720, 0.2, 1);
    ASSERT_EQ(apiEncoderEncode(h), 1);
    std::atomic<bool> holding{false}, release{false};
    std::thread hold([h, &holding, &release] {
        // The lock lives until the lambda returns, so the queue stays held while this thread
        // sleeps. The flag is raised only after the lock is taken, and the main thread waits for
        // it before the first push; otherwise packets could slip through and the ring might not
        // fill.
        const auto lock = FromHandle(h)->video->HoldQueue();
        holding = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!holding) std::this_thread::yield();
    Picture pic(1280, 720, 0);
    VarnekStats s{};
    int32_t pushed = 1;
    for (int i = 0; i < 400 && pushed == 1; ++i) {
        // Pictures 5000 ms apart are exactly one frame apart at 0.2 frames per second, so pacing
        // neither drops nor repeats any and each loss counted here is the ring's.
        pushed = apiEncoderPushVideo(h, &pic.desc, int64_t(i) * 5000);
        s = Stats(h);
        // Leaves after the third loss; the limit of 400 pushes only keeps the loop finite should
        // the ring never fill.
        if (s.pictures_dropped_ring_full >= 3) break;
    }
    // Checked once the hold is let go, so that a failure still joins it.
    release = true;
    hold.join();
    ASSERT_EQ(pushed, 1);
    ASSERT_GE(s.pictures_dropped_ring_full, 3);
    EXPECT_EQ(s.ring_capacity, 6);
    EXPECT_EQ(s.ring_pictures_peak, 6);
    EXPECT_EQ(s.pictures_dropped_pacing, 0);
    ASSERT_EQ(apiEncodePushVideoTrailer(h), 1);
    ASSERT_TRUE(WaitDone(h));
    s = Stats(h);
    EXPECT_EQ(s.state, VARNEK_STATE_DONE);
    // Holds only once the run is done and the ring drained, and because pacing changed nothing:
    // every picture is then either encoded or counted as lost to the ring.
    EXPECT_EQ(s.pictures_encoded, s.pictures_pushed - s.pictures_dropped_ring_full);
    EXPECT_EQ(s.video_packets_written, s.pictures_encoded);
    EXPECT_EQ(s.ring_pictures, 0);
    ASSERT_EQ(apiEncoderClose(h), 1);
    EXPECT_EQ(int64_t(DecodeVideoFile(path).frames.size()), s.pictures_encoded);
}

TEST(StatsRun, RefusedHardwareEncoderFallsBackToLibx264AndSaysWhy) {
    // The seam reports the encoder as supported but makes its opening fail, so the fallback is
    // reached on machines with or without the hardware. It has to be in place before the start,
    // which is when the encoder is opened.
    HwEncoderSeam seam;
    seam.support[kHwNvenc] = 1;
    seam.open[kHwNvenc] = HwOpen::kRefuses;
    ScopedHwEncoderSeam scope(seam);
    const std::string path = OutputPath("stats_fallback.mkv");
    VarnekHandle h = VideoInstance(path, 320, 240, 25);
    ASSERT_EQ(apiEncoderEnableHW(h), 1);
    ASSERT_EQ(apiEncoderEncode(h), 1);
    VarnekStats s = Stats(h);
    EXPECT_EQ(s.state, VARNEK_STATE_RUNNING);
    EXPECT_STREQ(s.video_encoder, "libx264");
    EXPECT_EQ(s.hw_fallback, 1);
    // The text ends without a hexadecimal value, unlike those of the failed starts: this start
    // answered 1, and the message only records why another encoder took over.
    EXPECT_EQ(LastError(h),
              "apiEncoderEncode: video encoder nvenc264 (libx264 took over), avcodec_open2: Function not implemented");
    Picture pic(320, 240, 0);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(apiEncoderPushVideo(h, &pic.desc, i * 40), 1);
    ASSERT_EQ(apiEncodePushVideoTrailer(h), 1);
    ASSERT_TRUE(WaitDone(h));
    EXPECT_EQ(Stats(h).state, VARNEK_STATE_DONE);
    ASSERT_EQ(apiEncoderClose(h), 1);
    const DecodedVideo got = DecodeVideoFile(path);
    EXPECT_EQ(got.codec, "h264");
    EXPECT_EQ(got.frames.size(), 5u);
}

// A write into a full device ends the writer; the refusals that follow name
// it, and the output's failure value, as their cause.
TEST(StatsRun, FailedWriteIsTheCauseThatLaterRefusalsName) {
    const std::string video_path = OutputPath("stats_full.flv");
    // Every write to /dev/full fails with "No space left on device", while opening it succeeds, so
    // the start passes and the error appears only in the writer. This overload throws if the link
    // already exists.
    std::filesystem::create_symlink("/dev/full", video_path);
    VarnekHandle h = VideoInstance(video_path, 320, 240, 25);
    ASSERT_EQ(apiEncoderEncode(h), 1);
    int32_t r = 1;
    Picture pic(320, 240, 0);
    // The write fails on another thread, some time after the push that led to it, so pictures are
    // pushed until one is refused. The limit keeps the test finite if none ever is.
    for (int i = 0; i < 2500 && r == 1; ++i) r = apiEncoderPushVideo(h, &pic.desc, int64_t(i) * 40);
    EXPECT_EQ(r, Fail(2363, kFailed));
    ASSERT_TRUE(WaitDone(h));
    const VarnekStats s = Stats(h);
    EXPECT_EQ(s.state, VARNEK_STATE_FAILED);
    EXPECT_GE(s.pictures_encoded, 1);
    // Strictly less, since the packet whose write failed had been encoded but does not count as
    // written.
    EXPECT_LT(s.video_packets_written, s.pictures_encoded);
    EXPECT_EQ(LastError(h),
              "apiEncoderPushVideo: encoding not running (0xF6C44FFF), after video writer thread: "
              "av_interleaved_write_frame: No space left on device (0xF3074FFF)");
    apiEncoderClose(h);

    AudioJob job;
    job.path = OutputPath("stats_full_audio.flv");
    std::filesystem::create_symlink("/dev/full", job.path);
    h = ConfigureAudio(job);
    ASSERT_EQ(apiEncoderEncode(h), 1);
    const std::vector<uint8_t> pcm(4096, 0);
    // The descriptor takes a pointer to non-const bytes, hence the cast. The same silent block
    // serves for every push.
    AudioBufferDesc block{const_cast<uint8_t*>(pcm.data()), int32_t(pcm.size())};
    r = 1;
    for (int i = 0; i < 20000 && r == 1; ++i) r = apiEncoderPushAudio(h, &block);
    EXPECT_EQ(r, VARNEK_ERR_AUDIO_NOT_RUNNING);
    ASSERT_TRUE(WaitDone(h));
    EXPECT_EQ(Stats(h).state, VARNEK_STATE_FAILED);
    EXPECT_EQ(LastError(h),
              "apiEncoderPushAudio: encoding not running (0xF5B9FFF0), after audio writer thread: "
              "av_interleaved_write_frame: No space left on device (0xF3074FFF)");
    apiEncoderClose(h);
}

// The answer and the text are kept apart because they need not agree: the case without an audio
// encoder answers 0, yet its text carries an error value.
struct StartCase {
    const char* name;
    std::function<void(VarnekHandle)> configure;
    int32_t value;
    std::string text;
};

TEST(StatsRun, FailedStartsSayWhichStepFailedAndWhy) {
    const StartCase cases[] = {
        {"codec that does not open",
         [](VarnekHandle h) {
             apiEncoderSetVideoCodec(h, "mpeg4");
             apiEncoderSetFps(h, 70000);  // beyond the 16-bit time base of MPEG-4 Visual
         },
         Fail(1574, kFailed), "apiEncoderEncode: video encoder mpeg4, avcodec_open2: Invalid argument (0xF9D94FFF)"},
        {"unopenable output", [](VarnekHandle h) { apiEncoderSetOutputPath(h, "/nonexistent-varnek-dir/v.mkv"); },
         Fail(1753, kFailed),
         "apiEncoderEncode: output file \"/nonexistent-varnek-dir/v.mkv\", avio_open2: No such file or directory "
         "(0xF9264FFF)"},
        {"no extension", [](VarnekHandle h) { apiEncoderSetOutputPath(h, OutputPath("noext").c_str()); },
         Fail(1000, kInvalid), "apiEncoderEncode: output path without an extension (0xFC174FFE)"},
        // The documented answer is 0; the words name the cause.
        {"no audio encoder",
         [](VarnekHandle h) {
             apiEncoderSetOutputPath(h, OutputPath("stats_start.h264").c_str());  // a container without audio
             apiEncoderSetAudioSrcContext(h, 2, 44100, 16);
             apiEncoderSetAudioCodec(h, "nosuchaudio");
         },
         0, "apiEncoderEncode: no audio encoder, neither by its name nor the container's default (0xF3D8FFF1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VarnekHandle h = VideoInstance(OutputPath("stats_start.mkv"), 320, 240, 25);
        // Runs after the common setup, so each case overrides just the settings that make its
        // start fail.
        c.configure(h);
        EXPECT_EQ(apiEncoderEncode(h), c.value);
        const VarnekStats s = Stats(h);
        EXPECT_EQ(s.state, VARNEK_STATE_FAILED);
        EXPECT_EQ(s.elapsed_ms, 0);
        // Expected empty in all the cases, including those where it is the output file or the
        // audio that fails and not the video encoder.
        EXPECT_STREQ(s.video_encoder, "");
        EXPECT_EQ(LastError(h), c.text);
        // A second start is refused without hiding why the first failed.
        EXPECT_EQ(apiEncoderEncode(h), VARNEK_ERR_ALREADY_STARTED);
        EXPECT_EQ(Stats(h).state, VARNEK_STATE_FAILED);
        apiEncoderClose(h);
    }
}

// Pictures and PCM from two host threads while a third polls the statistics
// every millisecond: nothing it reads ever goes back.
class StatsPolling : public ::testing::TestWithParam<int> {};

// Mode 0 and mode 1 run the same recording. The reader compares each snapshot with the one before
// it, from before the first push until the run is done, so the draining after the end marks is
// covered too.
TEST_P(StatsPolling, CountersNeverGoBackDuringATwoThreadRecording) {
    const int push_mode = GetParam();
    const std::string path = OutputPath("stats_poll_" + std::to_string(push_mode) + ".mp4");
    VarnekHandle h = VideoInstance(path, 320, 240, 25, push_mode);
    ASSERT_EQ(apiEncoderSetAudioSrcContext(h, 2, 44100, 16), 1);
    ASSERT_EQ(apiEncoderEncode(h), 1);
    constexpr int kPictures = 50;  // 2 s
    const std::vector<uint8_t> pcm = MakeTone(AV_SAMPLE_FMT_S16, 2, 44100, 2.0, 1000, 0.5);
    std::atomic<bool> finished{false};
    // Plain integers suffice: only the reader thread touches them while it runs, and the test
    // looks at them after joining it.
    int backwards = 0;
    int reads = 0;
    std::thread reader([&] {
        VarnekStats last = Stats(h);
        // Lists totals, clocks and peaks only. Current fill levels such as ring_pictures,
        // video_queue_packets and pcm_fifo_ms are left out because they rise and fall in a normal
        // run.
        const auto fields = [](const VarnekStats& s) {
            return std::vector<int64_t>{s.pictures_pushed,
                                        s.pictures_encoded,
                                        s.pictures_repeated,
                                        s.pictures_dropped_pacing,
                                        s.pcm_frames_pushed,
                                        s.pcm_frames_encoded,
                                        s.video_packets_written,
                                        s.video_bytes_written,
                                        s.video_clock_ms,
                                        s.audio_packets_written,
                                        s.audio_bytes_written,
                                        s.audio_clock_ms,
                                        s.output_bytes,
                                        s.elapsed_ms,
                                        s.video_queue_packets_peak,
                                        s.ring_pictures_peak,
                                        s.pcm_fifo_ms_peak};
        };
        while (!finished) {
            const VarnekStats now = Stats(h);
            const auto a = fields(last), b = fields(now);
            for (size_t k = 0; k < a.size(); ++k)
                if (b[k] < a[k]) ++backwards;
            last = now;
            ++reads;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread video([&] {
        for (int i = 0; i < kPictures; ++i) {
            Picture pic(320, 240, i);
            EXPECT_EQ(apiEncoderPushVideo(h, &pic.desc, int64_t(i) * 40), 1);
        }
        EXPECT_EQ(apiEncodePushVideoTrailer(h), 1);
    });
    std::thread audio([&] {
        for (size_t at = 0; at < pcm.size(); at += 4096) {
            // The last block is cut to what remains: 2 s of 16-bit stereo at 44100 Hz is 352800
            // bytes, so 86 blocks of 4096 are followed by one of 544 bytes, or 136 frames.
            AudioBufferDesc block{const_cast<uint8_t*>(pcm.data()) + at,
                                  int32_t(std::min<size_t>(4096, pcm.size() - at))};
            EXPECT_EQ(apiEncoderPushAudio(h, &block), 1);
        }
        EXPECT_EQ(apiEncodePushAudioTrailer(h), 1);
    });
    video.join();
    audio.join();
    ASSERT_TRUE(WaitDone(h));
    finished = true;
    reader.join();
    EXPECT_EQ(backwards, 0);
    EXPECT_GT(reads, 1);

    const VarnekStats s = Stats(h);
    EXPECT_EQ(s.state, VARNEK_STATE_DONE);
    EXPECT_EQ(s.pictures_pushed, kPictures);
    EXPECT_EQ(s.pictures_encoded, kPictures);
    EXPECT_EQ(s.video_packets_written, kPictures);
    // A frame is one sample for each of the two channels at two bytes each, so four bytes; the
    // tone holds 88200 of them.
    EXPECT_EQ(s.pcm_frames_pushed, int64_t(pcm.size() / 4));
    EXPECT_EQ(s.pcm_frames_encoded, s.pcm_frames_pushed);  // same rate, nothing left behind
    EXPECT_STREQ(s.audio_encoder, "aac");
    EXPECT_EQ(s.pcm_fifo_ms, 0);
    EXPECT_EQ(LastError(h), "");
    ASSERT_EQ(apiEncoderClose(h), 1);

    EXPECT_EQ(DecodeVideoFile(path).frames.size(), size_t(kPictures));
    const DecodedAudio a = DecodeAudio(path);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.packets, s.audio_packets_written);
}

INSTANTIATE_TEST_SUITE_P(PushModes, StatsPolling, ::testing::Values(0, 1));

}  // namespace
}  // namespace varnek::test
