// Audio tracks beside track 0, read back with libavformat: each track its
// own stream, its own tone, every pushed sample, at the video's start.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <limits>
#include <string>
#include <vector>

#include "support/audio_file.h"
#include "support/audio_run.h"
#include "support/audio_signal.h"
#include "support/media_reader.h"
#include "support/track_run.h"
#include "varnek/varnek.h"

namespace varnek::test {
namespace {

struct ContainerCase {
    const char* name;
    const char* ext;
    const char* video;  // "": audio only
    const char* audio;
    int tracks;
    bool titles;  // the container keeps a stream title
};

std::string CaseName(const ::testing::TestParamInfo<ContainerCase>& info) { return info.param.name; }

class TracksInContainer : public ::testing::TestWithParam<ContainerCase> {};

// Every track reaches its own stream with its own tone and format, as long
// as what was pushed (give or take the codec's priming and last frame), and
// starts where the video starts. Titles and languages are read back where
// the container keeps them.
TEST_P(TracksInContainer, EachTrackIsItsOwnStream) {
    const ContainerCase& c = GetParam();
    TrackJob job;
    job.path = OutputPath(std::string("tracks_") + c.name + c.ext);
    job.video_codec = c.video;
    job.audio_codec = c.audio;
    // Codes that MOV's own language table has (it stores no others).
    const char* const kLanguages[] = {"eng", "ger", "fra", "spa", "ita", "jpn", "dut", "kor"};
    for (int k = 0; k < c.tracks; ++k) {
        TrackSource t = DefaultTrack(k);
        t.title = "track " + std::to_string(k);
        t.language = kLanguages[k];
        job.tracks.push_back(t);
    }
    const TrackJobResult r = RunTrackJob(job);
    for (const int32_t a : r.added) ASSERT_EQ(a, VARNEK_OK);
    ASSERT_EQ(r.encode, VARNEK_OK);
    ASSERT_EQ(r.push, VARNEK_OK);
    ASSERT_TRUE(r.done);

    MediaInfo info;
    std::string error;
    ASSERT_TRUE(ReadMediaInfo(job.path, &info, &error)) << error;
    std::vector<const StreamInfo*> audio;
    for (const StreamInfo& s : info.streams)
        if (s.type == AVMEDIA_TYPE_AUDIO) audio.push_back(&s);
    ASSERT_EQ(static_cast<int>(audio.size()), c.tracks);

    const std::vector<PacketInfo> packets = ReadPackets(job.path);
    double video_start = std::numeric_limits<double>::quiet_NaN();
    double frame_s = 0;
    if (c.video[0]) {
        const StreamInfo* v = info.First(AVMEDIA_TYPE_VIDEO);
        ASSERT_NE(v, nullptr);
        frame_s = 1.0 / job.fps;
        for (const PacketInfo& p : packets)
            if (p.stream_index == v->index && !(p.pts_s >= video_start)) video_start = p.pts_s;
    }
    for (int k = 0; k < c.tracks; ++k) {
        SCOPED_TRACE("track " + std::to_string(k));
        const TrackSource& t = job.tracks[k];
        const DecodedAudio a = DecodeAudio(job.path, audio[k]->index);
        ASSERT_TRUE(a.ok) << a.error;
        // Track 0's encoding is stereo by default; the others keep their source's channels.
        EXPECT_EQ(a.channels, k == 0 ? 2 : t.channels);
        const ToneMeasure m = MeasureTone(a.planes[0], a.sample_rate);
        EXPECT_NEAR(m.freq_hz, t.hz, t.hz * 0.02);
        EXPECT_GT(m.level_db, SineLevelDb(0.5) - 3);
        const double pushed_s = static_cast<double>(r.frames_pushed[k]) / t.rate;
        const double frame = a.frame_size > 0 ? static_cast<double>(a.frame_size) / a.sample_rate : 0.025;
        EXPECT_GE(a.seconds(), pushed_s - frame / 2);
        EXPECT_LE(a.seconds(), pushed_s + 2 * frame + 0.01);
        if (c.video[0]) {
            EXPECT_LE(std::fabs(a.first_pts_s - video_start), std::fmax(frame, frame_s));
        }
        if (c.titles) {
            const auto title = audio[k]->metadata.find("title");
            ASSERT_NE(title, audio[k]->metadata.end());
            EXPECT_EQ(title->second, t.title);
        }
        const auto lang = audio[k]->metadata.find("language");
        ASSERT_NE(lang, audio[k]->metadata.end());
        EXPECT_EQ(lang->second, t.language);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Containers, TracksInContainer,
    ::testing::Values(ContainerCase{"mp4_2", ".mp4", "libx264", "aac", 2, false},
                      ContainerCase{"mp4_8", ".mp4", "libx264", "aac", 8, false},
                      ContainerCase{"mov_2", ".mov", "libx264", "aac", 2, false},
                      ContainerCase{"mov_8", ".mov", "libx264", "aac", 8, false},
                      ContainerCase{"mkv_2", ".mkv", "libx264", "libopus", 2, true},
                      ContainerCase{"mkv_8", ".mkv", "libx264", "aac", 8, true},
                      ContainerCase{"ts_2", ".ts", "libx264", "aac", 2, false},
                      ContainerCase{"ts_8", ".ts", "libx264", "aac", 8, false},
                      ContainerCase{"webm_2", ".webm", "libvpx", "libopus", 2, true},
                      ContainerCase{"ogg_8", ".ogg", "", "libvorbis", 8, true}),
    CaseName);

// What a command writes to its standard output.
std::string Output(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

// Readers other than libavformat take the tracks too: each sees every
// audio track, ffprobe its language (and title in Matroska), GStreamer
// plays the file through.
TEST(TracksReaders, SecondReadersSeeEveryTrack) {
    for (const char* ext : {".mp4", ".mkv"}) {
        SCOPED_TRACE(ext);
        TrackJob job;
        job.path = OutputPath(std::string("tracks_readers") + ext);
        job.video_codec = "libx264";
        const char* const kLanguages[] = {"eng", "ger", "jpn"};
        for (int k = 0; k < 3; ++k) {
            TrackSource t = DefaultTrack(k);
            t.title = "take" + std::to_string(k);
            t.language = kLanguages[k];
            job.tracks.push_back(t);
        }
        const TrackJobResult r = RunTrackJob(job);
        ASSERT_EQ(r.encode, VARNEK_OK);
        ASSERT_TRUE(r.done);
        const std::string& path = job.path;
        auto accepted = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; };
        const bool mkv = std::string(ext) == ".mkv";
        const std::string probe = "ffprobe -v error -select_streams a -show_entries stream_tags=language" +
                                  std::string(mkv ? ",title" : "") + " -of csv=p=0 '" + path + "'";
        // One line per audio stream, in stream order.
        EXPECT_EQ(Output(probe), mkv ? "eng,take0\nger,take1\njpn,take2\n" : "eng\nger\njpn\n") << probe;
        EXPECT_TRUE(accepted("test $(mkvmerge --identify '" + path + "' | grep -c '^Track ID [0-9]*: audio') = 3"));
        EXPECT_TRUE(accepted("test $(mediainfo '" + path + "' | grep -c '^Audio #') = 3"));
        const std::string sinks = " audio-sink='fakesink sync=false' video-sink='fakesink sync=false'";
        EXPECT_TRUE(accepted("timeout 60 gst-launch-1.0 -q playbin uri='file://" + path + "'" + sinks));
    }
}

// A track the host added but does not push (yet) holds the writers back,
// as the interleaving must; a host pushing the pictures and the other
// tracks on one thread must not be held with them, or it would never bring
// the silent track's sound.
TEST(TracksSilent, ATrackNotPushedHoldsNoPushOfTheOthers) {
    TrackJob job;
    job.path = OutputPath("tracks_silent.mkv");
    job.video_codec = "libx264";
    job.audio_codec = "flac";
    job.seconds = 12;  // past the pictures' queue bound and track 0's own
    job.silent_track = 1;
    for (int k = 0; k < 2; ++k) job.tracks.push_back(DefaultTrack(k));
    std::packaged_task<TrackJobResult()> task([&job] { return RunTrackJob(job); });
    std::future<TrackJobResult> result = task.get_future();
    std::thread t(std::move(task));
    // A guard against a hang, not a speed check.
    if (result.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        fprintf(stderr, "the pushes did not return within two minutes\n");
        std::_Exit(1);
    }
    t.join();
    const TrackJobResult r = result.get();
    ASSERT_EQ(r.encode, VARNEK_OK);
    ASSERT_EQ(r.push, VARNEK_OK);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.stats.pictures_encoded, 300);
    EXPECT_EQ(r.stats.tracks[0].pcm_frames_pushed, 12 * 44100);
    EXPECT_EQ(r.stats.tracks[1].pcm_frames_pushed, 0);
}

// A track held by one that is never pushed takes PCM up to its bound, then
// refuses whole pushes until the other comes; nothing it took is lost.
TEST(TracksSilent, AHeldTrackRefusesPastItsBacklogAndTakesAgainOnceTheOtherComes) {
    const std::string path = OutputPath("tracks_backlog.mkv");
    VarnekHandle h = apiEncoderCreate();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(apiEncoderSetOutputPath(h, path.c_str()), 1);
    ASSERT_EQ(apiEncoderSetAudioSrcContext2(h, 1, 8000, AV_SAMPLE_FMT_S16), 1);
    ASSERT_EQ(apiEncoderSetAudioEncodeContext(h, 1, 8000), 1);
    ASSERT_EQ(apiEncoderSetAudioCodec(h, "flac"), 1);
    int32_t track = 0;
    ASSERT_EQ(apiEncoderAddAudioTrack(h, 1, 8000, AV_SAMPLE_FMT_S16, &track), VARNEK_OK);
    ASSERT_EQ(apiEncoderEncode(h), 1);
    std::vector<int16_t> second(8000, 1000);
    AudioBufferDesc d{reinterpret_cast<uint8_t*>(second.data()), static_cast<int32_t>(second.size() * 2)};
    // Track 0 alone: its writer keeps pace with track 1, which has nothing.
    int taken = 0;
    int32_t rc = VARNEK_OK;
    while (taken < VARNEK_PCM_BACKLOG_MAX_SECONDS + 10) {
        rc = apiEncoderPushAudio(h, &d);
        if (rc != 1) break;
        ++taken;
    }
    EXPECT_EQ(rc, VARNEK_ERR_PCM_BACKLOG);
    // The bound, plus what the writer took within its lead before it held.
    EXPECT_GE(taken, VARNEK_PCM_BACKLOG_MAX_SECONDS);
    EXPECT_LE(taken, VARNEK_PCM_BACKLOG_MAX_SECONDS + 3);
    char words[512] = {};
    apiEncoderGetLastError(h, words, sizeof words);
    EXPECT_NE(std::string(words).find("not pushed"), std::string::npos) << words;
    // Track 1 catches up; track 0's next push is taken again once its
    // writer has drained below the bound.
    for (int i = 0; i < taken; ++i) ASSERT_EQ(apiEncoderPushAudioTrack(h, track, &d), VARNEK_OK);
    for (int i = 0; i < 6000 && (rc = apiEncoderPushAudio(h, &d)) == VARNEK_ERR_PCM_BACKLOG; ++i)  // a guard
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(rc, 1);
    ++taken;
    ASSERT_EQ(apiEncoderPushAudioTrack(h, track, &d), VARNEK_OK);
    ASSERT_EQ(apiEncodePushAudioTrailer(h), 1);
    for (int i = 0; i < 6000 && apiEncodeIsDone(h) != 1; ++i)  // a guard against a hang
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(apiEncodeIsDone(h), 1);
    ASSERT_EQ(apiEncoderClose(h), 1);
    // FLAC keeps every sample: each track as long as what it took.
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE("track " + std::to_string(k));
        const DecodedAudio a = DecodeAudio(path, k);
        ASSERT_TRUE(a.ok) << a.error;
        EXPECT_EQ(a.samples(), int64_t{taken} * 8000);
    }
}

// Tracks pushed each from its own thread beside a picture thread (the
// ThreadSanitizer run of the suite watches this one): every track's samples
// reach its own stream, and the statistics count them on every track.
TEST(TracksThreads, EachTrackPushedFromItsOwnThread) {
    TrackJob job;
    job.path = OutputPath("tracks_threads.mkv");
    job.video_codec = "libx264";
    job.audio_codec = "flac";
    job.threads = true;
    for (int k = 0; k < 3; ++k) job.tracks.push_back(DefaultTrack(k));
    const TrackJobResult r = RunTrackJob(job);
    ASSERT_EQ(r.encode, VARNEK_OK);
    ASSERT_EQ(r.push, VARNEK_OK);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.stats.state, VARNEK_STATE_DONE);
    MediaInfo info;
    ASSERT_TRUE(ReadMediaInfo(job.path, &info));
    int k = 0;
    for (const StreamInfo& s : info.streams) {
        if (s.type != AVMEDIA_TYPE_AUDIO) continue;
        SCOPED_TRACE("track " + std::to_string(k));
        ASSERT_LT(k, 3);
        const DecodedAudio a = DecodeAudio(job.path, s.index);
        ASSERT_TRUE(a.ok) << a.error;
        // FLAC is lossless and frame-exact: every sample, at the encoder's rate.
        const int64_t due = av_rescale_rnd(r.frames_pushed[k], a.sample_rate, job.tracks[k].rate, AV_ROUND_NEAR_INF);
        EXPECT_LE(std::llabs(a.samples() - due), 1);
        EXPECT_NEAR(MeasureTone(a.planes[0], a.sample_rate).freq_hz, job.tracks[k].hz, job.tracks[k].hz * 0.02);
        // The track's own figures: what it took, encoded and wrote.
        const VarnekTrackStats& t = r.stats.tracks[k];
        EXPECT_EQ(t.pcm_frames_pushed, r.frames_pushed[k]);
        EXPECT_EQ(t.pcm_frames_dropped, 0);
        EXPECT_EQ(t.pcm_frames_encoded, a.samples());
        EXPECT_EQ(t.packets_written, a.packets);
        ++k;
    }
    EXPECT_EQ(k, 3);
    ASSERT_EQ(r.stats.audio_tracks, 3);
    int64_t bytes = 0;
    for (const VarnekTrackStats& t : r.stats.tracks) bytes += t.bytes_written;
    EXPECT_EQ(bytes, r.stats.audio_bytes_written);
}

