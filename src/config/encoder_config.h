// What the host configures, as one value. The setters and presets write the
// instance's copy; the encode start copies it once and every later stage
// reads that snapshot, so a setter called during the encoding changes only
// what is read on every push (the frame rate of the pacing and of the
// back-pressure waits).
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/ffmpeg.h"
#include "varnek/varnek.h"

namespace varnek {

// Encoder options as a value: a copy is a copy of every entry.
class CodecOptions {
public:
    CodecOptions() = default;
    CodecOptions(const CodecOptions& o) { av_dict_copy(&dict_, o.dict_, 0); }
    CodecOptions& operator=(const CodecOptions& o) {
        if (this != &o) {
            av_dict_free(&dict_);
            av_dict_copy(&dict_, o.dict_, 0);
        }
        return *this;
    }
    ~CodecOptions() { av_dict_free(&dict_); }
    // Adds or replaces one entry.
    void Set(const char* key, const char* value) { av_dict_set(&dict_, key, value, 0); }
    AVDictionary* get() const { return dict_; }

private:
    AVDictionary* dict_ = nullptr;
};

// Highest frame rate an encoding accepts.
constexpr double kMaxFps = 1000000.0;

// The rates an encoding starts with, and so the only ones a setter takes
// while it runs. The stream's rate is read from the value's three-decimal
// text, so one that prints as 0.000 has none.
inline bool FpsTakenByStart(double fps) {
    if (!(std::isfinite(fps) && fps > 0.0 && fps <= kMaxFps)) return false;
    char text[32];
    snprintf(text, sizeof text, "%.3f", fps);
    return strtod(text, nullptr) > 0.0;
}

// The frame rate is read by every push while a setter on another thread may
// be called, so it is one atomic value; a copy copies the value.
class LiveRate {
public:
    LiveRate(double v) : v_(v) {}
    LiveRate(const LiveRate& o) : v_(o.get()) {}
    LiveRate& operator=(const LiveRate& o) {
        v_.store(o.get());
        return *this;
    }
    LiveRate& operator=(double v) {
        v_.store(v);
        return *this;
    }
    operator double() const { return v_.load(); }
    double get() const { return v_.load(); }

private:
    std::atomic<double> v_;
};

// What a track beside track 0 carries.
enum class TrackKind : int32_t {
    kNone = 0,     // no such track
    kEncoded = 1,  // host PCM, encoded with track 0's codec
    kCopied = 2,   // packets of a source stream, copied as they are
};

// The host PCM any track may have, checked at the start for track 0 and at
// the add for the others. Rates the resampler is asked to take: a rate of a
// few hertz makes it produce thousands of samples per byte pushed; FFmpeg
// has a default layout for up to eight channels.
constexpr int32_t kMinSourceRate = 1000;
constexpr int32_t kMaxSourceRate = 768000;
constexpr int32_t kMaxSourceChannels = 8;

// One audio track beside track 0 (which the fields of EncoderConfig below
// configure, as they always have). A zero in the encoded stream's fields
// means the default: the source's channels (at most 8), track 0's rate and
// bit rate. TrackConfig() turns an entry into the whole configuration the
// track's pipeline reads.
struct AudioTrackConfig {
    TrackKind kind = TrackKind::kNone;
    // Host PCM (kEncoded): interleaved, sample_fmt as apiEncoderSetAudioSrcContext2.
    int32_t src_channels = 0;
    int32_t src_sample_rate = 0;
    int32_t src_sample_fmt = AV_SAMPLE_FMT_S16;
    // Encoded stream (kEncoded); 0: the default.
    int32_t channels = 0;
    int32_t sample_rate = 0;
    int32_t kbps = 0;
    // Noise suppression: -1 off, 0..3 as apiEncoderSetNsLevel.
    int32_t ns_level = -1;
    // Source stream (kCopied), not owned.
    AVStream* org_stream = nullptr;
    // Title (UTF-8) and ISO 639-2 language; empty: none.
    char title[256] = "";
    char language[4] = "";
};

struct EncoderConfig {
    // Host picture (video input)
    int32_t src_width = 0;
    int32_t src_height = 0;
    int32_t src_pix_fmt = AV_PIX_FMT_BGRA;
    int32_t has_video = 0;

    // Video encoder
    int32_t out_width = 320;
    int32_t out_height = 240;
    int32_t out_pix_fmt = AV_PIX_FMT_YUV420P;
    char video_codec[32] = "libx264";
    char video_tag[36] = "";
    // A stream's title (UTF-8) and ISO 639-2 language, written where the
    // container has a place for them; empty: none.
    char video_title[256] = "";
    char video_language[4] = "";
    char audio_title[256] = "";
    char audio_language[4] = "";
    LiveRate fps{8.0};
    int32_t video_bitrate = 200000;
    double aspect = 0.0;
    int32_t gop_size = 0;
    AVStream* video_org_stream = nullptr;  // not owned
    int32_t push_mode = 0;
    int32_t hw_enabled = 0;

    // Host audio and audio encoder
    int32_t src_channels = 0;
    int32_t src_sample_rate = 0;
    int32_t src_sample_fmt = AV_SAMPLE_FMT_S16;
    int32_t has_audio = 0;
    int32_t channels = 2;
    int32_t sample_rate = 44100;
    int32_t sample_rate_from_host = 0;  // 1 once apiEncoderSetAudioEncodeContext set it
    int32_t sample_fmt = AV_SAMPLE_FMT_S16;
    char audio_codec[32] = "aac";
    int32_t audio_bitrate = 16000;
    int32_t audio_copy = 0;
    AVStream* audio_org_stream = nullptr;  // not owned
    int32_t mp3_vbr_quality = -1;

    // Tracks 1..VARNEK_AUDIO_TRACKS_MAX-1 by number; entry 0 stays kNone:
    // track 0 is the audio above.
    AudioTrackConfig tracks[VARNEK_AUDIO_TRACKS_MAX];

    // Noise suppression
    int32_t ns_enabled = 0;
    int32_t ns_sample_rate = 32000;
    int32_t ns_level = 0;

    // Output
    char output_path[1024] = "";
    char format_name[64] = "";
    HeaderMetadata metadata{};
    CodecOptions codec_opts;
    // Crash-safe recording: the longest stretch a crash may cost, in ms (0: off).
    int32_t crash_safe_ms = 0;
    int32_t fast_start = 0;  // MP4/MOV: the index before the media
    // Replay buffer: seconds kept (0: off) and the bound of the packets held.
    int32_t replay_seconds = 0;
    int32_t replay_max_mb = 0;
    // Set by the start: no output path, so the packets go to the buffer only.
    int32_t buffer_only = 0;
    // Live outputs: their URLs in the order added, and the reconnect time.
    char live_urls[4][1024] = {};
    int32_t live_count = 0;
    int32_t live_reconnect_s = 60;
};

// The configuration audio track `track` is built from: for track 0 the
// snapshot itself; for another, a copy of it whose audio fields are the
// track's (switch, host PCM, encoded format and bit rate, suppression, copy
// source, title and language), everything else shared with track 0.
EncoderConfig TrackConfig(const EncoderConfig& snapshot, int track);

// Adds or replaces one entry of the options; always 1.
int32_t SetCodecOption(EncoderConfig* config, const char* key, const char* value);

}  // namespace varnek
