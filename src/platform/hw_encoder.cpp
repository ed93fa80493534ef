#include "platform/hw_encoder.h"

#include <strings.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace varnek {

namespace {

// FFmpeg's own encoders behind the hardware names. "cuda264" named the
// CUDA-based encoder that drivers dropped long ago; on Linux NVENC is the one
// NVIDIA H.264 encoder FFmpeg 5.1 carries, and it takes software pictures
// through CUDA itself, so both NVIDIA names land on h264_nvenc.
constexpr const char* kNvencH264 = "h264_nvenc";
constexpr const char* kQsvH264 = "h264_qsv";
constexpr const char* kNvencHevc = "hevc_nvenc";

struct HwName {
    const char* name;      // as the encode set-up writes it
    const char* ffmpeg;    // the encoder serving it
    const char* stand_in;  // HwOpen::kOpens
};

constexpr HwName kHwNames[kHwKindCount] = {
    {"nvenc264", kNvencH264, "libx264"},
    {"cuda264", kNvencH264, "libx264"},
    {"h264_qsv", kQsvH264, "libx264"},
    {"hevc_nvenc", kNvencHevc, "libx265"},
};

int HwIndex(const char* name) {
    if (!name) return -1;
    for (int k = 0; k < kHwKindCount; ++k)
        if (std::strcmp(name, kHwNames[k].name) == 0) return k;
    return -1;
}

// One cached answer per FFmpeg encoder; the first query probes under the lock.
struct Probe {
    const char* ffmpeg;
    AVPixelFormat pix_fmt;
    std::mutex mutex;
    std::atomic<int> answer{-1};
};

Probe g_probe_nvenc{kNvencH264, AV_PIX_FMT_YUV420P};
Probe g_probe_qsv{kQsvH264, AV_PIX_FMT_NV12};  // Quick Sync takes no planar 4:2:0
Probe g_probe_hevc{kNvencHevc, AV_PIX_FMT_YUV420P};

std::mutex g_seam_mutex;
bool g_seam_active = false;  // guarded by g_seam_mutex
HwEncoderSeam g_seam;        // guarded by g_seam_mutex

std::atomic<int> g_support_calls[kHwKindCount];
std::atomic<int> g_registration_calls[3];
std::atomic<int> g_probe_runs{0};

// Opens the encoder on a small picture and closes it again. Without a device
// it fails in well under a millisecond; its complaint is demoted to debug
// level on this context alone, so other threads' logging is untouched.
int ProbeOpens(const char* ffmpeg_name, AVPixelFormat pix_fmt) {
    g_probe_runs.fetch_add(1);
    const AVCodec* codec = avcodec_find_encoder_by_name(ffmpeg_name);
    if (!codec) return 0;
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) return 0;
    ctx->log_level_offset = AV_LOG_DEBUG - AV_LOG_ERROR;
    ctx->width = 256;
    ctx->height = 256;
    ctx->pix_fmt = pix_fmt;
    ctx->time_base = AVRational{1, 25};
    ctx->framerate = AVRational{25, 1};
    return avcodec_open2(ctx.get(), codec, nullptr) >= 0 ? 1 : 0;
}

int Answer(Probe& probe) {
    int a = probe.answer.load();
    if (a >= 0) return a;
    std::lock_guard<std::mutex> lock(probe.mutex);
    a = probe.answer.load();
    if (a < 0) {
        a = ProbeOpens(probe.ffmpeg, probe.pix_fmt);
        probe.answer.store(a);
    }
    return a;
}

int Support(HwKind kind, Probe& probe) {
    g_support_calls[kind].fetch_add(1);
    {
        std::lock_guard<std::mutex> lock(g_seam_mutex);
        if (g_seam_active) return g_seam.support[kind];
    }
    return Answer(probe);
}

HwOpen SeamOpen(int kind) {
    std::lock_guard<std::mutex> lock(g_seam_mutex);
    return g_seam_active ? g_seam.open[kind] : HwOpen::kReal;
}

int Register(int slot, bool present) {
    g_registration_calls[slot].fetch_add(1);
    return present ? 1 : 0;
}

