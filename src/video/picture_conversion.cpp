#include "video/picture_conversion.h"

#include <libyuv.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/result.h"
#include "log/debug_log.h"
#include "log/traces.h"
#include "video/bgra_rows.h"
#include "video/picture_scaling.h"

namespace varnek {

namespace {

constexpr int kScalerFlags = SWS_BICUBIC;

SwsContext* NewScaler(const VideoState* vp) {
    return sws_getContext(vp->cfg.src_width, vp->cfg.src_height, static_cast<AVPixelFormat>(vp->cfg.src_pix_fmt),
                          vp->cfg.out_width, vp->cfg.out_height, static_cast<AVPixelFormat>(vp->cfg.out_pix_fmt),
                          kScalerFlags, nullptr, nullptr, nullptr);
}

// An encoder that still holds a reference to the shared block keeps it; the
// next picture goes into a fresh block of the same layout.
bool MakeWritable(PackedPicture* pic) {
    AVFrame* f = pic->frame.get();
    if (!f->buf[0] || av_buffer_is_writable(f->buf[0])) return true;
    AVBufferRef* fresh = av_buffer_alloc(pic->block_size);
    if (!fresh) return false;
    av_buffer_unref(&f->buf[0]);
    f->buf[0] = fresh;
    av_image_fill_arrays(f->data, f->linesize, fresh->data, static_cast<AVPixelFormat>(f->format), f->width, f->height,
                         1);
    pic->block = fresh->data;
    return true;
}

// Bytes a BGRA picture of this geometry spans, or -1 for a stride too small.
int64_t BgraSpan(const VideoFrameDesc* p) {
    const int64_t row = int64_t{p->width} * 4;
    if (p->stride < row) return -1;
    return int64_t{p->stride} * (int64_t{p->height} - 1) + row;
}

// The truncated byte count describes a 4:2:0 layout only: other formats
// have no chroma planes to take the rest.
bool FourTwoZero(AVPixelFormat fmt) {
    return fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_NV12 || fmt == AV_PIX_FMT_NV21;
}

// The packed size is what a host following the packed layout sends; for
// even 4:2:0 pictures it equals area + 2 x quarter.
bool DirectCopyWhole(const VideoState* vp, const VideoFrameDesc* p) {
    const int packed =
        av_image_get_buffer_size(static_cast<AVPixelFormat>(vp->cfg.out_pix_fmt), p->width, p->height, 1);
    return packed > 0 && p->size == packed;
}

// Odd 4:2:0 sizes may come with the truncated count: area + 2 x (area / 4).
bool DirectCopyTruncated(const VideoState* vp, const VideoFrameDesc* p) {
    const int64_t area = int64_t{p->width} * p->height;
    return FourTwoZero(static_cast<AVPixelFormat>(vp->cfg.out_pix_fmt)) && area + 2 * (area / 4) == p->size;
}

bool SameGeometry(int32_t w1, int32_t h1, int32_t w2, int32_t h2) { return w1 == w2 && h1 == h2; }

// A scaler for pictures of this size, made and dropped: whether the encode
// thread will be able to make it.
bool ScalerPossible(const VideoState* vp, int32_t width, int32_t height) {
    SwsPtr trial(sws_getContext(width, height, static_cast<AVPixelFormat>(vp->cfg.src_pix_fmt), vp->cfg.out_width,
                                vp->cfg.out_height, static_cast<AVPixelFormat>(vp->cfg.out_pix_fmt), kScalerFlags,
                                nullptr, nullptr, nullptr));
    return trial != nullptr;
}

// Push mode 1, host video thread: the trial, once per size in a row.
bool RingScalerPossible(VideoState* vp, int32_t width, int32_t height) {
    if (SameGeometry(width, height, vp->ring_checked_width, vp->ring_checked_height)) return true;
    if (!ScalerPossible(vp, width, height)) return false;
    vp->ring_checked_width = width;
    vp->ring_checked_height = height;
    return true;
}

int32_t FastPath(VideoState* vp, const VideoFrameDesc* p) {
    AVFrame* f = vp->enc_frame.frame.get();
    RgbPictureTo420(p->data, p->stride, false, vp->cfg.out_width, vp->cfg.out_height, f->data, f->linesize,
                    LayoutOf(static_cast<AVPixelFormat>(vp->cfg.out_pix_fmt)));
    return kOk;
}

int32_t DirectCopy(VideoState* vp, const VideoFrameDesc* p) {
    // The picture is at the output size, which the encoder picture holds.
    const int32_t area = p->width * p->height;
    const int32_t quarter = area / 4;
    const auto fmt = static_cast<AVPixelFormat>(vp->cfg.out_pix_fmt);
    const bool whole = DirectCopyWhole(vp, p);
    const int32_t r = AllocSourceFrame(vp);
    if (r < 0) return r;
    AVFrame* f = vp->enc_frame.frame.get();
    if (whole) {
        uint8_t* planes[4];
        int linesizes[4];
        av_image_fill_arrays(planes, linesizes, p->data, fmt, p->width, p->height, 1);
        av_image_copy(f->data, f->linesize, const_cast<const uint8_t**>(planes), linesizes, fmt, p->width, p->height);
        return kOk;
    }
    // Odd 4:2:0 sizes with the truncated byte count: each chroma plane of the
    // encoder picture is at least quarter bytes, so the copies stay inside.
    std::memcpy(f->data[0], p->data, area);
    if (fmt == AV_PIX_FMT_NV12 || fmt == AV_PIX_FMT_NV21) {
        std::memcpy(f->data[1], p->data + area, 2 * quarter);
    } else {
        std::memcpy(f->data[1], p->data + area, quarter);
        std::memcpy(f->data[2], p->data + area + quarter, quarter);
    }
    return kOk;
}

int32_t GeneralPath(VideoState* vp, const VideoFrameDesc* p, bool libyuv) {
    if (p->width == vp->cfg.src_width && p->height == vp->cfg.src_height) {
        const int32_t r = AllocSourceFrame(vp);
        if (r < 0) return r;
    } else {
        vp->src_frame.Reset();
        vp->sws_ctx.reset();
        vp->cfg.src_width = p->width;
        vp->cfg.src_height = p->height;
        const int32_t a = AllocPackedPicture(&vp->src_frame, static_cast<AVPixelFormat>(vp->cfg.src_pix_fmt),
                                             vp->cfg.src_width, vp->cfg.src_height,
                                             {VARNEK_ERR_SCALE_PICTURE_ALLOC, VARNEK_ERR_SCALE_PIXELS_ALLOC});
        if (a != kOk) {
            DebugLog(a == VARNEK_ERR_SCALE_PICTURE_ALLOC ? trace::kSourcePictureNull : trace::kSourcePixelsNull);
            return a;
        }
        vp->sws_ctx.reset(NewScaler(vp));
        if (!vp->sws_ctx) {
            DebugLog(trace::kScalerFailed);
            return VARNEK_ERR_SCALER_CREATE;
        }
    }
    if (!vp->sws_ctx) {
        DebugLog(trace::kNoScaler);
        return VARNEK_ERR_NO_SCALER;
    }
    AVFrame* f = vp->enc_frame.frame.get();
    const auto src_fmt = static_cast<AVPixelFormat>(vp->cfg.src_pix_fmt);
    const auto out_fmt = static_cast<AVPixelFormat>(vp->cfg.out_pix_fmt);
    // libyuv reads the host's bytes where they are.
    if (libyuv) {
        const int64_t scratch =
            ScratchBytes(src_fmt, p->width, p->height, out_fmt, vp->cfg.out_width, vp->cfg.out_height);
        if (scratch >= 0 && vp->scale_scratch.size() < static_cast<size_t>(scratch)) {
            // Once per size: a larger picture than before.
            std::vector<uint8_t> grown;
            try {
                grown.resize(static_cast<size_t>(scratch));
            } catch (const std::bad_alloc&) {
                return VARNEK_ERR_SCALE_PIXELS_ALLOC;  // as the source picture's allocation
            }
            vp->scale_scratch.swap(grown);
        }
        if (scratch >= 0) {
            return PackedToPlanes(p->data, src_fmt, p->width, p->height, vp->scale_scratch.data(), f->data,
                                  f->linesize, out_fmt, vp->cfg.out_width, vp->cfg.out_height);
        }
    }
    // CheckPicture held the size to the source block exactly.
    std::memcpy(vp->src_frame.block, p->data, p->size);
    AVFrame* s = vp->src_frame.frame.get();
    if (sws_scale(vp->sws_ctx.get(), s->data, s->linesize, 0, vp->cfg.src_height, f->data, f->linesize) < 0) {
        DebugLog(trace::kScaleFailed);
        return VARNEK_ERR_SCALE;
    }
    return kOk;
}

}  // namespace

AVPixelFormat ImageFormatToPixelFormat(int32_t code) {
    switch (code) {
        case VARNEK_IMAGE_RGBA_OR_BGRA: return AV_PIX_FMT_RGBA;
        case VARNEK_IMAGE_NV21: return AV_PIX_FMT_NV21;
        case VARNEK_IMAGE_NV12: return AV_PIX_FMT_NV12;
        case VARNEK_IMAGE_YUV420P: return AV_PIX_FMT_YUV420P;
        case VARNEK_IMAGE_RGBA: return AV_PIX_FMT_RGBA;
        case VARNEK_IMAGE_BGRA: return AV_PIX_FMT_BGRA;
        default: return AV_PIX_FMT_NONE;
    }
}

bool ShareWithEncoder(PackedPicture* pic) {
    AVFrame* f = pic->frame.get();
    if (f->buf[0]) return true;
    f->buf[0] = av_buffer_create(pic->block, pic->block_size, av_buffer_default_free, nullptr, 0);
    return f->buf[0] != nullptr;
}

int64_t PackedPictureBytes(AVPixelFormat fmt, int width, int height) {
    const int size = av_image_get_buffer_size(fmt, width, height, 1);
    return size < 0 ? -1 : int64_t{size} + AV_INPUT_BUFFER_PADDING_SIZE;
}

int32_t AllocPackedPicture(PackedPicture* pic, AVPixelFormat fmt, int width, int height,
                           PictureAllocFailures failures) {
    pic->Reset();
    FramePtr frame(av_frame_alloc());
    if (!frame) return failures.no_frame;
    const int64_t bytes = PackedPictureBytes(fmt, width, height);
    if (bytes < 0 || bytes > INT32_MAX) return failures.no_block;
    auto* block = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(bytes)));
    if (!block) return failures.no_block;
    const int size = av_image_fill_arrays(frame->data, frame->linesize, block, fmt, width, height, 1);
    if (size < 0) {
        av_free(block);
        return failures.no_block;
    }
    std::memset(block + size, 0, static_cast<size_t>(bytes - size));
    frame->format = fmt;
    frame->width = width;
    frame->height = height;
    pic->block = frame->data[0];
    pic->block_size = size;
    pic->frame = std::move(frame);
    return kOk;
}

