#include "platform/hw_encoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnek {
namespace {

using SupportFn = int (*)();
constexpr SupportFn kSupport[kHwKindCount] = {nvenc_encode_support, cuda_encode_support,
                                              Intel_encode_support, nvenc_encode_hevc_support};

const char* EncoderName(const char* name) {
    const AVCodec* c = FindEncoderByName(name);
    return c ? c->name : "(none)";
}

TEST(HwEncoderLookup, MapsHardwareNamesAndPassesOthersThrough) {
    struct Case {
        const char* name;
        const char* expect;
    } cases[] = {
        {"nvenc264", "h264_nvenc"}, {"cuda264", "h264_nvenc"},  {"h264_qsv", "h264_qsv"},
        {"hevc_nvenc", "hevc_nvenc"}, {"h264_nvenc", "h264_nvenc"}, {"libx264", "libx264"},
        {"libx265", "libx265"},       {"aac", "aac"},
        // FFmpeg's look-up is case-sensitive; so is ours.
        {"NVENC264", "(none)"},       {"LIBX264", "(none)"},         {"no_such_encoder", "(none)"},
        {"", "(none)"},
    };
    for (const Case& c : cases) EXPECT_STREQ(EncoderName(c.name), c.expect) << c.name;
    EXPECT_EQ(FindEncoderByName(nullptr), nullptr);
}

// A stream keeps the hardware name, so that the codec opening finds the same
// encoder again and still knows it for a hardware one.
TEST(HwEncoderLookup, StreamsKeepTheHardwareNameOfWhatItFound) {
    for (const char* n : {"nvenc264", "cuda264", "h264_qsv", "hevc_nvenc"})
        EXPECT_STREQ(StreamEncoderName(n, FindEncoderByName(n)), n);
    // Found some other way (by codec id after a failed look-up): FFmpeg's name.
    EXPECT_STREQ(StreamEncoderName("nvenc264", avcodec_find_encoder_by_name("libx264")), "libx264");
    EXPECT_STREQ(StreamEncoderName("mpeg4", FindEncoderByName("mpeg4")), "mpeg4");
    EXPECT_STREQ(StreamEncoderName("", avcodec_find_encoder(AV_CODEC_ID_H264)),
                 avcodec_find_encoder(AV_CODEC_ID_H264)->name);
    EXPECT_EQ(StreamEncoderName("nvenc264", nullptr), nullptr);
}

TEST(HwEncoderLookup, FallBackNamesAreTheHardwareH264OnesIgnoringCase) {
    for (const char* n : {"nvenc264", "NVENC264", "Cuda264", "h264_qsv", "H264_QSV"})
        EXPECT_TRUE(IsHwH264EncoderName(n)) << n;
    for (const char* n : {"hevc_nvenc", "h264_nvenc", "libx264", "nvenc264 ", ""})
        EXPECT_FALSE(IsHwH264EncoderName(n)) << n;
    EXPECT_FALSE(IsHwH264EncoderName(nullptr));
}

TEST(HwEncoderRegistration, RepeatedCallsAreCountedAndChangeNothing) {
    SetHwEncoderSeamForTesting(nullptr);
    for (int i = 0; i < 3; ++i) {
        register_cuda_codec();
        register_nvenc_codec();
        register_intel_codec();
    }
    const HwEncoderCalls calls = HwEncoderCallsForTesting();
    for (int r = 0; r < 3; ++r) EXPECT_EQ(calls.registrations[r], 3) << r;
    // Registration must not probe: a host that never enables hardware
    // encoding never loads a GPU driver.
    for (int k = 0; k < kHwKindCount; ++k) EXPECT_EQ(calls.support[k], 0) << k;
    EXPECT_STREQ(EncoderName("nvenc264"), "h264_nvenc");
    EXPECT_STREQ(EncoderName("h264_qsv"), "h264_qsv");
}

TEST(HwEncoderSeam, ReplacesAnswersAndCountsEachQuery) {
    HwEncoderSeam seam;
    seam.support[kHwNvenc] = 0;
    seam.support[kHwCuda] = 1;
    seam.support[kHwIntel] = 2;  // anything but 1 means unusable to the caller
    seam.support[kHwNvencHevc] = 1;
    {
        ScopedHwEncoderSeam scope(seam);
        for (int k = 0; k < kHwKindCount; ++k)
            for (int i = 0; i <= k; ++i) EXPECT_EQ(kSupport[k](), seam.support[k]) << k;
        const HwEncoderCalls calls = HwEncoderCallsForTesting();
        for (int k = 0; k < kHwKindCount; ++k) EXPECT_EQ(calls.support[k], k + 1) << k;
    }
    // Leaving the scope restores the real answers and clears the counts.
    for (int k = 0; k < kHwKindCount; ++k) EXPECT_EQ(HwEncoderCallsForTesting().support[k], 0);
    EXPECT_STREQ(EncoderName("nvenc264"), "h264_nvenc");
}

TEST(HwEncoderSeam, OpensStandsInWithTheSoftwareEncoder) {
    HwEncoderSeam seam;
    for (auto& o : seam.open) o = HwOpen::kOpens;
    ScopedHwEncoderSeam scope(seam);
    EXPECT_STREQ(EncoderName("nvenc264"), "libx264");
    EXPECT_STREQ(EncoderName("cuda264"), "libx264");
    EXPECT_STREQ(EncoderName("h264_qsv"), "libx264");
    EXPECT_STREQ(EncoderName("hevc_nvenc"), "libx265");
    EXPECT_STREQ(EncoderName("libx264"), "libx264");
}

// A refusal leaves the context as a real hardware refusal does: reusable for
// libx264, which the fall-back needs. Other names open for real.
TEST(HwEncoderSeam, RefusalLeavesTheContextReusable) {
    HwEncoderSeam seam;
    for (auto& o : seam.open) o = HwOpen::kRefuses;
    ScopedHwEncoderSeam scope(seam);
    const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
    ASSERT_NE(x264, nullptr);
    for (const char* name : {"nvenc264", "cuda264", "h264_qsv"}) {
        const AVCodec* hw = FindEncoderByName(name);
        ASSERT_NE(hw, nullptr) << name;
        // The stream creation still sees the real encoder (its pixel formats).
        EXPECT_STREQ(hw->name, name[0] == 'h' ? "h264_qsv" : "h264_nvenc");
        CodecContextPtr ctx(avcodec_alloc_context3(hw));
        ctx->width = 256;
        ctx->height = 256;
        ctx->pix_fmt = AV_PIX_FMT_NV12;
        ctx->time_base = AVRational{1, 25};
        EXPECT_EQ(OpenEncoder(name, ctx.get(), hw, nullptr), AVERROR(ENOSYS)) << name;
        EXPECT_FALSE(avcodec_is_open(ctx.get()));
        EXPECT_EQ(OpenEncoder("libx264", ctx.get(), x264, nullptr), 0) << name;
        EXPECT_TRUE(avcodec_is_open(ctx.get()));
    }
}

// The same holds for the real encoders where no device serves them.
TEST(HwEncoderProbe, RealRefusalLeavesTheContextReusable) {
    SetHwEncoderSeamForTesting(nullptr);
    const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
    int tried = 0;
    for (int k : {kHwNvenc, kHwIntel}) {
        if (kSupport[k]() == 1) continue;
        const char* name = k == kHwNvenc ? "nvenc264" : "h264_qsv";
        const AVCodec* hw = FindEncoderByName(name);
        if (!hw) continue;
        ++tried;
        CodecContextPtr ctx(avcodec_alloc_context3(hw));
        ctx->log_level_offset = AV_LOG_DEBUG - AV_LOG_ERROR;
        ctx->width = 256;
        ctx->height = 256;
        ctx->pix_fmt = AV_PIX_FMT_NV12;
        ctx->time_base = AVRational{1, 25};
        EXPECT_LT(OpenEncoder(name, ctx.get(), hw, nullptr), 0) << name;
        EXPECT_EQ(OpenEncoder("libx264", ctx.get(), x264, nullptr), 0) << name;
    }
    if (!tried) GTEST_SKIP() << "every hardware H.264 encoder opens here";
}

// Collects what FFmpeg logs at warning level or worse while installed.
class LoudLogCapture {
public:
    LoudLogCapture() {
        lines().clear();
        av_log_set_callback(&LoudLogCapture::Callback);
    }
    ~LoudLogCapture() { av_log_set_callback(av_log_default_callback); }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }

private:
    static void Callback(void*, int level, const char* fmt, va_list vl) {
        if (level > AV_LOG_WARNING) return;
        char buf[512];
        vsnprintf(buf, sizeof buf, fmt, vl);
        static std::mutex m;
        std::lock_guard<std::mutex> lock(m);
        lines().push_back(buf);
    }
};

