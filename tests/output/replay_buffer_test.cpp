#include "output/replay_buffer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_signal.h"
#include "support/picture_pattern.h"
#include "support/recording_check.h"
#include "varnek/varnek.h"

namespace varnek {
namespace {

// ---- The buffer alone: which packets a window and a byte bound keep ------

struct FakeOutput {
    OutputContextPtr oc;
    FakeOutput() {
        AVFormatContext* raw = nullptr;
        avformat_alloc_output_context2(&raw, nullptr, "matroska", nullptr);
        oc.reset(raw);
        AVStream* v = avformat_new_stream(oc.get(), nullptr);
        v->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        v->codecpar->codec_id = AV_CODEC_ID_H264;
        v->time_base = {1, 1000};
        AVStream* a = avformat_new_stream(oc.get(), nullptr);
        a->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
        a->codecpar->codec_id = AV_CODEC_ID_AAC;
        a->time_base = {1, 1000};
    }
};

void AddPacket(ReplayBuffer& b, int stream, int64_t ms, bool key, int size) {
    PacketPtr p(av_packet_alloc());
    ASSERT_EQ(av_new_packet(p.get(), size), 0);
    p->stream_index = stream;
    p->pts = p->dts = ms;
    if (key) p->flags |= AV_PKT_FLAG_KEY;
    b.Add(p.get());
}

// One second GOPs of 30 pictures and audio every 20 ms, audio written a
// little ahead of the pictures as the writers' lead allows.
void FeedSeconds(ReplayBuffer& b, int seconds, int picture_bytes, int audio_lead_ms = 40) {
    for (int f = 0; f < seconds * 30; ++f) {
        const int64_t ms = f * 1000 / 30;
        AddPacket(b, 0, ms, f % 30 == 0, picture_bytes);
        for (int64_t a = ms + audio_lead_ms; a < (f + 1) * 1000 / 30 + audio_lead_ms; ++a)
            if (a % 20 == 0) AddPacket(b, 1, a, false, 100);
    }
}

TEST(ReplayBuffer, KeepsTheWindowInWholeGopsFromAKeyFrame) {
    struct Case {
        const char* what;
        int seconds;
        int64_t max_bytes;
        int picture_bytes;
        int64_t min_us, max_us;  // what it holds, first GOP to the newest packet
        int audio_lead_ms;
    } cases[] = {
        // The window plus at most one GOP.
        {"by seconds", 10, int64_t{1} << 30, 1000, 10000000, 11100000, 40},
        // The window is counted in pictures, however far ahead the sound is
        // written (a stream copy): ten seconds of them, and the sound beyond.
        {"sound written 1.5 s ahead", 10, int64_t{1} << 30, 1000, 11500000, 12600000, 1500},
        // 30 KB per second of pictures: 100 KB keep three whole GOPs.
        {"by bytes", 10, 100000, 1000, 2000000, 3100000, 40},
        // A GOP above the bound alone: the newest GOP still stays.
        {"one GOP over the bound", 10, 1000, 1000, 0, 1100000, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeOutput out;
        ReplayBuffer b(c.seconds, c.max_bytes);
        b.Streams(out.oc.get());
        FeedSeconds(b, 20, c.picture_bytes, c.audio_lead_ms);
        const ReplayHeld held = b.Held();
        EXPECT_GE(held.microseconds, c.min_us);
        EXPECT_LE(held.microseconds, c.max_us);
        if (c.max_bytes < (int64_t{1} << 30) && c.min_us > 0) {
            EXPECT_LE(held.bytes, c.max_bytes);
        }
    }
}

// No picture before the first key frame; sound written ahead of it waits for
// it and is kept from its time on.
TEST(ReplayBuffer, StartsAtTheFirstKeyFrameWithTheSoundWrittenAheadOfIt) {
    FakeOutput out;
    ReplayBuffer b(10, 1 << 20);
    b.Streams(out.oc.get());
    AddPacket(b, 1, 0, false, 100);   // sound from before the first key frame
    AddPacket(b, 1, 80, false, 100);  // sound after it, written ahead of it
    AddPacket(b, 0, 33, false, 100);  // a picture that is no key frame
    std::string why;
    EXPECT_EQ(b.Save(::testing::TempDir() + "replay-nothing.mkv", &why), VARNEK_ERR_REPLAY_EMPTY);
    EXPECT_EQ(b.Held().failed_saves, 1);
    AddPacket(b, 0, 66, true, 1000);
    EXPECT_EQ(b.Held().bytes, 1100);
    EXPECT_EQ(b.Held().microseconds, 14000);
}

// ---- Through the C interface: decoded saves beside a recording -----------

constexpr int kW = 128, kH = 64, kFps = 30, kRate = 44100;

// The picture's index in 16 blocks of black or white, two rows of eight.
std::vector<uint8_t> MarkedPicture(int index, bool noise) {
    std::vector<uint8_t> bgra(kW * kH * 4);
    uint32_t seed = 0x9E3779B9u * (index + 1);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const int bit = (y / 32) * 8 + x / 16;
            uint8_t v = (index >> bit) & 1 ? 230 : 25;
            if (noise && (x % 16 < 2 || x % 16 > 13 || y % 32 < 2 || y % 32 > 29)) {
                seed = seed * 1664525u + 1013904223u;
                v = static_cast<uint8_t>(seed >> 24);
            }
            uint8_t* p = &bgra[(y * kW + x) * 4];
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
        }
    return bgra;
}

int ReadMark(const test::Yuv420& pic) {
    int index = 0;
    for (int bit = 0; bit < 16; ++bit) {
        const int x0 = (bit % 8) * 16, y0 = (bit / 8) * 32;
        int sum = 0, n = 0;
        for (int y = y0 + 8; y < y0 + 24; ++y)
            for (int x = x0 + 4; x < x0 + 12; ++x, ++n) sum += pic.y[y * pic.width + x];
        if (sum / n > 128) index |= 1 << bit;
    }
    return index;
}

// Second k of the host's sound is a tone of this frequency.
double ToneAt(int second) { return 300.0 + 100.0 * (second % 10); }

struct FirstStamps {
    double video = NAN, audio = NAN;
    bool video_key = false;
};

FirstStamps ReadFirstStamps(const std::string& path) {
    FirstStamps s;
    AVFormatContext* ic = nullptr;
    if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0) return s;
    avformat_find_stream_info(ic, nullptr);
    AVPacket* p = av_packet_alloc();
    while ((std::isnan(s.video) || std::isnan(s.audio)) && av_read_frame(ic, p) >= 0) {
        const AVStream* st = ic->streams[p->stream_index];
        const double t = p->pts * av_q2d(st->time_base);
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && std::isnan(s.video)) {
            s.video = t;
            s.video_key = p->flags & AV_PKT_FLAG_KEY;
        }
        if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && std::isnan(s.audio)) s.audio = t;
        av_packet_unref(p);
    }
    av_packet_free(&p);
    avformat_close_input(&ic);
    return s;
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