int32_t AllocSourceFrame(VideoState* vp) {
    if (vp->src_frame) return kOk;
    const int32_t a = AllocPackedPicture(&vp->src_frame, static_cast<AVPixelFormat>(vp->cfg.src_pix_fmt),
                                         vp->cfg.src_width, vp->cfg.src_height,
                                         {VARNEK_ERR_SOURCE_PICTURE_ALLOC, VARNEK_ERR_SOURCE_PIXELS_ALLOC});
    if (a != kOk) return a;
    if (vp->cfg.src_width == vp->cfg.out_width && vp->cfg.src_height == vp->cfg.out_height &&
        vp->cfg.src_pix_fmt == vp->cfg.out_pix_fmt)
        return kOk;
    if (vp->sws_ctx) return kOk;
    vp->sws_ctx.reset(NewScaler(vp));
    if (!vp->sws_ctx) return VARNEK_ERR_SOURCE_SCALER_CREATE;
    return kOk;
}

AVPixelFormat EncoderPictureFormat(AVPixelFormat src, AVPixelFormat configured, const AVPixelFormat* formats) {
    // The same 4:2:0 samples, interleaved: an encoder that takes NV12 (or
    // NV21) gets the host's planes as they are instead of a split, and one
    // that keeps chroma interleaved itself (libx264) no merge of its own
    // either.
    if ((src != AV_PIX_FMT_NV12 && src != AV_PIX_FMT_NV21) || configured != AV_PIX_FMT_YUV420P || !formats)
        return configured;
    for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f)
        if (*f == src) return src;
    return configured;
}