// A pause drops every track's PCM as it drops the pictures, each track
// counted on its own; after the resume each track goes on from where it
// was, without a gap: its stream is as long as what it kept.
TEST(TracksPause, EveryTrackLosesThePausedSpanAndNoMore) {
    TrackJob job;
    job.path = OutputPath("tracks_pause.mkv");
    job.video_codec = "libx264";
    job.audio_codec = "flac";
    // Short enough that the correction after the resume applies: a track
    // corrected by another's dropped samples would gain or lose that much.
    job.pause_at = 20;   // 0.8 s
    job.resume_at = 24;  // 0.96 s
    for (int k = 0; k < 2; ++k) job.tracks.push_back(DefaultTrack(k));
    const TrackJobResult r = RunTrackJob(job);
    ASSERT_EQ(r.encode, VARNEK_OK);
    ASSERT_EQ(r.push, VARNEK_OK);
    ASSERT_TRUE(r.done);
    MediaInfo info;
    ASSERT_TRUE(ReadMediaInfo(job.path, &info));
    int k = 0;
    for (const StreamInfo& s : info.streams) {
        if (s.type != AVMEDIA_TYPE_AUDIO) continue;
        SCOPED_TRACE("track " + std::to_string(k));
        const TrackSource& src = job.tracks[k];
        const VarnekTrackStats& t = r.stats.tracks[k];
        // Four picture periods of PCM were pushed while paused.
        EXPECT_EQ(t.pcm_frames_dropped, int64_t{src.rate} * 4 / job.fps);
        const DecodedAudio a = DecodeAudio(job.path, s.index);
        ASSERT_TRUE(a.ok) << a.error;
        const double kept_s = static_cast<double>(t.pcm_frames_pushed - t.pcm_frames_dropped) / src.rate;
        EXPECT_NEAR(a.seconds(), kept_s, 1.0 / job.fps);
        ++k;
    }
    EXPECT_EQ(k, 2);
}

}  // namespace
}  // namespace varnek::test
