#include "video/picture_scaling.h"

#include <libyuv.h>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "video/bgra_rows.h"

namespace varnek {

namespace {

bool Rgb(AVPixelFormat f) { return f == AV_PIX_FMT_BGRA || f == AV_PIX_FMT_RGBA; }
bool Out420(AVPixelFormat f) { return f == AV_PIX_FMT_YUV420P || f == AV_PIX_FMT_NV12; }

struct Planes {
    uint8_t* data[4] = {};
    int linesize[4] = {};
};

// The plane pointers of a packed picture (align 1), as FFmpeg lays it out.
Planes PackedPlanes(const uint8_t* block, AVPixelFormat fmt, int w, int h) {
    Planes p;
    av_image_fill_arrays(p.data, p.linesize, block, fmt, w, h, 1);
    return p;
}

// Same size, src into out.
void Convert(const Planes& s, AVPixelFormat src, uint8_t* const d[], const int dl[], AVPixelFormat out, int w, int h) {
    const bool nv12 = out == AV_PIX_FMT_NV12;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    if (Rgb(src)) {
        RgbPictureTo420(s.data[0], s.linesize[0], src == AV_PIX_FMT_RGBA, w, h, d, dl, nv12);
    } else if (src == AV_PIX_FMT_YUV420P) {
        if (nv12)
            libyuv::I420ToNV12(s.data[0], s.linesize[0], s.data[1], s.linesize[1], s.data[2], s.linesize[2], d[0],
                               dl[0], d[1], dl[1], w, h);
        else
            libyuv::I420Copy(s.data[0], s.linesize[0], s.data[1], s.linesize[1], s.data[2], s.linesize[2], d[0], dl[0],
                             d[1], dl[1], d[2], dl[2], w, h);
    } else if (src == AV_PIX_FMT_NV12) {
        if (nv12) {
            libyuv::CopyPlane(s.data[0], s.linesize[0], d[0], dl[0], w, h);
            libyuv::CopyPlane(s.data[1], s.linesize[1], d[1], dl[1], 2 * cw, ch);
        } else {
            libyuv::NV12ToI420(s.data[0], s.linesize[0], s.data[1], s.linesize[1], d[0], dl[0], d[1], dl[1], d[2],
                               dl[2], w, h);
        }
    } else {  // NV21
        if (nv12)
            libyuv::NV21ToNV12(s.data[0], s.linesize[0], s.data[1], s.linesize[1], d[0], dl[0], d[1], dl[1], w, h);
        else
            libyuv::NV21ToI420(s.data[0], s.linesize[0], s.data[1], s.linesize[1], d[0], dl[0], d[1], dl[1], d[2],
                               dl[2], w, h);
    }
}

}  // namespace

bool LibyuvConvertible(AVPixelFormat src, AVPixelFormat out) {
    return Out420(out) && (Rgb(src) || src == AV_PIX_FMT_YUV420P || src == AV_PIX_FMT_NV12 || src == AV_PIX_FMT_NV21);
}

bool LibyuvScales(int sw, int sh, int dw, int dh) {
    const auto exact_step = [](int64_t from, int64_t to) { return from == to || from == 2 * to || 2 * from == 3 * to; };
    return dw > 0 && dh > 0 && exact_step(sw, dw) && exact_step(sh, dh);
}

int64_t ScratchBytes(AVPixelFormat src, int sw, int sh, AVPixelFormat out, int dw, int dh) {
    if (sw == dw && sh == dh) return 0;
    const int64_t in_planar = src == AV_PIX_FMT_YUV420P ? 0 : av_image_get_buffer_size(AV_PIX_FMT_YUV420P, sw, sh, 1);
    const int64_t out_chroma = out == AV_PIX_FMT_NV12 ? int64_t{(dw + 1) / 2} * ((dh + 1) / 2) * 2 : 0;
    if (in_planar < 0) return -1;
    return in_planar + out_chroma;
}

int PackedToPlanes(const uint8_t* src, AVPixelFormat src_fmt, int sw, int sh, uint8_t* scratch, uint8_t* const dst[],
                   const int dl[], AVPixelFormat out_fmt, int dw, int dh) {
    if (!LibyuvConvertible(src_fmt, out_fmt) || !LibyuvScales(sw, sh, dw, dh)) return -1;
    const Planes s = PackedPlanes(src, src_fmt, sw, sh);
    if (sw == dw && sh == dh) {
        Convert(s, src_fmt, dst, dl, out_fmt, sw, sh);
        return 0;
    }
    // Planar at the input size: libyuv's NV12 scaler filters the chroma
    // pairs far worse than its planar one (3 dB at 1.5:1 here).
    Planes in = s;
    if (src_fmt != AV_PIX_FMT_YUV420P) {
        in = PackedPlanes(scratch, AV_PIX_FMT_YUV420P, sw, sh);
        Convert(s, src_fmt, in.data, in.linesize, AV_PIX_FMT_YUV420P, sw, sh);
        scratch += av_image_get_buffer_size(AV_PIX_FMT_YUV420P, sw, sh, 1);
    }
    // Bilinear: as good as box wherever box applies (exact 2:1 is the same
    // average), better at other steps.
    const auto filter = libyuv::kFilterBilinear;
    if (out_fmt == AV_PIX_FMT_YUV420P) {
        libyuv::I420Scale(in.data[0], in.linesize[0], in.data[1], in.linesize[1], in.data[2], in.linesize[2], sw, sh,
                          dst[0], dl[0], dst[1], dl[1], dst[2], dl[2], dw, dh, filter);
        return 0;
    }
    const int cw = (dw + 1) / 2, ch = (dh + 1) / 2;
    uint8_t* u = scratch;
    uint8_t* v = scratch + int64_t{cw} * ch;
    libyuv::I420Scale(in.data[0], in.linesize[0], in.data[1], in.linesize[1], in.data[2], in.linesize[2], sw, sh,
                      dst[0], dl[0], u, cw, v, cw, dw, dh, filter);
    libyuv::MergeUVPlane(u, cw, v, cw, dst[1], dl[1], cw, ch);
    return 0;
}

}  // namespace varnek
