// Hosts as they are written in practice, through the C interface only; each
// file the library writes is read back and decoded.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/debug_output.h"
#include "support/audio_file.h"
#include "support/audio_run.h"
#include "support/audio_signal.h"
#include "support/media_reader.h"
#include "support/picture_decode.h"
#include "support/picture_pattern.h"
#include "varnek/varnek.h"

namespace varnek {
namespace {

constexpr int kW = 64, kH = 48, kRate = 44100;

// Small BGRA pictures in, the same size out.
void SetVideo(VarnekHandle h, double fps) {
    EXPECT_EQ(apiEncoderSetImageSize(h, kW, kH), VARNEK_OK);
    EXPECT_EQ(apiEncoderSetImageFormat(h, VARNEK_IMAGE_BGRA), VARNEK_OK);
    EXPECT_EQ(apiEncoderSetOutputSize(h, kW, kH), VARNEK_OK);
    EXPECT_EQ(apiEncoderSetFps(h, fps), VARNEK_OK);
}

VideoFrameDesc Picture(const std::vector<uint8_t>& bgra) {
    return VideoFrameDesc{VARNEK_IMAGE_BGRA, kW, kH, kW * 4, const_cast<uint8_t*>(bgra.data()), int32_t(bgra.size())};
}

test::Yuv420 Expected(const std::vector<uint8_t>& bgra) {
    return test::ToYuv420(bgra.data(), AV_PIX_FMT_BGRA, kW, kH, 0, kW, kH);
}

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
    constexpr int kSeconds = 30;
    const std::string path = test::OutputPath(std::string("one_thread_") + c.name + c.ext);
    VarnekHandle h = apiEncoderCreate();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(apiEncoderSetOutputPath(h, path.c_str()), VARNEK_OK);
    SetVideo(h, 1);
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
            const VideoFrameDesc d = Picture(pictures[i]);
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
        EXPECT_GE(test::ComparePictures(v.frames[i], Expected(pictures[i])).Min(), 30.0) << "frame " << i;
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
                                           OneThreadCase{"Mp4Async", ".mp4", 1}, OneThreadCase{"MkvAsync", ".mkv", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Collects the library's traces while it lives.
class TraceCapture {
public:
    TraceCapture() {
        SetDebugOutputSinkForTesting([this](const char* text) {
            std::lock_guard<std::mutex> lock(mutex_);
            texts_.emplace_back(text);
        });
    }
    ~TraceCapture() { SetDebugOutputSinkForTesting({}); }
    bool Has(const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& t : texts_)
            if (t == text) return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

struct PairCase {
    const char* name;
    const char* ext;
    const char* video;            // encoder name; null: no video
    const char* audio;            // encoder name; null: no audio
    const char* stored_audio;     // codec of the audio stream in the file; null: refused
    const char* trace = nullptr;  // of a refusal
};

void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

class ContainerCodec : public ::testing::TestWithParam<PairCase> {};

// What the start accepts is written and decodes (a muxer that cannot tell
// what it stores is trusted); what the muxer cannot store is refused at the
// start, before any file exists, with a trace naming container and codec.
TEST_P(ContainerCodec, StoredAndDecodedOrRefusedAtTheStart) {
    const PairCase& c = GetParam();
    constexpr int kPictures = 10;
    const std::string path = test::OutputPath(std::string("pair_") + c.name + c.ext);
    VarnekHandle h = apiEncoderCreate();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(apiEncoderSetOutputPath(h, path.c_str()), VARNEK_OK);
    if (c.video) {
        SetVideo(h, 25);
        ASSERT_EQ(apiEncoderSetVideoCodec(h, c.video), VARNEK_OK);
    }
    if (c.audio) {
        ASSERT_EQ(apiEncoderSetAudioSrcContext(h, 2, kRate, 16), VARNEK_OK);
        ASSERT_EQ(apiEncoderSetAudioEncodeContext(h, 2, kRate), VARNEK_OK);
        ASSERT_EQ(apiEncoderSetAudioCodec(h, c.audio), VARNEK_OK);
    }
    TraceCapture traces;
    if (!c.stored_audio) {
        EXPECT_EQ(apiEncoderEncode(h), VARNEK_ERR_CONTAINER_CODEC);
        EXPECT_TRUE(traces.Has(c.trace)) << c.trace;
        EXPECT_EQ(apiEncoderClose(h), VARNEK_OK);
        EXPECT_EQ(test::FileSize(path), -1);
        return;
    }
    ASSERT_EQ(apiEncoderEncode(h), VARNEK_OK);

    const std::vector<uint8_t> picture = test::BgraPattern(kW, kH, 0);
    const std::vector<uint8_t> pcm = test::MakeTone(AV_SAMPLE_FMT_S16, 2, kRate, 0.5, 1000, 0.5);
    if (c.video) {
        const VideoFrameDesc d = Picture(picture);
        for (int i = 0; i < kPictures; ++i) ASSERT_EQ(apiEncoderPushVideo(h, &d, int64_t{i} * 40), VARNEK_OK);
        EXPECT_EQ(apiEncodePushVideoTrailer(h), VARNEK_OK);
    }
    if (c.audio) {
        AudioBufferDesc a{const_cast<uint8_t*>(pcm.data()), int32_t(pcm.size())};
        ASSERT_EQ(apiEncoderPushAudio(h, &a), VARNEK_OK);
        EXPECT_EQ(apiEncodePushAudioTrailer(h), VARNEK_OK);
    }
    EXPECT_TRUE(test::WaitDone(h));
    EXPECT_EQ(apiEncoderClose(h), VARNEK_OK);

    test::MediaInfo info;
    std::string error;
    ASSERT_TRUE(test::ReadMediaInfo(path, &info, &error)) << error;
    if (c.video) {
        const test::DecodedVideo v = test::DecodeVideoFile(path);
        ASSERT_TRUE(v.opened);
        ASSERT_EQ(v.frames.size(), size_t{kPictures});
        EXPECT_GE(test::ComparePictures(v.frames.back(), Expected(picture)).Min(), 25.0);
    }
    if (c.audio) {
        const test::StreamInfo* st = info.First(AVMEDIA_TYPE_AUDIO);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->codec, c.stored_audio);
        const test::DecodedAudio a = test::DecodeAudio(path);
        ASSERT_TRUE(a.ok) << a.error;
        EXPECT_GE(a.samples(), int64_t{kRate} / 2 - 1152);
        EXPECT_NEAR(test::MeasureTone(a.planes[0], kRate, 0.1).freq_hz, 1000.0, 5.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, ContainerCodec,
    ::testing::Values(
        // Accepted, as before.
        PairCase{"Mp4H264Aac", ".mp4", "libx264", "aac", "aac"},
        PairCase{"Mp4PcmBecomesAac", ".mp4", nullptr, "pcm_s16le", "aac"},
        PairCase{"MkvH264Pcm", ".mkv", "libx264", "pcm_s16le", "pcm_s16le"},
        PairCase{"MovMpeg4Pcm", ".mov", "mpeg4", "pcm_s16le", "pcm_s16le"},
        PairCase{"AviMpeg4Mp3", ".avi", "mpeg4", "libmp3lame", "mp3"},
        PairCase{"FlvFlvAac", ".flv", "flv", "aac", "aac"}, PairCase{"TsH264Aac", ".ts", "libx264", "aac", "aac"},
        PairCase{"Mp3", ".mp3", nullptr, "libmp3lame", "mp3"},
        PairCase{"WavPcm", ".wav", nullptr, "pcm_s16le", "pcm_s16le"},
        PairCase{"WavAdpcm", ".wav", nullptr, "adpcm_ima_wav", "adpcm_ima_wav"},
        // The container rule: WAV stores PCM.
        PairCase{"WavAacBecomesPcm", ".wav", nullptr, "aac", "pcm_s16le"},
        PairCase{"WavMp3BecomesPcm", ".wav", nullptr, "libmp3lame", "pcm_s16le"},
        // Refused: the muxer cannot store the codec.
        PairCase{"WebmH264", ".webm", "libx264", nullptr, nullptr,
                 "InitOutputFile container:webm cannot store codec:libx264"},
        PairCase{"AviOpus", ".avi", nullptr, "libopus", nullptr,
                 "InitOutputFile container:avi cannot store codec:libopus"},
        PairCase{"Mp4Wmv2", ".mp4", "wmv2", nullptr, nullptr, "InitOutputFile container:mp4 cannot store codec:wmv2"},
        PairCase{"MovVorbis", ".mov", nullptr, "libvorbis", nullptr,
                 "InitOutputFile container:mov cannot store codec:libvorbis"},
        PairCase{"FlvMpeg2WithAac", ".flv", "mpeg2video", "aac", nullptr,
                 "InitOutputFile container:flv cannot store codec:mpeg2video"},
        PairCase{"WavWithVideo", ".wav", "mpeg4", "pcm_s16le", nullptr,
                 "InitOutputFile container:wav cannot store codec:mpeg4"}),
    [](const auto& info) { return std::string(info.param.name); });

struct NsTailCase {
    const char* name;
    const char* path;
    const char* codec;
    int rate;
};

void PrintTo(const NsTailCase& c, std::ostream* os) { *os << c.name; }

class NsTail : public ::testing::TestWithParam<NsTailCase> {};

// With suppression on, what the suppressor still holds when the audio ends
// (a partial 10 ms frame, its resamplers' delay, cleaned audio not yet
// handed on) reaches the file: as many samples as were pushed, and less
// than one encoder frame more. Blocks of 1000 sample frames divide neither the
// suppressor's frame nor the 441-frame groups at 44100 Hz.
TEST_P(NsTail, DecodedDurationIsThePushedDuration) {
    const NsTailCase& c = GetParam();
    const std::string path = test::OutputPath(c.path);
    VarnekHandle h = apiEncoderCreate();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(apiEncoderSetOutputPath(h, path.c_str()), VARNEK_OK);
    ASSERT_EQ(apiEncoderSetAudioSrcContext(h, 2, c.rate, 16), VARNEK_OK);
    ASSERT_EQ(apiEncoderSetAudioEncodeContext(h, 2, c.rate), VARNEK_OK);
    ASSERT_EQ(apiEncoderSetAudioCodec(h, c.codec), VARNEK_OK);
    ASSERT_EQ(apiEncoderEnableNs(h), VARNEK_OK);
    ASSERT_EQ(apiEncoderEncode(h), VARNEK_OK);
    const std::vector<uint8_t> pcm = test::MakeTone(AV_SAMPLE_FMT_S16, 2, c.rate, 1.5, 1000, 0.5);
    const size_t block = 1000 * 4;
    int64_t pushed = 0;
    for (size_t off = 0; off < pcm.size(); off += block) {
        AudioBufferDesc a{const_cast<uint8_t*>(pcm.data()) + off, int32_t(std::min(block, pcm.size() - off))};
        ASSERT_EQ(apiEncoderPushAudio(h, &a), VARNEK_OK);
        pushed += a.size / 4;
    }
    ASSERT_EQ(apiEncodePushAudioTrailer(h), VARNEK_OK);
    EXPECT_TRUE(test::WaitDone(h));
    EXPECT_EQ(apiEncoderClose(h), VARNEK_OK);

    const test::DecodedAudio a = test::DecodeAudio(path);
    ASSERT_TRUE(a.ok) << a.error;
    ASSERT_EQ(a.sample_rate, c.rate);
    // An encoder with frames pads the last one.
    EXPECT_GE(a.samples(), pushed);
    EXPECT_LE(a.samples(), pushed + a.frame_size);
    // The tail is the pushed tone, not silence made up to the length.
    if (a.samples() < pushed) return;
    auto rms = [&](int64_t from, int64_t n) {
        double e = 0;
        for (int64_t i = from; i < from + n; ++i) e += double(a.planes[0][i]) * a.planes[0][i];
        return std::sqrt(e / double(n));
    };
    const int64_t ms5 = c.rate / 200;
    EXPECT_GT(rms(pushed - ms5, ms5), 0.5 * rms(pushed - 2 * ms5, ms5));
}

INSTANTIATE_TEST_SUITE_P(Rates, NsTail,
                         ::testing::Values(NsTailCase{"Pcm48000", "ns_tail_48000.wav", "pcm_s16le", 48000},
                                           NsTailCase{"Pcm44100", "ns_tail_44100.wav", "pcm_s16le", 44100},
                                           NsTailCase{"Aac48000", "ns_tail_48000.mp4", "aac", 48000},
                                           NsTailCase{"Aac44100", "ns_tail_44100.mp4", "aac", 44100}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every av_log line, from the library and from FFmpeg, while it lives.
class FfmpegLog {
public:
    struct Line {
        int level;
        std::string text;
    };
    FfmpegLog() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
        av_log_set_callback(&FfmpegLog::Callback);
    }
    ~FfmpegLog() { av_log_set_callback(av_log_default_callback); }
    std::vector<Line> Lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    static void Callback(void*, int level, const char* fmt, va_list args) {
        char text[1024];
        vsnprintf(text, sizeof text, fmt, args);
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({level, text});
    }
    static inline std::mutex mutex_;
    static inline std::vector<Line> lines_;
};

class LogLevels : public ::testing::TestWithParam<int> {};

// A plain encoding logs nothing at FFmpeg's error level, which hosts keep
// visible for real failures; the per-picture and per-pass lines keep their
// texts at the debug level.
TEST_P(LogLevels, ANormalEncodingLogsNoError) {
    const int push_mode = GetParam();
    const std::string path = test::OutputPath("log_levels_" + std::to_string(push_mode) + ".mp4");
    FfmpegLog log;
    VarnekHandle h = apiEncoderCreate();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(apiEncoderSetOutputPath(h, path.c_str()), VARNEK_OK);
    SetVideo(h, 25);
    ASSERT_EQ(apiEncoderSetVideoPktPushMode(h, push_mode), VARNEK_OK);
    ASSERT_EQ(apiEncoderSetAudioSrcContext(h, 2, kRate, 16), VARNEK_OK);
    ASSERT_EQ(apiEncoderEncode(h), VARNEK_OK);
    const std::vector<uint8_t> picture = test::BgraPattern(kW, kH, 0);
    const std::vector<uint8_t> pcm = test::MakeTone(AV_SAMPLE_FMT_S16, 2, kRate, 1.0, 1000, 0.5);
    const VideoFrameDesc d = Picture(picture);
    const size_t block = pcm.size() / 25;
    for (int i = 0; i < 25; ++i) {
        ASSERT_EQ(apiEncoderPushVideo(h, &d, int64_t{i} * 40), VARNEK_OK);
        AudioBufferDesc a{const_cast<uint8_t*>(pcm.data()) + i * block, int32_t(block)};
        ASSERT_EQ(apiEncoderPushAudio(h, &a), VARNEK_OK);
    }
    EXPECT_EQ(apiEncodePushVideoTrailer(h), VARNEK_OK);
    EXPECT_EQ(apiEncodePushAudioTrailer(h), VARNEK_OK);
    EXPECT_TRUE(test::WaitDone(h));
    EXPECT_EQ(apiEncoderClose(h), VARNEK_OK);
    ASSERT_EQ(test::DecodeVideoFile(path).frames.size(), 25u);

    int per_picture = 0;
    const std::string per_picture_text = push_mode == 1 ? "queue_size: " : "Upload Video IN ";
    for (const auto& line : log.Lines()) {
        EXPECT_GT(line.level, AV_LOG_ERROR) << line.text;
        if (line.text.rfind(per_picture_text, 0) != 0) continue;
        ++per_picture;
        EXPECT_EQ(line.level, AV_LOG_DEBUG) << line.text;
    }
    EXPECT_GE(per_picture, 25);
}

INSTANTIATE_TEST_SUITE_P(PushModes, LogLevels, ::testing::Values(0, 1),
                         [](const auto& info) { return "Mode" + std::to_string(info.param); });

}  // namespace
}  // namespace varnek
