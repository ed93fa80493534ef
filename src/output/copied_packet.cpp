/*
 * Rescales the stamps of copied packets between time bases and checks payload bounds before the
 * bytes are read.
 */
#include "output/copied_packet.h"

namespace varnek {

void RescalePacketTimes(AVPacket* pkt, AVRational from, AVRational to) {
    if (pkt->pts != AV_NOPTS_VALUE) pkt->pts = av_rescale_q(pkt->pts, from, to);
    if (pkt->dts != AV_NOPTS_VALUE) pkt->dts = av_rescale_q(pkt->dts, from, to);
    pkt->duration = pkt->duration > 0 ? av_rescale_q(pkt->duration, from, to) : 0;
}

bool PayloadUsable(const AVPacket* p) {
    if (p->size <= 0 || !p->data) return false;
    if (!p->buf) return true;
    const uint8_t* begin = p->buf->data;
    // The offset is checked first so the subtraction cannot wrap: in a 100-byte buffer, offset 90
    // leaves 10, refusing size 20.
    return p->data >= begin && static_cast<size_t>(p->data - begin) <= p->buf->size &&
           static_cast<size_t>(p->size) <= p->buf->size - static_cast<size_t>(p->data - begin);
}

}  // namespace varnek
