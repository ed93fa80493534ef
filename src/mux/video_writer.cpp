#include "mux/video_writer.h"

#include "log/debug_log.h"
#include "mux/packet_queue.h"
#include "mux/writer_threads.h"
#include "platform/sleep.h"
#include "setup/setup.h"

namespace varnek {

namespace {

void Failed(EncoderInstance* inst, int line) {
    DebugLogf("success_upload failed! line:%d", line);
    inst->running = 0;
}

}  // namespace

bool PaceVideoWriter(EncoderInstance* inst, const std::function<void(int)>& sleep_ms) {
    for (;;) {
        const int64_t video = inst->video_pts_last;
        const int64_t audio = inst->audio_pts_last;
        if (video <= audio) return true;
        if (inst->stop != 0) return false;
        if (inst->running == 0) return true;
        if (inst->audio_eos == 1) return true;
        // video > audio here, so the unsigned difference is exact.
        if (static_cast<uint64_t>(video) - static_cast<uint64_t>(audio) <= static_cast<uint64_t>(kWriterLeadUs))
            return true;
        sleep_ms(20);
        if (inst->has_audio != 1) return true;
    }
}

// Video writer thread: the only consumer of video_queue; takes mux_mutex
// around each container write while audio is present.
void ThreadWriteVideo(EncoderInstance* inst) {
    AVStream* stream = inst->fmt_ctx ? FindStreamByType(inst->fmt_ctx, AVMEDIA_TYPE_VIDEO) : nullptr;
    if (!stream) return Failed(inst, 1900);
    // Stream copy has no encoder context in FFmpeg 5.1; the parameters stand
    // for it.
    if (!stream->codecpar) return Failed(inst, 1910);
    // Read after the header was written: the muxer may have chosen it.
    const AVRational time_base = stream->time_base;
    const bool with_audio = inst->has_audio == 1 && inst->mux_mutex_ready;
    PacketPtr packet(av_packet_alloc());
    if (!packet) Failed(inst, 1959);

    while (packet && inst->stop == 0 && inst->running != 0) {
        // Read the end marks before the count, so that a packet queued just
        // before them is not left behind.
        const bool ended = inst->video_eos == 1 && inst->video_flushed == 1;
        if (inst->video_queue.nb_packets == 0) {
            if (ended) break;
            SleepMs(10);
            continue;
        }
        if (PacketQueueGet(&inst->video_queue, packet.get()) < 1) continue;
        // The write blanks the packet: take the clock first. A copied packet
        // without pts (B-frames from AVI) gives its dts; without either the
        // clock stays where it was rather than going to the far past.
        const int64_t stamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (stamp != AV_NOPTS_VALUE) inst->video_pts_last = av_rescale_q(stamp, time_base, AV_TIME_BASE_Q);
        av_log(nullptr, AV_LOG_ERROR, "Upload Video IN video_pts_last: %lld, audio_pts_last: %lld \r\n",
               static_cast<long long>(inst->video_pts_last.load()),
               static_cast<long long>(inst->audio_pts_last.load()));
        if (with_audio) pthread_mutex_lock(&inst->mux_mutex);
        const int ret = av_interleaved_write_frame(inst->fmt_ctx, packet.get());
        if (with_audio) pthread_mutex_unlock(&inst->mux_mutex);
        av_packet_unref(packet.get());
        if (ret < 0) {
            Failed(inst, 1959);
            break;
        }
        if (inst->has_audio == 1 && !PaceVideoWriter(inst, SleepMs)) break;
    }
    inst->video_done = 1;
}

}  // namespace varnek
