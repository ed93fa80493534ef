#include "video/encode_thread.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "base/failure_words.h"
#include "base/result.h"
#include "log/debug_log.h"
#include "log/traces.h"
#include "video/picture_conversion.h"
#include "video/picture_ring.h"
#include "video/video_encode.h"
#include "video/video_ingest.h"

namespace varnek {

namespace {

void Failed(VideoState* vp, int line, int32_t value, const char* step, int av_error = 0) {
    DebugLogf(trace::kUploadFailed, line);
    vp->report.FailRun(vp->running, "encode thread", step, value, av_error);
}

// Descriptor of the picture held in a ring slot; false when the slot's
// byte count does not lie inside the slot. The conversion only reads data.
bool ReadSlot(const PictureRing& ring, const PictureRing::Picture& slot, VideoFrameDesc* d, bool* converted) {
    int32_t fields[6];
    std::memcpy(fields, slot.data(), sizeof fields);
    *d = VideoFrameDesc{fields[0], fields[1], fields[2], fields[3], const_cast<uint8_t*>(slot.data()) + kRingSlotHeader,
                        fields[5]};
    *converted = fields[4] == kRingSlotConverted;
    return d->size >= 0 && d->size <= ring.slot_size() - kRingSlotHeader;
}

// A slot the encoder reads in place. It goes back to the ring when the
// encoder drops its last reference, which keeps the ring alive until then.
struct LentSlot {
    std::shared_ptr<PictureRing> ring;
    PictureRing::Picture picture;
};

void ReturnSlot(void* opaque, uint8_t*) { delete static_cast<LentSlot*>(opaque); }

}  // namespace

FramePtr LendToEncoder(VideoState* vp, PictureRing::Picture* slot, const VideoFrameDesc& desc, int32_t* result) {
    LentSlot* lent = new (std::nothrow) LentSlot{vp->picture_ring, PictureRing::Picture()};
    if (!lent) {
        *result = VARNEK_ERR_PICTURE_BUFFER;
        return nullptr;
    }
    FramePtr frame = FrameOverPacked(vp, &desc, ReturnSlot, lent, result);
    if (frame)
        lent->picture = std::move(*slot);
    else
        delete lent;
    return frame;
}

// Encode thread; the only consumer of picture_ring and, in push mode 1, the
// only user of the encoder and the conversion state.
void ThreadEncodeVideo(VideoState* vp) {
    // Whatever ends the thread, the writer must not wait for it any longer.
    struct MarkFlushed {
        VideoState* vp;
        ~MarkFlushed() { vp->run.flushed = 1; }
    } mark{vp};

    VideoEncodeTarget target;
    const int32_t found = FindVideoEncoder(vp, &target);
    if (found == VARNEK_ERR_NO_VIDEO_STREAM) return Failed(vp, 1776, found, "no video stream in the container");
    if (found != kOk) return Failed(vp, 1785, found, "the video stream has no encoder");
    PictureRing* ring = vp->picture_ring.get();
    if (!ring) return;
    int64_t frame_counter = 0;
    if (vp->stop != 0) return;

    PictureRing::Picture slot;
    for (;;) {
        // Wakes for a stored picture, the end mark (once every picture
        // stored before it is taken) or stop.
        const PictureRing::Taken taken = ring->Take(&slot);
        if (taken == PictureRing::Taken::kStopped || vp->stop != 0 || vp->running == 0) return;
        const bool picture = taken == PictureRing::Taken::kPicture;
        av_log(nullptr, AV_LOG_DEBUG, trace::kQueueSize, ring->Count() + (picture ? 1 : 0));
        if (!picture) {
            // Pictures x264 still holds back for its look-ahead.
            int av_error = 0;
            const int32_t drained = SendVideoFrame(vp, target, nullptr, frame_counter, &av_error);
            if (drained != kOk) Failed(vp, 1859, drained, "video encoder drain", av_error);
            return;
        }
        vp->report.stats.SetLevel(Level::kRing, ring->Count());
        // The audio pushes' back-pressure tests the ring's count.
        vp->output.Streams().WakeOtherPushes(StreamId::kVideo);
        VideoFrameDesc desc;
        bool in_output_format = false;
        if (!ReadSlot(*ring, slot, &desc, &in_output_format))
            return Failed(vp, 1833, VARNEK_ERR_RING_SLOT_UNREADABLE, "picture slot unreadable");
        const int32_t repeats = slot.repeats();
        // In the output's format and packed (converted on the way in, or
        // pushed so): the encoder reads it from the slot. Otherwise converted
        // into enc_frame, after which the host may reuse the slot.
        const bool in_place =
            in_output_format ||
            (PathOf(vp, &desc) == ConversionPath::kDirectCopy && desc.size == ConvertedPictureSize(vp));
        int32_t converted = kOk;
        FramePtr lent;
        if (in_place)
            lent = LendToEncoder(vp, &slot, desc, &converted);
        else
            converted = SwscalePicture_Varnek(vp, &desc);
        if (converted < 1) {
            const char* words = FailureWords(converted);
            char step[160];
            std::snprintf(step, sizeof step, "picture conversion, %s", words ? words : "refused");
            return Failed(vp, 1833, converted, step);
        }
        slot.Release();
        for (int32_t i = 0; i < repeats && vp->stop == 0; ++i) {
            const int64_t pts = frame_counter++;
            int av_error = 0;
            const int32_t encoded = lent ? EncodeFrame(vp, target, lent.get(), pts, &av_error)
                                         : EncodePicture(vp, target, pts, &av_error);
            if (encoded != kOk) return Failed(vp, 1859, encoded, "video encoding", av_error);
            vp->report.stats.Add(Counter::kPicturesEncoded);
        }
    }
}

}  // namespace varnek
