#include "output/timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "base/time_base.h"

namespace varnek {

namespace {

int64_t PacketTime(const AVPacket* p) { return p->dts != AV_NOPTS_VALUE ? p->dts : p->pts; }

// A host's time stamps are any 64-bit values: sums and differences stop at
// the ends of the range, and never land on AV_NOPTS_VALUE.
int64_t Clamp(bool overflow, int64_t r, bool up) {
    if (overflow) return up ? INT64_MAX : INT64_MIN + 1;
    return r == AV_NOPTS_VALUE ? INT64_MIN + 1 : r;
}
int64_t Add(int64_t a, int64_t b) {
    int64_t r = 0;
    const bool overflow = __builtin_add_overflow(a, b, &r);
    return Clamp(overflow, r, b > 0);
}
int64_t Sub(int64_t a, int64_t b) {
    int64_t r = 0;
    const bool overflow = __builtin_sub_overflow(a, b, &r);
    return Clamp(overflow, r, b < 0);
}
// In microseconds; av_rescale_q answers INT64_MIN when the result does not fit.
int64_t Us(int64_t t, AVRational tb) { return Clamp(false, av_rescale_q(t, tb, kMicroseconds), false); }

}  // namespace

bool Timeline::Pause() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (paused_) return false;
    paused_ = true;
    ++pauses_;
    paused_at_ = std::chrono::steady_clock::now();
    picture_resume_ = true;
    packet_resume_ = true;
    packet_cut_us_ = tracks_[0].end_us;
    for (const PacketTrack& t : tracks_) packet_cut_us_ = std::max(packet_cut_us_, t.end_us);
    return true;
}

bool Timeline::Resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!paused_) return false;
    paused_ = false;
    paused_time_ += std::chrono::steady_clock::now() - paused_at_;
    return true;
}

bool Timeline::Paused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return paused_;
}

int64_t Timeline::Pauses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pauses_;
}

int64_t Timeline::PausedMicroseconds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto total = paused_time_;
    if (paused_) total += std::chrono::steady_clock::now() - paused_at_;
    return std::chrono::duration_cast<std::chrono::microseconds>(total).count();
}

bool Timeline::TakePicture(int64_t microtime, double fps, int64_t* at) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (paused_) return false;
    if (picture_resume_) {
        picture_resume_ = false;
        const double period = std::isfinite(fps) && fps > 0 ? 1000.0 / fps : 0.0;
        // Without a picture before the pause the origin moves to this one.
        double span = picture_seen_ ? static_cast<double>(microtime) - static_cast<double>(last_picture_ms_) - period
                                    : static_cast<double>(microtime) - picture_offset_ms_;
        // A pause shorter than a frame period takes nothing out.
        if (!(span > 0)) span = 0;
        picture_offset_ms_ += span;
        for (PcmTrack& pcm : pcm_) {
            if (pcm.rate > 0) {
                const double mismatch_us = span * 1000.0 - static_cast<double>(pcm.dropped) * 1e6 / pcm.rate;
                if (std::fabs(mismatch_us) <= static_cast<double>(kMaxPcmCorrectionUs))
                    pcm.pending += std::llround(mismatch_us * pcm.rate / 1e6);
            }
            pcm.dropped = 0;
        }
        picture_back_.notify_all();
    }
    picture_seen_ = true;
    picture_thread_ = std::this_thread::get_id();
    last_picture_ms_ = microtime;
    *at = std::llround(static_cast<double>(microtime) - picture_offset_ms_);
    return true;
}

PcmTake Timeline::TakePcm(int64_t frames, int rate, const std::function<bool()>& pictures_coming, int track) {
    std::unique_lock<std::mutex> lock(mutex_);
    PcmTake take;
    if (track < 0 || track >= VARNEK_AUDIO_TRACKS_MAX) return take;
    PcmTrack& pcm = pcm_[track];
    if (rate > 0) pcm.rate = rate;
    if (paused_) {
        pcm.dropped += frames;
        take.keep = false;
        return take;
    }
    // The sound after a resume must not run ahead of the picture that fixes
    // how much of it the pause has taken; checked in slices for a stop.
    const auto until = std::chrono::steady_clock::now() + kPictureWait;
    while (picture_resume_ && pcm.dropped > 0 && !paused_ && picture_thread_ != std::this_thread::get_id() &&
           std::chrono::steady_clock::now() < until && pictures_coming())
        picture_back_.wait_for(lock, std::chrono::milliseconds(20));
    if (paused_) {
        pcm.dropped += frames;
        take.keep = false;
        return take;
    }
    if (pcm.pending > 0) {
        take.drop = std::min(pcm.pending, frames);
        pcm.pending -= take.drop;
    } else if (pcm.pending < 0) {
        take.silence = -pcm.pending;
        pcm.pending = 0;
    }
    return take;
}

bool Timeline::TakePacket(AVMediaType type, bool lead, AVRational tb, AVPacket* packet, int audio_track) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool video = type == AVMEDIA_TYPE_VIDEO;
    const int n = audio_track > 0 && audio_track < VARNEK_AUDIO_TRACKS_MAX ? audio_track : 0;
    PacketTrack& track = tracks_[video ? 0 : 1 + n];
    const PacketTrack& other = tracks_[video ? 1 : 0];
    const int64_t ts = PacketTime(packet);
    if (paused_) {
        // The medium that had not reached the other's last end when the
        // pause came is still taken up to it: both then stop at one time,
        // and the common span leaves no hole in either.
        if (ts == AV_NOPTS_VALUE || !track.seen || !other.seen) return false;
        const int64_t at = Sub(Us(ts, tb), packet_offset_us_);
        if (!(at > track.last_dts_us && at < packet_cut_us_)) return false;
    } else if (packet_resume_) {
        // The lead fixes the common span; a video stream starts again on a
        // key packet, which the pictures after it need.
        if (!lead || ts == AV_NOPTS_VALUE) return false;
        if (type == AVMEDIA_TYPE_VIDEO && !(packet->flags & AV_PKT_FLAG_KEY)) return false;
        const int64_t end = track.seen ? track.end_us : other.seen ? other.end_us : 0;
        const int64_t span = Sub(Sub(Us(ts, tb), packet_offset_us_), end);
        if (span > 0) packet_offset_us_ = Add(packet_offset_us_, span);
        packet_resume_ = false;
        for (PacketTrack& t : tracks_) t.guard = t.seen;
    }
    const int64_t shift = Clamp(false, av_rescale_q(packet_offset_us_, kMicroseconds, tb), false);
    if (shift != 0) {
        if (packet->pts != AV_NOPTS_VALUE) packet->pts = Sub(packet->pts, shift);
        if (packet->dts != AV_NOPTS_VALUE) packet->dts = Sub(packet->dts, shift);
    }
    if (ts == AV_NOPTS_VALUE) return true;
    const int64_t at = Us(PacketTime(packet), tb);
    // The other medium's packets of the paused span that came after the
    // lead's first would go back in time.
    if (track.guard && at <= track.last_dts_us) return false;
    track.guard = false;
    if (track.seen && at > track.last_dts_us) track.step_us = Sub(at, track.last_dts_us);
    const int64_t duration = packet->duration > 0 ? std::max<int64_t>(0, Us(packet->duration, tb)) : track.step_us;
    track.end_us = Add(at, duration);
    track.last_dts_us = at;
    track.seen = true;
    return true;
}

}  // namespace varnek
