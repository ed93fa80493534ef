#include "video/video_pipeline.h"

#include "base/result.h"
#include "video/picture_conversion.h"
#include "video/video_ingest.h"

namespace varnek {

namespace {

void JoinIfStarted(std::thread& t) {
    if (t.joinable()) t.join();
}

}  // namespace

VideoPipeline::~VideoPipeline() {
    Join();
    ReleaseRing();
    ReleaseRest();
}

int32_t VideoPipeline::OpenEncodeFrame() {
    if (enc_frame) return kOk;
    // A failed allocation leaves no half-made picture for a later call to trust.
    const int32_t a =
        AllocPackedPicture(&enc_frame, static_cast<AVPixelFormat>(cfg.out_pix_fmt), cfg.out_width, cfg.out_height);
    if (a == 0) return VARNEK_ERR_ENCODER_PICTURE;
    if (a < 0) return VARNEK_ERR_ENCODER_PICTURE_BUFFER;
    AVFrame* f = enc_frame.frame.get();
    f->key_frame = 1;
    f->pict_type = AV_PICTURE_TYPE_I;
    f->interlaced_frame = 0;
    return kOk;
}

int32_t VideoPipeline::OpenPictureRing() {
    int32_t slot_size = 0, slot_count = 0;
    if (!PictureRingGeometry(this, &slot_size, &slot_count)) return VARNEK_ERR_FRAME_RING;
    // Two buffers made now: one the host fills while the encode thread
    // converts from the other, so that a ring the encoder keeps up with never
    // maps memory during a push; and one spare kept made ahead, so that a
    // ring that grows maps its memory off the host's thread.
    PictureRing::Options options;
    options.kept_buffers = 2;
    options.ready_spares = 1;
    // Pictures the push converts fill only the front of a slot; the rest is
    // faulted in only by a picture of another size.
    const int32_t converted = ConvertedPictureSize(this);
    const bool configured =
        ConvertedOnPush(this, static_cast<AVPixelFormat>(cfg.src_pix_fmt), cfg.src_width, cfg.src_height);
    if (configured && converted > 0) options.touched_bytes = int64_t{kRingSlotHeader} + converted;
    picture_ring = PictureRing::Create(slot_size, slot_count, options);
    if (!picture_ring) return VARNEK_ERR_FRAME_RING;
    report.stats.SetRingCapacity(slot_count);
    ring_src_width = cfg.src_width;
    ring_src_height = cfg.src_height;
    return kOk;
}

void VideoPipeline::Join() {
    JoinIfStarted(encode_thread);
    // The writer is joined before the queue it reads is destroyed.
    if (video_queue.ready) PacketQueueFlush(&video_queue);
    JoinIfStarted(video_thread);
    if (video_queue.ready) PacketQueueDestroy(&video_queue);
}

void VideoPipeline::ReleaseRest() {
    enc_frame.Reset();
    src_frame.Reset();
    sws_ctx.reset();
}

}  // namespace varnek
