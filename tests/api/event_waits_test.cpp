// The library's waits, seen by a host through the C interface: a thread
// that waits sleeps until the event that can end its wait (an end mark, a
// clock advanced by the other writer, a queue taken down, a stop), and then
// goes on at once. Sleeping is counted in context switches, which a busy
// machine does not change: a wait that polled in 10 or 20 ms steps woke
// many times. Going on at once is seen in the threads' states, not timed: a
// thread woken by its event is running or waiting for a core, one that
// sleeps to its next step leaves every thread asleep.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ffmpeg.h"
#include "support/asleep_watch.h"
#include "support/media_reader.h"
#include "varnek/varnek.h"

namespace {

using Clock = std::chrono::steady_clock;
using varnek::PacketPtr;

constexpr int kSampleFmtS16 = 1;  // AV_SAMPLE_FMT_S16

// Fewer than this many sleeps in a wait of a tenth of a second or more: the
// thread slept through it, as it would not have in 10 or 20 ms steps.
constexpr long kFewWakeups = 5;

// ThreadSanitizer's runtime blocks on locks of its own inside the host's
// call (29 sleeps seen on two busy processors), so there a count of sleeps
// says nothing about the library's waits; the latencies still do.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSleepsCountable = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kSleepsCountable = false;
#else
constexpr bool kSleepsCountable = true;
#endif
#else
constexpr bool kSleepsCountable = true;
#endif

std::string Path(const std::string& name) {
    const std::string p = ::testing::TempDir() + name;
    std::remove(p.c_str());
    return p;
}

// Every thread of the process, or only the calling one.
long VoluntarySwitches(int who = RUSAGE_SELF) {
    rusage r{};
    getrusage(who, &r);
    return r.ru_nvcsw;
}

// 100 ms and a part of the old 20 ms sleep step that differs from run to
// run: an event that always came at the same point of a step would be
// noticed always at once or always late.
std::chrono::microseconds EventDelay(int run) { return std::chrono::microseconds(100000 + run * 3700 % 20000); }

// Polls in sleeps of a millisecond; a guard against a hang.
bool WaitDone(VarnekHandle h) {
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (apiEncodeIsDone(h) != 1) {
        if (Clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Polls without sleeping, so that the host's own poll adds no sleep of its
// own to what the library's threads do.
bool WaitDoneFinely(VarnekHandle h) {
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (apiEncodeIsDone(h) != 1) {
        if (Clock::now() > give_up) return false;
        std::this_thread::yield();
    }
    return true;
}

// Small pictures and encoders that hold nothing back, so that what follows
// an event is the wakeup and hardly any work.
struct LiveJob {
    int push_mode = 0;
    int width = 64, height = 48;
    double fps = 25;
    bool video = true, audio = true;
    int video_kbps = 200;
    const char* video_codec = "mpeg4";
    const char* audio_codec = "pcm_s16le";
};

VarnekHandle StartLive(const LiveJob& job, const std::string& path) {
    VarnekHandle h = apiEncoderCreate();
    apiEncoderSetOutputPath(h, path.c_str());
    if (job.video) {
        apiEncoderSetImageSize(h, job.width, job.height);
        apiEncoderSetImageFormat(h, VARNEK_IMAGE_BGRA);
        apiEncoderSetOutputSize(h, job.width, job.height);
        apiEncoderSetFps(h, job.fps);
        apiEncoderSetVideoBitrate(h, job.video_kbps);
        apiEncoderSetVideoCodec(h, job.video_codec);
        apiEncoderSetVideoPktPushMode(h, job.push_mode);
    }
    if (job.audio) {
        apiEncoderSetAudioSrcContext2(h, 2, 44100, kSampleFmtS16);
        apiEncoderSetAudioEncodeContext(h, 2, 44100);
        apiEncoderSetAudioCodec(h, job.audio_codec);
    }
    EXPECT_EQ(apiEncoderEncode(h), VARNEK_OK);
    return h;
}

// Noise compresses badly: every picture makes a large packet.
std::vector<uint8_t> NoisePicture(const LiveJob& job, uint32_t seed) {
    std::vector<uint8_t> p(size_t(job.width) * job.height * 4);
    for (uint8_t& b : p) {
        seed = seed * 1664525u + 1013904223u;
        b = uint8_t(seed >> 24);
    }
    return p;
}

int32_t PushPicture(VarnekHandle h, const LiveJob& job, std::vector<uint8_t>& picture, int64_t ms) {
    VideoFrameDesc d{VARNEK_IMAGE_BGRA, job.width, job.height, job.width * 4, picture.data(), int32_t(picture.size())};
    return apiEncoderPushVideo(h, &d, ms);
}

std::vector<uint8_t> Tone(double seconds) {
    const size_t n = size_t(seconds * 44100);
    std::vector<uint8_t> pcm(n * 4);
    for (size_t i = 0; i < n; ++i) {
        const auto v = int16_t(8000 * std::sin(2 * M_PI * 440.0 * double(i) / 44100));
        std::memcpy(&pcm[i * 4], &v, 2);
        std::memcpy(&pcm[i * 4 + 2], &v, 2);
    }
    return pcm;
}

int32_t PushPcm(VarnekHandle h, std::vector<uint8_t>& pcm) {
    AudioBufferDesc d{pcm.data(), int32_t(pcm.size())};
    return apiEncoderPushAudio(h, &d);
}

// A started instance that is given nothing sleeps: its threads wake for an
// event, not on a timer. Polling in 10 ms steps wakes two or three threads
// a hundred times a second each.
TEST(EventWaits, IdleInstanceSleeps) {
    for (int mode : {0, 1}) {
        LiveJob job;
        job.push_mode = mode;
        VarnekHandle h = StartLive(job, Path("idle.mkv"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the threads reach their waits
        const long before = VoluntarySwitches();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const long woken = VoluntarySwitches() - before - 1;  // this thread's own sleep
        EXPECT_LT(woken, 10) << "push mode " << mode;
        EXPECT_EQ(apiEncodeIsDone(h), 0);
        apiEncoderStop(h);
        apiEncoderClose(h);
    }
}

// Every wait of the library's threads ends at the event that can end it:
// done follows the end marks by the encoders' drain of a few tiny frames,
// and a stop at once, not by a sleep step.
TEST(EventWaits, EachWaitEndsAtItsEvent) {
    enum Event { kEndMarks, kStop };
    struct Case {
        const char* what;
        Event event;
        int push_mode;
        bool video, audio;
        double picture_seconds, pcm_seconds;  // pushed at once before the event
    };
    // A writer with more than one second of its medium written and nothing
    // of the other holds back for the other's clock.
    const Case cases[] = {
        {"writers wait for input, push mode 0", kEndMarks, 0, true, true, 1, 1},
        {"writers and encode thread wait for input, push mode 1", kEndMarks, 1, true, true, 1, 1},
        {"video writer waits for packets", kEndMarks, 0, true, false, 1, 0},
        {"audio writer waits for PCM", kEndMarks, 0, false, true, 0, 1},
        {"video writer holds back for the audio clock", kEndMarks, 0, true, true, 3, 0},
        {"writers and encode thread wait for input", kStop, 1, true, true, 1, 1},
        {"video writer holds back for the audio clock", kStop, 0, true, true, 3, 0},
        {"audio writer holds back for the video clock", kStop, 0, true, true, 0, 3},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.event == kStop ? "stop: " : "end marks: ") + c.what;
        long looks = 0, all_asleep = 0;
        for (int run = 0; run < 5; ++run) {
            LiveJob job;
            job.push_mode = c.push_mode;
            job.video = c.video;
            job.audio = c.audio;
            const std::string path = Path("event.mkv");
            VarnekHandle h = StartLive(job, path);
            std::vector<uint8_t> picture = NoisePicture(job, 1);
            for (int f = 0; f < int(c.picture_seconds * job.fps); ++f) {
                picture[size_t(f)] ^= 0x55;
                ASSERT_EQ(PushPicture(h, job, picture, int64_t(f * 1000 / job.fps)), VARNEK_OK) << what;
            }
            if (c.pcm_seconds > 0) {
                std::vector<uint8_t> pcm = Tone(c.pcm_seconds);
                ASSERT_EQ(PushPcm(h, pcm), VARNEK_OK) << what;
            }
            // What can be written now is written; then every thread of the
            // run waits, and sleeps. The odd part of the pause spreads the
            // event over a sleep step.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const long before = VoluntarySwitches();
            std::this_thread::sleep_for(EventDelay(run));
            EXPECT_LT(VoluntarySwitches() - before - 1, kFewWakeups) << what;
            ASSERT_EQ(apiEncodeIsDone(h), 0) << what;
            {
                // From the event to done.
                std::atomic<bool> after_event{false};
                varnek::test::AsleepWatch watch([&] { return after_event && apiEncodeIsDone(h) != 1; });
                after_event = true;
                if (c.event == kStop) {
                    apiEncoderStop(h);
                } else {
                    apiEncodePushVideoTrailer(h);
                    apiEncodePushAudioTrailer(h);
                }
                ASSERT_TRUE(WaitDone(h)) << what;
                looks += watch.looks();
                all_asleep += watch.all_asleep();
            }
            EXPECT_EQ(apiEncoderClose(h), VARNEK_OK) << what;
            if (c.event == kEndMarks) {
                // Everything pushed reached the file.
                varnek::test::MediaInfo info;
                ASSERT_TRUE(varnek::test::ReadMediaInfo(path, &info)) << what;
                if (c.video) {
                    const varnek::test::StreamInfo* v = info.First(AVMEDIA_TYPE_VIDEO);
                    ASSERT_NE(v, nullptr) << what;
                    int pictures = 0;
                    for (const PacketPtr& p : varnek::test::ReadAllPackets(path))
                        pictures += p->stream_index == v->index;
                    EXPECT_EQ(pictures, int(c.picture_seconds * job.fps)) << what;
                }
                if (c.pcm_seconds > 0) {
                    EXPECT_NE(info.First(AVMEDIA_TYPE_AUDIO), nullptr) << what;
                }
            }
        }
        // A thread that noticed its event at its next sleep step left every
        // thread asleep until then.
        EXPECT_LE(all_asleep, looks / 10 + 5)
            << what << ": " << all_asleep << " of " << looks << " looks after the event found every thread asleep";
    }
}

// The host's source streams of a stream copy: VP8 pictures and 16-bit PCM,
// whose packets the muxer writes without looking into them.
class CopySource {
public:
    CopySource() {
        ctx_ = avformat_alloc_context();
        video_ = avformat_new_stream(ctx_, nullptr);
        video_->time_base = AVRational{1, 30};
        video_->avg_frame_rate = AVRational{30, 1};
        AVCodecParameters* v = video_->codecpar;
        v->codec_type = AVMEDIA_TYPE_VIDEO;
        v->codec_id = AV_CODEC_ID_VP8;
        v->width = 64;
        v->height = 48;
        audio_ = avformat_new_stream(ctx_, nullptr);
        audio_->time_base = AVRational{1, 44100};
        AVCodecParameters* a = audio_->codecpar;
        a->codec_type = AVMEDIA_TYPE_AUDIO;
        a->codec_id = AV_CODEC_ID_PCM_S16LE;
        a->format = kSampleFmtS16;
        a->sample_rate = 44100;
        av_channel_layout_default(&a->ch_layout, 2);
        a->bits_per_coded_sample = 16;
    }
    ~CopySource() { avformat_free_context(ctx_); }
    AVStream* video() const { return video_; }
    AVStream* audio() const { return audio_; }

private:
    AVFormatContext* ctx_ = nullptr;
    AVStream* video_ = nullptr;
    AVStream* audio_ = nullptr;
};

constexpr int kAudioPacketSamples = 1024;

// Payload bytes that name their stream and number.
PacketPtr CopyPacket(bool video, int64_t n, int size) {
    PacketPtr p(av_packet_alloc());
    EXPECT_EQ(av_new_packet(p.get(), size), 0);
    for (int i = 0; i < size; ++i) p->data[i] = uint8_t(n * 7 + i + (video ? 0 : 128));
    p->pts = p->dts = video ? n : n * kAudioPacketSamples;
    p->duration = video ? 1 : kAudioPacketSamples;
    p->flags = AV_PKT_FLAG_KEY;
    return p;
}

VarnekHandle StartCopy(const CopySource& src, const std::string& path, bool audio) {
    VarnekHandle h = apiEncoderCreate();
    apiEncoderSetOutputPath(h, path.c_str());
    apiEncoderSetVideoOrgStream(h, src.video());
    apiEncoderSetVideoCodec(h, "copy");
    if (audio) {
        apiEncoderSetAudioOrgStream(h, src.audio());
        apiEncoderSetAudioCodec(h, "copy");
    }
    EXPECT_EQ(apiEncoderEncode(h), VARNEK_OK);
    return h;
}

// A stream copy runs at the muxer's pace. The writers hold back for each
// other's clock and the video push holds back for the writer; each of those
// waits used to sleep in 10 or 20 ms steps, which capped a copy at a few
// dozen times real time.
TEST(EventWaits, StreamCopyIsNotPacedBySleeps) {
    constexpr int kSeconds = 60;
    constexpr int64_t kVideoPackets = kSeconds * 30;
    constexpr int64_t kAudioPackets = kSeconds * 44100 / kAudioPacketSamples;
    struct Case {
        const char* what;
        // 0: packet by packet; otherwise the host gives this many seconds of
        // video, then as many of audio, and so on: the writers then take turns
        // by their clocks.
        int chunk_seconds;
    } cases[] = {{"interleaved", 0}, {"in 2 s chunks", 2}};
    for (const Case& c : cases) {
        CopySource src;
        const std::string path = Path("copy.mkv");
        VarnekHandle h = StartCopy(src, path, true);
        long looks = 0, all_asleep = 0;
        {
            varnek::test::AsleepWatch watch;
            int64_t v = 0, a = 0;
            while (v < kVideoPackets || a < kAudioPackets) {
                // Each side's position in ticks of 1/(30 x 44100) s.
                const int64_t vt = v * 44100, at = a * kAudioPacketSamples * 30;
                const int64_t chunk = int64_t{c.chunk_seconds} * 30 * 44100;
                const bool video_due = chunk ? vt / chunk <= at / chunk : vt <= at;
                const bool take_video = a >= kAudioPackets || (v < kVideoPackets && video_due);
                PacketPtr p = CopyPacket(take_video, take_video ? v : a, 64);
                if (take_video) {
                    ASSERT_EQ(apiEncoderPushVideoPacket(h, p.get()), VARNEK_OK) << c.what;
                    ++v;
                } else {
                    ASSERT_EQ(apiEncoderPushAudioPacket(h, p.get()), VARNEK_OK) << c.what;
                    ++a;
                }
            }
            apiEncodePushVideoTrailer(h);
            apiEncodePushAudioTrailer(h);
            ASSERT_TRUE(WaitDoneFinely(h)) << c.what;
            looks = watch.looks();
            all_asleep = watch.all_asleep();
        }
        EXPECT_EQ(apiEncoderClose(h), VARNEK_OK);
        // The old limit of 10 queued packets, polled every 10 ms, kept every
        // thread asleep for nearly all of the copy (and made it last long
        // enough for many looks). The threads' states are not read at one
        // instant, so a few looks may be wrong.
        EXPECT_LT(all_asleep, looks / 10 + 1)
            << c.what << ": " << all_asleep << " of " << looks << " looks found every thread asleep";

        std::vector<PacketPtr> out = varnek::test::ReadAllPackets(path);
        int64_t got[2] = {0, 0};
        bool intact = true;
        for (const PacketPtr& p : out) {
            const int s = p->stream_index;
            ASSERT_TRUE(s == 0 || s == 1);
            PacketPtr want = CopyPacket(s == 0, got[s]++, 64);
            intact = intact && p->size == want->size && std::memcmp(p->data, want->data, p->size) == 0;
        }
        EXPECT_EQ(got[0], kVideoPackets) << c.what;
        EXPECT_EQ(got[1], kAudioPackets) << c.what;
        EXPECT_TRUE(intact) << c.what;
    }
}

// An output that nobody reads: a named pipe whose reader takes nothing until
// told, so that the writer thread blocks in its container write and the
// queues in front of it fill up.
class StalledOutput {
public:
    explicit StalledOutput(const std::string& name) : path_(Path(name)) {
        if (mkfifo(path_.c_str(), 0600) == 0) reader_ = std::thread([this] { Read(); });
    }
    ~StalledOutput() {
        Release();
        // A library that never opened the pipe leaves the reader in its open.
        const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
        if (reader_.joinable()) reader_.join();
        std::remove(path_.c_str());
    }
    const std::string& path() const { return path_; }
    // The reader takes everything from now on, to the end of the file.
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

private:
    void Read() {
        const int fd = open(path_.c_str(), O_RDONLY);
        if (fd < 0) return;
        fcntl(fd, F_SETPIPE_SZ, 4096);
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this] { return released_; });
        }
        char buf[65536];
        while (read(fd, buf, sizeof buf) > 0) {}
        close(fd);
    }

    std::string path_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
};

// The host pushes on its own thread until a call stays inside the library;
// the test then stops the encoding and watches the call come back.
class BlockedHost {
public:
    explicit BlockedHost(std::function<int32_t(int64_t)> push) : push_(std::move(push)) {
        thread_ = std::thread([this] { Run(); });
    }
    ~BlockedHost() {
        finish_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // True once one call has been inside the library for 200 ms.
    bool WaitBlocked() {
        const auto give_up = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < give_up && failed_ == 0) {
            if (in_call_ &&
                Clock::now() - Clock::time_point(Clock::duration(since_.load())) > std::chrono::milliseconds(200))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Whether the blocked call returned within 30 s: a guard against a hang.
    bool Returned() {
        const auto give_up = Clock::now() + std::chrono::seconds(30);
        while (in_call_ && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::microseconds(50));
        return !in_call_;
    }
    // Right before the stop: the call that returns next ends the pushes.
    void Stopping() { blocked_once_ = true; }
    int32_t failed() const { return failed_; }
    bool in_call() const { return in_call_; }
    // Times the host thread slept inside its last call.
    long sleeps() const { return sleeps_; }

private:
    void Run() {
        for (int64_t n = 0; !finish_ && !stopped_; ++n) {
            since_ = Clock::now().time_since_epoch().count();
            in_call_ = true;
            const long switches = VoluntarySwitches(RUSAGE_THREAD);
            const int32_t r = push_(n);
            sleeps_ = VoluntarySwitches(RUSAGE_THREAD) - switches;
            // One call after the stop: its return is what is measured.
            stopped_ = blocked_once_.load();
            in_call_ = false;
            if (r != VARNEK_OK) failed_ = r;
            if (failed_ != 0) return;
        }
    }

    std::function<int32_t(int64_t)> push_;
    std::thread thread_;
    std::atomic<bool> in_call_{false}, finish_{false}, stopped_{false}, blocked_once_{false};
    std::atomic<int64_t> since_{0};
    std::atomic<int32_t> failed_{0};
    std::atomic<long> sleeps_{0};
};

// A stop releases a host held in each kind of back-pressure wait, and does so
// at once.
TEST(EventWaits, StopReleasesABlockedHost) {
    enum Kind { kPicture, kPcm, kVideoPacket };
    const struct {
        const char* what;
        Kind kind;
    } cases[] = {{"picture push, push mode 0", kPicture}, {"PCM push", kPcm}, {"video packet push", kVideoPacket}};
    for (const auto& c : cases) {
        long looks = 0, all_asleep = 0;
        for (int run = 0; run < 5; ++run) {
            StalledOutput out("stalled.mkv");
            LiveJob job;
            job.video = c.kind == kPicture;
            job.audio = c.kind == kPcm;
            job.width = 160;
            job.height = 120;
            job.fps = 5;  // more than 25 packets queued hold the picture push
            job.video_kbps = 20000;
            CopySource src;
            VarnekHandle h = c.kind == kVideoPacket ? StartCopy(src, out.path(), false) : StartLive(job, out.path());
            std::vector<uint8_t> picture = NoisePicture(job, 7);
            std::vector<uint8_t> pcm = Tone(1.0);
            {
                BlockedHost host([&](int64_t n) -> int32_t {
                    switch (c.kind) {
                        case kPicture:
                            picture[size_t(n) % picture.size()] ^= 0x55;
                            return PushPicture(h, job, picture, n * 200);
                        case kPcm: return PushPcm(h, pcm);
                        case kVideoPacket: {
                            PacketPtr p = CopyPacket(true, n, 16384);
                            return apiEncoderPushVideoPacket(h, p.get());
                        }
                    }
                    return VARNEK_OK;
                });
                ASSERT_TRUE(host.WaitBlocked()) << c.what << ": the push never waited (result " << host.failed() << ")";
                std::this_thread::sleep_for(EventDelay(run) - std::chrono::milliseconds(100));  // the odd part
                host.Stopping();
                {
                    // From the stop to the blocked call's return.
                    std::atomic<bool> stopping{false};
                    varnek::test::AsleepWatch watch([&] { return stopping && host.in_call(); });
                    stopping = true;
                    apiEncoderStop(h);
                    ASSERT_TRUE(host.Returned()) << c.what << ": the stop did not release the host";
                    looks += watch.looks();
                    all_asleep += watch.all_asleep();
                }
                EXPECT_EQ(host.failed(), 0) << c.what;
                if (kSleepsCountable) {
                    EXPECT_LT(host.sleeps(), kFewWakeups) << c.what << ": the host slept in steps";
                }
            }
            out.Release();
            EXPECT_EQ(apiEncoderClose(h), VARNEK_OK) << c.what;
        }
        EXPECT_LE(all_asleep, looks / 10 + 5)
            << c.what << ": " << all_asleep << " of " << looks << " looks after the stop found every thread asleep";
    }
}

}  // namespace
