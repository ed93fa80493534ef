// Hardware encoder selection at the encode start: the substitution of the
// software names, the fall-back to libx264 when a hardware H.264 encoder
// refuses to open, and the files that come out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "config/config_view.h"
#include "instance/encoder_instance.h"
#include "base/result.h"
#include "platform/debug_output.h"
#include "platform/hw_encoder.h"
#include "setup/start_helpers.h"
#include "support/media_reader.h"

namespace varnek::test {
namespace {

// Drives encoder selection with faked hardware answers, from the name choice up to decoded
// pictures. The fixture owns one instance and collects its debug traces; a test installs a seam
// that says which hardware kinds are supported and whether they open, then configures the handle
// and either prepares the context alone or starts a full encode. Full runs feed a computed
// gradient, close the handle and compare the decoded file with the same formula. The seam has to
// be in place before the preparation or start, because that is when the hardware is asked.
constexpr int kFrames = 12;

class HwSelectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before the instance is created, so traces from the creation are caught too.
        // The sink captures this, so it must be removed before the fixture dies.
        SetDebugOutputSinkForTesting([this](const char* text) {
            std::lock_guard<std::mutex> lock(traces_mutex_);
            traces_.emplace_back(text);
        });
        handle_ = apiEncoderCreate();
        ASSERT_NE(handle_, nullptr);
        inst_ = FromHandle(handle_);
    }
    void TearDown() override {
        // The handle is closed while the sink is still installed. Tests that close it themselves
        // set handle_ to null, which keeps this from closing it a second time.
        if (handle_) apiEncoderClose(handle_);
        SetHwEncoderSeamForTesting(nullptr);
        SetDebugOutputSinkForTesting(nullptr);
    }

    // A video-only encoding of `codec` at w x h into an mp4 of the temp dir.
    void Configure(const char* codec, int w, int h, bool hw = true) {
        path_ = dir_.File("out.mp4");
        // A failed ASSERT returns from this helper only; the calling test carries on with a partly
        // configured handle.
        ASSERT_EQ(apiEncoderSetOutputPath(handle_, path_.c_str()), 1);
        ASSERT_EQ(apiEncoderSetImageSize(handle_, w, h), 1);
        // Source and output get the same size, so the width and height rules for the hardware
        // kinds see exactly w and h.
        ASSERT_EQ(apiEncoderSetOutputSize(handle_, w, h), 1);
        ASSERT_EQ(apiEncoderSetFps(handle_, 25.0), 1);
        ASSERT_EQ(apiEncoderSetVideoCodec(handle_, codec), 1);
        if (hw) {
            ASSERT_EQ(apiEncoderEnableHW(handle_), 1);
        }
    }

    // Compares whole messages, so an expected text must match to the last character. The lock is
    // the one the sink takes when it appends.
    bool Traced(const std::string& text) {
        std::lock_guard<std::mutex> lock(traces_mutex_);
        for (const auto& t : traces_)
            if (t == text) return true;
        return false;
    }

    // Null means the key is absent, which the tests use to prove that an option was not set. The
    // returned text belongs to the dictionary and is valid only while that entry stays unchanged.
    const char* Option(const char* key) const {
        const AVDictionaryEntry* e = av_dict_get(inst_->snapshot.codec_opts.get(), key, nullptr, 0);
        return e ? e->value : nullptr;
    }

    // Entries without a codec context are skipped; null is returned if no video encoder is left.
    StreamEncoder* Video() {
        for (auto& se : inst_->output.Encoders())
            if (se.ctx && se.ctx->codec_type == AVMEDIA_TYPE_VIDEO) return &se;
        return nullptr;
    }