ConversionPath PathOf(const VideoState* vp, const VideoFrameDesc* p) {
    return PathFor(vp, ImageFormatToPixelFormat(p->format), p->width, p->height);
}

ConversionPath PathFor(const VideoState* vp, AVPixelFormat fmt, int32_t width, int32_t height) {
    const bool out_size = SameGeometry(width, height, vp->cfg.out_width, vp->cfg.out_height);
    if (out_size && fmt == AV_PIX_FMT_BGRA && FourTwoZero(static_cast<AVPixelFormat>(vp->cfg.out_pix_fmt)))
        return ConversionPath::kBgraFast;
    if (out_size && fmt == vp->cfg.out_pix_fmt) return ConversionPath::kDirectCopy;
    // The general path reads the picture in the configured format whatever
    // its own code says.
    if (LibyuvConvertible(static_cast<AVPixelFormat>(vp->cfg.src_pix_fmt),
                          static_cast<AVPixelFormat>(vp->cfg.out_pix_fmt)) &&
        LibyuvScales(width, height, vp->cfg.out_width, vp->cfg.out_height))
        return ConversionPath::kLibyuv;
    return ConversionPath::kGeneral;
}

int32_t CheckPicture(const VideoState* vp, const VideoFrameDesc* p) {
    if (!vp->enc_frame) return VARNEK_ERR_NO_ENCODER_PICTURE;
    if (!p->data) return VARNEK_ERR_PICTURE_NO_DATA;
    if (p->size < 0) return VARNEK_ERR_PICTURE_SHORT;
    // The general path would read any other code's bytes as the configured
    // format.
    if (ImageFormatToPixelFormat(p->format) == AV_PIX_FMT_NONE) return VARNEK_ERR_IMAGE_FORMAT;
    switch (PathOf(vp, p)) {
        case ConversionPath::kBgraFast: {
            const int64_t span = BgraSpan(p);
            if (span < 0) return VARNEK_ERR_PICTURE_STRIDE;
            if (p->size < span) return VARNEK_ERR_PICTURE_SHORT;
            return kOk;
        }
        case ConversionPath::kDirectCopy:
            if (!DirectCopyWhole(vp, p) && !DirectCopyTruncated(vp, p)) return VARNEK_ERR_PICTURE_SIZE_MISMATCH;
            return kOk;
        case ConversionPath::kLibyuv:
        case ConversionPath::kGeneral: {
            // The bytes are read as a packed picture of the source format:
            // exactly its block, so neither side is read or written past its
            // end. Checked before anything is allocated for the picture.
            const int block =
                av_image_get_buffer_size(static_cast<AVPixelFormat>(vp->cfg.src_pix_fmt), p->width, p->height, 1);
            if (block < 0) return VARNEK_ERR_SCALE_PIXELS_ALLOC;  // as the allocation for it would fail
            if (p->size > block) return VARNEK_ERR_PICTURE_OVERSIZE;
            if (p->size < block) return VARNEK_ERR_PICTURE_SHORT;
            return kOk;
        }
    }
    return kOk;
}