struct SaveCheck {
    int first = -1, count = 0;
    bool consecutive = true;
};

SaveCheck CheckPictures(const test::Recording& r) {
    SaveCheck c;
    for (size_t i = 0; i < r.frames.size(); ++i) {
        const int mark = ReadMark(r.frames[i]);
        if (i == 0) c.first = mark;
        if (mark != c.first + static_cast<int>(i)) c.consecutive = false;
    }
    c.count = static_cast<int>(r.frames.size());
    return c;
}

// The saved sound carries what the host pushed at the times of its pictures:
// each whole second of it has that second's tone.
void ExpectTonesInPlace(const test::Recording& r, int first_picture, double audio_minus_video) {
    ASSERT_FALSE(r.audio_planes.empty());
    const float* s = reinterpret_cast<const float*>(r.audio_planes[0].data());
    const int64_t n = static_cast<int64_t>(r.audio_planes[0].size() / sizeof(float));
    const double zero = double(first_picture) / kFps;  // host time of the save's first picture
    int measured = 0;
    for (int k = static_cast<int>(std::ceil(zero)); ; ++k) {
        const int64_t from = std::llround((k + 0.3 - zero - audio_minus_video) * r.sample_rate);
        const int64_t to = std::llround((k + 0.7 - zero - audio_minus_video) * r.sample_rate);
        if (from < 0) continue;
        if (to > n) break;
        const std::vector<float> part(s + from, s + to);
        EXPECT_NEAR(test::MeasureTone(part, r.sample_rate, 0.02).freq_hz, ToneAt(k), 8.0) << "second " << k;
        ++measured;
    }
    EXPECT_GE(measured, 5);
}

