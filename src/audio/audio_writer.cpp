// ThreadWriteAudio: encodes the PCM FIFOs (or copies the host's packets) into
// the container, keeping the audio clock and pacing against the video clock.
#include "audio/audio_writer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "audio/audio_ingest.h"
#include "base/result.h"
#include "base/time_base.h"
#include "log/debug_log.h"
#include "log/traces.h"
#include "output/send_receive.h"

namespace varnek {

namespace {

// Largest packet a PCM-like encoder may make of one read; a larger read
// ends the writer, as it always has.
constexpr int64_t kMaxPcmPacketBytes = 2320384;

enum class Pass { kNext, kFinish };

void Failed(AudioState* ap, int32_t value, const char* step, int av_error = 0) {
    ap->report.FailRun(ap->running, "audio writer thread", step, value, av_error);
}

// What the thread works out once at its start.
struct AudioWriter {
    AudioState* ap = nullptr;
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
    bool split = false;        // planar encoder fed from interleaved FIFO PCM
    std::vector<uint8_t> planes;  // the split frame, plane after plane
    int32_t unit = 1;          // bytes of one sample frame in one read
    int32_t read_cap = 0;      // per plane, so both planes fit audio_in_buf
    PacketPtr pkt;
    FramePtr frame;
};

// Audio writer thread; the output file locks around the container write.
// kOk, or the output's failure value once the failure has ended the run.
int32_t WritePacket(AudioWriter& w, AVPacket* pkt) {
    AudioState* ap = w.ap;
    // The write blanks the packet: the clock reads its pts first.
    const int64_t pts = pkt->pts;
    const int64_t bytes = pkt->size;
    const AVRational tb = w.st->time_base;
    int av_error = 0;
    const int32_t written = ap->output.Write(pkt, &av_error);
    av_packet_unref(pkt);
    if (written != kOk) {
        DebugLogf(trace::kUploadFailed, trace::kAudioWriteFailed);
        Failed(ap, written, "av_interleaved_write_frame", av_error);
        return written;
    }
    if (bytes == 0) return kOk;  // a new header only: no packet in the file, no time
    const bool has_pts = pts != AV_NOPTS_VALUE;
    ap->report.stats.Written(Medium::kAudio, bytes, has_pts, has_pts ? av_rescale_q(pts, tb, kMilliseconds) : 0);
    ap->report.stats.AddTrack(ap->Track(), TrackCounter::kPackets);
    ap->report.stats.AddTrack(ap->Track(), TrackCounter::kBytes, bytes);
    ap->report.stats.SetOutputBytes(ap->output.Position());
    StreamTable& streams = ap->output.Streams();
    if (pts != AV_NOPTS_VALUE) {
        streams.SetClock(ap->Id(), av_rescale_q(pts, tb, kMicroseconds));
    } else if (w.frame_size >= 1 && w.sample_rate > 0) {
        streams.SetClock(ap->Id(), streams.Clock(ap->Id()) +
                                               static_cast<int64_t>(w.frame_size) * 1000000 / w.sample_rate);
    } else {
        const int32_t per_second = w.sample_rate * ap->cfg.channels * w.bytes_per_sample;
        if (per_second > 0) streams.SetClock(ap->Id(), ap->audio_bytes_read * 1000000 / per_second);
    }
    // Held back until another clock, a mark or a stop changes that; a stop
    // ends the writer at its next pass, after what this write began.
    streams.Pace(ap->Id());
    return kOk;
}

// Audio writer thread: one frame (or the drain, frame null) in, every packet
// the encoder then has ready out to the container. A frame the encoder
// refuses, or a failure to receive, ends the writer as a failure: the host
// sees `running` cleared on its next push instead of a file that silently
// lacks the audio.
Pass EncodeAndWrite(AudioWriter& w, AVFrame* frame) {
    bool write_failed = false;
    int av_error = 0;
    const int32_t r = SendAndReceive(w.ctx, frame, w.pkt.get(), VARNEK_ERR_AUDIO_ENCODE, &av_error, [&](AVPacket* pkt, int*) {
        // Empty results are skipped for every container (FLV carries PCM),
        // except one with a new header: FLAC's last packet brings the final
        // STREAMINFO (length and MD5), which a muxer that can seek writes
        // over the header at the trailer.
        const bool new_header = av_packet_get_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, nullptr) != nullptr;
        if (pkt->size <= 0 && !new_header) return kOk;
        pkt->stream_index = w.st->index;
        if (pkt->duration <= 0 && pkt->size > 0) {
            const int64_t samples = w.frame_size > 1 ? w.frame_size : (frame ? frame->nb_samples : 0);
            pkt->duration = av_rescale_q(samples, AVRational{1, w.ctx->sample_rate}, w.ctx->time_base);
        }
        av_packet_rescale_ts(pkt, w.ctx->time_base, w.st->time_base);
        pkt->flags |= AV_PKT_FLAG_KEY;
        const int32_t written = WritePacket(w, pkt);
        write_failed = written != kOk;
        return written;
    });
    if (r == kOk) return Pass::kNext;
    // A failed write has already been traced and has ended the run.
    if (!write_failed) {
        DebugLogf("ThreadWriteAudio encode failed! ret:%d", av_error);
        Failed(w.ap, r, "audio encoding", av_error);
    }
    return Pass::kFinish;
}

// Audio writer thread, the PCM FIFO's lock held: read `bytes` per plane into
// audio_in_buf, the second plane right after the first.
void ReadPlanes(AudioWriter& w, int32_t bytes) {
    AudioState* ap = w.ap;
    ap->pcm.ReadLocked(ap->audio_in_buf.get(), bytes, w.two_planes);
    ap->audio_bytes_read += w.two_planes ? 2 * int64_t{bytes} : bytes;
    ap->report.stats.SetLevel(Level::kPcmFifoMs, PcmFifoMs(ap, ap->pcm.LevelLocked(false)));
}

// Audio writer thread: hand `bytes` per plane of audio_in_buf to the encoder.
Pass EncodeRead(AudioWriter& w, int32_t bytes) {
    AVFrame* f = w.frame.get();
    uint8_t* buf = w.ap->audio_in_buf.get();
    const int channels = w.ctx->ch_layout.nb_channels;
    f->nb_samples = w.planar ? bytes / w.bytes_per_sample : bytes / (w.bytes_per_sample * channels);
    if (f->nb_samples <= 0) return Pass::kNext;
    f->data[0] = buf;
    f->data[1] = w.two_planes ? buf + bytes : nullptr;
    f->linesize[0] = bytes;
    if (w.split) {
        const int bps = w.bytes_per_sample;
        const size_t plane = static_cast<size_t>(f->nb_samples) * bps;
        w.planes.resize(plane * channels);
        for (int c = 0; c < channels; ++c) {
            uint8_t* dst = w.planes.data() + plane * c;
            const uint8_t* src = buf + c * bps;
            for (int i = 0; i < f->nb_samples; ++i, src += bps * channels) memcpy(dst + i * bps, src, bps);
            f->data[c] = dst;
        }
        f->linesize[0] = static_cast<int>(plane);
    }
    f->extended_data = f->data;
    f->pts = av_rescale_q(w.ap->samples_sent, AVRational{1, w.ctx->sample_rate}, w.ctx->time_base);
    w.ap->samples_sent += f->nb_samples;
    w.ap->report.stats.Add(Counter::kPcmFramesEncoded, f->nb_samples);
    w.ap->report.stats.AddTrack(w.ap->Track(), TrackCounter::kEncoded, f->nb_samples);
    return EncodeAndWrite(w, f);
}

// Audio writer thread at the end of the host's audio: the remainder goes out
// as a short last frame (libavcodec pads it for encoders that need whole
// frames), then the encoder gives up what it still holds.
Pass FinishInput(AudioWriter& w) {
    AudioState* ap = w.ap;
    std::unique_lock<std::mutex> lock = ap->pcm.Lock();
    const int64_t level = ap->pcm.LevelLocked(w.two_planes);
    int32_t bytes = static_cast<int32_t>(std::min<int64_t>(level, w.read_cap));
    bytes -= bytes % w.unit;
    if (bytes > 0) ReadPlanes(w, bytes);
    lock.unlock();
    if (bytes > 0) ap->output.Streams().Took(ap->Id());  // the pushes hold back on the level
    if (bytes > 0 && EncodeRead(w, bytes) == Pass::kFinish) return Pass::kFinish;
    EncodeAndWrite(w, nullptr);
    return Pass::kFinish;
}

// `seen`: the writer's input signal before the pass tested anything; a push,
// a push held for room or a mark since ends its wait for PCM.
Pass EncodePass(AudioWriter& w, uint64_t seen) {
    AudioState* ap = w.ap;
    // The mark is read before the level: what the host pushed before marking
    // the end is then certain to be seen.
    const bool eos = ap->run.eos == 1;
    std::unique_lock<std::mutex> lock = ap->pcm.Lock();
    const int64_t level = ap->pcm.LevelLocked(false);
    int32_t take = 0;
    // A push held back by this level would never bring the rest of a PCM
    // read as large as the last one: take what there is.
    const bool push_held = w.frame_size <= 1 && AudioPushMustWait(ap, level);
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
        lock.unlock();
        if (eos) return FinishInput(w);
        ap->output.Streams().Input(ap->Id()).WaitPast(seen);
        return Pass::kNext;
    }
    ReadPlanes(w, take);
    lock.unlock();
    ap->output.Streams().Took(ap->Id());  // the pushes hold back on the level