    // Encodes kFrames pictures of a moving gradient and closes the instance.
    void FeedAndClose() {
        StreamEncoder* se = Video();
        ASSERT_NE(se, nullptr);
        // The instance's own picture is reused for every frame, so it already has the encoder's
        // size and pixel format and is refilled on each pass.
        AVFrame* f = inst_->video->EncoderPicture().frame.get();
        ASSERT_NE(f, nullptr);
        for (int i = 0; i < kFrames; ++i) {
            FillPicture(f, i);
            f->pts = i;
            SendAndWrite(inst_, se, f);
        }
        // A null frame is FFmpeg's request to drain, needed for pictures the encoder may still
        // hold; the file check expects all kFrames of them.
        SendAndWrite(inst_, se, nullptr);
        ASSERT_EQ(apiEncoderClose(handle_), 1);
        // Both pointers are cleared after the close: TearDown then skips the handle, and a later
        // use of inst_ fails at once and does not touch a closed instance.
        handle_ = nullptr;
        inst_ = nullptr;
    }

    // Values run from 16 to 215, which stays inside limited-range luma. For x = 100, y = 90 and i
    // = 3 the sum is 202, so the result is 16 + 2 = 18. Each picture shifts the diagonal pattern
    // by 4.
    static uint8_t Luma(int x, int y, int i) { return static_cast<uint8_t>(16 + (x + y + 4 * i) % 200); }

    static void FillPicture(AVFrame* f, int i) {
        for (int y = 0; y < f->height; ++y)
            for (int x = 0; x < f->width; ++x) f->data[0][y * f->linesize[0] + x] = Luma(x, y, i);
        // Chroma: neutral grey in both the planar and the interleaved layout.
        const int chroma_rows = (f->height + 1) / 2;
        // The loop ends at the first missing plane: yuv420p fills planes 1 and 2, nv12 has plane 1
        // alone. Writing the full line size covers the interleaved layout, whose rows are twice as
        // wide, and rounding the row count up covers odd heights.
        for (int p = 1; p < 3 && f->data[p]; ++p)
            for (int y = 0; y < chroma_rows; ++y) memset(f->data[p] + y * f->linesize[p], 128, f->linesize[p]);
    }

    // The file holds one H.264 stream whose decoded pictures are the ones fed.
    void ExpectH264FileOfTheFedPictures(int w, int h) {
        // Needs path_ from Configure and a closed file, so it comes after FeedAndClose.
        MediaInfo info;
        std::string error;
        ASSERT_TRUE(ReadMediaInfo(path_, &info, &error)) << error;
        const StreamInfo* v = info.First(AVMEDIA_TYPE_VIDEO);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->codec, "h264");
        EXPECT_EQ(v->width, w);
        EXPECT_EQ(v->height, h);
        const std::vector<FramePtr> frames = DecodeStream(path_, v->index);
        // Has to be an ASSERT, because the loop below indexes frames up to kFrames.
        ASSERT_EQ(static_cast<int>(frames.size()), kFrames);
        for (int i = 0; i < kFrames; ++i) {
            const AVFrame* d = frames[i].get();
            double sad = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) sad += std::abs(d->data[0][y * d->linesize[0] + x] - Luma(x, y, i));
            // This is the mean error per pixel. A picture one position off would differ by 4 in
            // most pixels and by 196 where the pattern wraps, about 7.8 on average, so the limit
            // of 4 also catches lost or reordered pictures.
            EXPECT_LT(sad / (w * h), 4.0) << "frame " << i;
        }
    }

    // Declared first and so destroyed last of the members; TearDown has closed the handle by then.
    TempDir dir_;
    std::string path_;
    VarnekHandle handle_ = nullptr;
    EncoderInstance* inst_ = nullptr;
    std::mutex traces_mutex_;
    std::vector<std::string> traces_;
};

TEST_F(HwSelectionTest, InstanceCreationRegistersEachEncoderFamilyOnce) {
    // SetUp has already created one instance, so the one below is at least the second in this
    // process, and a count of 1 shows that registration is not repeated.
    SetHwEncoderSeamForTesting(nullptr);
    VarnekHandle other = apiEncoderCreate();
    ASSERT_NE(other, nullptr);
    const HwEncoderCalls calls = HwEncoderCallsForTesting();
    for (int r = 0; r < 3; ++r) EXPECT_EQ(calls.registrations[r], 1) << r;
    EXPECT_EQ(apiEncoderClose(other), 1);
}

