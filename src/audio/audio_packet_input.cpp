#include "audio/audio_packet_input.h"

#include "base/result.h"
#include "output/copied_packet.h"

namespace varnek {

int32_t PushAudioPacket(AudioState* ap, AVPacket* packet) {
    if (ap->running == 0) return VARNEK_ERR_AUDIO_PACKET_NOT_RUNNING;
    if (!packet) return VARNEK_ERR_PACKET_NULL;
    if (ap->stop == 1 || ap->cfg.has_audio == 0) return kOk;
    const AVStream* st = ap->cfg.audio_copy == 1 ? ap->StreamAfterHeader() : nullptr;
    // Nothing would ever take the packet out of the queue.
    if (!st) return VARNEK_ERR_PACKET_AUDIO_NOT_COPY;
    if (ap->stop == 0 && ap->run.done == 1) return VARNEK_ERR_PACKET_WRITER_ENDED;
    if (!PayloadUsable(packet)) return VARNEK_ERR_PACKET_DATA;
    const AVStream* source = ap->cfg.audio_org_stream;
    if (!StampsUsable(packet, source && ValidTimeBase(source->time_base) ? source->time_base : st->time_base))
        return VARNEK_ERR_PACKET_STAMP;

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
    const AVStream* src = ap->cfg.audio_org_stream;
    if (src && ValidTimeBase(src->time_base)) RescalePacketTimes(own.get(), src->time_base, st->time_base);
    own->stream_index = st->index;
    // Paused: taken and dropped, as though queued. A copied video stream
    // sets the common span after a resume, unless its end is marked.
    if (ap->timeline) {
        const OutputStream& video = ap->output.Streams().At(StreamId::kVideo);
        const bool lead = !(ap->cfg.has_video == 1 && ap->cfg.video_org_stream && video.eos && !video.Ended());
        if (!ap->timeline->TakePacket(AVMEDIA_TYPE_AUDIO, lead, st->time_base, own.get(), ap->Track())) return kOk;
    }

    int32_t queued = 0;
    const int32_t put = PacketQueuePut(&ap->audio_queue, own.get(), &queued);
    if (put != kOk) {
        if (take_over) {
            own->pts = pts;
            own->dts = dts;
            own->duration = duration;
            own->stream_index = stream_index;
            own->flags = flags;
            av_packet_move_ref(packet, own.get());
        }
        return put;
    }
    ap->report.stats.Add(Counter::kAudioPacketsPushed);
    ap->report.stats.SetLevel(Level::kAudioQueue, ap->audio_queue.nb_packets, queued);
    return kOk;
}

}  // namespace varnek
