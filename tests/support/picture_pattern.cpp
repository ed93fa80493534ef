/*
 * Draws test pictures, brings pictures of other formats to planar 4:2:0 and scores how closely two
 * of them agree. Both converters fill a Yuv420 whose tightly packed chroma planes round odd sizes
 * up, so ComparePictures can match a source against a decoded frame plane by plane. PackYuv goes
 * the other way and lays the planes out as one buffer.
 */
#include "support/picture_pattern.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace varnek::test {

std::vector<uint8_t> BgraPattern(int width, int height, int index, int stride) {
    if (stride == 0) stride = width * 4;
    // A nonzero stride must be at least 4 * width, or rows would overlap and the last would run
    // past the buffer.
    std::vector<uint8_t> out(static_cast<size_t>(stride) * height, 0x55);
    // For 96 x 64 the block is 64 / 6 = 10 pixels wide; index 1 puts it at (37, 23), and index 3
    // wraps to (111 % 86, 69 % 54) = (25, 15). The index must not be negative.
    const int block = std::max(4, std::min(width, height) / 6);
    const int bx = (index * 37) % std::max(1, width - block);
    const int by = (index * 23) % std::max(1, height - block);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = out.data() + static_cast<size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            uint8_t* px = row + 4 * x;
            const bool in_block = x >= bx && x < bx + block && y >= by && y < by + block;
            // Blue runs from 30 to 190 downwards, green from 200 to 50 rightwards, and red stays
            // within 40 to 220, so no value wraps in a byte.
            px[0] = static_cast<uint8_t>(in_block ? 240 : 30 + 160 * y / std::max(1, height - 1));          // B
            px[1] = static_cast<uint8_t>(in_block ? 240 : 200 - 150 * x / std::max(1, width - 1));         // G
            px[2] = static_cast<uint8_t>(in_block ? 40 : 130 + 90 * std::sin(x / 23.0 + y / 31.0));          // R
            px[3] = 255;
        }
    }
    return out;
}

Yuv420 ToYuv420(const uint8_t* data, AVPixelFormat fmt, int width, int height, int stride, int out_w, int out_h) {
    const uint8_t* planes[4] = {};
    int linesizes[4] = {};
    av_image_fill_arrays(const_cast<uint8_t**>(planes), linesizes, data, fmt, width, height, 1);
    // Only plane 0 gets the caller's stride; pointers and line sizes of further planes stay those
    // of the tight layout, so a stride suits single-plane formats.
    if (stride) linesizes[0] = stride;
    Yuv420 out;
    out.width = out_w;
    out.height = out_h;
    out.y.resize(static_cast<size_t>(out_w) * out_h);
    out.u.resize(static_cast<size_t>(out.ChromaWidth()) * out.ChromaHeight());
    out.v.resize(out.u.size());
    uint8_t* dst[4] = {out.y.data(), out.u.data(), out.v.data(), nullptr};
    int dst_lines[4] = {out_w, out.ChromaWidth(), out.ChromaWidth(), 0};
    SwsContext* sws =
        sws_getContext(width, height, fmt, out_w, out_h, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!sws) throw std::runtime_error("no scaler");
    sws_scale(sws, planes, linesizes, 0, height, dst, dst_lines);
    sws_freeContext(sws);
    return out;
}

Yuv420 FrameToYuv420(const AVFrame* f) {
    const auto fmt = static_cast<AVPixelFormat>(f->format);
    Yuv420 out;
    out.width = f->width;
    out.height = f->height;
    out.y.resize(static_cast<size_t>(f->width) * f->height);
    out.u.resize(static_cast<size_t>(out.ChromaWidth()) * out.ChromaHeight());
    out.v.resize(out.u.size());
    uint8_t* dst[4] = {out.y.data(), out.u.data(), out.v.data(), nullptr};
    int dst_lines[4] = {f->width, out.ChromaWidth(), out.ChromaWidth(), 0};
    if (fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P) {
        // Copies row by row because decoder lines may be padded; full-range YUVJ420P samples are
        // kept as they are, without a range conversion.
        av_image_copy(dst, dst_lines, const_cast<const uint8_t**>(f->data), f->linesize, AV_PIX_FMT_YUV420P,
                      f->width, f->height);
        return out;
    }
    if (fmt == AV_PIX_FMT_NV12 || fmt == AV_PIX_FMT_NV21) {
        // Split by hand: the scaler misreads odd-width interleaved chroma.
        const int cw = out.ChromaWidth(), ch = out.ChromaHeight();
        const bool nv21 = fmt == AV_PIX_FMT_NV21;
        for (int y = 0; y < f->height; ++y)
            std::memcpy(out.y.data() + size_t(y) * f->width, f->data[0] + size_t(y) * f->linesize[0], f->width);
        for (int y = 0; y < ch; ++y)
            for (int x = 0; x < cw; ++x) {
                // Each chroma sample pair takes two bytes: a picture 5 pixels wide has 3 pairs, 6
                // bytes, per chroma row. NV21 stores V first.
                const uint8_t* uv = f->data[1] + size_t(y) * f->linesize[1] + 2 * x;
                out.u[size_t(y) * cw + x] = uv[nv21 ? 1 : 0];
                out.v[size_t(y) * cw + x] = uv[nv21 ? 0 : 1];
            }
        return out;
    }
    SwsContext* sws = sws_getContext(f->width, f->height, fmt, f->width, f->height, AV_PIX_FMT_YUV420P, SWS_BICUBIC,
                                     nullptr, nullptr, nullptr);
    if (!sws) throw std::runtime_error("no scaler");
    sws_scale(sws, f->data, f->linesize, 0, f->height, dst, dst_lines);
    sws_freeContext(sws);
    return out;
}

std::vector<uint8_t> PackYuv(const Yuv420& pic, AVPixelFormat fmt) {
    std::vector<uint8_t> out(pic.y);
    if (fmt == AV_PIX_FMT_YUV420P) {
        out.insert(out.end(), pic.u.begin(), pic.u.end());
        out.insert(out.end(), pic.v.begin(), pic.v.end());
        return out;
    }
    const bool nv21 = fmt == AV_PIX_FMT_NV21;
    // A format other than YUV420P or NV21 ends up in NV12 order. A 5 x 3 picture takes 15 luma
    // bytes plus 6 pairs, 27 in all.
    for (size_t i = 0; i < pic.u.size(); ++i) {
        out.push_back(nv21 ? pic.v[i] : pic.u[i]);
        out.push_back(nv21 ? pic.u[i] : pic.v[i]);
    }
    return out;
}

namespace {
// Mean squared error against a peak of 255: planes that differ by 1 in every byte give 10 *
// log10(65025), about 48.1 dB. Empty or unequal planes score 0, and identical ones return early
// because their error of zero would be a divisor.
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * a.size() / sum);
}
}  // namespace

double PlanePsnr::Min() const { return std::min({y, u, v}); }

PlanePsnr ComparePictures(const Yuv420& a, const Yuv420& b) {
    // All-zero scores make a size mismatch fail a minimum threshold.
    if (a.width != b.width || a.height != b.height) return {};
    return {Psnr(a.y, b.y), Psnr(a.u, b.u), Psnr(a.v, b.v)};
}

}  // namespace varnek::test
