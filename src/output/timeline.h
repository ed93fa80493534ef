// Pause and resume: whether a push is taken while the host has paused, and
// how far each medium's times move so that the output goes on without a gap.
#pragma once

#include "varnek/varnek.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "base/ffmpeg.h"
#include "varnek/varnek.h"

namespace varnek {

// What the PCM push does with one host block.
struct PcmTake {
    bool keep = true;        // false: paused, the block is dropped
    int64_t drop = 0;        // sample frames to cut from the head of the block
    int64_t silence = 0;     // sample frames of silence to put before it
};

// Thread ownership
//   any host thread    Pause(), Resume(), Paused(), counts  -> mutex_
//   host video thread  TakePicture(), TakePacket(video)     -> mutex_
//   host audio thread  TakePcm(), TakePacket(audio)         -> mutex_; TakePcm may wait on
//                                                              picture_back_ (released on it)
// Every member below is guarded by mutex_; the pushes hold it only for a few
// arithmetic steps, never across a wait or an encoder call.
class Timeline {
public:
    // Answer whether the state changed; a second pause or resume changes nothing.
    bool Pause();
    bool Resume();
    bool Paused() const;

    // Pauses so far and the wall-clock time spent paused (the current pause
    // included), for statistics.
    int64_t Pauses() const;
    int64_t PausedMicroseconds() const;

    // Picture push: false while paused (the picture is dropped). Otherwise
    // *at is the capture time with the paused spans taken out: the first
    // picture after a resume lands one frame period after the last one
    // before the pause.
    bool TakePicture(int64_t microtime, double fps, int64_t* at);

    // PCM push of `frames` whole sample frames at `rate` Hz. While paused the
    // block is counted and dropped. After a resume the block may be trimmed or
    // led by silence so that the sound lost in the pause matches the pictures'
    // paused span (each correction at most kMaxPcmCorrectionUs). Until the
    // first picture after a resume has fixed that span, the push waits for it
    // while pictures_coming() holds, at most kPictureWait, unless the
    // pictures come from this same thread.
    // Each audio track (0..VARNEK_AUDIO_TRACKS_MAX-1) keeps its own count.
    PcmTake TakePcm(int64_t frames, int rate, const std::function<bool()>& pictures_coming, int track = 0);

    // Packet push of an audio track (0..VARNEK_AUDIO_TRACKS_MAX-1) or of
    // the video, times in the output stream's time base `tb`. False while
    // paused (except for a medium catching up with where the other stopped),
    // and after a resume until the lead medium (video when it is copied,
    // else audio) brings its first packet, for video a key packet.
    // Kept packets are moved back by the common paused span; a packet that
    // would then not follow its stream's last one is dropped (false). Each
    // audio track is a stream of its own, caught up and held on its own.
    bool TakePacket(AVMediaType type, bool lead, AVRational tb, AVPacket* packet, int track = 0);

    // Largest mismatch between the sound and the pictures lost in one pause
    // that is corrected; a larger one means the host's sound did not follow
    // its capture clock through the pause (it stopped pushing), and the
    // sound then simply goes on.
    static constexpr int64_t kMaxPcmCorrectionUs = 250000;
    // A live host's first picture comes within a frame period of the
    // resume; this only bounds the wait for a host whose pictures stall.
    static constexpr std::chrono::milliseconds kPictureWait{1000};

private:
    struct PacketTrack {
        bool seen = false;
        int64_t last_dts_us = 0;  // rebased
        int64_t end_us = 0;       // rebased end of the last packet
        int64_t step_us = 0;      // between the last two packets, for packets without a duration
        bool guard = false;       // after a resume: drop what does not follow the last packet
    };

    mutable std::mutex mutex_;
    std::condition_variable picture_back_;  // the first picture after a resume came
    bool paused_ = false;
    int64_t pauses_ = 0;
    std::chrono::steady_clock::duration paused_time_{};
    std::chrono::steady_clock::time_point paused_at_{};

    // Pictures
    bool picture_seen_ = false;
    int64_t last_picture_ms_ = 0;  // capture time as pushed
    bool picture_resume_ = false;  // a pause came since the last picture taken
    double picture_offset_ms_ = 0;
    std::thread::id picture_thread_;  // of the last picture: one thread pushing both never waits for itself

    // PCM, per audio track
    struct PcmTrack {
        int rate = 0;
        int64_t dropped = 0;  // sample frames dropped since the pictures last resumed
        int64_t pending = 0;  // > 0: frames still to cut; < 0: silence still to add
    };
    PcmTrack pcm_[VARNEK_AUDIO_TRACKS_MAX];

    // Packets
    bool packet_resume_ = false;
    int64_t packet_offset_us_ = 0;
    int64_t packet_cut_us_ = 0;  // where the medium further on stopped when the pause came
    // The video, then audio track k at 1 + k; audio track 0 is the other
    // medium of the video.
    PacketTrack tracks_[1 + VARNEK_AUDIO_TRACKS_MAX];
};

}  // namespace varnek
