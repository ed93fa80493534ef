// The pause state on its own: the cases the recordings through the C
// interface do not reach.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "output/timeline.h"

namespace varnek {
namespace {

constexpr double kFps = 25;
constexpr int kRate = 44100;
const auto kNoPictures = [] { return false; };
const auto kPicturesComing = [] { return true; };

int64_t Picture(Timeline& t, int64_t ms) {
    int64_t at = -1;
    EXPECT_TRUE(t.TakePicture(ms, kFps, &at)) << ms;
    return at;
}

// Where the first picture after a pause lands, and how the PCM around it is
// matched, for the shapes of pause a host can make.
TEST(Timeline, PausedSpanOfPicturesAndTheSoundMatchedToIt) {
    {
        SCOPED_TRACE("paused before the first picture: the origin moves to the first one");
        Timeline t;
        t.Pause();
        int64_t at = 0;
        EXPECT_FALSE(t.TakePicture(0, kFps, &at));
        t.Resume();
        EXPECT_EQ(Picture(t, 5000), 0);
        EXPECT_EQ(Picture(t, 5040), 40);
    }
    {
        SCOPED_TRACE("a pause shorter than a frame takes nothing out");
        Timeline t;
        EXPECT_EQ(Picture(t, 400), 400);
        t.Pause();
        t.Resume();
        EXPECT_EQ(Picture(t, 420), 420);
    }
    {
        SCOPED_TRACE("two pauses before the next picture make one span");
        Timeline t;
        EXPECT_EQ(Picture(t, 1000), 1000);
        t.Pause();
        t.Resume();
        t.Pause();
        t.Resume();
        EXPECT_EQ(Picture(t, 3000), 1040);
        EXPECT_EQ(t.Pauses(), 2);
    }
    {
        SCOPED_TRACE("29.97 frames per second: no rounding builds up over the pauses");
        Timeline t;
        int64_t ms = 0, at = 0;
        for (int k = 0; k < 50; ++k) {
            ms += 10000;
            t.Pause();
            t.Resume();
            EXPECT_TRUE(t.TakePicture(ms, 30000.0 / 1001, &at));
        }
        EXPECT_NEAR(double(at), 49 * 1001.0 / 30, 0.5);  // the first of them is the origin
    }
    {
        SCOPED_TRACE("sound dropped beyond the pictures' span: silence makes it up");
        Timeline t;
        EXPECT_EQ(Picture(t, 960), 960);
        t.Pause();
        EXPECT_FALSE(t.TakePcm(kRate, kRate, kNoPictures).keep);  // 1 s dropped, 0.96 s of pictures
        t.Resume();
        EXPECT_EQ(Picture(t, 1960), 1000);
        const PcmTake take = t.TakePcm(1024, kRate, kNoPictures);
        EXPECT_TRUE(take.keep);
        EXPECT_EQ(take.silence, kRate * 40 / 1000);
        EXPECT_EQ(take.drop, 0);
        EXPECT_EQ(t.TakePcm(1024, kRate, kNoPictures).silence, 0);
    }
    {
        SCOPED_TRACE("a host that stops pushing sound in the pause: the sound just goes on");
        Timeline t;
        EXPECT_TRUE(t.TakePcm(1024, kRate, kNoPictures).keep);
        EXPECT_EQ(Picture(t, 960), 960);
        t.Pause();
        t.Resume();
        // Nothing was dropped, so nothing to wait for even with pictures coming.
        const PcmTake first = t.TakePcm(1024, kRate, kPicturesComing);
        EXPECT_EQ(Picture(t, 3000), 1000);
        const PcmTake second = t.TakePcm(1024, kRate, kNoPictures);
        for (const PcmTake& take : {first, second}) {
            EXPECT_TRUE(take.keep);
            EXPECT_EQ(take.drop, 0);
            EXPECT_EQ(take.silence, 0);
        }
    }
}

// After a resume the sound of another thread waits for the first picture,
// which fixes how much of it to cut; it is then cut at once.
TEST(Timeline, SoundAfterTheResumeWaitsForTheFirstPicture) {
    Timeline t;
    std::thread([&] { EXPECT_EQ(Picture(t, 960), 960); }).join();
    t.Pause();
    EXPECT_FALSE(t.TakePcm(kRate / 2, kRate, kPicturesComing).keep);  // 0.5 s of a 0.54 s span
    t.Resume();
    std::thread pictures([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(Picture(t, 1540), 1000);
    });
    const PcmTake take = t.TakePcm(4096, kRate, kPicturesComing);
    pictures.join();
    EXPECT_EQ(take.drop, kRate * 40 / 1000);
}

// Copied packets: one span for both media, a video key packet to start
// again, and the medium that stopped first completed up to the other.
TEST(Timeline, PacketsMoveBackByOneCommonSpan) {
    const AVRational ms = {1, 1000};
    Timeline t;
    auto packet = [&](AVMediaType type, bool lead, int64_t at, int64_t duration, bool key, int64_t* out) {
        AVPacket p{};
        p.pts = p.dts = at;
        p.duration = duration;
        p.flags = key ? AV_PKT_FLAG_KEY : 0;
        const bool kept = t.TakePacket(type, lead, ms, &p);
        *out = p.dts;
        return kept;
    };
    int64_t got = 0;
    EXPECT_TRUE(packet(AVMEDIA_TYPE_VIDEO, true, 960, 40, true, &got));  // video ends at 1000
    EXPECT_TRUE(packet(AVMEDIA_TYPE_AUDIO, false, 950, 20, true, &got));  // audio at 970
    t.Pause();
    EXPECT_TRUE(packet(AVMEDIA_TYPE_AUDIO, false, 970, 20, true, &got));   // catches up with the video
    EXPECT_TRUE(packet(AVMEDIA_TYPE_AUDIO, false, 990, 20, true, &got));
    EXPECT_FALSE(packet(AVMEDIA_TYPE_AUDIO, false, 1010, 20, true, &got));  // past where the video stopped
    EXPECT_FALSE(packet(AVMEDIA_TYPE_VIDEO, true, 1000, 40, true, &got));
    t.Resume();
    EXPECT_FALSE(packet(AVMEDIA_TYPE_AUDIO, false, 3000, 20, true, &got));  // before the video is back
    EXPECT_FALSE(packet(AVMEDIA_TYPE_VIDEO, true, 3000, 40, false, &got));  // not a key packet
    EXPECT_TRUE(packet(AVMEDIA_TYPE_VIDEO, true, 3040, 40, true, &got));
    EXPECT_EQ(got, 1000);
    EXPECT_FALSE(packet(AVMEDIA_TYPE_AUDIO, false, 3020, 20, true, &got));  // 980 would go back in time
    EXPECT_TRUE(packet(AVMEDIA_TYPE_AUDIO, false, 3050, 20, true, &got));
    EXPECT_EQ(got, 1010);

    // Copied audio tracks beside track 0 are each their own stream: each
    // catches up with the video on its own, and each is held to its own
    // last packet after the resume.
    Timeline m;
    auto track = [&](AVMediaType type, int n, bool lead, int64_t at, bool key, int64_t* out) {
        AVPacket p{};
        p.pts = p.dts = at;
        p.duration = type == AVMEDIA_TYPE_VIDEO ? 40 : 20;
        p.flags = key ? AV_PKT_FLAG_KEY : 0;
        const bool kept = m.TakePacket(type, lead, ms, &p, n);
        *out = p.dts;
        return kept;
    };
    EXPECT_TRUE(track(AVMEDIA_TYPE_VIDEO, 0, true, 960, true, &got));  // video ends at 1000
    for (int n = 0; n < 3; ++n) EXPECT_TRUE(track(AVMEDIA_TYPE_AUDIO, n, false, 950, true, &got)) << n;
    m.Pause();
    for (int64_t at : {970, 990})
        for (int n = 0; n < 3; ++n) EXPECT_TRUE(track(AVMEDIA_TYPE_AUDIO, n, false, at, true, &got)) << n << " " << at;
    m.Resume();
    EXPECT_TRUE(track(AVMEDIA_TYPE_VIDEO, 0, true, 3040, true, &got));
    for (int n = 0; n < 3; ++n) {
        EXPECT_FALSE(track(AVMEDIA_TYPE_AUDIO, n, false, 3000, true, &got)) << n;  // 960: before its own last
        EXPECT_TRUE(track(AVMEDIA_TYPE_AUDIO, n, false, 3050, true, &got)) << n;
        EXPECT_EQ(got, 1010) << n;
    }

    // Stamps at the ends of the range stop there (the sanitizer build sees
    // any overflow) and never turn into "no time stamp".
    Timeline u;
    const AVRational us = {1, 1000000};
    AVPacket p{};
    p.flags = AV_PKT_FLAG_KEY;
    p.pts = p.dts = INT64_MAX - 1;
    p.duration = INT64_MAX;
    EXPECT_TRUE(u.TakePacket(AVMEDIA_TYPE_VIDEO, true, us, &p));
    u.Pause();
    u.Resume();
    p.pts = p.dts = INT64_MIN + 2;
    p.duration = 40;
    EXPECT_FALSE(u.TakePacket(AVMEDIA_TYPE_VIDEO, true, us, &p));  // far back in time
    EXPECT_NE(p.dts, AV_NOPTS_VALUE);
    p.pts = p.dts = INT64_MAX;
    EXPECT_TRUE(u.TakePacket(AVMEDIA_TYPE_VIDEO, true, us, &p));  // after the last one
    EXPECT_EQ(p.dts, INT64_MAX);
}

}  // namespace
}  // namespace varnek
