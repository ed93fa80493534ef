#include "audio/audio_ingest.h"

#include <algorithm>

#include "audio/noise_suppression.h"
#include "instance/result.h"
#include "log/debug_log.h"
#include "mux/audio_writer.h"
#include "platform/sleep.h"
#include "setup/setup.h"

namespace varnek {

namespace {

constexpr int kBackPressureSleepMs = 20;
// The second-plane FIFO starts as large as the first; both only grow.
constexpr int kSecondPlaneFifoBytes = 5760000;

// One converted block: interleaved PCM, or the two planes of planar stereo.
struct PcmBlock {
    const uint8_t* plane[2] = {nullptr, nullptr};
    size_t bytes = 0;  // per plane
    bool two_planes = false;
};

// Host audio thread. Takes the audio queue's mutex (it guards both FIFOs).
int32_t WriteBlock(EncoderInstance* inst, const PcmBlock& block, int64_t* level) {
    int32_t rc = kOk;
    pthread_mutex_lock(&inst->audio_queue.mutex);
    // Created under the lock: the writer reads the pointer under it too.
    if (block.two_planes && !inst->audio_fifo2) {
        inst->audio_fifo2.reset(av_fifo_alloc2(kSecondPlaneFifoBytes, 1, 0));
        if (!inst->audio_fifo2) rc = Fail(2784, kNoMemory);
    }
    // Both planes get their room before either is written, so a failure can
    // never leave one plane ahead of the other.
    if (rc == kOk && !FifoMakeRoom(inst->audio_fifo.get(), block.bytes)) rc = Fail(2836, kNoMemory);
    if (rc == kOk && block.two_planes && block.bytes > 0 && !FifoMakeRoom(inst->audio_fifo2.get(), block.bytes))
        rc = Fail(2845, kNoMemory);
    if (rc == kOk && block.bytes > 0) {
        av_fifo_write(inst->audio_fifo.get(), block.plane[0], block.bytes);
        if (block.two_planes) av_fifo_write(inst->audio_fifo2.get(), block.plane[1], block.bytes);
    }
    *level = static_cast<int64_t>(av_fifo_can_read(inst->audio_fifo.get()));
    pthread_mutex_unlock(&inst->audio_queue.mutex);
    return rc;
}

// Host audio thread. Waits while the writer has too much to do. False when
// the encoding failed meanwhile: nobody would drain the FIFO any more.
bool WaitForRoom(EncoderInstance* inst) {
    while (inst->stop == 0) {
        if (inst->running == 0) return false;
        if (!AudioPushMustWait(inst, AudioFifoLevel(inst))) break;
        // A writer held back by the video clock drains nothing until video
        // is written, and a host that pushes both media on one thread would
        // bring that video only after this push returns.
        if (AudioWriterMustPace(inst)) break;
        SleepMs(kBackPressureSleepMs);
    }
    return true;
}

// Host audio thread: one block into the FIFOs, after the wait when asked.
int32_t QueueBlock(EncoderInstance* inst, const PcmBlock& block, bool wait, int64_t* level) {
    if (wait && !WaitForRoom(inst)) return Fail(2630, kNotRunning);
    return WriteBlock(inst, block, level);
}

// Input sample frames per resampler call, so that one call's output always
// fits the resample buffer and nothing piles up inside the resampler.
int64_t ChunkSamples(EncoderInstance* inst) {
    const int64_t in_rate = std::max(1, inst->src_sample_rate);
    const int64_t out_rate = std::max(1, inst->sample_rate);
    int64_t chunk = static_cast<int64_t>(inst->resample_max_samples) * in_rate / out_rate;
    chunk -= chunk / 16;  // room for what the filter holds back
    chunk = std::max<int64_t>(chunk, 1);
    while (chunk > 1 && swr_get_out_samples(inst->swr.get(), static_cast<int>(chunk)) > inst->resample_max_samples)
        chunk /= 2;
    return chunk;
}

int32_t ConvertAndQueue(EncoderInstance* inst, const uint8_t* data, int32_t size, int64_t* level) {
    if (!inst->swr) {
        // Same format: byte for byte, a partial sample frame included (the
        // next block completes it).
        PcmBlock block;
        block.plane[0] = data;
        block.bytes = static_cast<size_t>(size);
        return QueueBlock(inst, block, true, level);
    }
    const int src_bps = av_get_bytes_per_sample(static_cast<AVSampleFormat>(inst->src_sample_fmt));
    const int out_bps = av_get_bytes_per_sample(static_cast<AVSampleFormat>(inst->sample_fmt));
    const bool planar_stereo =
        av_sample_fmt_is_planar(static_cast<AVSampleFormat>(inst->sample_fmt)) && inst->channels == 2;
    const int64_t frame_bytes = static_cast<int64_t>(inst->src_channels) * src_bps;
    // An incomplete sample frame at the end is ignored.
    int64_t remaining = size / frame_bytes;
    const int64_t chunk = ChunkSamples(inst);
    // A zero-length input must not turn into a resampler flush (null input).
    static const uint8_t kNoInput[8] = {};
    const uint8_t* in = data ? data : kNoInput;
    bool first = true;
    do {
        const int n = static_cast<int>(std::min(remaining, chunk));
        const uint8_t* in_planes[1] = {in};
        const int got = swr_convert(inst->swr.get(), inst->resample_data.data, inst->resample_max_samples,
                                    in_planes, n);
        if (got < 0) return Fail(2770, kPcmConvert);
        PcmBlock block;
        block.plane[0] = inst->resample_data.data[0];
        block.bytes = static_cast<size_t>(got) * out_bps * inst->channels;
        if (planar_stereo) {
            block.bytes /= 2;
            block.two_planes = true;
            block.plane[1] = inst->resample_data.data[0] + inst->resample_linesize;
        }
        // One wait per call, as for an unconverted block: the pieces of one
        // host block follow the first without waiting again.
        const int32_t rc = QueueBlock(inst, block, first, level);
        if (rc != kOk) return rc;
        in += static_cast<int64_t>(n) * frame_bytes;
        remaining -= n;
        first = false;
    } while (remaining > 0);
    return kOk;
}

// PCM needs the conversion state of an encode start that got past its
// header; a failed start leaves running at 1 without it.
bool PcmPathReady(const EncoderInstance* inst) {
    return inst->header_written && inst->audio_fifo && inst->resample_data.data && inst->audio_queue.mutex_ready;
}

}  // namespace

bool FifoMakeRoom(AVFifo* fifo, size_t bytes) {
    const size_t room = av_fifo_can_write(fifo);
    return room >= bytes || av_fifo_grow2(fifo, bytes - room) >= 0;
}

int64_t AudioFifoLevel(EncoderInstance* inst) {
    pthread_mutex_lock(&inst->audio_queue.mutex);
    const int64_t level = inst->audio_fifo ? static_cast<int64_t>(av_fifo_can_read(inst->audio_fifo.get())) : 0;
    pthread_mutex_unlock(&inst->audio_queue.mutex);
    return level;
}

bool AudioPushMustWait(const EncoderInstance* inst, int64_t fill) {
    const int64_t second = static_cast<int64_t>(inst->channels) * inst->sample_rate;
    if (fill < second * 10) return false;
    if (inst->has_video != 0) {
        if (inst->active_push_mode == 1 && inst->frame_ring) {
            if (static_cast<double>(FrameRingCount(inst->frame_ring)) <= inst->fps) return false;
        } else if (static_cast<double>(inst->video_queue.nb_packets.load()) <= inst->fps && fill < second * 20) {
            return false;
        }
    }
    return true;
}

int32_t PushAudio(EncoderInstance* inst, const AudioBufferDesc* pcm) {
    if (!inst) return Fail(2626, kAudioInvalid);
    if (!pcm) return Fail(2628, kAudioInvalid);
    if (inst->running == 0) return Fail(2630, kNotRunning);
    if (inst->stop == 1 || inst->has_audio == 0) return kOk;

    DebugLogf("apiEncoderPushAudio in size:%d \n", pcm->size);

    AVStream* st = FindStreamByType(inst->fmt_ctx, AVMEDIA_TYPE_AUDIO);
    if (!st) return Fail(2641, kAudioInvalid);
    const StreamEncoder* se = FindStreamEncoder(inst, st->index);
    if (!se || !se->ctx) return Fail(2644, kAudioInvalid);
    if (inst->audio_copy == 1) return VARNEK_ERR_AUDIO_IS_COPY;
    if (!PcmPathReady(inst)) return Fail(2630, kNotRunning);

    if (pcm->size < 0 || (!pcm->data && pcm->size > 0)) return VARNEK_ERR_AUDIO_BUFFER;
    // One buffer carries one plane: planar host PCM must be mono.
    const auto src_fmt = static_cast<AVSampleFormat>(inst->src_sample_fmt);
    if (inst->swr && (inst->src_channels < 1 || av_get_bytes_per_sample(src_fmt) < 1))
        return VARNEK_ERR_AUDIO_SOURCE_FORMAT;
    if (av_sample_fmt_is_planar(src_fmt) && inst->src_channels > 1) return VARNEK_ERR_AUDIO_SOURCE_FORMAT;

    AudioBufferDesc block = *pcm;
    if (inst->ns_enabled != 0) {
        const int32_t rc = DeNoiseBlock(inst, pcm, &block);
        if (rc != kOk) return rc;
    }

    int64_t level = 0;
    const int32_t rc = ConvertAndQueue(inst, block.data, block.size, &level);
    if (rc != kOk) return rc;

    DebugLogf("apiEncoderPushAudio out size:%d \n", static_cast<int>(std::min<int64_t>(level, INT32_MAX)));
    return kOk;
}

int32_t EndAudioInput(EncoderInstance* inst) {
    int32_t rc = kOk;
    // Only the first mark finds anything left to hand on.
    if (inst->audio_eos == 0 && inst->ns_enabled != 0 && inst->running != 0 && inst->stop == 0 &&
        inst->has_audio == 1 && inst->audio_copy == 0 && PcmPathReady(inst)) {
        AudioBufferDesc tail{};
        rc = FlushNoiseSuppression(inst, &tail);
        int64_t level = 0;
        if (rc == kOk && tail.size > 0) rc = ConvertAndQueue(inst, tail.data, tail.size, &level);
    }
    inst->audio_eos = 1;
    return rc;
}

}  // namespace varnek