struct ReplayRun {
    std::string main;
    std::vector<int32_t> saves;
    VarnekStats after_saves{};   // right after the saves at 15 s
    bool v1_untouched = false;   // a v1-sized call there wrote nothing past the v1 struct
};

// 20 s pushed from one thread in time order; the saves are made after the
// pictures of second 15 (and one before anything was written).
ReplayRun Record(const std::string& name, int max_mb, bool noise, const std::vector<std::string>& saves_at_15,
           int push_mode, const std::function<void(VarnekHandle)>& beside = nullptr) {
    ReplayRun run;
    // No name: into the buffer only.
    run.main = name.empty() ? "" : ::testing::TempDir() + name + ".mp4";
    VarnekHandle h = apiEncoderCreate();
    EXPECT_EQ(apiEncoderSetOutputPath(h, run.main.c_str()), 1);
    EXPECT_EQ(apiEncoderSetImageSize(h, kW, kH), 1);
    EXPECT_EQ(apiEncoderSetImageFormat(h, VARNEK_IMAGE_BGRA), 1);
    EXPECT_EQ(apiEncoderSetOutputSize(h, kW, kH), 1);
    EXPECT_EQ(apiEncoderSetFps(h, kFps), 1);
    EXPECT_EQ(apiEncoderGetGopSize(h, kFps), 1);
    if (noise) {
        EXPECT_EQ(apiEncoderSetVideoBitrate(h, 8000), 1);
    }
    EXPECT_EQ(apiEncoderSetVideoPktPushMode(h, push_mode), 1);
    EXPECT_EQ(apiEncoderSetAudioSrcContext2(h, 1, kRate, AV_SAMPLE_FMT_S16), 1);
    EXPECT_EQ(apiEncoderSetReplayBuffer(h, 10, max_mb), 1);
    EXPECT_EQ(apiEncoderEncode(h), 1);
    EXPECT_EQ(apiEncoderSetReplayBuffer(h, 5, 10), VARNEK_ERR_REPLAY_AFTER_START);
    run.saves.push_back(apiEncoderSaveReplay(h, (::testing::TempDir() + name + "-early.mp4").c_str()));
    if (name.empty()) {
        EXPECT_EQ(apiEncoderGetFileSize(h), 0);
    }

    std::thread other;
    if (beside) other = std::thread(beside, h);
    const int per_picture = kRate / kFps;
    for (int i = 0; i < 20 * kFps; ++i) {
        std::vector<uint8_t> bgra = MarkedPicture(i, noise);
        VideoFrameDesc pic{};
        pic.width = kW;
        pic.height = kH;
        pic.format = VARNEK_IMAGE_BGRA;
        pic.data = bgra.data();
        pic.size = static_cast<int32_t>(bgra.size());
        pic.stride = kW * 4;
        EXPECT_EQ(apiEncoderPushVideo(h, &pic, int64_t{i} * 1000 / kFps), 1);
        std::vector<uint8_t> pcm(per_picture * 2);
        // The tone's phase runs on across the pushes.
        const double phase = 2 * M_PI * ToneAt(i / kFps) * (double(i % kFps) * per_picture) / kRate;
        for (int k = 0; k < per_picture; ++k) {
            const double v = 0.5 * std::sin(phase + 2 * M_PI * ToneAt(i / kFps) * k / kRate);
            const int16_t s = static_cast<int16_t>(std::lround(v * 32767));
            std::memcpy(&pcm[k * 2], &s, 2);
        }
        AudioBufferDesc buf{};
        buf.data = pcm.data();
        buf.size = static_cast<int32_t>(pcm.size());
        EXPECT_EQ(apiEncoderPushAudio(h, &buf), 1);
        if (i == 15 * kFps - 1) {
            // Let the writers catch up with what was pushed, as a real-time
            // host's would be, up to what the video encoder holds.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            VarnekStats st{};
            do {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                st.size = sizeof st;
                apiEncoderGetStats(h, &st);
            } while ((st.video_clock_ms < 14000 || st.audio_clock_ms < 14000) && std::chrono::steady_clock::now() < until);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            for (const std::string& path : saves_at_15) run.saves.push_back(apiEncoderSaveReplay(h, path.c_str()));
            run.after_saves.size = sizeof run.after_saves;
            EXPECT_EQ(apiEncoderGetStats(h, &run.after_saves), 1);
            // A host built with the first header: its struct ends at 280.
            unsigned char v1[VARNEK_STATS_SIZE_V2 + 8];
            std::memset(v1, 0xC3, sizeof v1);
            const uint32_t v1_size = VARNEK_STATS_SIZE_V1;
            std::memcpy(v1, &v1_size, sizeof v1_size);
            EXPECT_EQ(apiEncoderGetStats(h, reinterpret_cast<VarnekStats*>(v1)), 1);
            uint32_t filled = 0;
            std::memcpy(&filled, v1, sizeof filled);
            EXPECT_EQ(filled, VARNEK_STATS_SIZE_V1);
            run.v1_untouched = std::all_of(v1 + VARNEK_STATS_SIZE_V1, v1 + sizeof v1, [](unsigned char b) { return b == 0xC3; });
        }
    }
    if (other.joinable()) other.join();
    EXPECT_EQ(apiEncodePushVideoTrailer(h), 1);
    EXPECT_EQ(apiEncodePushAudioTrailer(h), 1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (apiEncodeIsDone(h) != 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(apiEncodeIsDone(h), 1);
    EXPECT_EQ(apiEncoderClose(h), 1);
    return run;
}

TEST(ReplayBuffer, SavesTheLastSecondsWhileTheRecordingGoesOn) {
    for (int push_mode : {0, 1}) {
        SCOPED_TRACE(push_mode);
        const std::string dir = ::testing::TempDir();
        const std::string name = "replay-mode" + std::to_string(push_mode);
        const std::string first = dir + name + "-a.mp4", second = dir + name + "-b.mkv";
        const std::string unusable = dir + "no-such-dir/" + name + ".mp4";
        const ReplayRun run = Record(name, 64, false, {first, second, unusable, dir + name + ".xyz"}, push_mode);
        ASSERT_EQ(run.saves.size(), 5u);
        EXPECT_EQ(run.saves[0], VARNEK_ERR_REPLAY_EMPTY);
        EXPECT_FALSE(Exists(dir + name + "-early.mp4"));
        EXPECT_EQ(run.saves[1], VARNEK_OK);
        EXPECT_EQ(run.saves[2], VARNEK_OK);
        EXPECT_EQ(run.saves[3], VARNEK_ERR_REPLAY_PATH);
        EXPECT_FALSE(Exists(unusable));
        EXPECT_EQ(run.saves[4], VARNEK_ERR_REPLAY_PATH);

        // The statistics count the two files and the three failures (nothing
        // yet, the missing folder, the unknown container); the buffer holds
        // its window of what the writers wrote.
        const VarnekStats& st = run.after_saves;
        EXPECT_EQ(st.size, sizeof st);
        EXPECT_EQ(st.replay_saves, 2);
        EXPECT_EQ(st.replay_saves_failed, 3);
        EXPECT_GE(st.replay_held_ms, 10000);
        EXPECT_LE(st.replay_held_ms, 11100);
        EXPECT_GT(st.replay_held_bytes, 0);
        EXPECT_LT(st.replay_held_bytes, st.video_bytes_written + st.audio_bytes_written);
        EXPECT_TRUE(run.v1_untouched);

        // The recording has every picture and all of its sound, whatever the saves.
        const test::Recording main = test::ReadRecording(run.main);
        ASSERT_TRUE(main.opened) << main.error;
        const SaveCheck all = CheckPictures(main);
        EXPECT_EQ(all.first, 0);
        EXPECT_EQ(all.count, 20 * kFps);
        EXPECT_TRUE(all.consecutive);
        EXPECT_NEAR(main.AudioSeconds(), 20.0, 0.1);

        for (const std::string& path : {first, second}) {
            SCOPED_TRACE(path);
            const test::Recording r = test::ReadRecording(path);
            ASSERT_TRUE(r.opened) << r.error;
            EXPECT_EQ(r.decode_errors, 0);
            const SaveCheck c = CheckPictures(r);
            EXPECT_TRUE(c.consecutive);
            // Ten seconds, up to one GOP more, ending where the writer
            // behind stood at the save: no later than the pictures pushed.
            EXPECT_GE(c.count, 10 * kFps);
            EXPECT_LE(c.count, 11 * kFps + 2);
            EXPECT_LE(c.first + c.count, 15 * kFps);
            EXPECT_GE(c.first + c.count, 15 * kFps - 30);
            const FirstStamps s = ReadFirstStamps(path);
            EXPECT_TRUE(s.video_key);
            // Audio cut at the first picture: within one AAC frame of it.
            EXPECT_NEAR(s.audio, s.video, 1024.0 / kRate + 0.002);
            EXPECT_NEAR(r.AudioSeconds(), c.count / double(kFps), 0.15);
            ExpectTonesInPlace(r, c.first, s.audio - s.video);
            // Readers other than libavformat take the replay too.
            auto accepted = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; };
            const std::string sinks = " audio-sink='fakesink sync=false' video-sink='fakesink sync=false'";
            EXPECT_TRUE(accepted("timeout 60 gst-launch-1.0 -q playbin uri='file://" + path + "'" + sinks));
            EXPECT_TRUE(accepted("test $(mkvmerge --identify '" + path + "' | grep -c '^Track ID') = 2"));
            EXPECT_TRUE(accepted("mediainfo '" + path + "' | grep -q '^Duration  *: 1[01] s'"));
        }
    }
}

// A buffer bounded by bytes keeps the newest whole GOPs, starting at a key
// frame, whatever the seconds asked for.
TEST(ReplayBuffer, ABoundInBytesKeepsTheNewestWholeGops) {
    const std::string path = ::testing::TempDir() + "replay-bytes-save.mp4";
    const ReplayRun run = Record("replay-bytes", 1, true, {path}, 0);
    ASSERT_EQ(run.saves.size(), 2u);
    ASSERT_EQ(run.saves[1], VARNEK_OK);
    const test::Recording r = test::ReadRecording(path);
    ASSERT_TRUE(r.opened) << r.error;
    const SaveCheck c = CheckPictures(r);
    EXPECT_TRUE(c.consecutive);
    EXPECT_GE(c.count, kFps);
    EXPECT_LT(c.count, 8 * kFps);
    EXPECT_GE(c.first + c.count, 15 * kFps - 30);
    EXPECT_TRUE(ReadFirstStamps(path).video_key);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_LE(st.st_size, (1 << 20) + 200 * 1024);  // the bound, and one GOP's worth of room
}

// Saves from another thread while the host pushes: each is a whole replay
// of consecutive pictures from a key frame, and the recording loses nothing.
TEST(ReplayBuffer, SavesFromAnotherThreadBesideThePushes) {
    for (int push_mode : {0, 1}) {
        SCOPED_TRACE(push_mode);
        const std::string base = ::testing::TempDir() + "replay-beside" + std::to_string(push_mode);
        std::vector<int32_t> answers;
        const ReplayRun run = Record("replay-beside-main" + std::to_string(push_mode), 64, false, {}, push_mode,
                                     [&](VarnekHandle h) {
                                         // Until four saves are made: the first packets come
                                         // when the encoder gives them, later on a busy machine.
                                         const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                                         int made = 0;
                                         for (int k = 0; made < 4 && std::chrono::steady_clock::now() < until; ++k) {
                                             const std::string path = base + "-" + std::to_string(k) + ".mkv";
                                             answers.push_back(apiEncoderSaveReplay(h, path.c_str()));
                                             if (answers.back() == VARNEK_OK) ++made;
                                             std::this_thread::sleep_for(std::chrono::milliseconds(made ? 30 : 5));
                                         }
                                     });
        const SaveCheck all = CheckPictures(test::ReadRecording(run.main));
        EXPECT_EQ(all.count, 20 * kFps);
        EXPECT_TRUE(all.consecutive);
        int saved = 0;
        for (size_t k = 0; k < answers.size(); ++k) {
            if (answers[k] == VARNEK_ERR_REPLAY_EMPTY) continue;  // before the first packet
            ASSERT_EQ(answers[k], VARNEK_OK) << k;
            ++saved;
            const std::string path = base + "-" + std::to_string(k) + ".mkv";
            const test::Recording r = test::ReadRecording(path);
            ASSERT_TRUE(r.opened) << r.error;
            const SaveCheck c = CheckPictures(r);
            EXPECT_TRUE(c.consecutive) << k;
            EXPECT_GT(c.count, 0) << k;
            EXPECT_TRUE(ReadFirstStamps(path).video_key) << k;
        }
        EXPECT_EQ(saved, 4);
    }
}

// A close while another thread saves waits for the save; a save after the
// close answers as for a null handle and touches nothing freed.
TEST(ReplayBuffer, CloseWhileAnotherThreadSaves) {
    const std::string dir = ::testing::TempDir();
    VarnekHandle h = apiEncoderCreate();
    ASSERT_EQ(apiEncoderSetOutputPath(h, (dir + "replay-close.mkv").c_str()), 1);
    ASSERT_EQ(apiEncoderSetImageSize(h, kW, kH), 1);
    ASSERT_EQ(apiEncoderSetImageFormat(h, VARNEK_IMAGE_BGRA), 1);
    ASSERT_EQ(apiEncoderSetOutputSize(h, kW, kH), 1);
    ASSERT_EQ(apiEncoderSetFps(h, kFps), 1);
    ASSERT_EQ(apiEncoderGetGopSize(h, 5), 1);
    ASSERT_EQ(apiEncoderSetReplayBuffer(h, 5, 16), 1);
    ASSERT_EQ(apiEncoderEncode(h), 1);
    for (int i = 0; i < 60; ++i) {
        std::vector<uint8_t> bgra = MarkedPicture(i, false);
        VideoFrameDesc pic{VARNEK_IMAGE_BGRA, kW, kH, kW * 4, bgra.data(), static_cast<int32_t>(bgra.size())};
        ASSERT_EQ(apiEncoderPushVideo(h, &pic, int64_t{i} * 1000 / kFps), 1);
    }
    std::atomic<bool> closed{false};
    std::atomic<int> after_close{0}, other{0};
    std::thread saver([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            const bool was_closed = closed;
            const int32_t r = apiEncoderSaveReplay(h, (dir + "replay-close-save.mkv").c_str());
            if (was_closed && r == VARNEK_ERR_REPLAY_HANDLE) ++after_close;
            else if (r != VARNEK_OK && r != VARNEK_ERR_REPLAY_EMPTY && r != VARNEK_ERR_REPLAY_HANDLE) ++other;
            if (after_close > 3) break;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    apiEncoderStop(h);
    EXPECT_EQ(apiEncoderClose(h), 1);
    closed = true;
    saver.join();
    EXPECT_GT(after_close, 0);
    EXPECT_EQ(other, 0);
}

// Without an output path the encoding goes into the buffer alone: no file
// is written until a save, and the save is a whole replay.
TEST(ReplayBuffer, WithoutAnOutputPathOnlyTheSavesAreWritten) {
    const std::string path = ::testing::TempDir() + "replay-only-save.mkv";
    ASSERT_FALSE(Exists("replay.mp4"));
    const ReplayRun run = Record("", 64, false, {path}, 0);
    ASSERT_EQ(run.saves.size(), 2u);
    EXPECT_EQ(run.saves[1], VARNEK_OK);
    EXPECT_FALSE(Exists("replay.mp4"));
    const test::Recording r = test::ReadRecording(path);
    ASSERT_TRUE(r.opened) << r.error;
    const SaveCheck c = CheckPictures(r);
    EXPECT_TRUE(c.consecutive);
    EXPECT_GE(c.count, 10 * kFps);
    EXPECT_TRUE(ReadFirstStamps(path).video_key);
}

}  // namespace
}  // namespace varnek
