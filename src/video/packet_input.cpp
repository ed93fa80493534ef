#include "video/packet_input.h"

#include "instance/result.h"
#include "mux/video_writer.h"
#include "platform/sleep.h"
#include "setup/setup.h"

namespace varnek {

namespace {

constexpr int kQueueWaitMs = 10;

// The packet flags a host may set. FFmpeg gives the other bits meanings of
// its own (0x2000 has the muxer read the payload as a frame record).
constexpr int kHostPacketFlags =
    AV_PKT_FLAG_KEY | AV_PKT_FLAG_CORRUPT | AV_PKT_FLAG_DISCARD | AV_PKT_FLAG_TRUSTED | AV_PKT_FLAG_DISPOSABLE;

// The output stream of a type, once the header that fixes its time base is written.
AVStream* OutputStream(const EncoderInstance* inst, AVMediaType type) {
    if (!inst->fmt_ctx || inst->header_written != 1) return nullptr;
    return FindStreamByType(inst->fmt_ctx, type);
}

bool ValidTimeBase(AVRational tb) { return tb.num > 0 && tb.den > 0; }

// Rounds to the nearest tick; unset stamps stay unset, an unset duration 0.
void RescaleTimes(AVPacket* pkt, AVRational from, AVRational to) {
    if (pkt->pts != AV_NOPTS_VALUE) pkt->pts = av_rescale_q(pkt->pts, from, to);
    if (pkt->dts != AV_NOPTS_VALUE) pkt->dts = av_rescale_q(pkt->dts, from, to);
    pkt->duration = pkt->duration > 0 ? av_rescale_q(pkt->duration, from, to) : 0;
}

bool OutputHasGlobalHeader(EncoderInstance* inst, const AVStream* st) {
    if (const StreamEncoder* se = FindStreamEncoder(inst, st->index); se && se->ctx)
        return (se->ctx->flags & AV_CODEC_FLAG_GLOBAL_HEADER) != 0;
    return (inst->fmt_ctx->oformat->flags & AVFMT_GLOBALHEADER) != 0;
}

void DecideVideoCopyMode(EncoderInstance* inst, const AVStream* st) {
    VideoCopyMode mode = ChooseVideoCopyMode(st->codecpar->codec_id, OutputHasGlobalHeader(inst, st),
                                             st->codecpar->extradata_size);
    if (mode == VideoCopyMode::kStripInBandHeaders) {
        inst->video_copy_bsf =
            MakeHeaderStripper(inst->video_org_stream->codecpar, inst->video_org_stream->time_base);
        // A codec the filter does not know keeps its bytes.
        if (!inst->video_copy_bsf) mode = VideoCopyMode::kBytesUnchanged;
    }
    inst->video_copy_mode = static_cast<int32_t>(mode);
}

// The video writer holds back until more audio is written; a host that
// pushes both media on one thread could then never bring that audio.
bool VideoWriterWaitsForAudio(const EncoderInstance* inst) {
    if (inst->has_audio != 1 || inst->audio_eos == 1) return false;
    const int64_t video = inst->video_pts_last, audio = inst->audio_pts_last;
    return video > audio && static_cast<uint64_t>(video) - static_cast<uint64_t>(audio) > uint64_t{kWriterLeadUs};
}

// The payload is read (copied, or written by the muxer) as data and size say:
// a ref-counted one must lie inside its buffer. A packet without bytes gives
// the container nothing to store, and the MPEG-PS muxer spins on one for
// good at the trailer when nothing follows it, side data or not.
bool PayloadUsable(const AVPacket* p) {
    if (p->size <= 0 || !p->data) return false;
    if (!p->buf) return true;
    const uint8_t* begin = p->buf->data;
    return p->data >= begin && static_cast<size_t>(p->data - begin) <= p->buf->size &&
           static_cast<size_t>(p->size) <= p->buf->size - static_cast<size_t>(p->data - begin);
}

// The writer that drains the queue has gone for good without a stop.
bool WriterEnded(const EncoderInstance* inst, const std::atomic<int32_t>& done) {
    return inst->stop == 0 && done == 1;
}

}  // namespace

VideoCopyMode ChooseVideoCopyMode(AVCodecID out_codec, bool out_global_header, int out_extradata_size) {
    if (out_codec == AV_CODEC_ID_MPEG1VIDEO || out_codec == AV_CODEC_ID_MPEG2VIDEO || out_codec == AV_CODEC_ID_H264)
        return VideoCopyMode::kBytesUnchanged;
    if (!out_global_header || out_extradata_size <= 0) return VideoCopyMode::kBytesUnchanged;
    return VideoCopyMode::kStripInBandHeaders;
}

BsfPtr MakeHeaderStripper(const AVCodecParameters* src, AVRational src_time_base) {
    const AVBitStreamFilter* filter = av_bsf_get_by_name("extract_extradata");
    if (!filter) return nullptr;
    bool known = false;
    for (const AVCodecID* id = filter->codec_ids; id && *id != AV_CODEC_ID_NONE; ++id)
        known = known || *id == src->codec_id;
    if (!known) return nullptr;
    AVBSFContext* raw = nullptr;
    if (av_bsf_alloc(filter, &raw) < 0) return nullptr;
    BsfPtr bsf(raw);
    if (avcodec_parameters_copy(bsf->par_in, src) < 0) return nullptr;
    bsf->time_base_in = src_time_base;
    if (av_opt_set_int(bsf->priv_data, "remove", 1, 0) < 0) return nullptr;
    if (av_bsf_init(bsf.get()) < 0) return nullptr;
    return bsf;
}

bool StripInBandHeaders(AVBSFContext* bsf, AVPacket* packet) {
    PacketPtr in(av_packet_alloc());
    PacketPtr out(av_packet_alloc());
    if (!in || !out || av_packet_ref(in.get(), packet) < 0) return false;
    if (av_bsf_send_packet(bsf, in.get()) < 0) return false;
    const int got = av_bsf_receive_packet(bsf, out.get());
    // The filter gives one packet per packet; nothing may linger for the next.
    while (av_bsf_receive_packet(bsf, in.get()) == 0) av_packet_unref(in.get());
    if (got < 0 || !out->buf) return false;
    // Only the payload is taken: the headers it found travel as side data,
    // which the output, whose headers are already written, has no use for.
    av_buffer_unref(&packet->buf);
    packet->buf = out->buf;
    packet->data = out->data;
    packet->size = out->size;
    out->buf = nullptr;
    return true;
}

int32_t PushVideoPacket(EncoderInstance* inst, const AVPacket* packet) {
    if (!packet) return VARNEK_ERR_PACKET_NULL;
    if (!PayloadUsable(packet)) return VARNEK_ERR_PACKET_DATA;
    const AVStream* src = inst->video_org_stream;
    if (!src || !ValidTimeBase(src->time_base)) return VARNEK_ERR_PACKET_NO_SOURCE;
    const AVStream* st = OutputStream(inst, AVMEDIA_TYPE_VIDEO);
    if (!st) return VARNEK_ERR_PACKET_NO_OUTPUT;
    if (inst->running == 0) return VARNEK_ERR_PACKET_NOT_RUNNING;
    if (WriterEnded(inst, inst->video_done)) return VARNEK_ERR_PACKET_WRITER_ENDED;

    if (inst->video_copy_mode == static_cast<int32_t>(VideoCopyMode::kUndecided)) DecideVideoCopyMode(inst, st);

    PacketPtr own(av_packet_alloc());
    if (!own || av_packet_ref(own.get(), packet) < 0) return VARNEK_ERR_PACKET_NO_MEMORY;
    own->stream_index = st->index;
    own->flags &= kHostPacketFlags;
    RescaleTimes(own.get(), src->time_base, st->time_base);
    if (inst->video_copy_mode == static_cast<int32_t>(VideoCopyMode::kStripInBandHeaders))
        StripInBandHeaders(inst->video_copy_bsf.get(), own.get());  // on failure the bytes go out unchanged

    // A fast reader must not run ahead of the muxer; a writer that has ended
    // will never take the queue down.
    while (inst->video_queue.nb_packets > kVideoPacketQueueLimit && inst->stop == 0 && inst->running != 0 &&
           inst->video_done == 0 && !VideoWriterWaitsForAudio(inst))
        SleepMs(kQueueWaitMs);
    if (inst->stop == 0 && inst->running == 0) return VARNEK_ERR_PACKET_NOT_RUNNING;
    if (WriterEnded(inst, inst->video_done)) return VARNEK_ERR_PACKET_WRITER_ENDED;

    if (PacketQueuePut(&inst->video_queue, own.get()) < 0) return VARNEK_ERR_PACKET_NO_MEMORY;
    inst->frames_pushed.fetch_add(1);
    return kOk;
}

int32_t PushAudioPacket(EncoderInstance* inst, AVPacket* packet) {
    if (inst->running == 0) return Fail(3024, kFailed);
    if (!packet) return VARNEK_ERR_PACKET_NULL;
    if (inst->stop == 1 || inst->has_audio == 0) return kOk;
    const AVStream* st = inst->audio_copy == 1 ? OutputStream(inst, AVMEDIA_TYPE_AUDIO) : nullptr;
    // Nothing would ever take the packet out of the queue.
    if (!st) return VARNEK_ERR_PACKET_AUDIO_NOT_COPY;
    if (WriterEnded(inst, inst->audio_done)) return VARNEK_ERR_PACKET_WRITER_ENDED;
    if (!PayloadUsable(packet)) return VARNEK_ERR_PACKET_DATA;

    PacketPtr own(av_packet_alloc());
    if (!own) return VARNEK_ERR_PACKET_NO_MEMORY;
    // A reference is taken over; borrowed bytes are copied and the host's
    // record keeps pointing at them.
    const bool take_over = packet->buf != nullptr;
    if (take_over)
        av_packet_move_ref(own.get(), packet);
    else if (av_packet_ref(own.get(), packet) < 0)
        return VARNEK_ERR_PACKET_NO_MEMORY;
    const int64_t pts = own->pts, dts = own->dts, duration = own->duration;
    const int stream_index = own->stream_index, flags = own->flags;
    own->flags &= kHostPacketFlags;

    // Muxers pick their own time base, which the host cannot know before the
    // header: the host's stamps are in its source stream's.
    const AVStream* src = inst->audio_org_stream;
    if (src && ValidTimeBase(src->time_base)) RescaleTimes(own.get(), src->time_base, st->time_base);
    own->stream_index = st->index;

    if (PacketQueuePut(&inst->audio_queue, own.get()) < 0) {
        if (take_over) {
            own->pts = pts;
            own->dts = dts;
            own->duration = duration;
            own->stream_index = stream_index;
            own->flags = flags;
            av_packet_move_ref(packet, own.get());
        }
        return VARNEK_ERR_PACKET_NO_MEMORY;
    }
    return kOk;
}

}  // namespace varnek
