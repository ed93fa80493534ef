// ThreadWriteAudio: encodes the PCM FIFOs (or copies the host's packets) into
// the container, keeping the audio clock and pacing against the video clock.
#include "mux/audio_writer.h"

#include <algorithm>
#include <cstring>

#include "audio/audio_ingest.h"
#include "instance/result.h"
#include "log/debug_log.h"
#include "mux/writer_threads.h"
#include "platform/sleep.h"
#include "setup/setup.h"

namespace varnek {

namespace {

constexpr int kInputWaitMs = 10;
constexpr int kPaceWaitMs = 20;
constexpr int64_t kPaceLeadUs = 1000000;
constexpr AVRational kMicroseconds = {1, 1000000};

enum class Pass { kNext, kFinish };

// What the thread works out once at its start.
struct AudioWriter {
    EncoderInstance* inst = nullptr;
    AVStream* st = nullptr;
    AVCodecContext* ctx = nullptr;  // null for stream copy
    bool copy = false;
    int bytes_per_sample = 0;
    int bits_per_sample = 0;
    int frame_size = 0;
    int sample_rate = 0;
    int32_t read_size = 0;  // bytes per plane (planar) or of all channels
    bool planar = false;
    bool two_planes = false;
    int32_t unit = 1;          // bytes of one sample frame in one read
    int32_t read_cap = 0;      // per plane, so both planes fit audio_in_buf
    int64_t samples_sent = 0;  // pts of the next frame, in samples
    PacketPtr pkt;
    FramePtr frame;
};

// Audio writer thread. Takes mux_mutex around the container write only.
bool WritePacket(AudioWriter& w, AVPacket* pkt) {
    EncoderInstance* inst = w.inst;
    // The write blanks the packet: the clock reads its pts first.
    const int64_t pts = pkt->pts;
    const AVRational tb = w.st->time_base;
    if (inst->mux_mutex_ready) pthread_mutex_lock(&inst->mux_mutex);
    const int ret = av_interleaved_write_frame(inst->fmt_ctx, pkt);
    if (inst->mux_mutex_ready) pthread_mutex_unlock(&inst->mux_mutex);
    av_packet_unref(pkt);
    if (ret < 0) {
        DebugLogf("success_upload failed! line:%d", 2141);
        inst->running = 0;
        return false;
    }
    if (pts != AV_NOPTS_VALUE) {
        inst->audio_pts_last = av_rescale_q(pts, tb, kMicroseconds);
    } else if (w.frame_size >= 1 && w.sample_rate > 0) {
        inst->audio_pts_last = inst->audio_pts_last + static_cast<int64_t>(w.frame_size) * 1000000 / w.sample_rate;
    } else {
        const int32_t per_second = w.sample_rate * inst->channels * w.bytes_per_sample;
        if (per_second > 0) inst->audio_pts_last = inst->audio_bytes_read * 1000000 / per_second;
    }
    while (AudioWriterMustPace(inst)) SleepMs(kPaceWaitMs);
    return true;
}

// Audio writer thread: one frame (or the drain, frame null) in, every packet
// the encoder then has ready out to the container.
Pass EncodeAndWrite(AudioWriter& w, AVFrame* frame) {
    const int sent = avcodec_send_frame(w.ctx, frame);
    // A refused block is dropped; the encoding goes on.
    if (sent < 0 && frame) return Pass::kNext;
    for (;;) {
        AVPacket* pkt = w.pkt.get();
        const int got = avcodec_receive_packet(w.ctx, pkt);
        if (got < 0) break;  // EAGAIN, end of the drain, or a failed block
        // Empty results are skipped for every container; FLV carries PCM.
        if (pkt->size <= 0) {
            av_packet_unref(pkt);
            continue;
        }
        pkt->stream_index = w.st->index;
        if (pkt->duration <= 0) {
            const int64_t samples = w.frame_size > 1 ? w.frame_size : (frame ? frame->nb_samples : 0);
            pkt->duration = av_rescale_q(samples, AVRational{1, w.ctx->sample_rate}, w.ctx->time_base);
        }
        av_packet_rescale_ts(pkt, w.ctx->time_base, w.st->time_base);
        pkt->flags |= AV_PKT_FLAG_KEY;
        if (!WritePacket(w, pkt)) return Pass::kFinish;
    }
    return Pass::kNext;
}

// Audio writer thread, audio queue's mutex held: read `bytes` per plane into
// audio_in_buf, the second plane right after the first.
void ReadPlanes(AudioWriter& w, int32_t bytes) {
    EncoderInstance* inst = w.inst;
    uint8_t* buf = inst->audio_in_buf.get();
    av_fifo_read(inst->audio_fifo.get(), buf, bytes);
    inst->audio_bytes_read += bytes;
    if (!w.two_planes) return;
    uint8_t* second = buf + bytes;
    const int32_t have = inst->audio_fifo2
                             ? static_cast<int32_t>(std::min<size_t>(av_fifo_can_read(inst->audio_fifo2.get()), bytes))
                             : 0;
    if (have > 0) av_fifo_read(inst->audio_fifo2.get(), second, have);
    // The ingest keeps both planes level; silence stands in should they not be.
    if (have < bytes) memset(second + have, 0, bytes - have);
    inst->audio_bytes_read += bytes;
}

// Audio writer thread: hand `bytes` per plane of audio_in_buf to the encoder.
Pass EncodeRead(AudioWriter& w, int32_t bytes) {
    AVFrame* f = w.frame.get();
    uint8_t* buf = w.inst->audio_in_buf.get();
    const int channels = w.ctx->ch_layout.nb_channels;
    f->nb_samples = w.planar ? bytes / w.bytes_per_sample : bytes / (w.bytes_per_sample * channels);
    if (f->nb_samples <= 0) return Pass::kNext;
    f->data[0] = buf;
    f->data[1] = w.two_planes ? buf + bytes : nullptr;
    f->extended_data = f->data;
    f->linesize[0] = bytes;
    f->pts = av_rescale_q(w.samples_sent, AVRational{1, w.ctx->sample_rate}, w.ctx->time_base);
    w.samples_sent += f->nb_samples;
    return EncodeAndWrite(w, f);
}

// Audio writer thread at the end of the host's audio: the remainder goes out
// as a short last frame (libavcodec pads it for encoders that need whole
// frames), then the encoder gives up what it still holds.
Pass FinishInput(AudioWriter& w) {
    EncoderInstance* inst = w.inst;
    pthread_mutex_lock(&inst->audio_queue.mutex);
    int64_t level = static_cast<int64_t>(av_fifo_can_read(inst->audio_fifo.get()));
    if (w.two_planes && inst->audio_fifo2)
        level = std::min<int64_t>(level, static_cast<int64_t>(av_fifo_can_read(inst->audio_fifo2.get())));
    int32_t bytes = static_cast<int32_t>(std::min<int64_t>(level, w.read_cap));
    bytes -= bytes % w.unit;
    if (bytes > 0) ReadPlanes(w, bytes);
    pthread_mutex_unlock(&inst->audio_queue.mutex);
    if (bytes > 0 && EncodeRead(w, bytes) == Pass::kFinish) return Pass::kFinish;
    EncodeAndWrite(w, nullptr);
    return Pass::kFinish;
}

Pass EncodePass(AudioWriter& w) {
    EncoderInstance* inst = w.inst;
    // The mark is read before the level: what the host pushed before marking
    // the end is then certain to be seen.
    const bool eos = inst->audio_eos == 1;
    pthread_mutex_lock(&inst->audio_queue.mutex);
    const int64_t level = static_cast<int64_t>(av_fifo_can_read(inst->audio_fifo.get()));
    int32_t take = 0;
    // A push held back by this level would never bring the rest of a PCM
    // read as large as the last one: take what there is.
    const bool push_held = w.frame_size <= 1 && AudioPushMustWait(inst, level);
    if (level > 0 && (level >= w.read_size || push_held)) {
        if (w.frame_size <= 1) {
            // Take everything; what was taken is the threshold of the next pass.
            w.read_size = static_cast<int32_t>(std::min<int64_t>(level, w.read_cap));
            w.read_size -= w.read_size % w.unit;
        }
        w.read_size = std::min(w.read_size, w.read_cap);
        take = w.read_size;
    }
    if (take <= 0) {
        pthread_mutex_unlock(&inst->audio_queue.mutex);
        if (eos) return FinishInput(w);
        SleepMs(kInputWaitMs);
        return Pass::kNext;
    }
    ReadPlanes(w, take);
    pthread_mutex_unlock(&inst->audio_queue.mutex);

    if (w.frame_size <= 1) {
        int64_t out_size = take / w.bytes_per_sample;
        if (w.bits_per_sample != 0) out_size = out_size * w.bits_per_sample / 8;
        if (out_size > inst->audio_out_buf_size) {
            inst->running = 0;
            return Pass::kFinish;
        }
    }
    return EncodeRead(w, take);
}

Pass CopyPass(AudioWriter& w) {
    EncoderInstance* inst = w.inst;
    const bool eos = inst->audio_eos == 1;
    if (inst->audio_queue.nb_packets == 0) {
        if (eos) return Pass::kFinish;
        SleepMs(kInputWaitMs);
        return Pass::kNext;
    }
    AVPacket* pkt = w.pkt.get();
    if (PacketQueueGet(&inst->audio_queue, pkt) < 1) return Pass::kNext;
    return WritePacket(w, pkt) ? Pass::kNext : Pass::kFinish;
}

// Sets up the per-run values; false when the encoder side is unusable.
bool Prepare(AudioWriter& w) {
    EncoderInstance* inst = w.inst;
    w.pkt.reset(av_packet_alloc());
    w.frame.reset(av_frame_alloc());
    if (!w.pkt || !w.frame) return false;
    if (w.copy) {
        const AVCodecParameters* par = w.st->codecpar;
        w.frame_size = par->frame_size;
        w.sample_rate = par->sample_rate;
        w.bytes_per_sample = av_get_bytes_per_sample(static_cast<AVSampleFormat>(par->format));
        return true;
    }
    AVCodecContext* c = w.ctx;
    w.bytes_per_sample = av_get_bytes_per_sample(c->sample_fmt);
    w.bits_per_sample = av_get_bits_per_sample(c->codec_id);
    w.frame_size = c->frame_size;
    w.sample_rate = c->sample_rate;
    w.planar = av_sample_fmt_is_planar(c->sample_fmt) != 0;
    const int channels = c->ch_layout.nb_channels;
    if (w.bytes_per_sample <= 0 || channels < 1 || channels > (w.planar ? 2 : 8) || c->sample_rate <= 0) return false;
    w.two_planes = w.planar && channels == 2;
    w.read_size = w.planar ? w.frame_size * w.bytes_per_sample : channels * w.frame_size * w.bytes_per_sample;
    w.unit = w.planar ? w.bytes_per_sample : w.bytes_per_sample * channels;
    w.read_cap = w.two_planes ? inst->audio_in_buf_size / 2 : inst->audio_in_buf_size;
    w.read_cap -= w.read_cap % w.unit;
    if (!inst->audio_fifo || !inst->audio_in_buf || w.read_cap <= 0 || w.read_size > w.read_cap) return false;
    AVFrame* f = w.frame.get();
    f->format = c->sample_fmt;
    f->sample_rate = c->sample_rate;
    return av_channel_layout_copy(&f->ch_layout, &c->ch_layout) >= 0;
}

void RunAudioWriter(EncoderInstance* inst) {
    AudioWriter w;
    w.inst = inst;
    w.st = FindStreamByType(inst->fmt_ctx, AVMEDIA_TYPE_AUDIO);
    DebugLog("ThreadWriteAudio IN");
    if (!w.st) {
        DebugLogf("ThreadWriteAudio success_upload failed! line:%d", 2003);
        inst->running = 0;
        inst->audio_done = 1;
        return;
    }
    w.copy = inst->audio_copy == 1;
    if (!w.copy) {
        StreamEncoder* se = FindStreamEncoder(inst, w.st->index);
        w.ctx = se ? se->ctx.get() : nullptr;
    }
    if ((!w.copy && !w.ctx) || !Prepare(w)) {
        DebugLogf("ThreadWriteAudio failed! line:%d", 2013);
        inst->running = 0;
        inst->audio_done = 1;
        return;
    }
    while (inst->stop == 0 && inst->running != 0) {
        const Pass p = w.copy ? CopyPass(w) : EncodePass(w);
        if (p == Pass::kFinish) break;
    }
    inst->audio_done = 1;
    DebugLog("ThreadWriteAudio out");
}

}  // namespace

bool AudioWriterMustPace(const EncoderInstance* inst) {
    if (inst->has_video != 1) return false;
    const int64_t audio = inst->audio_pts_last;
    const int64_t video = inst->video_pts_last;
    if (audio <= video) return false;
    if (inst->stop != 0 || inst->running == 0 || inst->video_eos == 1) return false;
    // audio > video here, so the unsigned difference is exact.
    return static_cast<uint64_t>(audio) - static_cast<uint64_t>(video) > uint64_t{kPaceLeadUs};
}

void ThreadWriteAudio(EncoderInstance* inst) {
    try {
        RunAudioWriter(inst);
    } catch (...) {
        inst->running = 0;
        inst->audio_done = 1;
    }
}

}  // namespace varnek