struct SubstitutionCase {
    const char* label;
    bool hw;
    const char* codec;
    int width, height;
    int support[kHwKindCount];  // nvenc, cuda, intel, hevc
    const char* expect;
    // Expected number of support queries per kind, in the same order as support.
    int calls[kHwKindCount];
};

// The counts show how far the search went. NVENC is asked first and a yes ends it; then CUDA,
// where a yes with an unsuitable size also ends it; Intel is reached only if both decline. Only an
// answer of exactly 1 is a yes: answers_not_1 gets 2, -1 and 2, asks all three and keeps libx264.
// 1072 is 67 * 16, so cuda_largest passes. HEVC has its own single query, and names match
// case-sensitively.
const SubstitutionCase kSubstitutions[] = {
    {"hw_off_x264", false, "libx264", 1280, 720, {1, 1, 1, 1}, "libx264", {0, 0, 0, 0}},
    {"hw_off_x265", false, "libx265", 1280, 720, {1, 1, 1, 1}, "libx265", {0, 0, 0, 0}},
    {"nvenc_odd_size", true, "libx264", 1366, 768, {1, 1, 1, 1}, "nvenc264", {1, 0, 0, 0}},
    {"nvenc_large", true, "libx264", 3840, 2160, {1, 0, 0, 0}, "nvenc264", {1, 0, 0, 0}},
    {"cuda_720p", true, "libx264", 1280, 720, {0, 1, 0, 0}, "cuda264", {1, 1, 0, 0}},
    {"cuda_largest", true, "libx264", 1920, 1072, {0, 1, 1, 0}, "cuda264", {1, 1, 0, 0}},
    // 1080 is no multiple of 16, 1088 too high; Quick Sync is then not asked.
    {"cuda_1080p", true, "libx264", 1920, 1080, {0, 1, 1, 0}, "libx264", {1, 1, 0, 0}},
    {"cuda_width_not_16", true, "libx264", 1366, 768, {0, 1, 1, 0}, "libx264", {1, 1, 0, 0}},
    {"cuda_height_1088", true, "libx264", 1920, 1088, {0, 1, 1, 0}, "libx264", {1, 1, 0, 0}},
    {"cuda_too_wide", true, "libx264", 2048, 1024, {0, 1, 1, 0}, "libx264", {1, 1, 0, 0}},
    {"qsv_only", true, "libx264", 1366, 768, {0, 0, 1, 0}, "h264_qsv", {1, 1, 1, 0}},
    {"answers_not_1", true, "libx264", 1280, 720, {2, -1, 2, 2}, "libx264", {1, 1, 1, 0}},
    {"upper_case", true, "LIBX264", 1280, 720, {1, 1, 1, 1}, "LIBX264", {0, 0, 0, 0}},
    {"hevc", true, "libx265", 1366, 768, {1, 1, 1, 1}, "hevc_nvenc", {0, 0, 0, 1}},
    {"hevc_unsupported", true, "libx265", 1280, 720, {1, 1, 1, 0}, "libx265", {0, 0, 0, 1}},
    {"other_encoder", true, "mpeg4", 1280, 720, {1, 1, 1, 1}, "mpeg4", {0, 0, 0, 0}},
};

void PrintTo(const SubstitutionCase& c, std::ostream* os) { *os << c.label; }

// The parameter interface is mixed in, because TestWithParam would bring in a second
// ::testing::Test base beside the fixture's.
class SubstitutionTest : public HwSelectionTest, public ::testing::WithParamInterface<SubstitutionCase> {};

