// The audio track exports' refusals: each bad value answers its named
// value and leaves the configuration as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/audio_run.h"
#include "varnek/varnek.h"

namespace varnek::test {
namespace {

// Drives the audio track calls through the C interface on fresh instances, so one case cannot
// disturb the next. The first test runs a table of calls, each on an instance with one added
// track, and checks the answer, the error text and the number the next track gets. The other tests
// take what a single call cannot show: the limit on tracks, settings after the start, and a start
// that lacks track 0.
struct Refusal {
    const char* what;
    // With track 1 added before the call, t + 1 in a row is 2, a number no track has yet.
    std::function<int32_t(VarnekHandle, int32_t track)> call;  // track: one added before
    int32_t expected;
};

TEST(AudioTrackExports, RefuseWhatTheyCannotTake) {
    // Declared before the table because the title row captures it by reference and reads it only
    // when the loop calls the row.
    const std::string long_title(256, 't');
    const Refusal cases[] = {
        {"track pointer null", [](VarnekHandle h, int32_t) { return apiEncoderAddAudioTrack(h, 2, 44100, 1, nullptr); },
         VARNEK_ERR_AUDIO_TRACK_OUT_NULL},
        {"no channels", [](VarnekHandle h, int32_t) { int32_t t; return apiEncoderAddAudioTrack(h, 0, 44100, 1, &t); },
         VARNEK_ERR_AUDIO_TRACK_FORMAT},
        {"nine channels", [](VarnekHandle h, int32_t) { int32_t t; return apiEncoderAddAudioTrack(h, 9, 44100, 1, &t); },
         VARNEK_ERR_AUDIO_TRACK_FORMAT},
        {"rate too low", [](VarnekHandle h, int32_t) { int32_t t; return apiEncoderAddAudioTrack(h, 2, 999, 1, &t); },
         VARNEK_ERR_AUDIO_TRACK_FORMAT},
        {"rate too high", [](VarnekHandle h, int32_t) { int32_t t; return apiEncoderAddAudioTrack(h, 2, 768001, 1, &t); },
         VARNEK_ERR_AUDIO_TRACK_FORMAT},
        {"unknown sample format",
         [](VarnekHandle h, int32_t) { int32_t t; return apiEncoderAddAudioTrack(h, 2, 44100, AV_SAMPLE_FMT_NB, &t); },
         VARNEK_ERR_AUDIO_TRACK_FORMAT},
        {"planar stereo",
         [](VarnekHandle h, int32_t) { int32_t t; return apiEncoderAddAudioTrack(h, 2, 44100, AV_SAMPLE_FMT_S16P, &t); },
         VARNEK_ERR_AUDIO_TRACK_FORMAT},
        {"encode: track 0", [](VarnekHandle h, int32_t) { return apiEncoderSetAudioTrackEncodeContext(h, 0, 2, 44100, 96); },
         VARNEK_ERR_AUDIO_TRACK},
        {"encode: track not added",
         [](VarnekHandle h, int32_t t) { return apiEncoderSetAudioTrackEncodeContext(h, t + 1, 2, 44100, 96); },
         VARNEK_ERR_AUDIO_TRACK},
        {"encode: track 8", [](VarnekHandle h, int32_t) { return apiEncoderSetAudioTrackEncodeContext(h, 8, 2, 44100, 96); },
         VARNEK_ERR_AUDIO_TRACK},
        {"encode: nine channels",
         [](VarnekHandle h, int32_t t) { return apiEncoderSetAudioTrackEncodeContext(h, t, 9, 44100, 96); },
         VARNEK_ERR_AUDIO_TRACK_FORMAT},
        {"encode: rate", [](VarnekHandle h, int32_t t) { return apiEncoderSetAudioTrackEncodeContext(h, t, 2, 500, 96); },
         VARNEK_ERR_AUDIO_TRACK_FORMAT},
        {"encode: kbps", [](VarnekHandle h, int32_t t) { return apiEncoderSetAudioTrackEncodeContext(h, t, 2, 0, 10001); },
         VARNEK_ERR_AUDIO_TRACK_FORMAT},
        {"ns: level 4", [](VarnekHandle h, int32_t t) { return apiEncoderSetAudioTrackNs(h, t, 4); },
         VARNEK_ERR_AUDIO_TRACK_NS_LEVEL},
        {"ns: level -2", [](VarnekHandle h, int32_t t) { return apiEncoderSetAudioTrackNs(h, t, -2); },
         VARNEK_ERR_AUDIO_TRACK_NS_LEVEL},
        {"ns: track -1", [](VarnekHandle h, int32_t) { return apiEncoderSetAudioTrackNs(h, -1, 1); }, VARNEK_ERR_AUDIO_TRACK},
        {"info: track not added",
         [](VarnekHandle h, int32_t t) { return apiEncoderSetAudioTrackInfo(h, t + 1, "x", "eng"); }, VARNEK_ERR_AUDIO_TRACK},
        {"info: title too long",
         [&](VarnekHandle h, int32_t t) { return apiEncoderSetAudioTrackInfo(h, t, long_title.c_str(), nullptr); },
         VARNEK_ERR_STREAM_TITLE},
        {"push: track not added",
         [](VarnekHandle h, int32_t t) {
             // The instance was not started either, yet the expected value names the track: the
             // track number has to be checked ahead of the running state.
             AudioBufferDesc d{nullptr, 0};
             return apiEncoderPushAudioTrack(h, t + 1, &d);
         },
         VARNEK_ERR_AUDIO_TRACK},
        {"push: before the start",
         [](VarnekHandle h, int32_t t) {
             // The track exists here, so the missing start, and not the empty buffer, has to
             // decide the answer.
             AudioBufferDesc d{nullptr, 0};
             return apiEncoderPushAudioTrack(h, t, &d);
         },
         VARNEK_ERR_AUDIO_NOT_RUNNING},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        VarnekHandle h = apiEncoderCreate();
        int32_t track = 0;
        // An ASSERT, since the rows build on this number: if it stayed 0, t + 1 would be 1 and the
        // rows would test something else.
        ASSERT_EQ(apiEncoderAddAudioTrack(h, 1, 48000, AV_SAMPLE_FMT_S16, &track), VARNEK_OK);
        EXPECT_EQ(track, 1);
        EXPECT_EQ(c.call(h, track), c.expected);
        // Starts empty, so a call that writes no text fails the check below instead of comparing
        // leftover bytes.
        char text[256] = "";
        apiEncoderGetLastError(h, text, sizeof text);
        EXPECT_NE(std::string(text), "") << "no words";
        // Nothing was added by a refused call: the next number is still 2.
        int32_t next = 0;
        EXPECT_EQ(apiEncoderAddAudioTrack(h, 2, 44100, AV_SAMPLE_FMT_S16, &next), VARNEK_OK);
        EXPECT_EQ(next, 2);
        apiEncoderClose(h);
    }
}

// Seven tracks beside track 0, no more; and every setting waits for no start.
TEST(AudioTrackExports, SevenTracksThenFullAndNothingAfterTheStart) {
    VarnekHandle h = apiEncoderCreate();
    // Track 0 counts towards the limit but is not added here, so the loop starts at 1 and the last
    // number handed out is the limit less one: 7 for a limit of 8.
    for (int32_t k = 1; k < VARNEK_AUDIO_TRACKS_MAX; ++k) {
        int32_t track = 0;
        ASSERT_EQ(apiEncoderAddAudioTrack(h, 1, 48000, AV_SAMPLE_FMT_S16, &track), VARNEK_OK);
        EXPECT_EQ(track, k);
    }
    // No add hands out -5, so finding it unchanged shows that the refused call left the caller's
    // variable alone.
    int32_t track = -5;
    EXPECT_EQ(apiEncoderAddAudioTrack(h, 1, 48000, AV_SAMPLE_FMT_S16, &track), VARNEK_ERR_AUDIO_TRACKS_FULL);
    EXPECT_EQ(track, -5);
    apiEncoderClose(h);

    h = apiEncoderCreate();
    const std::string path = OutputPath("tracks_after_start.mka");
    apiEncoderSetOutputPath(h, path.c_str());
    // Gives track 0 its source; the last test shows the start refused when an added track lacks
    // it.
    apiEncoderSetAudioSrcContext2(h, 2, 44100, AV_SAMPLE_FMT_S16);
    ASSERT_EQ(apiEncoderAddAudioTrack(h, 1, 48000, AV_SAMPLE_FMT_S16, &track), VARNEK_OK);
    ASSERT_EQ(apiEncoderEncode(h), VARNEK_OK);
    int32_t more = 0;
    // The same format was accepted by this call before the start, so only the start can explain
    // the refusal.
    EXPECT_EQ(apiEncoderAddAudioTrack(h, 1, 48000, AV_SAMPLE_FMT_S16, &more), VARNEK_ERR_SET_AFTER_START);
    EXPECT_EQ(apiEncoderSetAudioTrackEncodeContext(h, track, 1, 48000, 64), VARNEK_ERR_SET_AFTER_START);
    EXPECT_EQ(apiEncoderSetAudioTrackNs(h, track, 1), VARNEK_ERR_SET_AFTER_START);
    EXPECT_EQ(apiEncoderSetAudioTrackInfo(h, track, "late", "eng"), VARNEK_ERR_SET_AFTER_START);
    // No samples were pushed. This end mark alone has to let the run finish, the added track
    // included, or WaitDone fails.
    apiEncodePushAudioTrailer(h);
    EXPECT_TRUE(WaitDone(h));
    apiEncoderClose(h);
}

// Tracks need track 0's audio: the start refuses before the file exists.
TEST(AudioTrackExports, TracksWithoutTrackZeroFailTheStartWithNoFile) {
    VarnekHandle h = apiEncoderCreate();
    const std::string path = OutputPath("tracks_no_track0.mkv");
    apiEncoderSetOutputPath(h, path.c_str());
    apiEncoderSetImageSize(h, 64, 48);
    apiEncoderSetOutputSize(h, 64, 48);
    int32_t track = 0;
    ASSERT_EQ(apiEncoderAddAudioTrack(h, 2, 44100, AV_SAMPLE_FMT_S16, &track), VARNEK_OK);
    EXPECT_EQ(apiEncoderEncode(h), VARNEK_ERR_AUDIO_TRACKS_OUTPUT);
    char text[256] = "";
    apiEncoderGetLastError(h, text, sizeof text);
    // Looks for a part of the text, so the wording may change as long as it names track 0.
    EXPECT_NE(std::string(text).find("track 0"), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(path));
    apiEncoderClose(h);
}

}  // namespace
}  // namespace varnek::test
