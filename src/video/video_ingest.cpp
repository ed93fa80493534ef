#include "video/video_ingest.h"

#include <cinttypes>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "instance/result.h"
#include "log/debug_log.h"
#include "mux/frame_ring.h"
#include "mux/packet_queue.h"
#include "platform/sleep.h"
#include "rmvb/rmvb_path.h"
#include "video/picture_conversion.h"
#include "video/video_encode.h"

namespace varnek {

namespace {

// The single-precision 1.1 of the original pacing, widened.
constexpr double kRepeatThreshold = static_cast<double>(1.1f);
constexpr double kDropThreshold = -1.1;
constexpr double kQueuedSeconds = 5.0;

void WriteSlotHeader(uint8_t* slot, const VideoFrameDesc& d) {
    const int32_t fields[6] = {d.format, d.width, d.height, d.stride, 0, d.size};
    static_assert(sizeof fields == kRingSlotHeader, "slot header");
    std::memcpy(slot, fields, sizeof fields);
}

// Push mode 1: the descriptor image and the pixels into one slot, then the
// ring. A padded BGRA picture that only fits without its row padding is
// packed on the way, so that the slot still costs one copy.
int32_t PutInRing(EncoderInstance* inst, const VideoFrameDesc* p) {
    FrameRing* ring = inst->frame_ring;
    uint8_t* slot = inst->ring_in_buf.get();
    if (!ring || !slot) return Fail(2405, kInvalid);
    // The encode thread must never meet a picture it cannot convert: that
    // would end the whole recording.
    const int32_t checked = CheckPictureForRing(inst, p);
    if (checked != kOk) return checked;
    const int64_t room = int64_t{ring->slot_size} - kRingSlotHeader;
    VideoFrameDesc d = *p;
    if (p->size <= room) {
        std::memcpy(slot + kRingSlotHeader, p->data, p->size);
    } else {
        const int64_t row = int64_t{p->width} * 4;
        const bool bgra = ImageFormatToPixelFormat(p->format) == AV_PIX_FMT_BGRA;
        if (!bgra || p->width <= 0 || p->height <= 0 || p->stride < row) return VARNEK_ERR_RING_SLOT;
        // Only now: with INT32_MIN for both sides the product would not fit.
        const int64_t packed = row * p->height;
        if (packed > room) return VARNEK_ERR_RING_SLOT;
        if (p->size < int64_t{p->stride} * (int64_t{p->height} - 1) + row) return VARNEK_ERR_PICTURE_SHORT;
        for (int32_t y = 0; y < p->height; ++y)
            std::memcpy(slot + kRingSlotHeader + y * row, p->data + int64_t{y} * p->stride, row);
        d.stride = static_cast<int32_t>(row);
        d.size = static_cast<int32_t>(packed);
    }
    WriteSlotHeader(slot, d);
    // A real-time recorder drops rather than blocks; the host sees it here.
    if (FrameRingPut(ring, slot) < 1)
        DebugLogf("apiLivePushVideo ring full, picture dropped frames_pushed:%" PRId64 "\n",
                  inst->frames_pushed.load());
    inst->frames_pushed += 1;
    return kOk;
}

}  // namespace

int32_t FrameRingGeometry(const EncoderInstance* inst, int32_t* slot_size, int32_t* slot_count) {
    *slot_size = 0;
    *slot_count = 0;
    const int pixels = av_image_get_buffer_size(static_cast<AVPixelFormat>(inst->src_pix_fmt), inst->src_width,
                                                inst->src_height, 1);
    if (pixels <= 0) return 0;
    const int64_t size = int64_t{pixels} + kRingSlotHeader;
    if (size > std::numeric_limits<int32_t>::max()) return 0;
    *slot_size = static_cast<int32_t>(size);
    const double count = inst->fps * 30.0;
    // Thirty seconds of HD pictures exceed what the ring can address; keep
    // as many as fit rather than refuse the encoding.
    const int64_t fit = std::numeric_limits<int32_t>::max() / size;
    if (!(count < 2147483648.0) || static_cast<int64_t>(count) > fit)
        *slot_count = static_cast<int32_t>(fit > 0 ? fit : 1);
    else
        *slot_count = static_cast<int32_t>(count);
    return 1;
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

int32_t WaitForVideoWriter(EncoderInstance* inst) {
    int32_t waits = 0;
    if (inst->stop != 0) return waits;
    for (;;) {
        // Written as "not above" so that a rate set to NaN after the start
        // holds nobody back.
        if (!(static_cast<double>(inst->video_queue.nb_packets.load()) > inst->fps * kQueuedSeconds)) break;
        // A writer that has ended (a failed write) takes nothing more.
        if (inst->video_done == 1) break;
        if (inst->has_audio != 0) {
            // With audio stream copy there is no PCM FIFO: a level of 0, so
            // a host pushing both media on one thread is never held here
            // while the writer waits for its audio.
            int64_t level = 0;
            if (inst->audio_fifo && inst->audio_queue.mutex_ready) {
                pthread_mutex_lock(&inst->audio_queue.mutex);
                level = static_cast<int64_t>(av_fifo_can_read(inst->audio_fifo.get()) *
                                             av_fifo_elem_size(inst->audio_fifo.get()));
                pthread_mutex_unlock(&inst->audio_queue.mutex);
            }
            if (level < int64_t{inst->sample_rate} * inst->channels * 4) break;
        }
        DebugLog("apiLivePushVideo Sleep");
        SleepMs(20);
        ++waits;
        if (inst->stop != 0) break;
    }
    return waits;
}

int32_t PushVideo(EncoderInstance* inst, const VideoFrameDesc* picture, int64_t microtime) {
    if (!picture) return Fail(2362, kInvalid);
    if (inst->running == 0) return Fail(2363, kFailed);
    if (inst->stop != 0) return kOk;
    DebugLogf("apiLivePushVideo in microtime:%" PRId64, microtime);

    const int32_t copies = PacingCopies(inst->fps, microtime, inst->frames_pushed);
    if (copies == 0) return kOk;
    if (inst->rmvb) return RmvbPushVideo(inst, picture, copies);
    if (!inst->enc_frame) return Fail(2405, kInvalid);
    if (inst->active_push_mode == 1) return PutInRing(inst, picture);

    {
        std::lock_guard<std::mutex> encoder(inst->video_encoder_mutex);
        const int32_t converted = SwscalePicture_Varnek(inst, picture);
        if (converted < 1) {
            DebugLogf("SwscalePicture_Varnek ret:%d \n", converted);
            return converted;
        }
        VideoEncodeTarget target;
        const int32_t found = FindVideoEncoder(inst, &target);
        if (found == 0) return Fail(2432, kInvalid);
        if (found < 0) return Fail(2435, kInvalid);

        for (int32_t i = 0; i < copies && inst->stop == 0; ++i) {
            const int ret = EncodePicture(inst, target, inst->frames_pushed);
            if (ret < 0) {
                DebugLogf("avcodec_encode_video2 %d\n", ret);
                return Fail(2461, kInvalid);
            }
            inst->frames_pushed += 1;
        }
    }
    WaitForVideoWriter(inst);
    DebugLogf("apiLivePushVideo out nb_packets:%d size:%d \n", inst->video_queue.nb_packets.load(),
              inst->video_queue.size.load());
    return kOk;
}

int32_t EndVideoInput(EncoderInstance* inst) {
    if (inst->active_push_mode == 1 && inst->encode_thread.joinable()) {
        // The encode thread empties the ring, drains the encoder and then
        // lets the writer finish.
        inst->video_eos = 1;
        return kOk;
    }
    {
        std::lock_guard<std::mutex> encoder(inst->video_encoder_mutex);
        VideoEncodeTarget target;
        if (inst->running != 0 && inst->stop == 0 && inst->enc_frame && FindVideoEncoder(inst, &target) == 1) {
            const int ret = SendVideoFrame(inst, target, nullptr, inst->frames_pushed);
            if (ret < 0) DebugLogf("avcodec_encode_video2 %d\n", ret);
        }
    }
    inst->video_flushed = 1;
    inst->video_eos = 1;
    return kOk;
}

}  // namespace varnek
