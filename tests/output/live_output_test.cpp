// Live outputs against real servers on the loopback: an RTMP server that
// records what it receives, and an SRT listener that writes it to a file.
// The tests start, stop, pause and kill the servers themselves.
#include "output/live_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "output/live_servers.h"
#include "support/audio_signal.h"
#include "support/media_reader.h"
#include "support/picture_marker.h"
#include "support/recording_check.h"
#include "varnek/varnek.h"

namespace varnek {
namespace {

using namespace live_test;

// ---- The encoder, pushed in real time -----------------------------------------

constexpr int kW = 128, kH = 96, kFps = 25, kRate = 44100;
constexpr double kToneHz = 440.0;

struct Recorder {
    VarnekHandle h = apiEncoderCreate();
    std::string file;
    std::vector<int16_t> tone;
    int pushed = 0;
    std::chrono::steady_clock::time_point t0;

    Recorder(const std::string& path, const std::vector<std::string>& urls, int reconnect_s, int video_kbps = 400)
        : file(path) {
        EXPECT_EQ(apiEncoderSetOutputPath(h, path.c_str()), 1);
        EXPECT_EQ(apiEncoderSetImageSize(h, kW, kH), 1);
        EXPECT_EQ(apiEncoderSetImageFormat(h, VARNEK_IMAGE_YUV420P), 1);
        EXPECT_EQ(apiEncoderSetOutputSize(h, kW, kH), 1);
        EXPECT_EQ(apiEncoderSetFps(h, kFps), 1);
        EXPECT_EQ(apiEncoderGetGopSize(h, kFps), 1);
        EXPECT_EQ(apiEncoderSetVideoBitrate(h, video_kbps), 1);
        EXPECT_EQ(apiEncoderSetAudioSrcContext2(h, 2, kRate, AV_SAMPLE_FMT_S16), 1);
        for (const std::string& url : urls) EXPECT_EQ(apiEncoderAddLiveOutput(h, url.c_str()), 1) << url;
        if (reconnect_s >= 0) {
            EXPECT_EQ(apiEncoderSetLiveReconnect(h, reconnect_s), 1);
        }
        const std::vector<uint8_t> t = test::MakeTone(AV_SAMPLE_FMT_S16, 2, kRate, 1.0, kToneHz, 0.4);
        tone.assign(reinterpret_cast<const int16_t*>(t.data()), reinterpret_cast<const int16_t*>(t.data() + t.size()));
    }
    ~Recorder() {
        if (h) apiEncoderClose(h);
    }
    int32_t Start() {
        t0 = std::chrono::steady_clock::now();
        return apiEncoderEncode(h);
    }
    // Started, and every live output connected before the first picture, so
    // that a slow connect on a loaded machine costs no GOP; the pictures'
    // wall clock starts then.
    bool StartLive() {
        if (Start() != 1) return false;
        const bool live = WaitFor([&] {
            const VarnekStats st = Stats();
            for (int i = 0; i < st.live_outputs; ++i)
                if (st.live[i].state != VARNEK_LIVE_LIVE) return false;
            return true;
        });
        t0 = std::chrono::steady_clock::now();
        return live;
    }
    // The next picture and its sound, at its time on the wall clock unless fast.
    void Push(bool fast = false, const std::vector<uint8_t>* picture = nullptr) {
        if (!fast) std::this_thread::sleep_until(t0 + std::chrono::milliseconds(pushed * 1000 / kFps));
        std::vector<uint8_t> yuv = picture ? *picture : test::MarkedYuv420p(pushed, kW, kH);
        VideoFrameDesc pic{VARNEK_IMAGE_YUV420P, kW, kH, kW, yuv.data(), static_cast<int32_t>(yuv.size())};
        EXPECT_EQ(apiEncoderPushVideo(h, &pic, int64_t{pushed} * 1000 / kFps), 1);
        const int per = kRate / kFps;  // sample frames per picture
        std::vector<int16_t> pcm(size_t(per) * 2);
        for (int i = 0; i < per; ++i) {
            const size_t at = (size_t(pushed) * per + i) % kRate;
            pcm[2 * i] = tone[2 * at];
            pcm[2 * i + 1] = tone[2 * at + 1];
        }
        AudioBufferDesc buf{reinterpret_cast<uint8_t*>(pcm.data()), static_cast<int32_t>(pcm.size() * 2)};
        EXPECT_EQ(apiEncoderPushAudio(h, &buf), 1);
        ++pushed;
    }
    VarnekStats Stats() const {
        VarnekStats st{};
        st.size = sizeof st;
        EXPECT_EQ(apiEncoderGetStats(h, &st), 1);
        return st;
    }
    std::string LastError() const {
        char text[1024] = "";
        apiEncoderGetLastError(h, text, sizeof text);
        return text;
    }
    // Pushes on in real time until ready, within a limit of pictures.
    bool PushUntil(const std::function<bool(const VarnekStats&)>& ready, int limit) {
        while (!ready(Stats()) && pushed < limit) Push();
        return ready(Stats());
    }
    // The end marks, done, and every live output at its end (what it held
    // sent, or given up).
    void Finish() {
        EXPECT_EQ(apiEncodePushVideoTrailer(h), 1);
        EXPECT_EQ(apiEncodePushAudioTrailer(h), 1);
        EXPECT_TRUE(WaitFor([&] { return apiEncodeIsDone(h) == 1; }));
        EXPECT_TRUE(WaitFor([&] {
            const VarnekStats st = Stats();
            for (int i = 0; i < st.live_outputs; ++i)
                if (st.live[i].state != VARNEK_LIVE_ENDED && st.live[i].state != VARNEK_LIVE_FAILED) return false;
            return true;
        }));
    }
    VarnekStats Close() {
        const VarnekStats before = Stats();
        EXPECT_EQ(apiEncoderClose(h), 1);
        h = nullptr;
        return before;
    }
};

struct Received {
    int first = -1, last = -1, frames = 0;
    double first_s = 0, last_s = 0;  // the pictures' time stamps
    bool consecutive = true;
    double tone_hz = 0;
    double audio_s = 0;
    int decode_errors = 0;
};

// What a recording holds: the pictures by their markers, and the tone.
Received Decode(const std::string& path) {
    Received r;
    const test::Recording rec = test::ReadRecording(path);
    EXPECT_TRUE(rec.opened) << path << ": " << rec.error;
    for (size_t i = 0; i < rec.frames.size(); ++i) {
        // The markers count modulo 256.
        const int mark = test::ReadMarker(rec.frames[i]);
        if (i == 0) r.first = mark;
        if (mark != ((r.first + static_cast<int>(i)) & 255)) r.consecutive = false;
        r.last = mark;
    }
    r.frames = static_cast<int>(rec.frames.size());
    if (!rec.frame_times.empty()) {
        r.first_s = rec.frame_times.front();
        r.last_s = rec.frame_times.back();
    }
    r.decode_errors = rec.decode_errors;
    r.audio_s = rec.AudioSeconds();
    if (!rec.audio_planes.empty() && rec.samples > kRate / 2) {
        const float* s = reinterpret_cast<const float*>(rec.audio_planes[0].data());
        r.tone_hz = test::MeasureTone(std::vector<float>(s, s + rec.samples), rec.sample_rate, 0.1).freq_hz;
    }
    return r;
}

// The file keeps every picture pushed, whatever the live outputs met.
void ExpectWholeFile(const std::string& path, int pushed) {
    const Received f = Decode(path);
    EXPECT_EQ(f.first, 0) << path;
    EXPECT_EQ(f.frames, pushed) << path;
    EXPECT_TRUE(f.consecutive) << path;
    EXPECT_NEAR(f.tone_hz, kToneHz, 5.0) << path;
}

// A live recording decodes from a key frame (a GOP start) to the last picture.
void ExpectFromKeyToEnd(const Received& r, int last, const std::string& what) {
    EXPECT_EQ(r.decode_errors, 0) << what;
    EXPECT_TRUE(r.consecutive) << what;
    EXPECT_GE(r.first, 0) << what;
    EXPECT_EQ(r.first % kFps, 0) << what << ": does not start at a key frame";
    EXPECT_EQ(r.last, last & 255) << what;
    EXPECT_NEAR(r.tone_hz, kToneHz, 5.0) << what;
    EXPECT_GT(r.audio_s, (r.frames - kFps) / double(kFps)) << what;
}

// ---- The settings and the start ---------------------------------------------

TEST(LiveOutput, SettingsAndStartRefuseWhatCannotStream) {
    struct Case {
        const char* url;
        int32_t want;
    } cases[] = {
        {nullptr, VARNEK_ERR_LIVE_URL},
        {"", VARNEK_ERR_LIVE_URL},
        {"out.flv", VARNEK_ERR_LIVE_URL},  // a path is a path
        {"rtmp:/127.0.0.1/live/x", VARNEK_ERR_LIVE_URL},
    };
    VarnekHandle h = apiEncoderCreate();
    for (const Case& c : cases) EXPECT_EQ(apiEncoderAddLiveOutput(h, c.url), c.want) << (c.url ? c.url : "null");
    const std::string longer = "rtmp://127.0.0.1/" + std::string(1024, 'k');
    EXPECT_EQ(apiEncoderAddLiveOutput(h, longer.c_str()), VARNEK_ERR_LIVE_URL);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(apiEncoderAddLiveOutput(h, "udp://127.0.0.1:9"), 1);
    EXPECT_EQ(apiEncoderAddLiveOutput(h, "udp://127.0.0.1:9"), VARNEK_ERR_LIVE_TOO_MANY);
    EXPECT_EQ(apiEncoderSetLiveReconnect(h, -1), VARNEK_ERR_LIVE_RECONNECT);
    EXPECT_EQ(apiEncoderSetLiveReconnect(h, 3601), VARNEK_ERR_LIVE_RECONNECT);
    EXPECT_EQ(apiEncoderSetLiveReconnect(h, 0), 1);
    apiEncoderClose(h);

    // Refused by the start, before any connection: the file it created goes.
    struct StartCase {
        const char* what;
        const char* file;
        const char* url;
        const char* video_codec;
        const char* audio_codec;
        int32_t want;
        const char* words;
    } starts[] = {
        {"no such protocol", "p.mp4", "http://127.0.0.1:9/x", nullptr, nullptr, VARNEK_ERR_LIVE_PROTOCOL,
         "none of rtmp"},
        {"FLV cannot carry MPEG-2 video", "c.ts", "rtmp://127.0.0.1:9/live/x", "mpeg2video", nullptr,
         VARNEK_ERR_LIVE_CODEC, "FLV cannot carry"},
        {"MPEG-TS has no stream type for FLAC", "f.mkv", "udp://127.0.0.1:9", nullptr, "flac", VARNEK_ERR_LIVE_CODEC,
         "MPEG-TS cannot carry flac"},
        {"FLV's PCM reads back as little-endian", "b.mkv", "rtmp://127.0.0.1:9/live/x", nullptr, "pcm_s16be",
         VARNEK_ERR_LIVE_CODEC, "FLV cannot carry pcm_s16be"},
    };
    for (const StartCase& c : starts) {
        const std::string path = ::testing::TempDir() + c.file;
        Recorder r(path, {c.url}, -1);
        if (c.video_codec) {
            EXPECT_EQ(apiEncoderSetVideoCodec(r.h, c.video_codec), 1);
        }
        if (c.audio_codec) {
            EXPECT_EQ(apiEncoderSetAudioCodec(r.h, c.audio_codec), 1);
        }
        EXPECT_EQ(r.Start(), c.want) << c.what;
        EXPECT_NE(r.LastError().find(c.words), std::string::npos) << c.what << ": " << r.LastError();
        EXPECT_EQ(r.Stats().state, VARNEK_STATE_FAILED) << c.what;
        EXPECT_EQ(test::FileSize(path), -1) << c.what;
    }
    // After the start, both settings are refused.
    Recorder r(::testing::TempDir() + "after.mp4", {}, -1);
    ASSERT_EQ(r.Start(), 1);
    EXPECT_EQ(apiEncoderAddLiveOutput(r.h, "udp://127.0.0.1:9"), VARNEK_ERR_LIVE_AFTER_START);
    EXPECT_EQ(apiEncoderSetLiveReconnect(r.h, 5), VARNEK_ERR_LIVE_AFTER_START);
}

TEST(LiveOutput, TheWordsShowNoStreamKey) {
    struct Case {
        const char* url;
        const char* shown;
    } cases[] = {
        {"rtmp://host:1935/live/SECRETKEY", "rtmp://host:1935"},
        {"rtmps://user:pass@host/app/key", "rtmps://host"},
        {"srt://10.0.0.1:9000?streamid=SECRET&passphrase=p", "srt://10.0.0.1:9000"},
        {"udp://239.0.0.1:1234", "udp://239.0.0.1:1234"},
    };
    for (const Case& c : cases) EXPECT_EQ(LiveUrlShown(c.url), c.shown) << c.url;
}

// ---- The queue's drops, without a server ---------------------------------------

// A file with H.264 and AAC streams in milliseconds, as the writers hand
// their packets to a live output.
OutputContextPtr FakeFile(bool video) {
    AVFormatContext* raw = nullptr;
    avformat_alloc_output_context2(&raw, nullptr, "matroska", nullptr);
    OutputContextPtr oc(raw);
    if (video) {
        AVStream* v = avformat_new_stream(oc.get(), nullptr);
        v->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        v->codecpar->codec_id = AV_CODEC_ID_H264;
        v->codecpar->width = 64;
        v->codecpar->height = 48;
        v->time_base = {1, 1000};
    }
    AVStream* a = avformat_new_stream(oc.get(), nullptr);
    a->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    a->codecpar->codec_id = AV_CODEC_ID_AAC;
    a->codecpar->sample_rate = 48000;
    a->codecpar->ch_layout = AV_CHANNEL_LAYOUT_STEREO;
    a->time_base = {1, 1000};
    return oc;
}

void AddPacket(LiveOutput& live, int stream, int64_t ms, bool key) {
    PacketPtr p(av_packet_alloc());
    ASSERT_EQ(av_new_packet(p.get(), 100), 0);
    // An access unit delimiter, so that MPEG-TS takes it as H.264.
    const uint8_t aud[] = {0, 0, 0, 1, 9, 0xF0};
    memcpy(p->data, aud, sizeof aud);
    p->stream_index = stream;
    p->pts = p->dts = ms;
    if (key) p->flags |= AV_PKT_FLAG_KEY;
    live.Add(p.get());
}

// Pictures at 30 fps with GOPs of gop_ms, and sound every 20 ms beside them.
void Feed(LiveOutput& live, bool video, int64_t from_ms, int64_t to_ms, int64_t gop_ms) {
    for (int64_t ms = from_ms; ms < to_ms; ++ms) {
        if (video && (ms * 30) % 1000 < 30) AddPacket(live, 0, ms, ms % gop_ms == 0);
        if (ms % 20 == 0) AddPacket(live, video ? 1 : 0, ms, false);
    }
}

TEST(LiveOutput, DropsWholeGopsOnOverflowAndResumesAtTheNewestKeyFrame) {
    struct Case {
        const char* what;
        bool video;
        int64_t gop_ms, fed_ms;
        bool connect;  // fed before the connection, then connected
        int64_t dropped;
    } cases[] = {
        // Never sent: the queue keeps 3 s, GOPs 0..6 of 10 go.
        {"1 s GOPs, no connection", true, 1000, 10000, false, 7},
        // A GOP longer than the queue goes whole, and the rest of it up to
        // the next key frame with it: at 3 s and at 8 s.
        {"5 s GOPs, no connection", true, 5000, 10000, false, 2},
        // Without pictures each packet is its own GOP: 10 s of 20 ms sound
        // keeps 3 s, the 349 packets before go.
        {"sound only", false, 1000, 10000, false, 349},
        // Connected with 2.5 s queued: resumed at the key frame of 2 s.
        {"connected late", true, 1000, 2500, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const OutputContextPtr file = FakeFile(c.video);
        // A socket nobody reads stands in for the server.
        const int port = FreePort(SOCK_DGRAM);
        LiveOutput live(0, "udp://127.0.0.1:" + std::to_string(port), 60, nullptr);
        std::string why;
        ASSERT_EQ(live.Prepare(file.get(), &why), 1) << why;
        Feed(live, c.video, 0, c.fed_ms, c.gop_ms);
        if (c.connect) {
            ASSERT_EQ(live.Start(), 1);
            EXPECT_TRUE(WaitFor([&] { return live.Figures().state == LiveState::kLive; }));
            live.Close();
            EXPECT_EQ(live.Figures().state, LiveState::kEnded);
            // What was left: a second of pictures and sound, as 188-byte packets.
            EXPECT_GT(live.Figures().bytes_sent, 30 * 188);
            EXPECT_EQ(live.Figures().reconnects, 0);
        }
        EXPECT_EQ(live.Figures().gops_dropped, c.dropped);
    }
}

// ---- Against the servers -------------------------------------------------------

// Two RTMP streams and an SRT one beside the file (also the ThreadSanitizer
// case: three live threads, two writers and the host at once).
TEST(LiveOutput, ServersReceiveThePicturesAndToneAsPushed) {
    REQUIRE_RTMP_SERVER();
    if (!SrtServer::Available()) GTEST_SKIP() << "this FFmpeg has no srt protocol";
    RtmpServer rtmp("received");
    SrtServer srt("received");
    ASSERT_TRUE(rtmp.Start());
    ASSERT_TRUE(srt.Start());
    const std::string file = ::testing::TempDir() + "live-received.mp4";
    Recorder r(file, {rtmp.Url("a"), rtmp.Url("b"), srt.Url()}, -1);
    ASSERT_TRUE(r.StartLive());
    constexpr int kPictures = 3 * kFps;
    while (r.pushed < kPictures) r.Push();
    r.Finish();
    const VarnekStats st = r.Close();
    rtmp.Stop();
    srt.Stop();

    ASSERT_EQ(st.live_outputs, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(st.live[i].state, VARNEK_LIVE_ENDED) << i;
        EXPECT_GT(st.live[i].bytes_sent, 10000) << i;
        EXPECT_GT(st.live[i].bit_rate, 0) << i;
        EXPECT_EQ(st.live[i].gops_dropped, 0) << i;
        EXPECT_EQ(st.live[i].reconnects, 0) << i;
    }
    ExpectWholeFile(file, kPictures);
    for (const char* stream : {"a", "b"}) {
        const std::vector<std::string> recs = rtmp.Recordings(stream);
        ASSERT_EQ(recs.size(), 1u) << stream;
        ExpectFromKeyToEnd(Decode(recs[0]), kPictures - 1, recs[0]);
    }
    ExpectFromKeyToEnd(Decode(srt.File()), kPictures - 1, srt.File());
}

TEST(LiveOutput, ReconnectsWhenTheServerRestartsAndResumesAtAKeyFrame) {
    REQUIRE_RTMP_SERVER();
    RtmpServer rtmp("restart");
    ASSERT_TRUE(rtmp.Start());
    const std::string file = ::testing::TempDir() + "live-restart.mp4";
    Recorder r(file, {rtmp.Url("s")}, 30);
    ASSERT_TRUE(r.StartLive());
    while (r.pushed < 2 * kFps) r.Push();
    rtmp.Kill();
    EXPECT_TRUE(r.PushUntil([](const VarnekStats& st) { return st.live[0].state == VARNEK_LIVE_RECONNECTING; },
                            r.pushed + 10 * kFps));
    const int lost_at = r.pushed;
    while (r.pushed < lost_at + kFps) r.Push();
    ASSERT_TRUE(rtmp.Start());
    // Back within the back-off, then two seconds more.
    ASSERT_TRUE(r.PushUntil([](const VarnekStats& st) { return st.live[0].reconnects == 1; }, r.pushed + 20 * kFps));
    EXPECT_EQ(r.Stats().live[0].state, VARNEK_LIVE_LIVE);
    const int back_at = r.pushed;
    while (r.pushed < back_at + 2 * kFps) r.Push();
    r.Finish();
    const VarnekStats st = r.Close();
    rtmp.Stop();

    EXPECT_EQ(st.live[0].state, VARNEK_LIVE_ENDED);
    EXPECT_EQ(st.live[0].reconnects, 1);
    ExpectWholeFile(file, r.pushed);
    const std::vector<std::string> recs = rtmp.Recordings("s");
    ASSERT_EQ(recs.size(), 2u);
    const Received before = Decode(recs[0]);
    const Received after = Decode(recs[1]);
    ExpectFromKeyToEnd(after, r.pushed - 1, recs[1]);
    // Resumed after what the first connection carried, at a later picture,
    // its time stamps going on from the first connection's (the server
    // records them as sent).
    EXPECT_GT(after.first, before.last);
    EXPECT_LE(after.first, back_at);
    EXPECT_GT(after.first_s, before.last_s);
    EXPECT_NEAR(after.first_s, after.first / double(kFps), 0.05);
    EXPECT_NEAR(before.last_s, before.last / double(kFps), 0.05);
}

TEST(LiveOutput, GivesUpWhenTheServerNeverComesBackAndTheFileGoesOn) {
    REQUIRE_RTMP_SERVER();
    for (const int reconnect_s : {0, 2}) {
        SCOPED_TRACE("reconnect " + std::to_string(reconnect_s) + " s");
        RtmpServer rtmp("gone" + std::to_string(reconnect_s));
        ASSERT_TRUE(rtmp.Start());
        const std::string file = ::testing::TempDir() + "live-gone" + std::to_string(reconnect_s) + ".mp4";
        Recorder r(file, {rtmp.Url("g")}, reconnect_s);
        ASSERT_TRUE(r.StartLive());
        while (r.pushed < kFps) r.Push();
        rtmp.Kill();
        const auto lost = std::chrono::steady_clock::now();
        r.PushUntil([](const VarnekStats& st) { return st.live[0].state == VARNEK_LIVE_FAILED; }, r.pushed + 30 * kFps);
        const double after_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - lost).count();
        ASSERT_EQ(r.Stats().live[0].state, VARNEK_LIVE_FAILED);
        // Not before the reconnect time (the bound above is generous).
        EXPECT_GE(after_s, reconnect_s);
        EXPECT_NE(r.LastError().find("live output 0 rtmp://127.0.0.1:"), std::string::npos) << r.LastError();
        EXPECT_EQ(r.Stats().state, VARNEK_STATE_RUNNING);
        const int failed_at = r.pushed;
        while (r.pushed < failed_at + kFps / 2) r.Push();
        r.Finish();
        const VarnekStats st = r.Close();
        EXPECT_EQ(st.state, VARNEK_STATE_DONE);
        EXPECT_EQ(st.live[0].state, VARNEK_LIVE_FAILED);
        ExpectWholeFile(file, r.pushed);
    }
}

TEST(LiveOutput, AServerThatStopsReadingCostsThatOutputDropsOnly) {
    REQUIRE_RTMP_SERVER();
    // Held until the end: the interrupt callback frees the close from the
    // write that blocks (without it the test would hang there).
    for (const bool held_to_the_end : {false, true}) {
        SCOPED_TRACE(held_to_the_end ? "held through the close" : "reading again before the end");
        const std::string name = held_to_the_end ? "held-end" : "held";
        RtmpServer rtmp(name);
        ASSERT_TRUE(rtmp.Start());
        const std::string file = ::testing::TempDir() + "live-" + name + ".mp4";
        // Noise at a high rate fills the loopback's socket buffers quickly.
        Recorder r(file, {rtmp.Url("h")}, -1, 20000);
        ASSERT_TRUE(r.StartLive());
        std::mt19937 rng(7);
        std::vector<uint8_t> noise(kW * kH * 3 / 2);
        while (r.pushed < kFps) r.Push();
        ASSERT_EQ(r.Stats().live[0].state, VARNEK_LIVE_LIVE);
        rtmp.Pause();
        // As fast as the library takes it: the media time runs ahead of the
        // network until the queue overflows.
        while (r.Stats().live[0].gops_dropped == 0 && r.pushed < 200 * kFps) {
            for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
            r.Push(true, &noise);
        }
        EXPECT_GT(r.Stats().live[0].gops_dropped, 0);
        if (!held_to_the_end) rtmp.Resume();
        const int pushed = r.pushed;
        r.Finish();
        const VarnekStats st = r.Close();
        rtmp.Resume();
        rtmp.Stop();
        EXPECT_GT(st.live[0].gops_dropped, 0);
        EXPECT_EQ(st.live[0].state, held_to_the_end ? VARNEK_LIVE_FAILED : VARNEK_LIVE_ENDED);
        EXPECT_EQ(st.state, VARNEK_STATE_DONE);
        // The file has every picture: the marked ones and the noise after them.
        const test::Recording rec = test::ReadRecording(file);
        ASSERT_EQ(static_cast<int>(rec.frames.size()), pushed);
        for (int i = 0; i < kFps; ++i) EXPECT_EQ(test::ReadMarker(rec.frames[i]), i);
    }
}

}  // namespace
}  // namespace varnek
