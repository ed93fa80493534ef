// Encode start and close against real files, read back with libavformat.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <vector>

#include "instance/encoder_instance.h"
#include "base/result.h"
#include "setup/start_helpers.h"
#include "support/media_reader.h"

namespace varnek::test {
namespace {

// Runs whole encodes through the public API into a temporary directory and checks what another
// reader finds in the finished file. Each table row drives one run: configure a handle, start,
// look at the live instance, feed frames, close, then reopen the path. The order matters, because
// the instance pointer is usable only until the close, while the file is read only after it. A
// second test scans the raw bytes of MPEG program streams, since pack size and mux rate are
// properties of the pack layout and not of a stream.
struct ContainerCase {
    const char* name;
    const char* file;
    int32_t preset;        // apiEncoderSetOutputFormat code, 0 for none
    const char* vcodec;    // setter text, null: no video
    const char* acodec;    // setter text, null: no audio
    // Expected when read back.
    const char* video;
    int width, height;
    AVRational rate;
    uint32_t tag;          // 0: not checked
    const char* audio;
    int sample_rate;
    const char* sample_fmt;  // the encoder's format (decoders read back their own)
};

// Setter names and expected names differ on purpose in some rows: pcm_s16le asked for in an mp4
// has to come back as aac. Rows with a preset leave both setter names null, so size, rate and
// codecs must all come from the preset, and 320x240 input has to read back as 720x576 for 2304.
const ContainerCase kContainers[] = {
    {"mp4", "out.mp4", 0, "libx264", "aac", "h264", 320, 240, {8, 1}, 0, "aac", 44100, "fltp"},
    {"mov", "out.mov", 0, "libx264", "aac", "h264", 320, 240, {8, 1}, 0, "aac", 44100, "fltp"},
    {"mkv", "out.mkv", 0, "libx264", "libvorbis", "h264", 320, 240, {8, 1}, 0, "vorbis", 44100, "fltp"},
    {"mkv_dts", "out.mkv", 0, "mpeg4", "dca", "mpeg4", 320, 240, {8, 1}, 0, "dts", 44100, "s32"},
    {"mp4_pcm_becomes_aac", "out.mp4", 0, "libx264", "pcm_s16le", "h264", 320, 240, {8, 1}, 0, "aac", 44100,
     "fltp"},
    {"avi_xvid", "out.avi", 0, "xvid", "mp3", "mpeg4", 320, 240, {8, 1}, MKTAG('x', 'v', 'i', 'd'), "mp3", 44100,
     "s32p"},
    {"flv", "out.flv", 0, "libx264", "aac", "h264", 320, 240, {8, 1}, 0, "aac", 44100, "fltp"},
    {"ts", "out.ts", 0, "libx264", "mp2", "h264", 320, 240, {8, 1}, 0, "mp2", 44100, "s16"},
    {"mpg", "out.mpg", 0, "mpeg2video", "mp2", "mpeg2video", 320, 240, {25, 1}, 0, "mp2", 44100, "s16"},
    {"mpg_pal_vcd", "out.mpg", 2308, nullptr, nullptr, "mpeg1video", 352, 288, {25, 1}, 0, "mp2", 44100, "s16"},
    {"mpg_ntsc_vcd", "out.mpg", 2309, nullptr, nullptr, "mpeg1video", 352, 240, {30000, 1001}, 0, "mp2", 44100,
     "s16"},
    {"mpg_pal_dvd", "out.mpg", 2304, nullptr, nullptr, "mpeg2video", 720, 576, {25, 1}, 0, "ac3", 48000, "fltp"},
    {"mpg_ntsc_dvd", "out.mpg", 2305, nullptr, nullptr, "mpeg2video", 720, 480, {30000, 1001}, 0, "ac3", 48000,
     "fltp"},
    {"mp3", "out.mp3", 0, nullptr, "mp3", nullptr, 0, 0, {0, 1}, 0, "mp3", 44100, "s32p"},
    {"m4a", "out.m4a", 0, nullptr, "aac", nullptr, 0, 0, {0, 1}, 0, "aac", 44100, "fltp"},
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name in
// failures in place of a dump of the struct's bytes.
void PrintTo(const ContainerCase& c, std::ostream* os) { *os << c.name; }

class ContainerTest : public ::testing::TestWithParam<ContainerCase> {};

TEST_P(ContainerTest, StartedFileReadsBackWithTheConfiguredStreams) {
    const ContainerCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.File(c.file);
    VarnekHandle h = apiEncoderCreate();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(apiEncoderSetOutputPath(h, path.c_str()), 1);
    // Taken from the expected codec and not from vcodec, because the preset rows have a null
    // vcodec and still produce video.
    const bool with_video = c.video != nullptr;
    if (with_video) {
        ASSERT_EQ(apiEncoderSetImageSize(h, 320, 240), 1);
    }
    ASSERT_EQ(apiEncoderSetAudioSrcContext(h, 2, 44100, 16), 1);
    if (c.preset) {
        ASSERT_EQ(apiEncoderSetOutputFormat(h, c.preset), 1);
    } else {
        if (with_video) {
            ASSERT_EQ(apiEncoderSetVideoCodec(h, c.vcodec), 1);
            // The rate is stored as a fraction for the exact comparison later; the setter takes a
            // double, so {8, 1} is passed as 8.0.
            ASSERT_EQ(apiEncoderSetFps(h, c.rate.num / static_cast<double>(c.rate.den)), 1);
        }
        ASSERT_EQ(apiEncoderSetAudioCodec(h, c.acodec), 1);
        ASSERT_EQ(apiEncoderSetAudioBitrate(h, 384), 1);  // dca takes no less
    }
    ASSERT_EQ(apiEncoderEncode(h), 1);
    EncoderInstance* inst = FromHandle(h);
    EXPECT_TRUE(inst->output.HeaderWritten());
    EXPECT_EQ(inst->video->WriterStarted(), with_video);  // the writers run from the start
    EXPECT_TRUE(inst->audio->WriterStarted());            // every case has audio
    EXPECT_GE(apiEncoderGetFileSize(h), 0);
    // The encoder's sample format can be checked only here, on the live instance; after reading
    // back, the decoder's own format would show.
    EXPECT_STREQ(av_get_sample_fmt_name(static_cast<AVSampleFormat>(inst->snapshot.sample_fmt)), c.sample_fmt);
    FeedFrames(inst, with_video ? 10 : 0, 1.0);
    ASSERT_EQ(apiEncoderClose(h), 1);

    MediaInfo info;
    std::string error;
    // Reading has to wait for the close above, which finishes the file.
    ASSERT_TRUE(ReadMediaInfo(path, &info, &error)) << error;
    size_t media_streams = 0;
    // Each comparison adds 0 or 1, so a stream of another type does not disturb the count.
    for (const auto& s : info.streams) media_streams += s.type == AVMEDIA_TYPE_VIDEO || s.type == AVMEDIA_TYPE_AUDIO;
    EXPECT_EQ(media_streams, with_video ? 2u : 1u);
    if (with_video) {
        const StreamInfo* v = info.First(AVMEDIA_TYPE_VIDEO);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->codec, c.video);
        EXPECT_EQ(v->width, c.width);
        EXPECT_EQ(v->height, c.height);
        // av_cmp_q compares values and not fields, so 50/2 would equal 25/1; 0 means equal.
        EXPECT_EQ(av_cmp_q(v->r_frame_rate, c.rate), 0)
            << v->r_frame_rate.num << "/" << v->r_frame_rate.den;
        if (c.tag) {
            EXPECT_EQ(v->codec_tag, c.tag);
        }
    }
    const StreamInfo* a = info.First(AVMEDIA_TYPE_AUDIO);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->codec, c.audio);
    EXPECT_EQ(a->sample_rate, c.sample_rate);
    EXPECT_EQ(a->channels, 2);
}

INSTANTIATE_TEST_SUITE_P(Containers, ContainerTest, ::testing::ValuesIn(kContainers),
                         [](const auto& info) { return std::string(info.param.name); });

// Pack size and mux rate from the pack headers of an MPEG program stream.
struct PackInfo {
    int pack_size = 0;  // distance between the first two pack start codes
    int64_t mux_rate_bps = 0;
    int packs = 0;
};

// Scans for pack start codes, the bytes 00 00 01 BA. A file that cannot be opened gives the zeroed
// struct, which then fails the caller's checks.
PackInfo ReadPacks(const std::string& path) {
    PackInfo info;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return info;
    // At most the first 1 MiB is examined, so the pack count covers that part of a larger file.
    std::vector<uint8_t> data(1 << 20);
    data.resize(fread(data.data(), 1, data.size(), f));
    fclose(f);
    long first = -1;
    // The furthest byte read below is p[8], which is data[i + 12]; this bound keeps it inside the
    // buffer, and adding on the left avoids an unsigned underflow for short files.
    for (size_t i = 0; i + 12 < data.size(); ++i) {
        if (data[i] || data[i + 1] || data[i + 2] != 1 || data[i + 3] != 0xBA) continue;
        ++info.packs;
        const uint8_t* p = &data[i + 4];
        // The top bits 01 mark an MPEG-2 header. The rate has 22 bits with marker bits in between
        // that the masks and shifts remove. For MPEG-2, p[6] = 1, p[7] = 137 and p[8] >> 2 = 48
        // give 16384 + 8768 + 48 = 25200.
        int64_t rate = (p[0] & 0xC0) == 0x40 ? ((p[6] << 14) | (p[7] << 6) | (p[8] >> 2))          // MPEG-2
                                             : (((p[5] & 0x7F) << 15) | (p[6] << 7) | (p[7] >> 1));  // MPEG-1
        if (first < 0) {
            first = static_cast<long>(i);
            // The header counts in units of 50 bytes per second, so 25200 * 50 * 8 = 10080000 bits
            // per second. Only the first pack's rate is kept.
            info.mux_rate_bps = rate * 50 * 8;
        } else if (info.pack_size == 0) {
            // Set once, at the second start code; later packs only raise the count.
            info.pack_size = static_cast<int>(i - first);
        }
    }
    return info;
}

TEST(PresetMuxerOptions, PackSizeAndMuxRateReachTheMpegMuxer) {
    const struct {
        int32_t preset;
        int pack_size;
        int64_t mux_rate;
    } cases[] = {{2308, 2324, 1411200}, {2309, 2324, 1411200}, {2304, 2048, 10080000}, {2305, 2048, 10080000}};
    // Every preset gets its own directory and handle, so no setting carries over from the previous
    // one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preset);
        TempDir dir;
        const std::string path = dir.File("p.mpg");
        VarnekHandle h = apiEncoderCreate();
        ASSERT_EQ(apiEncoderSetOutputPath(h, path.c_str()), 1);
        ASSERT_EQ(apiEncoderSetImageSize(h, 320, 240), 1);
        ASSERT_EQ(apiEncoderSetAudioSrcContext(h, 2, 44100, 16), 1);
        ASSERT_EQ(apiEncoderSetOutputFormat(h, c.preset), 1);
        ASSERT_EQ(apiEncoderEncode(h), 1);
        EncoderInstance* inst = FromHandle(h);
        // They stay with the codec options but no encoder is given them.
        EXPECT_NE(av_dict_get(inst->snapshot.codec_opts.get(), "packetsize", nullptr, 0), nullptr);
        // With search flags of 0 only the context's own options are looked up, not those of child
        // objects.
        EXPECT_EQ(av_opt_find(FindStreamEncoder(inst, 0)->ctx.get(), "packetsize", nullptr, 0, 0), nullptr);
        FeedFrames(inst, 30, 1.0);
        ASSERT_EQ(apiEncoderClose(h), 1);
        const PackInfo packs = ReadPacks(path);
        // The pack distance needs two start codes; without them it would stay 0.
        EXPECT_GT(packs.packs, 2);
        EXPECT_EQ(packs.pack_size, c.pack_size);
        EXPECT_EQ(packs.mux_rate_bps, c.mux_rate);
    }
}

}  // namespace
}  // namespace varnek::test
