#include "video/video_encode.h"

#include <cstring>

#include "base/result.h"
#include "mux/packet_queue.h"
#include "output/send_receive.h"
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

// Encoders known to be done with a picture when its send returns. libx264
// copies the picture into a frame of its own inside x264_encoder_encode, on
// the sending thread, before its look-ahead and frame threads see it, and
// FFmpeg's wrapper keeps no reference. Others may keep the frame after the
// send (hardware encoders queue their input, MPEG-4 Visual keeps its input
// picture as the next one's reference), so the host's picture would have to
// outlive the push: they get the copy.
bool DoneOnSend(const AVCodecContext* ctx) { return ctx->codec && std::strcmp(ctx->codec->name, "libx264") == 0; }

void HostKeepsPicture(void*, uint8_t*) {}

}  // namespace

int32_t FindVideoEncoder(VideoState* vp, VideoEncodeTarget* target) {
    target->stream = vp->output.Stream(AVMEDIA_TYPE_VIDEO);
    if (!target->stream) return VARNEK_ERR_NO_VIDEO_STREAM;
    StreamEncoder* se = vp->output.Encoder(target->stream->index);
    target->ctx = se ? se->ctx.get() : nullptr;
    return target->ctx ? kOk : VARNEK_ERR_VIDEO_STREAM_NO_ENCODER;
}

int32_t SendVideoFrame(VideoState* vp, const VideoEncodeTarget& t, AVFrame* frame, int64_t fallback_pts,
                       int* av_error) {
    *av_error = 0;
    PacketPtr pkt(av_packet_alloc());
    if (!pkt) {
        *av_error = AVERROR(ENOMEM);
        return VARNEK_ERR_VIDEO_ENCODE;
    }
    const bool delays = (t.ctx->codec->capabilities & AV_CODEC_CAP_DELAY) != 0;
    return SendAndReceive(t.ctx, frame, pkt.get(), VARNEK_ERR_VIDEO_ENCODE, av_error, [&](AVPacket* p, int*) {
        if (p->pts == AV_NOPTS_VALUE && !delays) p->pts = fallback_pts;
        if (p->duration <= 0) p->duration = FrameDuration(t.ctx);
        p->stream_index = t.stream->index;
        // The muxer may have changed the stream's time base when it wrote
        // the header; read it now, not at stream creation.
        av_packet_rescale_ts(p, t.ctx->time_base, t.stream->time_base);
        int32_t queued = 0;
        // A packet left out would spoil the pictures after it until the next
        // key frame: the encoding fails instead.
        const int32_t put = PacketQueuePut(&vp->video_queue, p, &queued);
        if (put != kOk) return put;
        vp->report.stats.SetLevel(Level::kVideoQueue, vp->video_queue.nb_packets, queued);
        return kOk;
    });
}

int32_t EncodeFrame(VideoState* vp, const VideoEncodeTarget& t, AVFrame* f, int64_t pts, int* av_error) {
    f->quality = t.ctx->global_quality;
    f->pict_type = AV_PICTURE_TYPE_NONE;
    f->pts = pts;
    f->format = vp->cfg.out_pix_fmt;
    return SendVideoFrame(vp, t, f, pts, av_error);
}

FramePtr LendHostPicture(VideoState* vp, const VideoEncodeTarget& t, const VideoFrameDesc* p, int32_t* result) {
    *result = kOk;
    if (!DoneOnSend(t.ctx) || CheckPicture(vp, p) != kOk || PathOf(vp, p) != ConversionPath::kDirectCopy ||
        p->size != ConvertedPictureSize(vp))
        return nullptr;
    // What the copy would have made first, so that the answers stay the copy's.
    *result = AllocSourceFrame(vp);
    if (*result != kOk) return nullptr;
    FramePtr frame = FrameOverPacked(vp, p, HostKeepsPicture, nullptr, result);
    // Out of memory for the frame: the copy may still do.
    if (!frame) *result = kOk;
    return frame;
}

int32_t EncodePicture(VideoState* vp, const VideoEncodeTarget& t, int64_t pts, int* av_error) {
    // A reference instead of a copy of the whole picture per encode; without
    // one the encoder copies, which is slower but still right.
    ShareWithEncoder(&vp->enc_frame);
    return EncodeFrame(vp, t, vp->enc_frame.frame.get(), pts, av_error);
}

}  // namespace varnek
