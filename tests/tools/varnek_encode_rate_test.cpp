// The converter's choice of source picture for each output frame, on
// sources whose time stamps are rounded to whole milliseconds (Matroska,
// WebM, FLV) or uneven, against the ffmpeg command line's choice for the
// same conversion. Both files are decoded and their frame numbers read.
#include <algorithm>
#include <cstdlib>
#include <random>
#include <sstream>

#include "tools/tool_fixture.h"

namespace varnek::test {
namespace {

std::vector<int64_t> StampsMs(double fps, int frames, double from_ms = 0) {
    std::vector<int64_t> ms;
    for (int i = 0; i < frames; ++i) ms.push_back(std::llround(from_ms + i * 1000.0 / fps));
    return ms;
}

std::string Join(const std::vector<uint32_t>& codes) {
    std::string s;
    for (uint32_t c : codes) s += std::to_string(c) + " ";
    return s;
}

// The source's picture stamps in milliseconds as its muxer stored them.
std::vector<double> StoredStampsMs(const std::string& path) {
    MediaInfo info;
    std::vector<double> ms;
    if (!ReadMediaInfo(path, &info) || !info.First(AVMEDIA_TYPE_VIDEO)) return ms;
    const StreamInfo& v = *info.First(AVMEDIA_TYPE_VIDEO);
    for (const PacketPtr& p : ReadAllPackets(path))
        if (p->stream_index == v.index && p->pts != AV_NOPTS_VALUE) ms.push_back(p->pts * av_q2d(v.time_base) * 1000);
    std::sort(ms.begin(), ms.end());
    return ms;
}

// Every output frame shows the picture whose time span (from its stamp,
// less half a millisecond of rounding, to the next one's) covers the
// frame's time.
::testing::AssertionResult ShowsThePictureOfItsTime(const std::vector<uint32_t>& codes, const std::vector<double>& ms,
                                                    double fps) {
    for (size_t k = 0; k < codes.size(); ++k) {
        const double t = k * 1000.0 / fps;
        const size_t c = codes[k];
        if (c >= ms.size() || ms[c] - 0.5 > t + 1e-6 || (c + 1 < ms.size() && ms[c + 1] - 0.5 <= t + 1e-6))
            return ::testing::AssertionFailure() << "frame " << k << " at " << t << " ms shows picture " << c;
    }
    return ::testing::AssertionSuccess();
}

struct RateCase {
    const char* name;
    const char* file;  // the container by its extension
    AVCodecID codec;
    AVRational fps;               // the stream's nominal rate
    std::vector<int64_t> stamps;  // empty: i / fps, rounded by the muxer
    const char* out_fps;          // --fps and -r; null: the source's own rate
    // The first output frame from which the command line's choice is the
    // same (-1: never, its conversion is a phase early or late throughout).
    int same_as_cli_from;
    bool jitter;  // stamps off by more than the rounding: mapped one to one instead
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

std::vector<int64_t> Mixed24Then60() {
    std::vector<int64_t> ms = StampsMs(24, 24);
    for (int64_t t : StampsMs(60, 60, 1000)) ms.push_back(t);
    return ms;
}

std::vector<int64_t> Jittered30() {
    std::mt19937 random(31);
    std::uniform_int_distribution<int> jitter(-5, 5);  // a capture clock's few milliseconds
    std::vector<int64_t> ms = StampsMs(30, 60);
    for (size_t i = 1; i < ms.size(); ++i) ms[i] += jitter(random);
    return ms;
}

class RateTest : public ToolTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RateTest, EachFrameShowsThePictureOfItsTime) {
    const RateCase& c = GetParam();
    const std::string ffmpeg = OnPath("ffmpeg");
    if (ffmpeg.empty()) GTEST_SKIP() << "no ffmpeg command to compare with";
    SourcePlan plan;
    plan.codec = c.codec;
    plan.width = 160;
    plan.height = 120;
    plan.fps = c.fps;
    plan.frames = static_cast<int>(2 * av_q2d(c.fps) + 0.5);
    plan.picture_ms = c.stamps;
    plan.with_audio = false;
    std::string why;
    const std::string source = std::string("source.") + c.file;
    ASSERT_TRUE(MakeSource(Path(source), plan, &why)) << why;

    std::vector<std::string> ours = {"-i", source, "-o", "ours.mp4", "-q"};
    std::vector<std::string> theirs = {"-nostdin", "-v", "error", "-i", source, "-an", "-c:v", "libx264"};
    if (c.out_fps) {
        ours.insert(ours.end(), {"--fps", c.out_fps});
        theirs.insert(theirs.end(), {"-r", c.out_fps});
    }
    theirs.push_back("theirs.mp4");
    const Result r = Run(ours);
    ASSERT_EQ(r.status, 0) << r.err;
    const Result f = Run(theirs, ffmpeg.c_str());
    ASSERT_EQ(f.status, 0) << f.err;

    const VideoCodes got = ReadVideoCodes(Path("ours.mp4"));
    const VideoCodes want = ReadVideoCodes(Path("theirs.mp4"));
    const double fps = c.out_fps ? std::atof(c.out_fps) : av_q2d(c.fps);
    EXPECT_EQ(got.codes.size(), static_cast<size_t>(std::llround(2 * fps)));  // the source's two seconds
    if (c.jitter)
        EXPECT_TRUE(CountsUp(got.codes));
    else
        EXPECT_TRUE(ShowsThePictureOfItsTime(got.codes, StoredStampsMs(Path(source)), fps)) << Join(got.codes);
    if (c.same_as_cli_from >= 0) {
        ASSERT_GT(want.codes.size(), static_cast<size_t>(c.same_as_cli_from));
        const auto tail = [&](const std::vector<uint32_t>& v) {
            return Join(std::vector<uint32_t>(v.begin() + std::min<size_t>(c.same_as_cli_from, v.size()), v.end()));
        };
        EXPECT_EQ(tail(got.codes), tail(want.codes));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, RateTest,
    ::testing::Values(RateCase{"Cfr30Matroska", "mkv", AV_CODEC_ID_MPEG4, {30, 1}, {}, nullptr, 0, false},
                      RateCase{"Ntsc30Vp9WebM", "webm", AV_CODEC_ID_VP9, {30000, 1001}, {}, nullptr, 0, false},
                      RateCase{"Cfr24Flv", "flv", AV_CODEC_ID_FLV1, {24, 1}, {}, nullptr, 0, false},
                      RateCase{"Cfr60Matroska", "mkv", AV_CODEC_ID_MPEG4, {60, 1}, {}, nullptr, 0, false},
                      RateCase{"Jittered30Matroska", "mkv", AV_CODEC_ID_MPEG4, {30, 1}, Jittered30(), nullptr, 0, true},
                      // The command line shows the 24 fps stretch one frame early (its
                      // first picture for two frames, not three), the same from the 60 on.
                      RateCase{"Mixed24And60Matroska", "mkv", AV_CODEC_ID_MPEG4, {60, 1}, Mixed24Then60(), nullptr,
                               61, false},
                      RateCase{"Cfr24MatroskaTo30", "mkv", AV_CODEC_ID_MPEG4, {24, 1}, {}, "30", -1, false},
                      RateCase{"Cfr60FlvTo30", "flv", AV_CODEC_ID_FLV1, {60, 1}, {}, "30", -1, false}),
    [](const ::testing::TestParamInfo<RateCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace varnek::test
