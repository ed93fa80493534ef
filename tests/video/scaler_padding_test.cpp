// libswscale's vector loads read past the last row of a picture under 64
// pixels wide (the fuzzer's SEGV in libswscale): every buffer the library
// gives it carries FFmpeg's input padding. Each source is placed so that the
// bytes the library allocates for it end against an unreadable page.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/ffmpeg.h"
#include "rmvb/rm_file_encoder.h"
#include "video/picture_conversion.h"

namespace varnek {
namespace {

// `bytes` readable bytes that end where a PROT_NONE page begins.
class AgainstGuardPage {
public:
    explicit AgainstGuardPage(size_t bytes) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        span_ = (bytes + page - 1) / page * page + page;
        void* m = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return;
        map_ = static_cast<uint8_t*>(m);
        mprotect(map_ + span_ - page, page, PROT_NONE);
        data_ = map_ + span_ - page - bytes;
        std::memset(data_, 0x80, bytes);
    }
    ~AgainstGuardPage() {
        if (map_) munmap(map_, span_);
    }
    uint8_t* data() const { return data_; }

private:
    uint8_t* map_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t span_ = 0;
};

FramePtr Yuv420(int width, int height) {
    FramePtr f(av_frame_alloc());
    f->width = width;
    f->height = height;
    f->format = AV_PIX_FMT_YUV420P;
    EXPECT_GE(av_frame_get_buffer(f.get(), 0), 0);
    return f;
}

// The RealMedia component's copy of a picture, scaled to its output size.
TEST(ScalerPadding, RealMediaPictureCopy) {
    SwsPtr sws;
    for (uint32_t w = 1; w < 64; ++w)
        for (uint32_t h : {1u, 2u, 3u, 7u, 16u, 33u}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
            AgainstGuardPage src(RmPictureBytes(w, h));
            ASSERT_NE(src.data(), nullptr);
            FramePtr yuv = Yuv420(RmFitSide(w), RmFitSide(h));
            SwsContext* s = sws.release();
            EXPECT_TRUE(RmScalePicture(&s, src.data(), int(w), int(h), yuv.get()));
            sws.reset(s);
        }
}

// The source picture of the general conversion path, BGRA and the planar
// formats, scaled as the library's scaler does.
TEST(ScalerPadding, SourcePictureBlock) {
    for (AVPixelFormat fmt : {AV_PIX_FMT_BGRA, AV_PIX_FMT_RGBA, AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P})
        for (int w = 1; w < 64; ++w)
            for (int h : {1, 2, 3, 7, 16, 33}) {
                SCOPED_TRACE(std::string(av_get_pix_fmt_name(fmt)) + " " + std::to_string(w) + "x" + std::to_string(h));
                const int64_t bytes = PackedPictureBytes(fmt, w, h);
                ASSERT_GT(bytes, 0);
                AgainstGuardPage src(static_cast<size_t>(bytes));
                ASSERT_NE(src.data(), nullptr);
                uint8_t* planes[4] = {};
                int linesizes[4] = {};
                ASSERT_GE(av_image_fill_arrays(planes, linesizes, src.data(), fmt, w, h, 1), 0);
                const int out_w = (w + 15) / 16 * 16, out_h = (h + 1) / 2 * 2;
                FramePtr yuv = Yuv420(out_w, out_h);
                SwsPtr sws(sws_getContext(w, h, fmt, out_w, out_h, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr,
                                          nullptr));
                ASSERT_TRUE(sws);
                EXPECT_GT(sws_scale(sws.get(), planes, linesizes, 0, h, yuv->data, yuv->linesize), 0);
            }
}

}  // namespace
}  // namespace varnek
