#include "video/video_writer.h"

#include "base/result.h"
#include "base/time_base.h"
#include "log/debug_log.h"
#include "log/traces.h"
#include "mux/packet_queue.h"

namespace varnek {

namespace {

void Failed(VideoState* vp, int line, int32_t value, const char* step, int av_error = 0) {
    DebugLogf(trace::kUploadFailed, line);
    vp->report.FailRun(vp->running, "video writer thread", step, value, av_error);
}

}  // namespace

namespace {

void RunVideoWriter(VideoState* vp) {
    AVStream* stream = vp->output.Stream(AVMEDIA_TYPE_VIDEO);
    if (!stream) return Failed(vp, 1900, VARNEK_ERR_NO_VIDEO_STREAM, "no video stream in the container");
    // Stream copy has no encoder context in FFmpeg 5.1; the parameters stand
    // for it.
    if (!stream->codecpar) return Failed(vp, 1910, VARNEK_ERR_VIDEO_STREAM_PARAMS, "the video stream has no parameters");
    // Read after the header was written: the muxer may have chosen it.
    const AVRational time_base = stream->time_base;
    PacketPtr packet(av_packet_alloc());
    if (!packet) Failed(vp, 1959, VARNEK_ERR_WRITER_PACKET, "av_packet_alloc", AVERROR(ENOMEM));

    RunSignal& changes = vp->output.Streams().Input(StreamId::kVideo);
    for (;;) {
        // Taken before every test: a packet, a mark or a stop after them ends
        // the wait.
        const uint64_t seen = changes.Seen();
        if (!packet || vp->stop != 0 || vp->running == 0) break;
        // Read the end marks before the count, so that a packet queued just
        // before them is not left behind.
        const bool ended = vp->run.eos == 1 && vp->run.flushed == 1;
        if (vp->video_queue.nb_packets == 0) {
            if (ended) break;
            changes.WaitPast(seen);
            continue;
        }
        if (!PacketQueueGet(&vp->video_queue, packet.get())) continue;
        vp->report.stats.SetLevel(Level::kVideoQueue, vp->video_queue.nb_packets);
        const int64_t bytes = packet->size;
        const bool has_pts = packet->pts != AV_NOPTS_VALUE;
        const int64_t pts_ms = has_pts ? av_rescale_q(packet->pts, time_base, kMilliseconds) : 0;
        // The write blanks the packet: take the clock first. A copied packet
        // without pts (B-frames from AVI) gives its dts; without either the
        // clock stays where it was rather than going to the far past.
        const int64_t stamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        StreamTable& streams = vp->output.Streams();
        if (stamp != AV_NOPTS_VALUE) streams.SetClock(StreamId::kVideo, av_rescale_q(stamp, time_base, AV_TIME_BASE_Q));
        av_log(nullptr, AV_LOG_DEBUG, trace::kUploadVideoIn,
               static_cast<long long>(streams.Clock(StreamId::kVideo)),
               static_cast<long long>(streams.Clock(StreamId::kAudio)));
        int av_error = 0;
        const int32_t written = vp->output.Write(packet.get(), &av_error);
        av_packet_unref(packet.get());
        if (written != kOk) {
            Failed(vp, 1959, written, "av_interleaved_write_frame", av_error);
            break;
        }
        vp->report.stats.Written(Medium::kVideo, bytes, has_pts, pts_ms);
        vp->report.stats.SetOutputBytes(vp->output.Position());
        if (!streams.Pace(StreamId::kVideo)) break;
    }
}

}  // namespace

// Video writer thread: the only consumer of video_queue; the output file
// locks around each container write.
void ThreadWriteVideo(VideoState* vp) {
    // Every exit ends the stream, the early failures included: otherwise
    // apiEncodeIsDone would never answer 1.
    try {
        RunVideoWriter(vp);
    } catch (...) {
        vp->report.FailRun(vp->running, "video writer thread", "exception", VARNEK_ERR_THREAD_FAULT);
    }
    vp->report.stats.WriterEnded(Medium::kVideo);
    vp->run.done = 1;
    vp->output.WriterEnded();
}

}  // namespace varnek
