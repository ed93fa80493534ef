#include "video/video_ingest.h"

#include <cinttypes>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "base/result.h"
#include "log/debug_log.h"
#include "log/traces.h"
#include "mux/packet_queue.h"
#include "video/picture_conversion.h"
#include "video/picture_ring.h"
#include "video/video_encode.h"

namespace varnek {

namespace {

// The single-precision 1.1 of the original pacing, widened.
constexpr double kRepeatThreshold = static_cast<double>(1.1f);
constexpr double kDropThreshold = -1.1;
constexpr double kQueuedSeconds = 5.0;

// The push's answer once the picture is stored or dropped.
int32_t Stored(VideoState* vp, bool stored, int32_t copies, int32_t waiting) {
    // The dropped frames are not counted: the next picture stored repeats
    // over them, so that the video keeps to the capture times.
    if (!stored) {
        DebugLogf("apiLivePushVideo ring full, picture dropped frames_pushed:%" PRId64 "\n", vp->frames_pushed.load());
        vp->report.stats.Add(Counter::kPicturesDroppedRingFull);
    } else {
        vp->frames_pushed += copies;
        // Only a PCM encoder's audio writer tests the ring's count as it
        // grows; the video writer waits for packets, not pictures.
        vp->output.Streams().Grew(StreamId::kVideo);
    }
    vp->report.stats.SetLevel(Level::kRing, vp->picture_ring->Count(), waiting);
    return kOk;
}

// Reserves a slot, writes the header and has fill write the picture behind
// it; a slot whose fill fails goes back unstored, as a drop.
template <typename Fill>
int32_t StoreInRing(VideoState* vp, const int32_t (&fields)[6], int32_t copies, Fill fill) {
    static_assert(sizeof fields == kRingSlotHeader, "slot header");
    // A real-time recorder drops rather than blocks; the host sees it here.
    PictureRing::Store slot = vp->picture_ring->Reserve();
    int32_t waiting = 0;
    const bool stored = slot && slot.Write(0, fields, sizeof fields) && fill(slot) && slot.Publish(copies, &waiting);
    return Stored(vp, stored, copies, waiting);
}

// A picture at the output size (or scaled a strip at a time), converted
// into the slot: one pass over the host's picture as a copy would be, fewer
// bytes held (under half for a 4-byte picture), and the encoder, which would meet the picture long out of the cache, reads it from
// the slot as it is.
int32_t ConvertIntoRing(VideoState* vp, const VideoFrameDesc* p, int32_t copies, int32_t converted) {
    const int32_t code = vp->cfg.out_pix_fmt == AV_PIX_FMT_NV12   ? VARNEK_IMAGE_NV12
                         : vp->cfg.out_pix_fmt == AV_PIX_FMT_NV21 ? VARNEK_IMAGE_NV21
                                                                  : VARNEK_IMAGE_YUV420P;
    const int32_t w = vp->cfg.out_width, h = vp->cfg.out_height;
    const int32_t fields[6] = {code, w, h, w, kRingSlotConverted, converted};
    return StoreInRing(vp, fields, copies, [&](PictureRing::Store& slot) {
        // Only the BGRA rows honour a stride; every other path reads the packed size.
        const int64_t read =
            PathOf(vp, p) == ConversionPath::kBgraFast ? int64_t{p->width} * 4 * p->height : int64_t{p->size};
        uint8_t* block = slot.Area(kRingSlotHeader, converted, read);
        return block != nullptr && ConvertOnPushInto(vp, p, block);
    });
}

// Push mode 1: the descriptor image and the pixels straight into a slot of
// the ring, the only copy of the picture, which the encode thread then
// encodes `copies` times.
int32_t PutInRing(VideoState* vp, const VideoFrameDesc* p, int32_t copies) {
    PictureRing* ring = vp->picture_ring.get();
    if (!ring) return VARNEK_ERR_NO_ENCODER_PICTURE;
    // The encode thread must never meet a picture it cannot convert: that
    // would end the whole recording.
    const int32_t checked = CheckPictureForRing(vp, p);
    if (checked != kOk) return checked;
    const int64_t room = int64_t{ring->slot_size()} - kRingSlotHeader;
    if (ConvertedOnPush(vp, ImageFormatToPixelFormat(p->format), p->width, p->height)) {
        // Converted it is smaller than as it came, so a 4-byte picture that
        // does not fit converted does not fit at all.
        const int32_t converted = ConvertedPictureSize(vp);
        if (converted <= 0 || converted > room) return VARNEK_ERR_RING_SLOT;
        return ConvertIntoRing(vp, p, copies, converted);
    }
    // Every other path reads exactly its packed bytes: no row padding.
    if (p->size > room) return VARNEK_ERR_RING_SLOT;
    const int32_t fields[6] = {p->format, p->width, p->height, p->stride, 0, p->size};
    return StoreInRing(vp, fields, copies,
                       [&](PictureRing::Store& slot) { return slot.Write(kRingSlotHeader, p->data, p->size); });
}

}  // namespace

int32_t PictureRingGeometry(const VideoState* vp, int32_t* slot_size, int32_t* slot_count) {
    *slot_size = 0;
    *slot_count = 0;
    const int pixels = av_image_get_buffer_size(static_cast<AVPixelFormat>(vp->cfg.src_pix_fmt), vp->cfg.src_width,
                                                vp->cfg.src_height, 1);
    if (pixels <= 0) return VARNEK_ERR_FRAME_RING;
    const int64_t size = int64_t{pixels} + kRingSlotHeader;
    if (size > std::numeric_limits<int32_t>::max()) return VARNEK_ERR_FRAME_RING;
    *slot_size = static_cast<int32_t>(size);
    const double count = vp->cfg.fps * 30.0;
    // Thirty seconds of HD pictures exceed what the ring can address; keep
    // as many as fit rather than refuse the encoding.
    const int64_t fit = std::numeric_limits<int32_t>::max() / size;
    if (!(count < 2147483648.0) || static_cast<int64_t>(count) > fit)
        *slot_count = static_cast<int32_t>(fit > 0 ? fit : 1);
    else
        *slot_count = static_cast<int32_t>(count);
    return kOk;
}

int32_t PacingCopies(double fps, int64_t microtime, int64_t frames_pushed) {
    const double due = (1000.0 / fps + static_cast<double>(microtime)) * fps / 1000.0;
    const double difference = due - static_cast<double>(frames_pushed);
    if (difference > kRepeatThreshold) {
        const double copies = difference + 0.5;
        if (!(copies < 2147483648.0)) return 0;
        return static_cast<int32_t>(copies);
    }
    if (difference > kDropThreshold || std::isnan(difference)) return 1;
    return 0;
}

int32_t PacingCopiesKeptTrue(double fps, int64_t microtime, int64_t frames_pushed, int32_t* late_run) {
    const int32_t copies = PacingCopies(fps, microtime, frames_pushed);
    // The pacing keeps a picture up to 2.1 frames early against the frames
    // already written, which holds the video late for the rest of the file
    // once a stall and its burst have put it there. One early picture is
    // jitter and stays; a run of them is a lead, and a drop takes it back.
    const double difference = (1000.0 / fps + static_cast<double>(microtime)) * fps / 1000.0 -
                              static_cast<double>(frames_pushed);
    if (copies != 1 || !(difference < 0.5)) {
        if (copies != 0) *late_run = 0;
        return copies;
    }
    if (++*late_run <= kLateRunToDrop) return 1;
    *late_run = 0;
    return 0;
}

int32_t WaitForVideoWriter(VideoState* vp) {
    int32_t waits = 0;
    if (vp->stop != 0) return waits;
    RunSignal& changes = vp->output.Streams().Room(StreamId::kVideo);
    for (;;) {
        // Before the tests: the writer taking a packet or PCM, its end or a
        // stop after them ends the wait.
        const uint64_t seen = changes.Seen();
        // Written as "not above" so that a rate set to NaN after the start
        // holds nobody back.
        if (!(static_cast<double>(vp->video_queue.nb_packets.load()) > vp->live.fps * kQueuedSeconds)) break;
        // A writer that has ended (a failed write) takes nothing more.
        if (vp->run.done == 1) break;
        if (vp->cfg.has_audio != 0) {
            // With audio stream copy there is no PCM FIFO: a level of 0, so
            // a host pushing both media on one thread is never held here
            // while the writer waits for its audio. With several tracks the
            // one with least PCM decides: the writer may wait for that one.
            const int64_t level = vp->output.Streams().LeastUnencoded(Medium::kAudio);
            if (level < int64_t{vp->cfg.sample_rate} * vp->cfg.channels * 4) break;
        }
        if (vp->stop != 0) break;
        // Once per wait, however often it wakes before its end.
        if (waits == 0) DebugLog(trace::kPushVideoSleep);
        changes.WaitPast(seen);
        ++waits;
        if (vp->stop != 0) break;
    }
    return waits;
}

int32_t PacePicture(VideoState* vp, const VideoFrameDesc* picture, int64_t microtime, int32_t* copies) {
    *copies = 0;
    if (!picture) return VARNEK_ERR_PICTURE_NULL;
    if (vp->running == 0) return VARNEK_ERR_VIDEO_NOT_RUNNING;
    if (vp->stop != 0) return kOk;
    DebugLogf(trace::kPushVideoIn, microtime);

    // Paused: taken and dropped. After a resume the pacing sees the capture
    // time without the paused spans.
    int64_t at = microtime;
    if (vp->timeline && !vp->timeline->TakePicture(microtime, vp->live.fps, &at)) return kOk;
    *copies = PacingCopiesKeptTrue(vp->live.fps, at, vp->frames_pushed, &vp->pacing_late_run);
    vp->report.stats.Add(Counter::kPicturesPushed);
    if (*copies == 0) vp->report.stats.Add(Counter::kPicturesDroppedPacing);
    return kOk;
}

int32_t PushVideo(VideoState* vp, const VideoFrameDesc* picture, int64_t microtime) {
    int32_t copies = 0;
    const int32_t paced = PacePicture(vp, picture, microtime, &copies);
    if (paced != kOk || copies == 0) return paced;
    if (!vp->enc_frame) return VARNEK_ERR_NO_ENCODER_PICTURE;
    if (vp->cfg.push_mode == 1) return PutInRing(vp, picture, copies);

    {
        std::lock_guard<std::mutex> encoder(vp->video_encoder_mutex);
        VideoEncodeTarget target;
        const int32_t found = FindVideoEncoder(vp, &target);
        // Already the encoder picture: lent, not copied, where the encoder
        // lets it go before the push returns.
        int32_t converted = kOk;
        FramePtr lent = found == kOk ? LendHostPicture(vp, target, picture, &converted) : nullptr;
        if (!lent && converted == kOk) converted = SwscalePicture_Varnek(vp, picture);
        if (converted < 1) {
            DebugLogf(trace::kConvertResult, converted);
            return converted;
        }
        if (found != kOk) return found;

        for (int32_t i = 0; i < copies && vp->stop == 0; ++i) {
            int av_error = 0;
            const int32_t encoded = lent ? EncodeFrame(vp, target, lent.get(), vp->frames_pushed, &av_error)
                                         : EncodePicture(vp, target, vp->frames_pushed, &av_error);
            if (encoded != kOk) {
                DebugLogf(trace::kEncodeFailed, av_error);
                return vp->report.last_error.Fail("apiEncoderPushVideo", encoded, "video encoding", av_error);
            }
            vp->frames_pushed += 1;
            vp->report.stats.Add(Counter::kPicturesEncoded);
            if (i > 0) vp->report.stats.Add(Counter::kPicturesRepeated);
        }
    }
    WaitForVideoWriter(vp);
    DebugLogf(trace::kPushVideoOut, vp->video_queue.nb_packets.load(),
              vp->video_queue.size.load());
    return kOk;
}

int32_t EndVideoInput(VideoState* vp) {
    if (vp->cfg.push_mode == 1 && vp->encode_thread.joinable()) {
        // The encode thread empties the ring, drains the encoder and then
        // lets the writer finish.
        vp->run.eos = 1;
        if (vp->picture_ring) vp->picture_ring->MarkEnd();
        return kOk;
    }
    {
        std::lock_guard<std::mutex> encoder(vp->video_encoder_mutex);
        VideoEncodeTarget target;
        if (vp->running != 0 && vp->stop == 0 && vp->enc_frame && FindVideoEncoder(vp, &target) == kOk) {
            int av_error = 0;
            // The trailer's answer is always 1: the failure shows as the run ending.
            const int32_t drained = SendVideoFrame(vp, target, nullptr, vp->frames_pushed, &av_error);
            if (drained != kOk) {
                DebugLogf(trace::kEncodeFailed, av_error);
                vp->report.FailRun(vp->running, "apiEncodePushVideoTrailer", "video encoder drain", drained, av_error);
            }
        }
    }
    vp->run.flushed = 1;
    vp->run.eos = 1;
    return kOk;
}

void StopVideoInput(VideoState* vp) {
    if (vp->picture_ring) vp->picture_ring->Stop();
}

}  // namespace varnek