int32_t CheckPictureForRing(VideoState* vp, const VideoFrameDesc* p) {
    const int32_t r = CheckPicture(vp, p);
    if (r != kOk) return r;
    const int32_t w = vp->ring_src_width, h = vp->ring_src_height;
    const bool configured_is_output =
        SameGeometry(w, h, vp->cfg.out_width, vp->cfg.out_height) && vp->cfg.src_pix_fmt == vp->cfg.out_pix_fmt;
    switch (PathOf(vp, p)) {
        case ConversionPath::kBgraFast: return kOk;
        case ConversionPath::kDirectCopy:
            // The first direct copy makes the source picture, and a scaler
            // when the configured input differs from the output.
            if (!configured_is_output && !RingScalerPossible(vp, w, h)) return VARNEK_ERR_SOURCE_SCALER_CREATE;
            return kOk;
        case ConversionPath::kLibyuv:
        case ConversionPath::kGeneral: {
            const bool configured = SameGeometry(p->width, p->height, w, h);
            // Pictures of the configured size need the scaler that exists
            // only when input and output differ.
            if (configured && configured_is_output) return VARNEK_ERR_NO_SCALER;
            if (!RingScalerPossible(vp, p->width, p->height)) return configured ? VARNEK_ERR_SOURCE_SCALER_CREATE : VARNEK_ERR_SCALER_CREATE;
            return kOk;
        }
    }
    return kOk;
}

int32_t ConvertedPictureSize(const VideoState* vp) {
    const int size = av_image_get_buffer_size(static_cast<AVPixelFormat>(vp->cfg.out_pix_fmt), vp->cfg.out_width,
                                              vp->cfg.out_height, 1);
    return size > 0 ? size : -1;
}

