// One encoding driven through the library's C interface: configuration
// from the command line, the pushes with their statistics, the end of the
// streams, progress and summary.
#pragma once

#include <varnek/varnek.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "container.h"
#include "file_facts.h"
#include "options.h"

struct AVStream;
struct AVPacket;

namespace varnek_encode {

// The library's audio tracks: track 0 and up to seven more.
constexpr int kMaxTracks = 8;

// Set by SIGINT; the push loops end and the encoding is wound down.
extern std::atomic<int> g_interrupts;

// One audio track as the host feeds it: interleaved S16 PCM, or the packets
// of a source stream (stream copy).
struct AudioSource {
    int channels = 2, rate = 48000;  // as pushed
    int source_channels = 0;         // as decoded; 0: as pushed
    AVStream* stream = nullptr;      // stream copy
    int stream_index = 0;            // of the output, for copied packets
    std::string title, language;     // of its stream; empty: absent
};

// What the host feeds the library.
struct SourceInfo {
    bool video = false;
    int width = 0, height = 0;           // pictures as pushed
    int image_code = VARNEK_IMAGE_BGRA;  // their format
    double fps = 30.0;                   // the source's own rate
    AVStream* video_stream = nullptr;    // stream copy
    bool audio = false;
    std::vector<AudioSource> tracks;   // track 0 first; set when audio is
    bool audio_copy() const { return audio && !tracks.empty() && tracks[0].stream; }
    double display_aspect = 0;         // width / height as shown; 0: square pixels of the pushed size
    std::string tags[kMetadataItems];  // the source's own; empty: absent
    std::string video_title, video_language;  // of its stream; empty: absent
    std::string description;           // for the summary
    std::string left_out;              // a medium of the source the container cannot hold, for the summary
};

// Output-side settings of a --target preset that the host needs itself.
struct TargetDefaults {
    int width = 0, height = 0;  // 0: the preset leaves the size alone
    double fps = 0;
    int vbitrate_kbps = 0;
    int gop = 0;
};
TargetDefaults DefaultsOfTarget(const std::string& target);

// The channels of a track's source: as decoded, or as pushed.
int SourceChannels(const AudioSource& track);

// The audio bit rate the converter asks for without --abitrate: 64 kbit/s
// a channel, 128 for stereo.
int DefaultKbps(int channels);
// The channels a track keeps of its source's (1..8) with that encoder in
// that container; *why says what limits it when that is fewer.
int ChannelsKept(int source, const std::string& encoder, const std::string& container, std::string* why);

class Encoder {
public:
    Encoder(const Options& options, const Container& container);
    ~Encoder();
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Create, every setter, apiEncoderEncode. False after reporting why.
    bool Start(const SourceInfo& source);

    // Host push threads, one per medium; each may run beside the other and
    // beside the main thread's progress (the counters are atomics).
    // False (after reporting) when the library refused the input.
    // The library counts what its pacing drops and repeats; a converter that
    // changes the rate itself counts its own.
    bool PushPicture(uint8_t* data, int size, int width, int height, int stride, int code, int64_t capture_ms);
    void CountHostDropped() { ++host_dropped_; }
    void CountHostRepeated() { ++host_repeated_; }
    // One thread per audio track may push beside the others.
    bool PushPcm(int track, uint8_t* data, int size);
    bool PushVideoPacket(AVPacket* packet, double seconds);
    bool PushAudioPacket(int track, AVPacket* packet, double seconds);

    // Any thread, no lock (atomics): whether the push loops should end,
    // after an interrupt or a failed push.
    bool ShouldQuit() const { return g_interrupts.load() > 0 || failed_.load(); }
    bool failed() const { return failed_.load(); }

    // The signal watcher (under its lock) or the main thread: asks the
    // library to stop at once, so that pushes waiting for the writers
    // return. Pushes may run meanwhile.
    void StopNow();
    // The signal watcher, under its lock, some seconds after an interrupt
    // whose wind-down (the last pushes, the writers' drain) has not ended:
    // says so and stops.
    void AbandonDrain(int seconds);

