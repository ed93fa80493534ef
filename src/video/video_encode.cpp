#include "video/video_encode.h"

#include "instance/result.h"
#include "mux/packet_queue.h"
#include "setup/setup.h"
#include "video/picture_conversion.h"

namespace varnek {

namespace {

// One frame in the encoder's time base; the mp4 muxer's edit list hides the
// last picture of a stream whose packets carry no duration.
int64_t FrameDuration(const AVCodecContext* ctx) {
    if (ctx->framerate.num <= 0 || ctx->framerate.den <= 0) return 1;
    const int64_t d = av_rescale_q(1, av_inv_q(ctx->framerate), ctx->time_base);
    return d > 0 ? d : 1;
}

}  // namespace

int32_t FindVideoEncoder(EncoderInstance* inst, VideoEncodeTarget* target) {
    target->stream = inst->fmt_ctx ? FindStreamByType(inst->fmt_ctx, AVMEDIA_TYPE_VIDEO) : nullptr;
    if (!target->stream) return 0;
    StreamEncoder* se = FindStreamEncoder(inst, target->stream->index);
    target->ctx = se ? se->ctx.get() : nullptr;
    return target->ctx ? 1 : -1;
}

int SendVideoFrame(EncoderInstance* inst, const VideoEncodeTarget& t, AVFrame* frame, int64_t fallback_pts) {
    int ret = avcodec_send_frame(t.ctx, frame);
    // A second drain finds the encoder already at its end.
    if (ret == AVERROR_EOF && !frame) return 0;
    if (ret < 0) return ret;
    PacketPtr pkt(av_packet_alloc());
    if (!pkt) return AVERROR(ENOMEM);
    const bool delays = (t.ctx->codec->capabilities & AV_CODEC_CAP_DELAY) != 0;
    for (;;) {
        ret = avcodec_receive_packet(t.ctx, pkt.get());
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
        if (ret < 0) return ret;
        if (pkt->pts == AV_NOPTS_VALUE && !delays) pkt->pts = fallback_pts;
        if (pkt->duration <= 0) pkt->duration = FrameDuration(t.ctx);
        pkt->stream_index = t.stream->index;
        // The muxer may have changed the stream's time base when it wrote
        // the header; read it now, not at stream creation.
        av_packet_rescale_ts(pkt.get(), t.ctx->time_base, t.stream->time_base);
        if (PacketQueuePut(&inst->video_queue, pkt.get()) < 0) av_packet_unref(pkt.get());
        inst->stats.SetLevel(Level::kVideoQueue, inst->video_queue.nb_packets);
    }
}

int EncodePicture(EncoderInstance* inst, const VideoEncodeTarget& t, int64_t pts) {
    // A reference instead of a copy of the whole picture per encode; without
    // one the encoder copies, which is slower but still right.
    ShareWithEncoder(&inst->enc_frame);
    AVFrame* f = inst->enc_frame.frame.get();
    f->quality = t.ctx->global_quality;
    f->pict_type = AV_PICTURE_TYPE_NONE;
    f->pts = pts;
    f->format = inst->out_pix_fmt;
    return SendVideoFrame(inst, t, f, pts);
}

}  // namespace varnek
