// FLAC written by the converter: the stream header's length and MD5
// against the samples the file decodes to.
extern "C" {
#include <libavutil/md5.h>
}

#include <varnek/varnek.h>

#include "tools/tool_fixture.h"

namespace varnek::test {
namespace {

struct FlacFacts {
    bool read = false;
    int64_t header_samples = -1;  // STREAMINFO's total, 0: unknown
    std::string header_md5;       // hex; all zeros: unknown
    int64_t decoded_samples = 0;
    std::string decoded_md5;
    int64_t duration_us = AV_NOPTS_VALUE;  // the container's
};

std::string Hex(const uint8_t* p, size_t n) {
    static const char* const kDigits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += {kDigits[p[i] >> 4], kDigits[p[i] & 15]};
    return s;
}

// The STREAMINFO as the demuxer hands it over (34 bytes, or behind the
// "fLaC" mark and a block header), and the MD5 that FLAC defines over the
// decoded samples: interleaved, little-endian, at the stream's bit depth.
FlacFacts ReadFlac(const std::string& path) {
    FlacFacts f;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return f;
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> in(
        raw, [](AVFormatContext* c) { avformat_close_input(&c); });
    if (avformat_find_stream_info(in.get(), nullptr) < 0) return f;
    const int ai = av_find_best_stream(in.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (ai < 0 || in->streams[ai]->codecpar->codec_id != AV_CODEC_ID_FLAC) return f;
    const AVCodecParameters* par = in->streams[ai]->codecpar;
    const uint8_t* si = par->extradata;
    int size = par->extradata_size;
    if (size >= 8 && memcmp(si, "fLaC", 4) == 0) si += 8, size -= 8;
    if (size < 34) return f;
    f.header_samples = (int64_t{si[13]} & 15) << 32 | int64_t{si[14]} << 24 | int64_t{si[15]} << 16 |
                       int64_t{si[16]} << 8 | si[17];
    f.header_md5 = Hex(si + 18, 16);
    f.duration_us = in->duration;
    const int bits = ((si[12] & 1) << 4 | si[13] >> 4) + 1;
    std::unique_ptr<AVMD5, void (*)(AVMD5*)> md5(av_md5_alloc(), [](AVMD5* m) { av_free(m); });
    av_md5_init(md5.get());
    for (const FramePtr& fr : DecodeStream(path, ai)) {
        const int channels = fr->ch_layout.nb_channels;
        if (fr->format != AV_SAMPLE_FMT_S16 || bits != 16) return f;  // what these sources give
        av_md5_update(md5.get(), fr->data[0], static_cast<size_t>(fr->nb_samples) * channels * 2);
        f.decoded_samples += fr->nb_samples;
    }
    uint8_t sum[16];
    av_md5_final(md5.get(), sum);
    f.decoded_md5 = Hex(sum, 16);
    f.read = true;
    return f;
}

struct FlacCase {
    const char* file;
    bool header_rewritten;  // the muxer can write the final STREAMINFO at the end
};

class FlacTest : public ToolTest, public ::testing::WithParamInterface<FlacCase> {};

TEST_P(FlacTest, StreamHeaderHoldsTheLengthAndMd5OfTheSamples) {
    const FlacCase& c = GetParam();
    SourcePlan plan;
    plan.width = 160;
    plan.height = 120;
    plan.frames = 25;
    plan.audio_seconds = 1.3;
    std::string why;
    ASSERT_TRUE(MakeSource(Path("source.nut"), plan, &why)) << why;
    const Result r = Run({"-i", "source.nut", "-o", c.file, "--no-video", "--acodec", "flac", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;

    const FlacFacts f = ReadFlac(Path(c.file));
    ASSERT_TRUE(f.read) << c.file;
    EXPECT_NEAR(f.decoded_samples, 1.3 * 44100, 4608);  // within a FLAC frame
    if (c.header_rewritten) {
        EXPECT_EQ(f.header_samples, f.decoded_samples);
        EXPECT_EQ(f.header_md5, f.decoded_md5);
    } else {
        // The header stays as written at the start: length and MD5 unknown,
        // which FLAC allows; the container's own time stamps give the length.
        EXPECT_EQ(f.header_samples, 0);
    }
    ASSERT_NE(f.duration_us, AV_NOPTS_VALUE) << "no duration";
    EXPECT_NEAR(f.duration_us / 1e6, f.decoded_samples / 44100.0, 0.03);
}

// The header packet is no audio packet: the statistics count the packets
// the file holds.
TEST_F(ToolTest, FlacStatisticsCountThePacketsWritten) {
    VarnekHandle h = apiEncoderCreate();
    ASSERT_NE(h, nullptr);
    const std::string path = Path("stats.flac");
    ASSERT_EQ(apiEncoderSetOutputPath(h, path.c_str()), VARNEK_OK);
    ASSERT_EQ(apiEncoderSetAudioSrcContext(h, 2, 44100, 16), VARNEK_OK);
    ASSERT_EQ(apiEncoderSetAudioCodec(h, "flac"), VARNEK_OK);
    ASSERT_EQ(apiEncoderEncode(h), VARNEK_OK);
    std::vector<int16_t> pcm(4410 * 2);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>((i * 37) % 2000);
    AudioBufferDesc d = {reinterpret_cast<uint8_t*>(pcm.data()), static_cast<int32_t>(pcm.size() * 2)};
    for (int i = 0; i < 10; ++i) ASSERT_EQ(apiEncoderPushAudio(h, &d), VARNEK_OK);
    ASSERT_EQ(apiEncodePushAudioTrailer(h), VARNEK_OK);
    while (apiEncodeIsDone(h) != 1) usleep(1000);
    VarnekStats st{};
    st.size = sizeof st;
    ASSERT_EQ(apiEncoderGetStats(h, &st), VARNEK_OK);
    ASSERT_EQ(apiEncoderClose(h), VARNEK_OK);
    MediaInfo info;
    ASSERT_TRUE(ReadMediaInfo(path, &info));
    ASSERT_NE(info.First(AVMEDIA_TYPE_AUDIO), nullptr);
    int64_t packets = 0, last_ms = -1;
    for (const PacketPtr& p : ReadAllPackets(path)) {
        ++packets;
        last_ms = av_rescale_q(p->pts, info.First(AVMEDIA_TYPE_AUDIO)->time_base, AVRational{1, 1000});
    }
    EXPECT_EQ(st.audio_packets_written, packets);
    EXPECT_EQ(st.audio_clock_ms, last_ms);
    EXPECT_EQ(ReadFlac(path).header_samples, 44100);
}

INSTANTIATE_TEST_SUITE_P(Containers, FlacTest,
                         ::testing::Values(FlacCase{"out.flac", true}, FlacCase{"out.mkv", true},
                                           FlacCase{"out.ogg", false}),
                         [](const ::testing::TestParamInfo<FlacCase>& i) {
                             return std::string(i.param.file).substr(4);
                         });

}  // namespace
}  // namespace varnek::test