    if (w.frame_size <= 1) {
        int64_t out_size = take / w.bytes_per_sample;
        if (w.bits_per_sample != 0) out_size = out_size * w.bits_per_sample / 8;
        if (out_size > kMaxPcmPacketBytes) {
            Failed(ap, VARNEK_ERR_AUDIO_READ_SIZE, "PCM read larger than a packet may be");
            return Pass::kFinish;
        }
    }
    return EncodeRead(w, take);
}

Pass CopyPass(AudioWriter& w, uint64_t seen) {
    AudioState* ap = w.ap;
    const bool eos = ap->run.eos == 1;
    if (ap->audio_queue.nb_packets == 0) {
        if (eos) return Pass::kFinish;
        ap->output.Streams().Input(ap->Id()).WaitPast(seen);
        return Pass::kNext;
    }
    AVPacket* pkt = w.pkt.get();
    if (!PacketQueueGet(&ap->audio_queue, pkt)) return Pass::kNext;
    ap->report.stats.SetLevel(Level::kAudioQueue, ap->audio_queue.nb_packets);
    return WritePacket(w, pkt) == kOk ? Pass::kNext : Pass::kFinish;
}

// Sets up the per-run values: kOk, or the value of what is unusable with
// the step's words in *step and FFmpeg's code in *av_error.
int32_t Prepare(AudioWriter& w, const char** step, int* av_error) {
    const auto unusable = [step](int32_t value, const char* what) {
        *step = what;
        return value;
    };
    AudioState* ap = w.ap;
    w.pkt.reset(av_packet_alloc());
    w.frame.reset(av_frame_alloc());
    if (!w.pkt) return unusable(VARNEK_ERR_WRITER_PACKET, "av_packet_alloc");
    if (!w.frame) return unusable(VARNEK_ERR_AUDIO_WRITER_SETUP, "the writer's frame, av_frame_alloc");
    if (w.copy) {
        const AVCodecParameters* par = w.st->codecpar;
        w.frame_size = par->frame_size;
        w.sample_rate = par->sample_rate;
        w.bytes_per_sample = av_get_bytes_per_sample(static_cast<AVSampleFormat>(par->format));
        return kOk;
    }
    AVCodecContext* c = w.ctx;
    w.bytes_per_sample = av_get_bytes_per_sample(c->sample_fmt);
    w.bits_per_sample = av_get_bits_per_sample(c->codec_id);
    w.frame_size = c->frame_size;
    w.sample_rate = c->sample_rate;
    const int channels = c->ch_layout.nb_channels;
    w.split = av_sample_fmt_is_planar(c->sample_fmt) && channels > 2;
    w.planar = av_sample_fmt_is_planar(c->sample_fmt) && !w.split;
    if (channels < 1 || channels > 8) return unusable(VARNEK_ERR_AUDIO_LAYOUT, "the audio encoder's channels");
    if (w.bytes_per_sample <= 0 || c->sample_rate <= 0)
        return unusable(VARNEK_ERR_AUDIO_WRITER_SETUP, "the audio encoder's sample format or rate");
    w.two_planes = w.planar && channels == 2;
    w.read_size = w.planar ? w.frame_size * w.bytes_per_sample : channels * w.frame_size * w.bytes_per_sample;
    w.unit = w.planar ? w.bytes_per_sample : w.bytes_per_sample * channels;
    w.read_cap = w.two_planes ? ap->audio_in_buf_size / 2 : ap->audio_in_buf_size;
    w.read_cap -= w.read_cap % w.unit;
    if (!ap->pcm.Ready()) return unusable(VARNEK_ERR_PCM_FIFO, "the PCM FIFO");
    if (!ap->audio_in_buf) return unusable(VARNEK_ERR_AUDIO_ENCODE_BUFFER, "the audio encode buffer");
    if (w.read_cap <= 0 || w.read_size > w.read_cap)
        return unusable(VARNEK_ERR_AUDIO_WRITER_SETUP, "the audio encoder's frame larger than the encode buffer");
    // EncodePass tests whether the push would be held, which the video
    // side's levels decide.
    if (w.frame_size <= 1) ap->output.Streams().At(ap->Id()).input_tests_others = true;
    AVFrame* f = w.frame.get();
    f->format = c->sample_fmt;
    f->sample_rate = c->sample_rate;
    const int r = av_channel_layout_copy(&f->ch_layout, &c->ch_layout);
    if (r < 0) {
        *av_error = r;
        return unusable(VARNEK_ERR_AUDIO_WRITER_SETUP, "the writer's frame layout, av_channel_layout_copy");
    }
    return kOk;
}

