// Every input format and size against BGRA at the output size, in one run:
// frame rate and push cost through the C interface (push modes 0 and 1,
// libx264 with the library's tuning), and the conversion alone against
// what libswscale took for the same picture (a copy into the source picture
// and one sws_scale, bicubic), and the conversion of one picture in the
// cache.
//
//   varnek_format_bench [frames] [rounds]      all cores (default 300 frames, 3 rounds)
//   taskset -c 0,1 varnek_format_bench        two cores
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <libyuv.h>

#include "instance/encoder_instance.h"
#include "support/lone_stage.h"
#include "varnek/varnek.h"
#include "video/picture_conversion.h"
#include "video/picture_ring.h"

using namespace varnek;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFps = 30;
constexpr int kBitrateKbps = 4000;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

struct Case {
    const char* name;
    int32_t code;  // configured input format and per-picture code
    int in_w, in_h, out_w, out_h;
    const char* against;  // the case whose fast conversion it is compared with, or null
};

// 1080p BGRA first: every ratio is against it.
const Case kCases[] = {
    {"1080p BGRA", VARNEK_IMAGE_BGRA, 1920, 1080, 1920, 1080, nullptr},
    {"1080p RGBA", VARNEK_IMAGE_RGBA, 1920, 1080, 1920, 1080, nullptr},
    {"1080p NV12", VARNEK_IMAGE_NV12, 1920, 1080, 1920, 1080, nullptr},
    {"1080p YUV420P", VARNEK_IMAGE_YUV420P, 1920, 1080, 1920, 1080, nullptr},
    {"1080p NV21", VARNEK_IMAGE_NV21, 1920, 1080, 1920, 1080, nullptr},
    {"1080p BGRA->720p", VARNEK_IMAGE_BGRA, 1920, 1080, 1280, 720, "1080p BGRA"},
    {"1080p RGBA->720p", VARNEK_IMAGE_RGBA, 1920, 1080, 1280, 720, "1080p RGBA"},
    {"1080p NV12->720p", VARNEK_IMAGE_NV12, 1920, 1080, 1280, 720, "1080p NV12"},
    {"1080p NV21->720p", VARNEK_IMAGE_NV21, 1920, 1080, 1280, 720, "1080p NV21"},
    {"1080p YUV420P->720p", VARNEK_IMAGE_YUV420P, 1920, 1080, 1280, 720, "1080p YUV420P"},
    {"4K NV12->1080p", VARNEK_IMAGE_NV12, 3840, 2160, 1920, 1080, nullptr},
    {"1440p BGRA->720p", VARNEK_IMAGE_BGRA, 2560, 1440, 1280, 720, nullptr},
    {"720p BGRA", VARNEK_IMAGE_BGRA, 1280, 720, 1280, 720, nullptr},
    {"4K BGRA->1080p", VARNEK_IMAGE_BGRA, 3840, 2160, 1920, 1080, nullptr},
};

AVPixelFormat PixelFormat(int32_t code) {
    switch (code) {
        case VARNEK_IMAGE_RGBA: return AV_PIX_FMT_RGBA;
        case VARNEK_IMAGE_NV12: return AV_PIX_FMT_NV12;
        case VARNEK_IMAGE_NV21: return AV_PIX_FMT_NV21;
        case VARNEK_IMAGE_YUV420P: return AV_PIX_FMT_YUV420P;
        default: return AV_PIX_FMT_BGRA;
    }
}

// Moving gradients, four pictures cycled, packed in the case's format.
std::vector<std::vector<uint8_t>> MakePictures(int32_t code, int w, int h) {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> bgra(size_t(w) * h * 4);
    for (int f = 0; f < 4; ++f) {
        uint8_t* p = bgra.data();
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x, p += 4) {
                p[0] = uint8_t((x + 3 * f) * 255 / w);
                p[1] = uint8_t((y + 5 * f) * 255 / h);
                p[2] = uint8_t(128 + 100 * std::sin((x + y + 7 * f) / 40.0));
                p[3] = 255;
            }
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        const size_t area = size_t(w) * h, quarter = size_t(cw) * ch;
        std::vector<uint8_t> pic;
        switch (code) {
            case VARNEK_IMAGE_BGRA: pic = bgra; break;
            case VARNEK_IMAGE_RGBA:
                pic.resize(bgra.size());
                libyuv::ARGBToABGR(bgra.data(), w * 4, pic.data(), w * 4, w, h);
                break;
            case VARNEK_IMAGE_YUV420P:
                pic.resize(area + 2 * quarter);
                libyuv::ARGBToI420(bgra.data(), w * 4, pic.data(), w, pic.data() + area, cw,
                                   pic.data() + area + quarter, cw, w, h);
                break;
            default:
                pic.resize(area + 2 * quarter);
                (code == VARNEK_IMAGE_NV12 ? libyuv::ARGBToNV12 : libyuv::ARGBToNV21)(bgra.data(), w * 4, pic.data(), w,
                                                                                      pic.data() + area, cw * 2, w, h);
        }
        out.push_back(std::move(pic));
    }
    return out;
}

