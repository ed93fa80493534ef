/*
 * Collects one encoding's figures and copies them into a VarnekStats on request. Threads add to or
 * raise separate atomics, while Started, WriterEnded and Finish lead the run to one final state
 * that is never replaced. Fill reads everything back and derives elapsed time, speed and frame
 * rate. Started sets started_ last, because State and Fill use the media and the start time only
 * once that flag is true.
 */
#include "base/stats.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace varnek {

namespace {

// Clamps instead of wrapping: 3000000000 becomes 2147483647, not a negative figure.
int32_t ToInt32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

}  // namespace

int64_t Stats::SteadyNowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Lock-free maximum. A failed exchange reloads seen, so the loop compares again with what another
// thread stored: raising 5 to 7 while someone stores 9 ends the loop and leaves 9.
void Stats::RaiseTo(std::atomic<int64_t>& peak, int64_t value) {
    int64_t seen = peak.load(std::memory_order_relaxed);
    while (value > seen && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {}
}

void Stats::SetLevel(Level l, int64_t value) {
    Gauge& g = levels_[static_cast<size_t>(l)];
    g.now.store(value, std::memory_order_relaxed);
    RaiseTo(g.peak, value);
}

void Stats::SetLevel(Level l, int64_t now, int64_t reached) {
    SetLevel(l, now);
    // The call above raised the peak only to now. If a producer left 5 packets and the consumer
    // has since cut them to 2, the level reads 2 and the peak still reaches 5.
    RaiseTo(levels_[static_cast<size_t>(l)].peak, reached);
}

void Stats::Written(Medium m, int64_t bytes, bool has_pts, int64_t pts_ms) {
    Output& o = written_[static_cast<size_t>(m)];
    o.packets.fetch_add(1, std::memory_order_relaxed);
    o.bytes.fetch_add(bytes, std::memory_order_relaxed);
    // Presentation times may step back from packet to packet, hence a maximum. The clock starts at
    // 0, so a negative time leaves it unchanged.
    if (has_pts) RaiseTo(o.clock_ms, pts_ms);
}

void Stats::SetEncoder(Medium m, const char* name) {
    std::array<char, 32> copy{};
    // The zeroed array and the limit of 31 bytes guarantee a terminator; a null name leaves an
    // empty one.
    if (name) std::strncpy(copy.data(), name, copy.size() - 1);
    std::lock_guard<std::mutex> lock(names_mutex_);
    encoders_[static_cast<size_t>(m)] = copy;
}

void Stats::Started(bool video, bool audio, int32_t audio_writers) {
    audio_writers_.store(audio_writers);
    audio_tracks_.store(audio ? audio_writers : 0);
    media_.store((video ? Bit(Medium::kVideo) : 0u) | (audio ? Bit(Medium::kAudio) : 0u));
    start_ms_.store(now_ms_());
    started_.store(true);
}

void Stats::WriterEnded(Medium m) {
    // fetch_sub returns the count before the subtraction. With 3 audio writers the calls see 3, 2
    // and 1, and only the last goes on to mark audio as ended.
    if (m == Medium::kAudio && audio_writers_.fetch_sub(1) > 1) return;
    const uint32_t ended = writers_ended_.fetch_or(Bit(m)) | Bit(m);
    const uint32_t media = media_.load();
    // Before the start media is 0 and the mask comparison would hold with nothing running, hence
    // the started_ test.
    if (started_.load() && (ended & media) == media) Finish(VARNEK_STATE_DONE);
}

void Stats::Finish(int32_t state) {
    // The end time is stored before the state, so that whoever sees a final
    // state also sees when it came.
    int32_t expected = 0;
    if (final_state_.load() != 0) return;
    const int64_t now = now_ms_();
    int64_t unset = 0;
    // Both exchanges write only over 0, so a later caller changes neither value: a stop after a
    // failure still reads as failed.
    end_ms_.compare_exchange_strong(unset, now);
    final_state_.compare_exchange_strong(expected, state);
}

int32_t Stats::State() const {
    const int32_t final_state = final_state_.load();
    if (final_state != 0) return final_state;
    if (!started_.load()) return VARNEK_STATE_CONFIGURING;
    const uint32_t media = media_.load();
    return (ends_.load() & media) == media ? VARNEK_STATE_FINISHING : VARNEK_STATE_RUNNING;
}

void Stats::Fill(VarnekStats* out) const {
    std::memset(out, 0, sizeof *out);
    out->size = sizeof *out;
    out->state = State();

    out->pictures_pushed = Get(Counter::kPicturesPushed);
    out->pictures_encoded = Get(Counter::kPicturesEncoded);
    out->pictures_repeated = Get(Counter::kPicturesRepeated);
    out->pictures_dropped_pacing = Get(Counter::kPicturesDroppedPacing);
    out->pictures_dropped_ring_full = Get(Counter::kPicturesDroppedRingFull);
    out->pcm_frames_pushed = Get(Counter::kPcmFramesPushed);
    out->pcm_frames_encoded = Get(Counter::kPcmFramesEncoded);
    out->video_packets_pushed = Get(Counter::kVideoPacketsPushed);
    out->audio_packets_pushed = Get(Counter::kAudioPacketsPushed);

    const Output& v = written_[static_cast<size_t>(Medium::kVideo)];
    const Output& a = written_[static_cast<size_t>(Medium::kAudio)];
    out->video_packets_written = v.packets.load(std::memory_order_relaxed);
    out->video_bytes_written = v.bytes.load(std::memory_order_relaxed);
    out->video_clock_ms = v.clock_ms.load(std::memory_order_relaxed);
    out->audio_packets_written = a.packets.load(std::memory_order_relaxed);
    out->audio_bytes_written = a.bytes.load(std::memory_order_relaxed);
    out->audio_clock_ms = a.clock_ms.load(std::memory_order_relaxed);
    out->output_bytes = output_bytes_.load(std::memory_order_relaxed);
    // Started stores the count unchecked; the clamp keeps the loop inside both track arrays.
    out->audio_tracks = std::clamp(audio_tracks_.load(), 0, VARNEK_AUDIO_TRACKS_MAX);
    for (int k = 0; k < out->audio_tracks; ++k) {
        const auto& t = tracks_[static_cast<size_t>(k)];
        const auto get = [&t](TrackCounter c) { return t[static_cast<size_t>(c)].load(std::memory_order_relaxed); };
        VarnekTrackStats& o = out->tracks[k];
        o.pcm_frames_pushed = get(TrackCounter::kPushed);
        o.pcm_frames_dropped = get(TrackCounter::kDropped);
        o.pcm_frames_encoded = get(TrackCounter::kEncoded);
        o.packets_written = get(TrackCounter::kPackets);
        o.bytes_written = get(TrackCounter::kBytes);
    }

    if (started_.load()) {
        // A final state freezes the time at end_ms_, which Finish stored before that state.
        const int64_t end = final_state_.load() != 0 ? end_ms_.load() : now_ms_();
        out->elapsed_ms = std::max<int64_t>(0, end - start_ms_.load());
    }
    // Keeps the divisions away from zero. With 4000 ms elapsed, a video clock of 8000 ms, an audio
    // clock of 7900 ms and 240 video packets, speed is 2.0 and fps is 60.
    if (out->elapsed_ms > 0) {
        const double seconds = static_cast<double>(out->elapsed_ms) / 1000.0;
        const int64_t media_ms = std::max(out->video_clock_ms, out->audio_clock_ms);
        out->speed = static_cast<double>(media_ms) / 1000.0 / seconds;
        out->fps = static_cast<double>(out->video_packets_written) / seconds;
    }

    const auto level = [this](Level l, int32_t* now, int32_t* peak) {
        const Gauge& g = levels_[static_cast<size_t>(l)];
        *now = ToInt32(g.now.load(std::memory_order_relaxed));
        *peak = ToInt32(g.peak.load(std::memory_order_relaxed));
    };
    level(Level::kVideoQueue, &out->video_queue_packets, &out->video_queue_packets_peak);
    level(Level::kAudioQueue, &out->audio_queue_packets, &out->audio_queue_packets_peak);
    level(Level::kRing, &out->ring_pictures, &out->ring_pictures_peak);
    level(Level::kPcmFifoMs, &out->pcm_fifo_ms, &out->pcm_fifo_ms_peak);
    out->ring_capacity = ring_capacity_.load(std::memory_order_relaxed);

    out->hw_fallback = hw_fallback_.load(std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(names_mutex_);
        static_assert(sizeof out->video_encoder == 32 && sizeof out->audio_encoder == 32, "encoder names");
        std::memcpy(out->video_encoder, encoders_[0].data(), 32);
        std::memcpy(out->audio_encoder, encoders_[1].data(), 32);
    }
}

}  // namespace varnek
