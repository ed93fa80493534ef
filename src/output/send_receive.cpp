#include "output/send_receive.h"

namespace varnek {

int SendAndReceive(AVCodecContext* ctx, const AVFrame* frame, AVPacket* pkt,
                   const std::function<int(AVPacket*)>& sink) {
    int ret = avcodec_send_frame(ctx, frame);
    // A second drain finds the encoder already at its end.
    if (ret == AVERROR_EOF && !frame) return 0;
    if (ret < 0) return ret;
    for (;;) {
        ret = avcodec_receive_packet(ctx, pkt);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
        if (ret < 0) return ret;
        ret = sink(pkt);
        av_packet_unref(pkt);
        if (ret < 0) return ret;
    }
}

}  // namespace varnek
