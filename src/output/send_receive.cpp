/*
 * Feeds one frame, or null to drain, to an encoder and passes the packets it yields to the sink
 * one by one, all through the caller's pkt.
 */
#include "output/send_receive.h"

#include "base/result.h"

namespace varnek {

int32_t SendAndReceive(AVCodecContext* ctx, const AVFrame* frame, AVPacket* pkt, int32_t refused, int* av_error,
                       const PacketSink& sink) {
    *av_error = 0;
    int ret = avcodec_send_frame(ctx, frame);
    // A second drain finds the encoder already at its end.
    if (ret == AVERROR_EOF && !frame) return kOk;
    if (ret < 0) {
        *av_error = ret;
        return refused;
    }
    for (;;) {
        ret = avcodec_receive_packet(ctx, pkt);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return kOk;
        if (ret < 0) {
            *av_error = ret;
            return refused;
        }
        const int32_t taken = sink(pkt, av_error);
        // Comes before the test of taken, so a sink that fails leaves no reference behind in pkt
        // either.
        av_packet_unref(pkt);
        if (taken != kOk) return taken;
    }
}

}  // namespace varnek
