#include "video/packet_input.h"

#include "base/result.h"
#include "output/copied_packet.h"

namespace varnek {

namespace {

bool OutputHasGlobalHeader(VideoState* vp, const AVStream* st) {
    if (const StreamEncoder* se = vp->output.Encoder(st->index); se && se->ctx)
        return (se->ctx->flags & AV_CODEC_FLAG_GLOBAL_HEADER) != 0;
    return (vp->output.ctx()->oformat->flags & AVFMT_GLOBALHEADER) != 0;
}

void DecideVideoCopyMode(VideoState* vp, const AVStream* st) {
    VideoCopyMode mode =
        ChooseVideoCopyMode(st->codecpar->codec_id, OutputHasGlobalHeader(vp, st), st->codecpar->extradata_size);
    if (mode == VideoCopyMode::kStripInBandHeaders) {
        vp->video_copy_bsf =
            MakeHeaderStripper(vp->cfg.video_org_stream->codecpar, vp->cfg.video_org_stream->time_base);
        // A codec the filter does not know keeps its bytes.
        if (!vp->video_copy_bsf) mode = VideoCopyMode::kBytesUnchanged;
    }
    vp->video_copy_mode = static_cast<int32_t>(mode);
}

// The video writer holds back until more audio is written; a host that
// pushes both media on one thread could then never bring that audio.
bool VideoWriterWaitsForAudio(const VideoState* vp) { return vp->output.Streams().Leads(StreamId::kVideo); }

// The writer that drains the queue has gone for good without a stop.
bool WriterEnded(const VideoState* vp, const RunMark& done) { return vp->stop == 0 && done == 1; }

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

int32_t PushVideoPacket(VideoState* vp, const AVPacket* packet) {
    if (!packet) return VARNEK_ERR_PACKET_NULL;
    if (!PayloadUsable(packet)) return VARNEK_ERR_PACKET_DATA;
    // Before the start the answer comes from what is configured so far.
    const AVStream* src = vp->run.started ? vp->cfg.video_org_stream : vp->live.video_org_stream;
    if (!src || !ValidTimeBase(src->time_base)) return VARNEK_ERR_PACKET_NO_SOURCE;
    if (!StampsUsable(packet, src->time_base)) return VARNEK_ERR_PACKET_STAMP;
    const AVStream* st = vp->output.StreamAfterHeader(AVMEDIA_TYPE_VIDEO);
    if (!st) return VARNEK_ERR_PACKET_NO_OUTPUT;
    if (vp->running == 0) return VARNEK_ERR_PACKET_NOT_RUNNING;
    if (WriterEnded(vp, vp->run.done)) return VARNEK_ERR_PACKET_WRITER_ENDED;

    if (vp->video_copy_mode == static_cast<int32_t>(VideoCopyMode::kUndecided)) DecideVideoCopyMode(vp, st);

    PacketPtr own(av_packet_alloc());
    if (!own || av_packet_ref(own.get(), packet) < 0) return VARNEK_ERR_PACKET_NO_MEMORY;
    own->stream_index = st->index;
    own->flags &= kHostPacketFlags;
    RescalePacketTimes(own.get(), src->time_base, st->time_base);
    // Paused (or waiting for the key packet after the resume): taken and dropped.
    if (vp->timeline && !vp->timeline->TakePacket(AVMEDIA_TYPE_VIDEO, true, st->time_base, own.get())) return kOk;
    if (vp->video_copy_mode == static_cast<int32_t>(VideoCopyMode::kStripInBandHeaders))
        StripInBandHeaders(vp->video_copy_bsf.get(), own.get());  // on failure the bytes go out unchanged

    // A fast reader must not run ahead of the muxer; a writer that has ended
    // will never take the queue down.
    RunSignal& changes = vp->output.Streams().Room(StreamId::kVideo);
    for (;;) {
        const uint64_t seen = changes.Seen();
        if (!(vp->video_queue.nb_packets > kVideoPacketQueueLimit && vp->stop == 0 && vp->running != 0 &&
              vp->run.done == 0 && !VideoWriterWaitsForAudio(vp)))
            break;
        changes.WaitPast(seen);
    }
    if (vp->stop == 0 && vp->running == 0) return VARNEK_ERR_PACKET_NOT_RUNNING;
    if (WriterEnded(vp, vp->run.done)) return VARNEK_ERR_PACKET_WRITER_ENDED;

    int32_t queued = 0;
    const int32_t put = PacketQueuePut(&vp->video_queue, own.get(), &queued);
    if (put != kOk) return put;
    vp->frames_pushed.fetch_add(1);
    vp->report.stats.Add(Counter::kVideoPacketsPushed);
    vp->report.stats.SetLevel(Level::kVideoQueue, vp->video_queue.nb_packets, queued);
    return kOk;
}

}  // namespace varnek
