#include "video/encode_thread.h"

#include <cstdio>
#include <cstring>

#include "instance/failure_words.h"

#include "log/debug_log.h"
#include "video/frame_ring.h"
#include "video/picture_conversion.h"
#include "video/video_encode.h"
#include "video/video_ingest.h"

namespace varnek {

namespace {

void Failed(VideoPipeline* vp, int line, const char* step, int32_t value = 0, int av_error = 0) {
    DebugLogf("success_upload failed! line:%d", line);
    vp->report.FailRun(vp->running, "encode thread", step, value, av_error);
}

// Descriptor of the picture held in a ring slot; false when the slot's
// byte count does not lie inside the slot.
bool ReadSlot(const FrameRing* ring, uint8_t* slot, VideoFrameDesc* d) {
    int32_t fields[6];
    std::memcpy(fields, slot, sizeof fields);
    *d = VideoFrameDesc{fields[0], fields[1], fields[2], fields[3], slot + kRingSlotHeader, fields[5]};
    return d->size >= 0 && d->size <= ring->slot_size - kRingSlotHeader;
}

}  // namespace

// Encode thread; the only consumer of frame_ring and, in push mode 1, the
// only user of the encoder and the conversion state.
void ThreadEncodeVideo(VideoPipeline* vp) {
    // Whatever ends the thread, the writer must not wait for it any longer.
    struct MarkFlushed {
        VideoPipeline* vp;
        ~MarkFlushed() { vp->run.flushed = 1; }
    } mark{vp};

    VideoEncodeTarget target;
    const int32_t found = FindVideoEncoder(vp, &target);
    if (found == 0) return Failed(vp, 1776, "no video stream in the container");
    if (found < 0) return Failed(vp, 1785, "the video stream has no encoder");
    FrameRing* ring = vp->frame_ring;
    uint8_t* slot = vp->ring_out_buf.get();
    if (!ring || !slot) return;
    int64_t frame_counter = 0;
    if (vp->stop != 0) return;

    RunSignal& changes = vp->output.Changes();
    bool waiting = false;  // the trace of this wait is written
    for (;;) {
        // Before the tests: a picture stored, the end mark or a stop after
        // them ends the wait.
        const uint64_t seen = changes.Seen();
        if (vp->running == 0) return;
        // The end mark is read before the count: once it is seen, the count
        // includes every picture the host stored before setting it.
        const bool ended = vp->run.eos == 1;
        const int32_t count = FrameRingCount(ring);
        if (count == 0) {
            if (ended) {
                // Pictures x264 still holds back for its look-ahead.
                const int ret = SendVideoFrame(vp, target, nullptr, frame_counter);
                if (ret < 0) Failed(vp, 1859, "video encoder drain", 0, ret);
                return;
            }
            if (vp->stop != 0) return;
            // Once per wait, however often the run changes before a picture comes.
            if (!waiting) av_log(nullptr, AV_LOG_DEBUG, "queue_size: %d \r\n", count);
            waiting = true;
            changes.WaitPast(seen);
        } else if (FrameRingGet(ring, slot) >= 1) {
            waiting = false;
            changes.Notify();  // the PCM push holds back on the ring's count
            vp->report.stats.SetLevel(Level::kRing, FrameRingCount(ring));
            VideoFrameDesc picture;
            if (!ReadSlot(ring, slot, &picture)) return Failed(vp, 1833, "picture slot unreadable");
            const int32_t converted = SwscalePicture_Varnek(vp, &picture);
            if (converted < 1) {
                const char* words = FailureWords(converted);
                char step[160];
                std::snprintf(step, sizeof step, "picture conversion, %s", words ? words : "refused");
                return Failed(vp, 1833, step, converted);
            }
            const int64_t pts = frame_counter++;
            const int ret = EncodePicture(vp, target, pts);
            if (ret < 0) return Failed(vp, 1859, "video encoding", 0, ret);
            vp->report.stats.Add(Counter::kPicturesEncoded);
        }
        if (vp->stop != 0) return;
    }
}

}  // namespace varnek