    // The signal watcher or the key reader, under the watcher's lock: pause
    // or resume the recording. An answer other than 1 (the streams have
    // ended) changes nothing.
    void Pause();
    void Resume();
    void TogglePause();
    bool paused() const { return paused_.load(); }

    // The signal watcher or the key reader, under the watcher's lock: asks
    // for a replay save. The saver thread writes it, so that neither the
    // signals nor the keys wait for a file to be written.
    void RequestReplay();

    // Main thread while the pushers run: refreshes the progress line.
    void ShowProgress(bool final_line = false);
    // After the pushers ended: stop on interrupt or failure, end the streams,
    // wait for the writers (with progress), close. False when a call failed.
    bool Finish();
    // The one-paragraph summary on standard output, from what the file
    // holds when it can be read back.
    void PrintSummary() const;
    // Each live output's state for the progress line, or what each received
    // for the summary.
    std::string LiveStates(const VarnekStats& stats, bool summary) const;
    // Any thread: a warning line on standard error, unless -q.
    void Warn(const std::string& text);

    // Any thread; takes the lock that keeps standard error lines whole.
    // Names the failing call and says why in the library's words (its last
    // error), or decodes the result where the library has none.
    void Report(const char* call, int32_t result, const std::string& context = "");

    // The pushing thread, push mode 0: the frames the pacing has made of
    // the pictures pushed so far (each push paces at once), or -1 in push
    // mode 1, whose ring is paced later.
    int64_t FramesPaced() const;

    double output_fps() const { return out_fps_; }
    bool realtime_clock() const;

private:
    bool Set(const char* call, int32_t result);
    bool Configure(const SourceInfo& source);
    // The audio tracks beside track 0, once track 0 is configured.
    bool ConfigureTracks(const SourceInfo& source);
    void WarnAboutProfile();
    // Any thread while the handle is open: the library's statistics.
    VarnekStats Stats() const;
    // The saver thread: each request in turn, until EndReplays().
    void SaveReplays();
    // Carries out the requests made so far and ends the saver thread;
    // before the close.
    void EndReplays();
    // NAME-replay-DATE-TIME.EXT beside the output (see --replay), one that
    // is not there yet.
    std::string ReplayPath() const;

    const Options& o_;
    const Container& container_;
    VarnekHandle h_ = nullptr;
    SourceInfo src_;
    double out_fps_ = 30.0;
    int out_w_ = 0, out_h_ = 0;
    std::string vcodec_, acodec_;
    int enc_rate_ = 0;
    int enc_channels_[kMaxTracks] = {};  // per track, as the encoder is told
    std::string mixdown_why_[kMaxTracks];  // what keeps a track below its source's channels
    bool progress_ = false;
    std::chrono::steady_clock::time_point started_;
    double elapsed_ = 0;  // wall seconds, set by Finish
    int64_t final_size_ = 0;
    int crash_safe_ms_ = 0;
    std::string crash_safe_end_;  // what became of the file, for the summary
    std::atomic<bool> stopped_{false};
    std::atomic<bool> paused_{false};        // the library's answer
    std::atomic<bool> pause_wanted_{false};  // the user's last word, also before the start ended
    std::atomic<bool> encoding_{false};      // apiEncoderEncode has returned 1
    FileFacts facts_;  // set by Finish
    bool facts_read_ = false;
    VarnekStats final_{};  // the library's statistics just before the close

    std::atomic<bool> failed_{false};
    std::atomic<int64_t> pictures_{0};      // pictures (or video packets) pushed
    std::atomic<int64_t> host_dropped_{0};  // the converter's own rate change
    std::atomic<int64_t> host_repeated_{0};
    std::atomic<int64_t> audio_bytes_[kMaxTracks] = {};
    std::atomic<int64_t> audio_packets_[kMaxTracks] = {};
    std::atomic<double> audio_seconds_[kMaxTracks] = {};

    std::thread saver_;
    std::mutex saver_mutex_;
    std::condition_variable saver_wake_;
    int replay_requests_ = 0;           // guarded by saver_mutex_
    bool saver_quit_ = false;           // guarded by saver_mutex_
    std::vector<std::string> replays_;  // the saver's; read after it has ended
    int replays_failed_ = 0;            // the same
};

}  // namespace varnek_encode