struct Run {
    double fps = 0;      // pictures over the time from the start to the file done
    double push_ms = 0;  // mean time in apiEncoderPushVideo
};

// count pictures through the C interface as fast as the library takes them;
// in push mode 1 with at most four waiting, so that none is dropped.
Run Record(const Case& c, int mode, const std::vector<std::vector<uint8_t>>& pics, int count, const std::string& path) {
    Run run;
    const auto t0 = Clock::now();
    VarnekHandle hd = apiEncoderCreate();
    apiEncoderSetImageSize(hd, c.in_w, c.in_h);
    apiEncoderSetImageFormat(hd, c.code);
    apiEncoderSetOutputSize(hd, c.out_w, c.out_h);
    apiEncoderSetOutputPath(hd, path.c_str());
    apiEncoderSetFps(hd, kFps);
    apiEncoderSetVideoBitrate(hd, kBitrateKbps);
    apiEncoderSetVideoPktPushMode(hd, mode);
    if (apiEncoderEncode(hd) != 1) {
        std::fprintf(stderr, "%s: start failed\n", c.name);
        apiEncoderClose(hd);
        return run;
    }
    PictureRing* ring = mode == 1 ? FromHandle(hd)->video->Ring() : nullptr;
    const bool rgb = c.code == VARNEK_IMAGE_BGRA || c.code == VARNEK_IMAGE_RGBA;
    double pushing = 0;
    for (int i = 0; i < count; ++i) {
        while (ring && ring->Count() >= 4) std::this_thread::sleep_for(std::chrono::microseconds(200));
        const auto& p = pics[i % pics.size()];
        VideoFrameDesc d{c.code,           c.in_w, c.in_h, rgb ? c.in_w * 4 : c.in_w, const_cast<uint8_t*>(p.data()),
                         int32_t(p.size())};
        const auto p0 = Clock::now();
        if (apiEncoderPushVideo(hd, &d, int64_t(i) * 1000 / kFps) != 1) {
            std::fprintf(stderr, "%s: push failed\n", c.name);
            break;
        }
        pushing += Seconds(p0);
    }
    apiEncodePushVideoTrailer(hd);
    while (apiEncodeIsDone(hd) != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    apiEncoderClose(hd);
    run.fps = count / Seconds(t0);
    run.push_ms = pushing * 1000 / count;
    return run;
}

// The conversion alone, ms per picture (the median picture): the library's, and libswscale's as
// the general path ran it (the bytes copied into a source picture, then one
// bicubic sws_scale), in turn on the same pictures.
struct Conversion {
    double now_ms = 0, swscale_ms = 0, cached_ms = 0;
};

Conversion ConvertAlone(const Case& c, const std::vector<std::vector<uint8_t>>& pics) {
    test::LoneVideoStage stage;
    stage.snapshot.src_width = c.in_w;
    stage.snapshot.src_height = c.in_h;
    stage.snapshot.src_pix_fmt = PixelFormat(c.code);
    stage.snapshot.out_width = c.out_w;
    stage.snapshot.out_height = c.out_h;
    const AVPixelFormat fmt = PixelFormat(c.code);
    // The encoder picture the recording gets (NV12 input: NV12).
    const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
    const AVPixelFormat enc = EncoderPictureFormat(fmt, AV_PIX_FMT_YUV420P, x264 ? x264->pix_fmts : nullptr);
    stage.snapshot.out_pix_fmt = enc;
    AllocPackedPicture(&stage.video.enc_frame, enc, c.out_w, c.out_h, kEncoderPictureFailures);
    PackedPicture source;
    AllocPackedPicture(&source, fmt, c.in_w, c.in_h, kEncoderPictureFailures);
    SwsPtr sws(sws_getContext(c.in_w, c.in_h, fmt, c.out_w, c.out_h, enc, SWS_BICUBIC, nullptr, nullptr, nullptr));
    AVFrame* out = stage.video.enc_frame.frame.get();
    const bool rgb = c.code == VARNEK_IMAGE_BGRA || c.code == VARNEK_IMAGE_RGBA;
    const auto convert = [&](const std::vector<uint8_t>& p) {
        VideoFrameDesc d{c.code,           c.in_w, c.in_h, rgb ? c.in_w * 4 : c.in_w, const_cast<uint8_t*>(p.data()),
                         int32_t(p.size())};
        SwscalePicture_Varnek(&stage.video, &d);
    };
    const auto swscale = [&](const std::vector<uint8_t>& p) {
        std::memcpy(source.block, p.data(), p.size());
        AVFrame* s = source.frame.get();
        sws_scale(sws.get(), s->data, s->linesize, 0, c.in_h, out->data, out->linesize);
    };
    convert(pics[0]);  // makes the source picture and scaler outside the timing
    swscale(pics[0]);
    // The median picture: on a shared machine a mean is mostly the others' load.
    const int n = c.in_w * c.in_h > 4000000 ? 21 : 61;
    std::vector<double> now, before;
    for (int i = 0; i < n; ++i) {
        const auto& p = pics[i % pics.size()];
        auto t = Clock::now();
        convert(p);
        now.push_back(Seconds(t) * 1000);
        t = Clock::now();
        swscale(p);
        before.push_back(Seconds(t) * 1000);
    }
    std::sort(now.begin(), now.end());
    std::sort(before.begin(), before.end());
    Conversion r;
    r.now_ms = now[n / 2];
    r.swscale_ms = before[n / 2];
    // One picture again and again, the best: the filters' own cost, with
    // the picture in the cache and the others' load mostly gone.
    r.cached_ms = 1e9;
    for (int i = 0; i < 200; ++i) {
        const auto t = Clock::now();
        convert(pics[0]);
        r.cached_ms = std::min(r.cached_ms, Seconds(t) * 1000);
    }
    return r;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string Range(const std::vector<double>& v, const char* fmt) {
    char buf[160];
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    char m[32], l[32], h[32];
    std::snprintf(m, sizeof m, fmt, Median(v));
    std::snprintf(l, sizeof l, fmt, *lo);
    std::snprintf(h, sizeof h, fmt, *hi);
    std::snprintf(buf, sizeof buf, "%s (%s..%s)", m, l, h);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_QUIET);
    const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    const std::string path = dir + "/varnek-format-bench.mp4";
    cpu_set_t cpus;
    const int usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
    std::printf("formats and sizes, %d pictures a run (4K: half), %d rounds, %d fps, %d kbit/s, libx264, %d cores\n",
                count, rounds, kFps, kBitrateKbps, usable);
    // Per case: fps, push cost, conversion; and each round's ratios to 1080p
    // BGRA of the same round, so that the machine's moods fall on both alike.
    struct Figures {
        std::vector<double> fps[2], push[2], fps_ratio[2], push_ratio[2], conv, swscale, speedup, scaled_ratio;
        std::vector<double> cached, cached_ratio;
    };
    std::map<std::string, Figures> fig;
    std::map<std::string, std::vector<std::vector<uint8_t>>> pics;
    for (const Case& c : kCases) pics[c.name] = MakePictures(c.code, c.in_w, c.in_h);
    for (int r = 0; r < rounds; ++r) {
        std::map<std::string, double> conv_now, cached_now;
        for (const Case& c : kCases) {
            const Conversion cv = ConvertAlone(c, pics[c.name]);
            Figures& f = fig[c.name];
            f.conv.push_back(cv.now_ms);
            f.swscale.push_back(cv.swscale_ms);
            f.speedup.push_back(cv.swscale_ms / cv.now_ms);
            conv_now[c.name] = cv.now_ms;
            if (c.against) f.scaled_ratio.push_back(cv.now_ms / conv_now[c.against]);
            f.cached.push_back(cv.cached_ms);
            cached_now[c.name] = cv.cached_ms;
            if (c.against) f.cached_ratio.push_back(cv.cached_ms / cached_now[c.against]);
            for (int mode = 0; mode < 2; ++mode) {
                const int n = c.in_w * c.in_h > 4000000 ? count / 2 : count;
                const Run run = Record(c, mode, pics[c.name], n, path);
                f.fps[mode].push_back(run.fps);
                f.push[mode].push_back(run.push_ms);
                const Figures& ref = fig[kCases[0].name];
                f.fps_ratio[mode].push_back(run.fps / ref.fps[mode].back());
                f.push_ratio[mode].push_back(run.push_ms / ref.push[mode].back());
            }
        }
    }
    std::remove(path.c_str());
    std::printf("median (least..most) over the rounds; x BGRA: each round's ratio to 1080p BGRA at the output size\n");
    for (int mode = 0; mode < 2; ++mode) {
        std::printf("push mode %d\n  %-20s %-26s %-22s %-24s %s\n", mode, "case", "fps", "x BGRA fps", "push ms",
                    "x BGRA push");
        for (const Case& c : kCases) {
            const Figures& f = fig[c.name];
            std::printf("  %-20s %-26s %-22s %-24s %s\n", c.name, Range(f.fps[mode], "%.1f").c_str(),
                        Range(f.fps_ratio[mode], "%.2f").c_str(), Range(f.push[mode], "%.2f").c_str(),
                        Range(f.push_ratio[mode], "%.2f").c_str());
        }
    }
    std::printf("conversion alone, ms per picture\n  %-20s %-24s %-24s %-20s %s\n", "case", "now", "libswscale",
                "libswscale / now", "scaled / unscaled");
    for (const Case& c : kCases) {
        const Figures& f = fig[c.name];
        std::printf("  %-20s %-24s %-24s %-20s %s\n", c.name, Range(f.conv, "%.3f").c_str(),
                    Range(f.swscale, "%.3f").c_str(), Range(f.speedup, "%.2f").c_str(),
                    c.against ? Range(f.scaled_ratio, "%.2f").c_str() : "");
    }
    std::printf("conversion in the cache, ms per picture (one picture, best of 200)\n  %-20s %-24s %s\n", "case",
                "now", "scaled / unscaled");
    for (const Case& c : kCases) {
        const Figures& f = fig[c.name];
        std::printf("  %-20s %-24s %s\n", c.name, Range(f.cached, "%.4f").c_str(),
                    c.against ? Range(f.cached_ratio, "%.2f").c_str() : "");
    }
    return 0;
}