TEST_P(SubstitutionTest, ContextPreparationPicksTheSupportedEncoder) {
    const SubstitutionCase& c = GetParam();
    HwEncoderSeam seam;
    for (int k = 0; k < kHwKindCount; ++k) seam.support[k] = c.support[k];
    ScopedHwEncoderSeam scope(seam);
    Configure(c.codec, c.width, c.height, c.hw);

    // Only the context preparation runs, not the full start, so the chosen name can be checked
    // without opening that encoder.
    ASSERT_EQ(InitEncodeContext(Frozen(inst_)), 1);
    EXPECT_STREQ(inst_->snapshot.video_codec, c.expect);
    EXPECT_TRUE(Traced(std::string("InitEncodeContext vcodec:") + c.expect));
    const HwEncoderCalls calls = HwEncoderCallsForTesting();
    for (int k = 0; k < kHwKindCount; ++k) EXPECT_EQ(calls.support[k], c.calls[k]) << "query " << k;

    // A changed name means a substitution took place; the upper_case row keeps its own spelling
    // and so counts as software.
    const bool hardware = std::string(c.expect) != c.codec;
    // Quick Sync alone gets an explicit bf of 0; for the other hardware encoders the entry must be
    // missing, not merely zero.
    if (std::string(c.expect) == "h264_qsv") {
        EXPECT_STREQ(Option("bf"), "0");
    } else if (hardware) {
        EXPECT_EQ(Option("bf"), nullptr);
    }
    if (hardware) {
        // A hardware encoder gets the GOP but no software tuning.
        EXPECT_EQ(Option("coder"), nullptr);
        EXPECT_EQ(Option("preset"), nullptr);
        EXPECT_EQ(Option("threads"), nullptr);
        EXPECT_STREQ(Option("g"), "25");
        EXPECT_STREQ(Option("keyint_min"), "25");
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, SubstitutionTest, ::testing::ValuesIn(kSubstitutions),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(HwSelectionTest, VideoStreamCopyIsNeverSubstituted) {
    HwEncoderSeam seam;
    // Every kind answers yes, so an unchanged name can only come from the stream copy and not from
    // missing support.
    for (auto& s : seam.support) s = 1;
    ScopedHwEncoderSeam scope(seam);
    AVFormatContext* host = avformat_alloc_context();
    ASSERT_NE(host, nullptr);
    // The stream belongs to host, which therefore has to outlive the instance that was given it;
    // that is why the handle is closed before host is freed below.
    AVStream* src = avformat_new_stream(host, nullptr);
    ASSERT_NE(src, nullptr);
    Configure("libx264", 1280, 720);
    ASSERT_EQ(apiEncoderSetVideoOrgStream(handle_, src), 1);

    EXPECT_EQ(InitEncodeContext(Frozen(inst_)), 1);
    EXPECT_STREQ(inst_->snapshot.video_codec, "libx264");
    for (int k = 0; k < kHwKindCount; ++k) EXPECT_EQ(HwEncoderCallsForTesting().support[k], 0) << k;
    apiEncoderClose(handle_);
    handle_ = nullptr;
    avformat_free_context(host);
}

// One hardware H.264 encoder that is reported as supported but refuses to open.
struct FallBackCase {
    const char* label;
    HwKind kind;
    const char* name;
    const char* pix_fmt;  // what the stream creation picks for the hardware encoder
};

const FallBackCase kFallBacks[] = {
    {"nvenc264", kHwNvenc, "nvenc264", "yuv420p"},
    {"cuda264", kHwCuda, "cuda264", "yuv420p"},
    {"h264_qsv", kHwIntel, "h264_qsv", "nv12"},
};

void PrintTo(const FallBackCase& c, std::ostream* os) { *os << c.label; }

class FallBackTest : public HwSelectionTest, public ::testing::WithParamInterface<FallBackCase> {};

TEST_P(FallBackTest, RefusedHardwareH264BecomesSingleThreadedLibx264) {
    const FallBackCase& c = GetParam();
    HwEncoderSeam seam;
    seam.support[c.kind] = 1;
    seam.open[c.kind] = HwOpen::kRefuses;
    ScopedHwEncoderSeam scope(seam);
    // 320 and 240 are 20 * 16 and 15 * 16, so the size rule for CUDA does not reject the kind
    // before its open is tried.
    Configure("libx264", 320, 240);

    ASSERT_EQ(apiEncoderEncode(handle_), 1);
    EXPECT_TRUE(Traced(std::string("InitEncodeContext vcodec:") + c.name));
    EXPECT_TRUE(Traced("avcodec_open2 hw failed!"));
    // Only the stream is renamed; the configured name stays.
    EXPECT_STREQ(inst_->snapshot.video_codec, c.name);
    // The stream's encoder is looked up separately because its name and the snapshot's differ
    // after the fall-back.
    StreamEncoder* se = Video();
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->codec_name, "libx264");
    ASSERT_TRUE(avcodec_is_open(se->ctx.get()));
    EXPECT_STREQ(se->ctx->codec->name, "libx264");
    EXPECT_EQ(se->ctx->thread_count, 1);
    // The pixel format chosen for the hardware encoder is kept, so after h264_qsv libx264 runs on
    // nv12 input.
    EXPECT_STREQ(av_get_pix_fmt_name(se->ctx->pix_fmt), c.pix_fmt);
    EXPECT_STREQ(Option("threads"), "1");
    EXPECT_STREQ(Option("coder"), "0");  // the x264 set is in place for good
    EXPECT_STREQ(Option("g"), "25");
    // Closes the instance, so every check on inst_ or se has to stand above this call.
    FeedAndClose();
    ExpectH264FileOfTheFedPictures(320, 240);
}

INSTANTIATE_TEST_SUITE_P(Names, FallBackTest, ::testing::ValuesIn(kFallBacks),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(HwSelectionTest, HardwareH264ThatOpensIsKept) {
    HwEncoderSeam seam;
    seam.support[kHwNvenc] = 1;
    // Here the open succeeds, so the fall-back must leave no mark: no trace, the stream keeps its
    // hardware name, and the x264 options are not added.
    seam.open[kHwNvenc] = HwOpen::kOpens;
    ScopedHwEncoderSeam scope(seam);
    Configure("libx264", 320, 240);

    ASSERT_EQ(apiEncoderEncode(handle_), 1);
    EXPECT_FALSE(Traced("avcodec_open2 hw failed!"));
    StreamEncoder* se = Video();
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->codec_name, "nvenc264");
    EXPECT_TRUE(avcodec_is_open(se->ctx.get()));
    EXPECT_EQ(Option("coder"), nullptr);
    FeedAndClose();
    ExpectH264FileOfTheFedPictures(320, 240);
}

TEST_F(HwSelectionTest, RefusedHevcHardwareFailsTheStart) {
    HwEncoderSeam seam;
    seam.support[kHwNvencHevc] = 1;
    seam.open[kHwNvencHevc] = HwOpen::kRefuses;
    ScopedHwEncoderSeam scope(seam);
    Configure("libx265", 320, 240);

    // Unlike H.264, a refused HEVC encoder has no software replacement, so the start returns an
    // error. The constant is the unsigned bit pattern; the cast gives the negative int32_t to
    // compare with.
    EXPECT_EQ(apiEncoderEncode(handle_), static_cast<int32_t>(0xF9D94FFFu));
    EXPECT_STREQ(inst_->snapshot.video_codec, "hevc_nvenc");
    EXPECT_FALSE(Traced("avcodec_open2 hw failed!"));
    StreamEncoder* se = Video();
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->codec_name, "hevc_nvenc");
}

// The machine's own answers: without a usable GPU the software encoder
// stays (or takes over) and the file is a plain libx264 one.
TEST_F(HwSelectionTest, EnableHwWithTheRealProbesGivesAWorkingFile) {
    // Removes any seam so the support functions give the machine's own answers.
    SetHwEncoderSeamForTesting(nullptr);
    Configure("libx264", 320, 240);
    ASSERT_EQ(apiEncoderEncode(handle_), 1);
    // The name can be predicted only if none of the three kinds answers 1. On other machines just
    // the resulting file is checked, which has to hold either way.
    if (nvenc_encode_support() != 1 && cuda_encode_support() != 1 && Intel_encode_support() != 1) {
        EXPECT_STREQ(inst_->snapshot.video_codec, "libx264");
        StreamEncoder* se = Video();
        ASSERT_NE(se, nullptr);
        EXPECT_STREQ(se->ctx->codec->name, "libx264");
    }
    FeedAndClose();
    ExpectH264FileOfTheFedPictures(320, 240);
}

}  // namespace
}  // namespace varnek::test
