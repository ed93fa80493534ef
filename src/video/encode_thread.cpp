#include "video/encode_thread.h"

#include <cstring>

#include "log/debug_log.h"
#include "video/frame_ring.h"
#include "video/picture_conversion.h"
#include "video/video_encode.h"
#include "video/video_ingest.h"

namespace varnek {

namespace {

void Failed(VideoPipeline* vp, int line) {
    DebugLogf("success_upload failed! line:%d", line);
    vp->running = 0;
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
    if (found == 0) return Failed(vp, 1776);
    if (found < 0) return Failed(vp, 1785);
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
                if (SendVideoFrame(vp, target, nullptr, frame_counter) < 0) Failed(vp, 1859);
                return;
            }
            if (vp->stop != 0) return;
            // Once per wait, however often the run changes before a picture comes.
            if (!waiting) av_log(nullptr, AV_LOG_ERROR, "queue_size: %d \r\n", count);
            waiting = true;
            changes.WaitPast(seen);
        } else if (FrameRingGet(ring, slot) >= 1) {
            waiting = false;
            changes.Notify();  // the PCM push holds back on the ring's count
            VideoFrameDesc picture;
            if (!ReadSlot(ring, slot, &picture) || SwscalePicture_Varnek(vp, &picture) < 1) return Failed(vp, 1833);
            const int64_t pts = frame_counter++;
            if (EncodePicture(vp, target, pts) < 0) return Failed(vp, 1859);
        }
        if (vp->stop != 0) return;
    }
}

}  // namespace varnek