bool ConvertedOnPush(const VideoState* vp, AVPixelFormat fmt, int32_t width, int32_t height) {
    switch (PathFor(vp, fmt, width, height)) {
        case ConversionPath::kBgraFast: return true;
        case ConversionPath::kLibyuv: {
            // At the output size, or scaled a strip at a time: libyuv or the
            // rows with a few rows of scratch of their own, nothing of the
            // encode thread's state; the slot then holds the output picture,
            // which the encoder reads in place, not the larger input.
            const auto src = static_cast<AVPixelFormat>(vp->cfg.src_pix_fmt);
            return SameGeometry(width, height, vp->cfg.out_width, vp->cfg.out_height) ||
                   StripScaled(src, width, height, vp->cfg.out_width, vp->cfg.out_height);
        }
        default: return false;
    }
}

bool ConvertOnPushInto(const VideoState* vp, const VideoFrameDesc* p, uint8_t* block) {
    uint8_t* data[4];
    int linesize[4];
    const auto out_fmt = static_cast<AVPixelFormat>(vp->cfg.out_pix_fmt);
    const int out_w = vp->cfg.out_width, out_h = vp->cfg.out_height;
    av_image_fill_arrays(data, linesize, block, out_fmt, out_w, out_h, 1);
    const Layout420 layout = LayoutOf(out_fmt);
    if (PathOf(vp, p) == ConversionPath::kBgraFast) {
        RgbPictureTo420(p->data, p->stride, false, out_w, out_h, data, linesize, layout);
        return true;
    }
    // Read as the general path reads it: packed, in the configured format.
    const auto src = static_cast<AVPixelFormat>(vp->cfg.src_pix_fmt);
    if (SameGeometry(p->width, p->height, out_w, out_h) && (src == AV_PIX_FMT_BGRA || src == AV_PIX_FMT_RGBA)) {
        RgbPictureTo420(p->data, p->width * 4, src == AV_PIX_FMT_RGBA, out_w, out_h, data, linesize, layout);
        return true;
    }
    // At the output size libyuv converts without scratch.
    std::unique_ptr<uint8_t[]> strips(new (std::nothrow) uint8_t[StripScratchBytes(p->width)]);
    if (!strips) return false;
    return PackedToPlanes(p->data, src, p->width, p->height, strips.get(), data, linesize, out_fmt, out_w, out_h) == kOk;
}

FramePtr FrameOverPacked(const VideoState* vp, const VideoFrameDesc* p, void (*release)(void*, uint8_t*),
                         void* opaque, int32_t* result) {
    const int32_t size = ConvertedPictureSize(vp);
    if (!SameGeometry(p->width, p->height, vp->cfg.out_width, vp->cfg.out_height) || size <= 0 || p->size != size) {
        *result = VARNEK_ERR_PICTURE_SHORT;
        return nullptr;
    }
    *result = VARNEK_ERR_PICTURE_BUFFER;
    FramePtr frame(av_frame_alloc());
    if (!frame) return nullptr;
    const auto fmt = static_cast<AVPixelFormat>(vp->cfg.out_pix_fmt);
    if (av_image_fill_arrays(frame->data, frame->linesize, p->data, fmt, p->width, p->height, 1) < 0) return nullptr;
    // Read-only: an encoder that would write into the picture copies it first.
    frame->buf[0] = av_buffer_create(p->data, size, release, opaque, AV_BUFFER_FLAG_READONLY);
    if (!frame->buf[0]) return nullptr;
    frame->format = fmt;
    frame->width = p->width;
    frame->height = p->height;
    *result = kOk;
    return frame;
}

int32_t SwscalePicture_Varnek(VideoState* vp, const VideoFrameDesc* p) {
    const int32_t checked = CheckPicture(vp, p);
    if (checked != kOk) return checked;
    if (!MakeWritable(&vp->enc_frame)) return VARNEK_ERR_PICTURE_BUFFER;
    switch (PathOf(vp, p)) {
        case ConversionPath::kBgraFast: return FastPath(vp, p);
        case ConversionPath::kDirectCopy: return DirectCopy(vp, p);
        case ConversionPath::kLibyuv: return GeneralPath(vp, p, true);
        case ConversionPath::kGeneral: break;
    }
    return GeneralPath(vp, p, false);
}

}  // namespace varnek