bool Carried(const char* ffmpeg_name) { return avcodec_find_encoder_by_name(ffmpeg_name) != nullptr; }

}  // namespace

int register_cuda_codec() { return Register(0, Carried(kNvencH264)); }
int register_nvenc_codec() { return Register(1, Carried(kNvencH264) && Carried(kNvencHevc)); }
int register_intel_codec() { return Register(2, Carried(kQsvH264)); }

int nvenc_encode_support() { return Support(kHwNvenc, g_probe_nvenc); }
int cuda_encode_support() { return Support(kHwCuda, g_probe_nvenc); }
int Intel_encode_support() { return Support(kHwIntel, g_probe_qsv); }
int nvenc_encode_hevc_support() { return Support(kHwNvencHevc, g_probe_hevc); }

const AVCodec* FindEncoderByName(const char* name) {
    if (!name) return nullptr;
    const int k = HwIndex(name);
    if (k >= 0) {
        const HwName& hw = kHwNames[k];
        if (SeamOpen(k) == HwOpen::kOpens) return avcodec_find_encoder_by_name(hw.stand_in);
        return avcodec_find_encoder_by_name(hw.ffmpeg);
    }
    return avcodec_find_encoder_by_name(name);
}

HwSubstitution ChooseHwEncoder(const char* video_codec, int out_width, int out_height) {
    HwSubstitution s;
    if (!video_codec) return s;
    if (std::strcmp(video_codec, "libx264") == 0) {
        if (nvenc_encode_support() == 1) {
            s.name = kHwNames[kHwNvenc].name;
        } else if (cuda_encode_support() == 1) {
            if (out_width <= 1920 && out_height <= 1080 && out_width % 16 == 0 && out_height % 16 == 0)
                s.name = kHwNames[kHwCuda].name;
        } else if (Intel_encode_support() == 1) {
            s.name = kHwNames[kHwIntel].name;
            s.no_bframes = true;
        }
    } else if (std::strcmp(video_codec, "libx265") == 0 && nvenc_encode_hevc_support() == 1) {
        s.name = kHwNames[kHwNvencHevc].name;
    }
    return s;
}

const char* StreamEncoderName(const char* requested, const AVCodec* found) {
    if (!found) return nullptr;
    const int k = HwIndex(requested);
    if (k >= 0 && FindEncoderByName(requested) == found) return kHwNames[k].name;
    return found->name;
}

int OpenEncoder(const char* name, AVCodecContext* ctx, const AVCodec* codec, AVDictionary** options) {
    const int k = HwIndex(name);
    if (k >= 0 && SeamOpen(k) == HwOpen::kRefuses) {
        // What avcodec_open2 does on its way out of a failed open.
        avcodec_close(ctx);
        return AVERROR(ENOSYS);
    }
    return avcodec_open2(ctx, codec, options);
}

bool IsHwH264EncoderName(const char* name) {
    if (!name) return false;
    return strcasecmp(name, "cuda264") == 0 || strcasecmp(name, "h264_qsv") == 0 ||
           strcasecmp(name, "nvenc264") == 0;
}

void SetHwEncoderSeamForTesting(const HwEncoderSeam* seam) {
    {
        std::lock_guard<std::mutex> lock(g_seam_mutex);
        g_seam_active = seam != nullptr;
        g_seam = seam ? *seam : HwEncoderSeam{};
    }
    for (auto& c : g_support_calls) c.store(0);
    for (auto& c : g_registration_calls) c.store(0);
    g_probe_runs.store(0);
}

HwEncoderCalls HwEncoderCallsForTesting() {
    HwEncoderCalls calls;
    for (int k = 0; k < kHwKindCount; ++k) calls.support[k] = g_support_calls[k].load();
    for (int r = 0; r < 3; ++r) calls.registrations[r] = g_registration_calls[r].load();
    calls.probes = g_probe_runs.load();
    return calls;
}

void ForgetHwProbesForTesting() {
    for (Probe* p : {&g_probe_nvenc, &g_probe_qsv, &g_probe_hevc}) {
        std::lock_guard<std::mutex> lock(p->mutex);
        p->answer.store(-1);
    }
}

}  // namespace varnek
