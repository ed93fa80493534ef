// Pause and resume into one file, through the C interface, read back from the
// written files: lengths, markers in picture and sound, and time stamps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "instance/encoder_instance.h"
#include "setup/start_helpers.h"
#include "support/audio_file.h"
#include "support/media_reader.h"
#include "support/picture_decode.h"
#include "varnek/varnek.h"

namespace varnek {
namespace {

constexpr int kWidth = 64, kHeight = 48, kFps = 25, kFrameMs = 1000 / kFps;
constexpr int kRate = 44100, kChannels = 2;

// A stretch of capture time, ending at `end_ms`, recorded or paused.
struct Segment {
    int64_t end_ms;
    bool paused;
};

struct Plan {
    std::vector<Segment> segments;
    std::vector<int64_t> markers_ms;  // capture times of a white picture and a beep
    int audio_block_frames = 1024;
};

// The two pushing threads meet at each segment's end; the last to arrive
// pauses or resumes for the next segment, so the call comes from either.
class Meeting {
public:
    Meeting(VarnekHandle h, const Plan& plan) : h_(h), plan_(plan) {}
    void Arrive() {
        std::unique_lock<std::mutex> lock(mutex_);
        const int round = round_;
        if (++arrived_ == 2) {
            arrived_ = 0;
            ++round_;
            if (round_ < static_cast<int>(plan_.segments.size())) {
                const bool pause = plan_.segments[round_].paused;
                results.push_back(pause ? apiEncoderPause(h_) : apiEncoderResume(h_));
            }
            cv_.notify_all();
            return;
        }
        cv_.wait(lock, [&] { return round_ != round; });
    }
    std::vector<int32_t> results;

private:
    VarnekHandle h_;
    const Plan& plan_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int arrived_ = 0, round_ = 0;
};

bool IsMarkerPicture(const Plan& plan, int i) {
    for (int64_t m : plan.markers_ms)
        if (i * kFrameMs <= m && m < (i + 1) * kFrameMs) return true;
    return false;
}

int16_t SampleAt(const Plan& plan, int64_t s) {
    for (int64_t m : plan.markers_ms) {
        const int64_t from = m * kRate / 1000;
        if (s >= from && s < from + kRate / 50)  // 20 ms at 1 kHz
            return static_cast<int16_t>(16000 * std::sin(2 * M_PI * 1000.0 * double(s - from) / kRate));
    }
    return 0;
}

// Pictures 40 ms apart and PCM in blocks from two threads, with synthetic
// capture times and no real-time pacing; the first segment is recorded.
// Answers every push and every pause/resume call.
void Record(VarnekHandle h, const Plan& plan, std::vector<int32_t>* calls) {
    Meeting meeting(h, plan);
    std::vector<int32_t> video_answers, audio_answers;
    std::thread video([&] {
        std::vector<uint8_t> white(kWidth * kHeight * 4, 255), dark(kWidth * kHeight * 4, 40);
        size_t seg = 0;
        for (int i = 0; seg < plan.segments.size(); ++i) {
            while (seg < plan.segments.size() && int64_t{i} * kFrameMs >= plan.segments[seg].end_ms) {
                meeting.Arrive();
                ++seg;
            }
            if (seg == plan.segments.size()) break;
            auto& px = IsMarkerPicture(plan, i) ? white : dark;
            VideoFrameDesc d{VARNEK_IMAGE_BGRA, kWidth, kHeight, kWidth * 4, px.data(), int32_t(px.size())};
            video_answers.push_back(apiEncoderPushVideo(h, &d, int64_t{i} * kFrameMs));
        }
        EXPECT_EQ(apiEncodePushVideoTrailer(h), 1);
    });
    std::thread audio([&] {
        std::vector<int16_t> block(size_t(plan.audio_block_frames) * kChannels);
        size_t seg = 0;
        for (int64_t pos = 0; seg < plan.segments.size(); pos += plan.audio_block_frames) {
            // Blocks do not end on the segment's end: the sound runs a little past it.
            while (seg < plan.segments.size() && pos * 1000 >= plan.segments[seg].end_ms * kRate) {
                meeting.Arrive();
                ++seg;
            }
            if (seg == plan.segments.size()) break;
            for (int f = 0; f < plan.audio_block_frames; ++f)
                block[2 * f] = block[2 * f + 1] = SampleAt(plan, pos + f);
            AudioBufferDesc d{reinterpret_cast<uint8_t*>(block.data()), int32_t(block.size() * 2)};
            audio_answers.push_back(apiEncoderPushAudio(h, &d));
        }
        EXPECT_EQ(apiEncodePushAudioTrailer(h), 1);
    });
    video.join();
    audio.join();
    *calls = meeting.results;
    for (int32_t r : video_answers) EXPECT_EQ(r, 1);
    for (int32_t r : audio_answers) EXPECT_EQ(r, 1);
}

VarnekHandle StartAvWith(const std::string& path, int push_mode, const std::function<void(VarnekHandle)>& more) {
    VarnekHandle h = apiEncoderCreate();
    EXPECT_EQ(apiEncoderSetOutputPath(h, path.c_str()), 1);
    EXPECT_EQ(apiEncoderSetImageSize(h, kWidth, kHeight), 1);
    EXPECT_EQ(apiEncoderSetImageFormat(h, VARNEK_IMAGE_BGRA), 1);
    EXPECT_EQ(apiEncoderSetOutputSize(h, kWidth, kHeight), 1);
    EXPECT_EQ(apiEncoderSetFps(h, kFps), 1);
    EXPECT_EQ(apiEncoderSetVideoPktPushMode(h, push_mode), 1);
    EXPECT_EQ(apiEncoderSetAudioSrcContext(h, kChannels, kRate, 16), 1);
    more(h);
    EXPECT_EQ(apiEncoderEncode(h), 1);
    return h;
}

VarnekHandle StartAv(const std::string& path, int push_mode) {
    return StartAvWith(path, push_mode, [](VarnekHandle) {});
}

void WaitDone(VarnekHandle h) {
    for (int i = 0; i < 3000 && apiEncodeIsDone(h) != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(apiEncodeIsDone(h), 1);
}

// Output seconds of each white picture.
std::vector<double> VideoMarkers(const test::DecodedVideo& v) {
    std::vector<double> at;
    for (size_t k = 0; k < v.frames.size(); ++k) {
        const auto& y = v.frames[k].y;
        int64_t sum = 0;
        for (uint8_t p : y) sum += p;
        if (!y.empty() && sum / int64_t(y.size()) > 128) at.push_back(v.PtsMs(k) / 1000.0);
    }
    return at;
}

// Output seconds where each beep starts (after 100 ms of quiet).
std::vector<double> AudioMarkers(const test::DecodedAudio& a) {
    std::vector<double> at;
    int64_t quiet = a.sample_rate;
    for (int64_t s = 0; s < a.samples(); ++s) {
        if (std::fabs(a.planes[0][s]) > 0.1) {
            if (quiet > a.sample_rate / 10) at.push_back(double(s) / a.sample_rate);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return at;
}

struct Lengths {
    size_t frames = 0;
    // Decoded sound less what the container keeps of the encoder's priming
    // (Matroska keeps it, MP4's edit list hides it), from the first beep.
    double audio_seconds = 0;
    double audio_frame_seconds = 0;  // one encoder frame
};

// Decodes the file; every marker present in both media and in the order
// and at the output times `want` (from the capture times less the pauses),
// picture and sound within one frame of each other.
Lengths ExpectMarkers(const std::string& path, const std::vector<double>& want) {
    Lengths out;
    const test::DecodedVideo v = test::DecodeVideoFile(path);
    const test::DecodedAudio a = test::DecodeAudio(path);
    EXPECT_TRUE(v.opened);
    EXPECT_TRUE(a.ok) << a.error;
    out.frames = v.frames.size();
    out.audio_frame_seconds = a.sample_rate ? double(a.frame_size > 0 ? a.frame_size : 1024) / a.sample_rate : 0;
    const std::vector<double> vm = VideoMarkers(v), am = AudioMarkers(a);
    EXPECT_EQ(vm.size(), want.size());
    EXPECT_EQ(am.size(), want.size());
    out.audio_seconds = a.seconds() - (am.empty() || want.empty() ? 0 : am[0] - want[0]);
    for (size_t i = 0; i < want.size() && i < vm.size() && i < am.size(); ++i) {
        EXPECT_NEAR(vm[i], want[i], kFrameMs / 1000.0 + 1e-6) << "picture marker " << i;
        EXPECT_NEAR(am[i], vm[i], kFrameMs / 1000.0) << "marker " << i << " at " << want[i] << " s";
    }
    return out;
}

struct PauseCase {
    const char* name;
    int push_mode;
    const char* extension;
};

void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

class PauseRecording : public ::testing::TestWithParam<PauseCase> {};

// 3 s, a 2 s pause, 3 s more: 6 s of each medium, and the half-second
// markers of the last part 2 s earlier in the file than in the capture.
TEST_P(PauseRecording, ThreeSecondsPausedTwoThenThreeMore) {
    const PauseCase& c = GetParam();
    test::TempDir dir;
    const std::string path = dir.File(std::string("p") + c.extension);
    const Plan plan{{{3000, false}, {5000, true}, {8000, false}},
                    {500, 1500, 2500, 3500, 4500, 5500, 6500, 7500},
                    kRate / 100};
    VarnekHandle h = StartAv(path, c.push_mode);
    std::vector<int32_t> calls;
    Record(h, plan, &calls);
    EXPECT_EQ(calls, (std::vector<int32_t>{1, 1}));
    WaitDone(h);
    ASSERT_EQ(apiEncoderClose(h), 1);

    const Lengths got = ExpectMarkers(path, {0.5, 1.5, 2.5, 3.5, 4.5, 5.5});
    EXPECT_NEAR(double(got.frames), 150.0, 1.0);
    EXPECT_NEAR(got.audio_seconds, 6.0, got.audio_frame_seconds);
}

INSTANTIATE_TEST_SUITE_P(Table, PauseRecording,
                         ::testing::Values(PauseCase{"mode0_mp4", 0, ".mp4"}, PauseCase{"mode1_mp4", 1, ".mp4"},
                                           PauseCase{"mode0_mkv", 0, ".mkv"}, PauseCase{"mode1_mkv", 1, ".mkv"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Ten pauses of 0.21 s after 0.39 s each. The sound comes in 60 ms blocks,
// so it always runs 30 ms past a recorded stretch and stops on the pause's
// end: without matching the sound to the pictures' paused span, the sound
// would lead by 20 ms more after each pause.
TEST(PauseRecordingTen, ShortPausesKeepTheMediaAligned) {
    test::TempDir dir;
    const std::string path = dir.File("ten.mp4");
    Plan plan;
    plan.audio_block_frames = kRate * 60 / 1000;
    std::vector<double> want;
    for (int k = 0; k < 10; ++k) {
        plan.segments.push_back({600 * k + 390, false});
        plan.segments.push_back({600 * k + 600, true});
        plan.markers_ms.push_back(600 * k + 200);
        want.push_back(0.4 * k + 0.2);
    }
    plan.segments.push_back({6600, false});
    plan.markers_ms.push_back(6200);
    want.push_back(4.2);
    VarnekHandle h = StartAv(path, 0);
    std::vector<int32_t> calls;
    Record(h, plan, &calls);
    EXPECT_EQ(calls, std::vector<int32_t>(20, 1));
    VarnekStats stats{};
    stats.size = sizeof stats;
    ASSERT_EQ(apiEncoderGetStats(h, &stats), 1);
    EXPECT_EQ(stats.pauses, 10);
    WaitDone(h);
    ASSERT_EQ(apiEncoderClose(h), 1);

    const Lengths got = ExpectMarkers(path, want);
    EXPECT_NEAR(double(got.frames), 115.0, 1.0);  // ten times 10 frames, then 15
    EXPECT_NEAR(got.audio_seconds, 4.6, got.audio_frame_seconds);
}

// The answers before the start, repeated calls, the end marks given while
// paused, and a stop.
TEST(PauseCalls, AnswersAroundTheStartTheEndMarksAndAStop) {
    EXPECT_EQ(apiEncoderPause(nullptr), VARNEK_ERR_PAUSE_HANDLE);
    EXPECT_EQ(apiEncoderResume(nullptr), VARNEK_ERR_RESUME_HANDLE);
    test::TempDir dir;
    const std::string path = dir.File("ends.mp4");
    {
        VarnekHandle h = apiEncoderCreate();
        EXPECT_EQ(apiEncoderPause(h), VARNEK_ERR_PAUSE_NOT_STARTED);
        EXPECT_EQ(apiEncoderResume(h), VARNEK_ERR_PAUSE_NOT_STARTED);
        EXPECT_EQ(apiEncoderClose(h), 1);
    }

    // Paused twice, resumed twice: one pause. The end marks while paused end
    // the file at the pause; afterwards there is nothing to pause.
    VarnekHandle h = StartAv(path, 0);
    std::vector<uint8_t> px(kWidth * kHeight * 4, 40);
    std::vector<int16_t> pcm(size_t(kRate / 5) * kChannels, 0);
    VideoFrameDesc d{VARNEK_IMAGE_BGRA, kWidth, kHeight, kWidth * 4, px.data(), int32_t(px.size())};
    AudioBufferDesc a{reinterpret_cast<uint8_t*>(pcm.data()), int32_t(pcm.size() * 2)};
    auto push = [&](int from, int to) {  // pictures from..to-1 and their PCM
        for (int i = from; i < to; ++i) {
            EXPECT_EQ(apiEncoderPushVideo(h, &d, int64_t{i} * kFrameMs), 1);
            if (i % 5 == 4) {
                EXPECT_EQ(apiEncoderPushAudio(h, &a), 1);  // 0.2 s each 5 pictures
            }
        }
    };
    push(0, 25);
    EXPECT_EQ(apiEncoderPause(h), 1);
    EXPECT_EQ(apiEncoderPause(h), 1);
    push(25, 50);
    EXPECT_EQ(apiEncoderResume(h), 1);
    EXPECT_EQ(apiEncoderResume(h), 1);
    VarnekStats stats{};
    stats.size = sizeof stats;
    ASSERT_EQ(apiEncoderGetStats(h, &stats), 1);
    EXPECT_EQ(stats.pauses, 1);
    EXPECT_GE(stats.paused_ms, 0);
    push(50, 75);
    EXPECT_EQ(apiEncoderPause(h), 1);
    push(75, 100);
    EXPECT_EQ(apiEncodePushVideoTrailer(h), 1);
    EXPECT_EQ(apiEncoderPause(h), 1);  // the audio is still open
    EXPECT_EQ(apiEncodePushAudioTrailer(h), 1);
    WaitDone(h);
    EXPECT_EQ(apiEncoderResume(h), VARNEK_ERR_PAUSE_ENDED);
    EXPECT_EQ(apiEncoderPause(h), VARNEK_ERR_PAUSE_ENDED);
    EXPECT_EQ(apiEncoderStop(h), 1);
    EXPECT_EQ(apiEncoderPause(h), VARNEK_ERR_PAUSE_NOT_RUNNING);
    EXPECT_EQ(apiEncoderResume(h), VARNEK_ERR_PAUSE_NOT_RUNNING);
    ASSERT_EQ(apiEncoderClose(h), 1);
    const test::DecodedVideo v = test::DecodeVideoFile(path);
    const test::DecodedAudio au = test::DecodeAudio(path);
    ASSERT_TRUE(v.opened);
    ASSERT_EQ(v.frames.size(), 50u);
    for (size_t k = 0; k < v.frames.size(); ++k) EXPECT_EQ(v.PtsMs(k), int64_t(k) * kFrameMs);
    EXPECT_NEAR(au.seconds(), 2.0, 1024.0 / kRate);

    // A stop while paused: the pushes answer as after any stop, and the file
    // holds what came before the pause.
    const std::string stopped = dir.File("stopped.mp4");
    h = StartAv(stopped, 1);
    push(0, 25);
    EXPECT_EQ(apiEncoderPause(h), 1);
    push(25, 30);
    EXPECT_EQ(apiEncoderStop(h), 1);
    EXPECT_EQ(apiEncoderResume(h), VARNEK_ERR_PAUSE_NOT_RUNNING);
    EXPECT_EQ(apiEncoderPushVideo(h, &d, 30 * kFrameMs), 1);
    ASSERT_EQ(apiEncoderClose(h), 1);
    EXPECT_LE(test::DecodeVideoFile(stopped).frames.size(), 25u);
}


struct InputDeleter {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};

// Copied time stamps of one output stream, in seconds, in file order, and
// whether each packet is a key packet.
struct CopiedTrack {
    std::vector<double> dts;
    std::vector<bool> key;
    double Span(double last_duration) const { return dts.empty() ? 0 : dts.back() + last_duration - dts.front(); }
};

CopiedTrack ReadTrack(const std::string& path, AVMediaType type) {
    CopiedTrack t;
    test::MediaInfo info;
    if (!test::ReadMediaInfo(path, &info)) return t;
    const test::StreamInfo* st = info.First(type);
    if (!st) return t;
    for (const PacketPtr& p : test::ReadAllPackets(path)) {
        if (p->stream_index != st->index) continue;
        t.dts.push_back(double(p->dts) * av_q2d(st->time_base));
        t.key.push_back((p->flags & AV_PKT_FLAG_KEY) != 0);
    }
    return t;
}

// A host copies a 4 s file made by the library (key pictures every 12
// frames), pausing on the first packet at 1.5 s and resuming on the first at
// 2.5 s: both media go on from where they stopped, the video at the next key
// packet (2.88 s), and keep the same length.
TEST(PauseStreamCopy, TimeStampsStayContinuousOnBothMedia) {
    test::TempDir dir;
    const std::string src = dir.File("src.mp4"), out = dir.File("copy.mp4");
    {
        VarnekHandle h = StartAvWith(src, 0, [](VarnekHandle s) { EXPECT_EQ(apiEncoderGetGopSize(s, 12), 1); });
        const Plan plan{{{4000, false}}, {}, kRate / 100};
        std::vector<int32_t> calls;
        Record(h, plan, &calls);
        WaitDone(h);
        ASSERT_EQ(apiEncoderClose(h), 1);
    }
    AVFormatContext* raw = nullptr;
    ASSERT_GE(avformat_open_input(&raw, src.c_str(), nullptr, nullptr), 0);
    std::unique_ptr<AVFormatContext, InputDeleter> in(raw);
    ASSERT_GE(avformat_find_stream_info(in.get(), nullptr), 0);
    const int v = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int a = av_find_best_stream(in.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    ASSERT_GE(v, 0);
    ASSERT_GE(a, 0);
    VarnekHandle h = apiEncoderCreate();
    ASSERT_EQ(apiEncoderSetOutputPath(h, out.c_str()), 1);
    ASSERT_EQ(apiEncoderSetVideoOrgStream(h, in->streams[v]), 1);
    ASSERT_EQ(apiEncoderSetAudioCodec(h, "copy"), 1);
    ASSERT_EQ(apiEncoderSetAudioOrgStream(h, in->streams[a]), 1);
    ASSERT_EQ(apiEncoderEncode(h), 1);
    PacketPtr pkt(av_packet_alloc());
    int state = 0;  // 0 recording, 1 paused, 2 resumed
    while (av_read_frame(in.get(), pkt.get()) >= 0) {
        const double t = double(pkt->dts) * av_q2d(in->streams[pkt->stream_index]->time_base);
        if ((state == 0 && t >= 1.5) || (state == 1 && t >= 2.5)) {
            EXPECT_EQ(state == 0 ? apiEncoderPause(h) : apiEncoderResume(h), 1);
            ++state;
        }
        if (pkt->stream_index == v) {
            EXPECT_EQ(apiEncoderPushVideoPacket(h, pkt.get()), 1);
        } else if (pkt->stream_index == a) {
            EXPECT_EQ(apiEncoderPushAudioPacket(h, pkt.get()), 1);
        }
        av_packet_unref(pkt.get());
    }
    EXPECT_EQ(state, 2);
    EXPECT_EQ(apiEncodePushVideoTrailer(h), 1);
    EXPECT_EQ(apiEncodePushAudioTrailer(h), 1);
    WaitDone(h);
    ASSERT_EQ(apiEncoderClose(h), 1);

    const CopiedTrack video = ReadTrack(out, AVMEDIA_TYPE_VIDEO), audio = ReadTrack(out, AVMEDIA_TYPE_AUDIO);
    // 0 to 1.48 s before the pause, and 1.12 s from the key packet at 2.88 s.
    ASSERT_EQ(video.dts.size(), 38u + 28u);
    EXPECT_TRUE(video.key[38]);
    for (size_t i = 1; i < video.dts.size(); ++i) EXPECT_NEAR(video.dts[i] - video.dts[i - 1], 0.04, 1e-3) << i;
    const double audio_frame = 1024.0 / kRate;
    ASSERT_GT(audio.dts.size(), 100u);
    for (size_t i = 1; i < audio.dts.size(); ++i) {
        EXPECT_GT(audio.dts[i], audio.dts[i - 1]) << i;
        // The two media never stop at one instant: what is left is a hole of
        // less than half a packet where the common span meets the audio.
        EXPECT_LE(audio.dts[i] - audio.dts[i - 1], 1.5 * audio_frame) << i;
    }
    EXPECT_NEAR(audio.Span(audio_frame), video.Span(0.04), 0.04 + audio_frame);
}

}  // namespace
}  // namespace varnek
