// One PCM push is bounded: a push's memory grows with its block (256 MiB
// took 809 MB, 2.5 GB with noise suppression), so a block above
// VARNEK_PCM_BLOCK_MAX_BYTES is refused whole and the largest one taken
// stays within a bound.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/audio_run.h"
#include "varnek/varnek.h"

namespace varnek::test {
namespace {

// Sanitizers' shadow memory grows with the program's: no bound to check.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasuredPeak = false;
#else
constexpr bool kMeasuredPeak = true;
#endif

int64_t PeakRssBytes() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return int64_t{u.ru_maxrss} * 1024;
}

int64_t FramesPushed(VarnekHandle h) {
    VarnekStats s{};
    s.size = sizeof s;
    EXPECT_EQ(apiEncoderGetStats(h, &s), VARNEK_OK);
    return s.pcm_frames_pushed;
}

struct BlockCase {
    const char* name;
    bool ns;
};
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class PcmBlock : public ::testing::TestWithParam<BlockCase> {};

// Each case runs in a process of its own, so the peak it measures is its own.
TEST_P(PcmBlock, AboveTheLargestIsRefusedWholeAndTheLargestStaysBounded) {
    AudioJob job;
    job.path = OutputPath(std::string("block-") + GetParam().name + ".mkv");
    job.codec = "pcm_s16le";
    job.ns = GetParam().ns;
    VarnekHandle h = ConfigureAudio(job);
    ASSERT_EQ(apiEncoderEncode(h), VARNEK_OK);

    // Mapped but never touched: a refusal that reads nothing costs nothing.
    const size_t huge = size_t{256} << 20;
    void* map = mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    const int64_t before = PeakRssBytes();
    for (size_t size : {size_t{VARNEK_PCM_BLOCK_MAX_BYTES} + 1, huge}) {
        AudioBufferDesc d{static_cast<uint8_t*>(map), static_cast<int32_t>(size)};
        EXPECT_EQ(apiEncoderPushAudio(h, &d), VARNEK_ERR_PCM_BLOCK_SIZE) << size;
    }
    EXPECT_EQ(FramesPushed(h), 0);
    if (kMeasuredPeak) {
        EXPECT_LT(PeakRssBytes() - before, int64_t{16} << 20);
    }
    munmap(map, huge);

    std::vector<uint8_t> largest(VARNEK_PCM_BLOCK_MAX_BYTES, 0);
    const int64_t with_block = PeakRssBytes();
    AudioBufferDesc d{largest.data(), VARNEK_PCM_BLOCK_MAX_BYTES};
    EXPECT_EQ(apiEncoderPushAudio(h, &d), VARNEK_OK);
    EXPECT_EQ(FramesPushed(h), VARNEK_PCM_BLOCK_MAX_BYTES / 4);
    const int64_t grown = PeakRssBytes() - with_block;
    RecordProperty("peak_growth_mb", static_cast<int>(grown >> 20));
    if (kMeasuredPeak) {
        EXPECT_LT(grown, int64_t{GetParam().ns ? 320 : 96} << 20) << (grown >> 20) << " MB";
    }
    apiEncoderStop(h);
    EXPECT_EQ(apiEncoderClose(h), VARNEK_OK);
}

INSTANTIATE_TEST_SUITE_P(Paths, PcmBlock, ::testing::Values(BlockCase{"plain", false}, BlockCase{"ns", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnek::test
