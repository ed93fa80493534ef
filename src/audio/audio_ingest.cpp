#include "audio/audio_ingest.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "audio/noise_suppression.h"
#include "base/result.h"
#include "log/debug_log.h"
#include "log/traces.h"

namespace varnek {

namespace {

// One converted block: interleaved PCM, or the two planes of planar stereo.
struct PcmBlock {
    const uint8_t* plane[2] = {nullptr, nullptr};
    size_t bytes = 0;  // per plane
    bool two_planes = false;
};

// Host audio thread; the PCM FIFO takes its own lock.
int32_t WriteBlock(AudioState* ap, const PcmBlock& block, int64_t* level) {
    return ap->pcm.Write(block.plane[0], block.plane[1], block.bytes, block.two_planes, level);
}

// Host audio thread. Waits while the writer has too much to do, until the
// writer takes PCM, the video side takes pictures or packets, the pacing
// holds the writer, or a stop or a failure. False when the encoding failed
// meanwhile: nobody would drain the FIFO any more.
bool WaitForRoom(AudioState* ap) {
    StreamTable& streams = ap->output.Streams();
    RunSignal& room = streams.Room(ap->Id());
    for (;;) {
        const uint64_t seen = room.Seen();
        if (ap->stop != 0) break;
        if (ap->running == 0) return false;
        if (!AudioPushMustWait(ap, AudioFifoLevel(ap))) break;
        // A writer held back by the video clock drains nothing until video
        // is written, and a host that pushes both media on one thread would
        // bring that video only after this push returns.
        if (streams.MustPace(ap->Id())) break;
        room.WaitPast(seen);
    }
    return true;
}

// Host audio thread: one block into the FIFOs, after the wait when asked.
int32_t QueueBlock(AudioState* ap, const PcmBlock& block, bool wait, int64_t* level) {
    if (wait && !WaitForRoom(ap)) return VARNEK_ERR_AUDIO_NOT_RUNNING;
    return WriteBlock(ap, block, level);
}

// Input sample frames per resampler call, so that one call's output always
// fits the resample buffer and nothing piles up inside the resampler.
int64_t ChunkSamples(AudioState* ap) {
    const int64_t in_rate = std::max(1, ap->cfg.src_sample_rate);
    const int64_t out_rate = std::max(1, ap->cfg.sample_rate);
    int64_t chunk = static_cast<int64_t>(ap->resample_max_samples) * in_rate / out_rate;
    chunk -= chunk / 16;  // room for what the filter holds back
    chunk = std::max<int64_t>(chunk, 1);
    while (chunk > 1 && swr_get_out_samples(ap->swr.get(), static_cast<int>(chunk)) > ap->resample_max_samples)
        chunk /= 2;
    return chunk;
}

// The first `samples` sample frames of resample_data as one block.
PcmBlock ResampledBlock(const AudioState* ap, int samples) {
    const int out_bps = av_get_bytes_per_sample(static_cast<AVSampleFormat>(ap->cfg.sample_fmt));
    const bool planar_stereo =
        av_sample_fmt_is_planar(static_cast<AVSampleFormat>(ap->cfg.sample_fmt)) && ap->cfg.channels == 2;
    PcmBlock block;
    block.plane[0] = ap->resample_data.data[0];
    block.bytes = static_cast<size_t>(samples) * out_bps * ap->cfg.channels;
    if (planar_stereo) {
        block.bytes /= 2;
        block.two_planes = true;
        block.plane[1] = ap->resample_data.data[0] + ap->resample_linesize;
    }
    return block;
}

int32_t ConvertAndQueue(AudioState* ap, const uint8_t* data, int32_t size, int64_t* level) {
    if (!ap->swr) {
        // Same format: byte for byte, a partial sample frame included (the
        // next block completes it).
        PcmBlock block;
        block.plane[0] = data;
        block.bytes = static_cast<size_t>(size);
        return QueueBlock(ap, block, true, level);
    }
    const int src_bps = av_get_bytes_per_sample(static_cast<AVSampleFormat>(ap->cfg.src_sample_fmt));
    const int64_t frame_bytes = static_cast<int64_t>(ap->cfg.src_channels) * src_bps;
    // An incomplete sample frame at the end is ignored.
    int64_t remaining = size / frame_bytes;
    const int64_t chunk = ChunkSamples(ap);
    // A zero-length input must not turn into a resampler flush (null input).
    static const uint8_t kNoInput[8] = {};
    const uint8_t* in = data ? data : kNoInput;
    bool first = true;
    do {
        const int n = static_cast<int>(std::min(remaining, chunk));
        const uint8_t* in_planes[1] = {in};
        const int got = swr_convert(ap->swr.get(), ap->resample_data.data, ap->resample_max_samples, in_planes, n);
        if (got < 0) return VARNEK_ERR_PCM_RESAMPLE;
        ap->resampled_in += n;
        ap->resampled_out += got;
        // One wait per call, as for an unconverted block: the pieces of one
        // host block follow the first without waiting again.
        const int32_t rc = QueueBlock(ap, ResampledBlock(ap, got), first, level);
        if (rc != kOk) return rc;
        in += static_cast<int64_t>(n) * frame_bytes;
        remaining -= n;
        first = false;
    } while (remaining > 0);
    return kOk;
}

// Host audio thread: false while paused (the block is dropped). After a
// resume the block may lose its head or get silence before it, so that the
// sound lost in the pause matches the pictures'; *led then holds the block.
bool TakeFromTimeline(AudioState* ap, AudioBufferDesc* block, std::vector<uint8_t>* led) {
    const auto fmt = static_cast<AVSampleFormat>(ap->cfg.src_sample_fmt);
    const int64_t frame_bytes = int64_t{ap->cfg.src_channels} * std::max(0, av_get_bytes_per_sample(fmt));
    const int64_t frames = frame_bytes > 0 ? block->size / frame_bytes : 0;
    // Pictures, not copied packets, set the span the sound has to match.
    const OutputStream& video = ap->output.Streams().At(StreamId::kVideo);
    const auto pictures_coming = [ap, &video] {
        return ap->cfg.has_video == 1 && !ap->cfg.video_org_stream && video.eos && !video.Ended() && ap->stop == 0 &&
               ap->running != 0;
    };
    const PcmTake take = ap->timeline->TakePcm(frames, ap->cfg.src_sample_rate, pictures_coming, ap->Track());
    if (!take.keep) return false;
    if (take.drop > 0) {
        block->data += take.drop * frame_bytes;
        block->size -= static_cast<int32_t>(take.drop * frame_bytes);
        return block->size > 0;
    }
    if (take.silence > 0 && frame_bytes > 0 &&
        take.silence * frame_bytes <= std::numeric_limits<int32_t>::max() - int64_t{block->size}) {
        const size_t silence = static_cast<size_t>(take.silence * frame_bytes);
        led->assign(silence, fmt == AV_SAMPLE_FMT_U8 ? 0x80 : 0);
        led->insert(led->end(), block->data, block->data + block->size);
        block->data = led->data();
        block->size = static_cast<int32_t>(led->size());
    }
    return true;
}

// At the end mark: what the resampler's filter still holds back goes into
// the FIFO, cut so that the whole output is as long as the pushed input
// stands for at the encoder's rate (the flush itself may pad beyond it).
int32_t FlushResampler(AudioState* ap, int64_t* level) {
    const int64_t in_rate = std::max(1, ap->cfg.src_sample_rate);
    const int64_t out_rate = std::max(1, ap->cfg.sample_rate);
    const int64_t due = av_rescale_rnd(ap->resampled_in, out_rate, in_rate, AV_ROUND_NEAR_INF);
    for (;;) {
        const int got = swr_convert(ap->swr.get(), ap->resample_data.data, ap->resample_max_samples, nullptr, 0);
        if (got < 0) return VARNEK_ERR_PCM_RESAMPLE;
        if (got == 0) return kOk;
        const int keep = static_cast<int>(std::clamp<int64_t>(due - ap->resampled_out, 0, got));
        if (keep == 0) continue;
        ap->resampled_out += keep;
        const int32_t rc = WriteBlock(ap, ResampledBlock(ap, keep), level);
        if (rc != kOk) return rc;
    }
}

// PCM needs the conversion state of an encode start that got past its
// header; a failed start leaves running at 1 without it.
bool PcmPathReady(const AudioState* ap) {
    return ap->output.HeaderWritten() && ap->pcm.Ready() && ap->resample_data.data && ap->audio_queue.ready;
}

// Host audio thread: `size` bytes of host PCM on from the pause state to the
// FIFOs; whole sample frames except where `frame_bytes` is not known.
int32_t PushFrames(AudioState* ap, const uint8_t* data, int32_t size, int64_t frame_bytes, int64_t* level) {
    const auto src_fmt = static_cast<AVSampleFormat>(ap->cfg.src_sample_fmt);
    AudioBufferDesc block{const_cast<uint8_t*>(data), size};
    std::vector<uint8_t> led;
    const int64_t frames = frame_bytes > 0 ? size / frame_bytes : 0;
    if (ap->timeline) {
        const bool kept = TakeFromTimeline(ap, &block, &led);
        // Only a cut head makes the block shorter; silence makes it longer.
        const int64_t shorter = std::max<int64_t>(0, int64_t{size} - block.size);
        const int64_t cut = kept ? shorter / std::max<int64_t>(frame_bytes, 1) : frames;
        ap->report.stats.AddTrack(ap->Track(), TrackCounter::kDropped, cut);
        if (!kept) {
            ap->report.stats.AddTrack(ap->Track(), TrackCounter::kPushed, frames);
            return kOk;
        }
    }
    // Unconverted bytes go on as a stream, whatever the block boundaries.
    const PcmBytes safe = ap->clamp.Take(src_fmt, block.data, static_cast<size_t>(block.size),
                                         ap->cfg.ns_enabled == 0 && !ap->swr);
    block.data = const_cast<uint8_t*>(safe.data);  // read only from here on
    block.size = static_cast<int32_t>(safe.size);
    if (ap->cfg.ns_enabled != 0) {
        const AudioBufferDesc taken = block;
        const int32_t rc = ap->ns->Process(ap->cfg, &taken, &block);
        if (rc != kOk) return rc;
    }

    const int32_t rc = ConvertAndQueue(ap, block.data, block.size, level);
    if (rc != kOk) return rc;
    if (frame_bytes > 0) ap->report.stats.Add(Counter::kPcmFramesPushed, frames);
    ap->report.stats.AddTrack(ap->Track(), TrackCounter::kPushed, frames);
    return kOk;
}

}  // namespace

int64_t AudioFifoLevel(AudioState* ap) { return ap->pcm.Level(); }

bool AudioTakesPcm(const AudioState* ap) {
    return ap->run.eos == 0 && ap->running != 0 && ap->stop == 0 && ap->cfg.has_audio == 1 &&
           ap->cfg.audio_copy == 0 && ap->output.HeaderWritten() && ap->pcm.Ready();
}

int32_t QueueAudioSilence(AudioState* ap) {
    const int channels = ap->cfg.channels;
    const AVSampleFormat fmt = FifoSampleFormat(static_cast<AVSampleFormat>(ap->cfg.sample_fmt), channels);
    const int frames = std::max(1, ap->cfg.sample_rate / 100);
    const bool planar = av_sample_fmt_is_planar(fmt) != 0;
    const bool two_planes = planar && channels == 2;
    const size_t bytes = static_cast<size_t>(frames) * av_get_bytes_per_sample(fmt) * (planar ? 1 : channels);
    if (bytes == 0 || channels < 1) return kOk;
    std::vector<uint8_t> plane(bytes);
    uint8_t* data[1] = {plane.data()};
    av_samples_set_silence(data, 0, planar ? frames : frames * channels, 1, av_get_packed_sample_fmt(fmt));
    int64_t level = 0;
    return ap->pcm.Write(plane.data(), two_planes ? plane.data() : nullptr, bytes, two_planes, &level);
}

int64_t PcmFifoMs(const AudioState* ap, int64_t bytes) {
    const AVSampleFormat fmt = FifoSampleFormat(static_cast<AVSampleFormat>(ap->cfg.sample_fmt), ap->cfg.channels);
    // The first plane holds one channel of planar PCM, every channel otherwise.
    const int64_t per_second = int64_t{ap->cfg.sample_rate} * av_get_bytes_per_sample(fmt) *
                               (av_sample_fmt_is_planar(fmt) ? 1 : ap->cfg.channels);
    return per_second > 0 ? bytes * 1000 / per_second : 0;
}

bool AudioPushMustWait(const AudioState* ap, int64_t fill) {
    const int64_t second = static_cast<int64_t>(ap->cfg.channels) * ap->cfg.sample_rate;
    if (fill < second * 10) return false;
    if (ap->cfg.has_video != 0) {
        // Pictures waiting for the encode thread (push mode 1), else packets
        // waiting for the video writer.
        const OutputStream& video = ap->output.Streams().At(StreamId::kVideo);
        const int64_t pictures = ap->cfg.push_mode == 1 ? video.Unencoded() : -1;
        if (pictures >= 0) {
            if (static_cast<double>(pictures) <= ap->live.fps) return false;
        } else if (static_cast<double>(video.Queued()) <= ap->live.fps && fill < second * 20) {
            return false;
        }
    }
    return true;
}

int32_t PushAudio(AudioState* ap, const AudioBufferDesc* pcm) {
    if (!ap) return VARNEK_ERR_PUSH_AUDIO_HANDLE;
    if (!pcm) return VARNEK_ERR_PCM_NULL;
    if (ap->running == 0) return VARNEK_ERR_AUDIO_NOT_RUNNING;
    if (ap->stop == 1 || ap->cfg.has_audio == 0) return kOk;

    DebugLogf(trace::kPushAudioIn, pcm->size);

    AVStream* st = ap->Stream();
    if (!st) return VARNEK_ERR_NO_AUDIO_STREAM;
    const StreamEncoder* se = ap->output.Encoder(st->index);
    if (!se || !se->ctx) return VARNEK_ERR_AUDIO_STREAM_NO_ENCODER;
    if (ap->cfg.audio_copy == 1) return VARNEK_ERR_AUDIO_IS_COPY;
    if (!PcmPathReady(ap)) return VARNEK_ERR_AUDIO_NOT_RUNNING;

    if (pcm->size < 0 || (!pcm->data && pcm->size > 0)) return VARNEK_ERR_AUDIO_BUFFER;
    if (pcm->size > VARNEK_PCM_BLOCK_MAX_BYTES) return VARNEK_ERR_PCM_BLOCK_SIZE;
    // One buffer carries one plane: planar host PCM must be mono.
    const auto src_fmt = static_cast<AVSampleFormat>(ap->cfg.src_sample_fmt);
    if (ap->swr && (ap->cfg.src_channels < 1 || av_get_bytes_per_sample(src_fmt) < 1))
        return VARNEK_ERR_AUDIO_SOURCE_FORMAT;
    if (av_sample_fmt_is_planar(src_fmt) && ap->cfg.src_channels > 1) return VARNEK_ERR_AUDIO_SOURCE_FORMAT;
    // Before anything of the push is taken (the carry, the pause state, the
    // resampler), so that a refused push leaves no trace and can come again.
    if (PcmFifoMs(ap, AudioFifoLevel(ap)) >= int64_t{VARNEK_PCM_BACKLOG_MAX_SECONDS} * 1000)
        return VARNEK_ERR_PCM_BACKLOG;

    const int64_t frame_bytes = int64_t{ap->cfg.src_channels} * av_get_bytes_per_sample(src_fmt);
    int64_t level = 0;
    int32_t rc = kOk;
    if (frame_bytes <= 0 || frame_bytes > static_cast<int64_t>(sizeof ap->pcm_carry)) {
        rc = PushFrames(ap, pcm->data, pcm->size, frame_bytes, &level);
    } else {
        // Whole sample frames only go on: a partial one would be cut off by
        // the resampler and would shift every channel of the pushes after it.
        const uint8_t* data = pcm->data;
        int64_t size = pcm->size;
        bool pushed = false;
        if (ap->pcm_carry_bytes > 0 && size > 0) {
            const int64_t take = std::min<int64_t>(frame_bytes - ap->pcm_carry_bytes, size);
            std::memcpy(ap->pcm_carry + ap->pcm_carry_bytes, data, static_cast<size_t>(take));
            ap->pcm_carry_bytes += static_cast<int32_t>(take);
            data += take;
            size -= take;
            if (ap->pcm_carry_bytes == frame_bytes) {
                ap->pcm_carry_bytes = 0;
                rc = PushFrames(ap, ap->pcm_carry, static_cast<int32_t>(frame_bytes), frame_bytes, &level);
                pushed = true;
            }
        }
        const int64_t whole = size / frame_bytes * frame_bytes;
        // The tail is kept even after a failure: the host's next push goes
        // on from where this one ended.
        if (size > whole) {
            std::memcpy(ap->pcm_carry, data + whole, static_cast<size_t>(size - whole));
            ap->pcm_carry_bytes = static_cast<int32_t>(size - whole);
        }
        // An empty push still reaches the conversion (it may hand on what
        // the resampler holds); one that only fed the carry does not.
        if (rc == kOk && (whole > 0 || (!pushed && pcm->size == 0))) {
            rc = PushFrames(ap, data, static_cast<int32_t>(whole), frame_bytes, &level);
            pushed = true;
        }
        if (!pushed) return kOk;
    }
    if (rc != kOk) return rc;
    ap->report.stats.SetLevel(Level::kPcmFifoMs, PcmFifoMs(ap, level));

    DebugLogf(trace::kPushAudioOut, static_cast<int>(std::min<int64_t>(level, INT32_MAX)));
    return kOk;
}

int32_t EndAudioInput(AudioState* ap) {
    int32_t rc = kOk;
    // Only the first mark finds anything left to hand on.
    if (ap->run.eos == 0 && ap->running != 0 && ap->stop == 0 && ap->cfg.has_audio == 1 && ap->cfg.audio_copy == 0 &&
        PcmPathReady(ap)) {
        int64_t level = 0;
        // The suppressor's remainder still passes through the resampler.
        if (ap->cfg.ns_enabled != 0) {
            AudioBufferDesc tail{};
            rc = ap->ns->Flush(ap->cfg, &tail);
            if (rc == kOk && tail.size > 0) rc = ConvertAndQueue(ap, tail.data, tail.size, &level);
        }
        if (rc == kOk && ap->swr) rc = FlushResampler(ap, &level);
    }
    ap->pcm_carry_bytes = 0;  // a partial sample frame at the end has nothing to complete it
    ap->run.eos = 1;
    return rc;
}

}  // namespace varnek
