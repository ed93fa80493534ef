// Recordings with several audio tracks through the C interface: pictures
// beside the PCM of every track, each track its own tone and PCM format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "varnek/varnek.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace varnek::test {

// The host PCM of one track.
struct TrackSource {
    int channels = 2;
    int rate = 44100;
    AVSampleFormat fmt = AV_SAMPLE_FMT_S16;
    double hz = 440;
    std::string title;     // empty: none set
    std::string language;  // empty: none set
};

// Track k's source in the tables of the tests: its own tone
// (400 + 150 k Hz), formats that differ from track to track.
TrackSource DefaultTrack(int track);

struct TrackJob {
    std::string path;
    std::string video_codec;  // empty: no video
    std::string audio_codec = "aac";
    std::vector<TrackSource> tracks;  // [0] is track 0
    double seconds = 2.0;
    int fps = 25;
    // Each track's PCM on a thread of its own beside the picture thread;
    // otherwise one thread pushes everything, in capture order.
    bool threads = false;
    int crash_safe_ms = 0;    // apiEncoderSetCrashSafe (0: off)
    int gop = 0;              // 0: the library's
    bool fast_start = false;  // MP4: the index before the media
    // One thread only: apiEncoderPause before picture pause_at, apiEncoderResume
    // before picture resume_at (-1: never).
    int pause_at = -1;
    int resume_at = -1;
    // A track added but never pushed (-1: every track is pushed).
    int silent_track = -1;
};

struct TrackJobResult {
    int32_t encode = 0;
    std::vector<int32_t> added;          // apiEncoderAddAudioTrack answers, tracks 1..
    int32_t push = VARNEK_OK;            // first push answer other than 1
    bool done = false;
    std::vector<int64_t> frames_pushed;  // per track
    VarnekStats stats{};                 // at done
};

TrackJobResult RunTrackJob(const TrackJob& job);

}  // namespace varnek::test