bool PathExists(const char* p) { return access(p, F_OK) == 0; }

TEST(HwEncoderProbe, RealProbesAreQuietCachedAndAgreeAcrossThreads) {
    SetHwEncoderSeamForTesting(nullptr);
    ForgetHwProbesForTesting();
    const int level = av_log_get_level();
    int first[kHwKindCount];
    {
        LoudLogCapture capture;
        // First queries race from several threads; each probe still runs once.
        std::vector<std::thread> threads;
        std::vector<std::vector<int>> seen(4, std::vector<int>(kHwKindCount));
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int k = 0; k < kHwKindCount; ++k) seen[t][k] = kSupport[k]();
            });
        for (auto& th : threads) th.join();
        for (int k = 0; k < kHwKindCount; ++k) {
            first[k] = seen[0][k];
            EXPECT_TRUE(first[k] == 0 || first[k] == 1) << k;
            for (int t = 1; t < 4; ++t) EXPECT_EQ(seen[t][k], first[k]) << k;
        }
        for (const auto& l : LoudLogCapture::lines()) ADD_FAILURE() << "probe logged: " << l;
    }
    EXPECT_EQ(av_log_get_level(), level);
    for (int k = 0; k < kHwKindCount; ++k) EXPECT_EQ(kSupport[k](), first[k]) << k;
    // Three encoders behind four queries, each probed once.
    EXPECT_EQ(HwEncoderCallsForTesting().probes, 3);
    // The two NVIDIA H.264 names share one encoder, hence one answer.
    EXPECT_EQ(first[kHwNvenc], first[kHwCuda]);

    // Without the device nodes no driver can open an encoder.
    if (!PathExists("/dev/nvidiactl")) {
        EXPECT_EQ(first[kHwNvenc], 0);
        EXPECT_EQ(first[kHwCuda], 0);
        EXPECT_EQ(first[kHwNvencHevc], 0);
    }
    if (!PathExists("/dev/dri")) {
        EXPECT_EQ(first[kHwIntel], 0);
    }
}

}  // namespace
}  // namespace varnek