void RunAudioWriter(AudioState* ap) {
    AudioWriter w;
    w.ap = ap;
    w.st = ap->Stream();
    DebugLog(trace::kAudioWriterIn);
    if (!w.st) {
        DebugLogf(trace::kAudioWriterUploadFailed, trace::kAudioWriterNoStream);
        Failed(ap, VARNEK_ERR_NO_AUDIO_STREAM, "no audio stream in the container");
        ap->report.stats.WriterEnded(Medium::kAudio);
        ap->run.done = 1;
        return;
    }
    w.copy = ap->cfg.audio_copy == 1;
    if (!w.copy) {
        StreamEncoder* se = ap->output.Encoder(w.st->index);
        w.ctx = se ? se->ctx.get() : nullptr;
    }
    const char* step = "no audio encoder for the stream";
    int av_error = 0;
    const int32_t prepared = !w.copy && !w.ctx ? VARNEK_ERR_AUDIO_WRITER_SETUP : Prepare(w, &step, &av_error);
    if (prepared != kOk) {
        DebugLogf(trace::kAudioWriterFailed, trace::kAudioWriterNoEncoder);
        Failed(ap, prepared, (std::string("audio writer setup: ") + step).c_str(), av_error);
        ap->report.stats.WriterEnded(Medium::kAudio);
        ap->run.done = 1;
        return;
    }
    for (;;) {
        // Before the loop's own test, so that a stop after it ends a wait.
        const uint64_t seen = ap->output.Streams().Input(ap->Id()).Seen();
        if (ap->stop != 0 || ap->running == 0) {
            // A stopped file still gets what the encoder holds of the audio
            // already taken; a failed run writes nothing more.
            if (!w.copy && ap->running != 0) EncodeAndWrite(w, nullptr);
            break;
        }
        const Pass p = w.copy ? CopyPass(w, seen) : EncodePass(w, seen);
        if (p == Pass::kFinish) break;
    }
    ap->report.stats.WriterEnded(Medium::kAudio);
    ap->run.done = 1;
    DebugLog(trace::kAudioWriterOut);
}

}  // namespace

void ThreadWriteAudio(AudioState* ap) {
    try {
        RunAudioWriter(ap);
    } catch (...) {
        Failed(ap, VARNEK_ERR_THREAD_FAULT, "exception");
        ap->report.stats.WriterEnded(Medium::kAudio);
        ap->run.done = 1;
    }
    ap->output.WriterEnded();
}

}  // namespace varnek
