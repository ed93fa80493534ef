#include "video/video_pipeline.h"

#include "base/result.h"
#include "base/worker_thread.h"
#include "video/encode_thread.h"
#include "video/packet_input.h"
#include "video/picture_conversion.h"
#include "video/video_ingest.h"
#include "video/video_writer.h"

namespace varnek {

namespace {

void JoinIfStarted(std::thread& t) {
    if (t.joinable()) t.join();
}

}  // namespace

VideoState::~VideoState() {
    // Without a close before (a stage made alone, an instance never closed)
    // the encode thread may wait on the ring, which the run's stop does not
    // wake.
    StopVideoInput(this);
    Join();
    ReleaseRing();
    ReleaseRest();
}

int32_t VideoState::OpenEncodeFrame() {
    if (enc_frame) return kOk;
    // A failed allocation leaves no half-made picture for a later call to trust.
    const int32_t a = AllocPackedPicture(&enc_frame, static_cast<AVPixelFormat>(cfg.out_pix_fmt), cfg.out_width,
                                         cfg.out_height, kEncoderPictureFailures);
    if (a != kOk) return a;
    AVFrame* f = enc_frame.frame.get();
    f->key_frame = 1;
    f->pict_type = AV_PICTURE_TYPE_I;
    f->interlaced_frame = 0;
    return kOk;
}

int32_t VideoState::OpenPictureRing() {
    int32_t slot_size = 0, slot_count = 0;
    const int32_t geometry = PictureRingGeometry(this, &slot_size, &slot_count);
    if (geometry != kOk) return geometry;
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

int32_t VideoState::StartWriter() { return StartWorker(&video_thread, ThreadWriteVideo, this, report.last_error); }

int32_t VideoState::StartEncodeThread() {
    return StartWorker(&encode_thread, ThreadEncodeVideo, this, report.last_error);
}

void VideoState::Join() {
    JoinIfStarted(encode_thread);
    // The writer is joined before the queue it reads is destroyed.
    if (video_queue.ready) PacketQueueFlush(&video_queue);
    JoinIfStarted(video_thread);
    if (video_queue.ready) PacketQueueDestroy(&video_queue);
}

void VideoState::ReleaseRest() {
    enc_frame.Reset();
    src_frame.Reset();
    sws_ctx.reset();
}

int32_t VideoPipeline::Push(const VideoFrameDesc* picture, int64_t microtime) {
    return PushVideo(&s_, picture, microtime);
}

int32_t VideoPipeline::PushPacket(const AVPacket* packet) { return PushVideoPacket(&s_, packet); }

int32_t VideoPipeline::Pace(const VideoFrameDesc* picture, int64_t microtime, int32_t* copies) {
    return PacePicture(&s_, picture, microtime, copies);
}

int32_t VideoPipeline::End() { return EndVideoInput(&s_); }

void VideoPipeline::StopInput() { StopVideoInput(&s_); }

}  // namespace varnek
