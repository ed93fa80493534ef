// Stream creation: what each encoder is set up with, and stream copy.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/display.h>
}

#include "instance/encoder_instance.h"
#include "base/result.h"
#include "setup/start_helpers.h"
#include "support/media_reader.h"

namespace varnek::test {
namespace {

// Collects av_log lines while alive (the log callback is process-wide).
class LogCapture {
public:
    // Drops what an earlier capture left, so that counts cover this one alone. The list is shared,
    // so two captures must not overlap: the second would empty the first one's list.
    LogCapture() {
        Lines().clear();
        av_log_set_callback(&LogCapture::Callback);
    }
    // Puts back FFmpeg's default callback, not whichever one was set before.
    ~LogCapture() { av_log_set_callback(av_log_default_callback); }
    // Static because FFmpeg calls a plain function pointer that carries no object.
    static std::vector<std::pair<int, std::string>>& Lines() {
        static std::vector<std::pair<int, std::string>> lines;
        return lines;
    }
    // The whole line must match, with its level and its newline; a line that merely contains the
    // text does not count.
    static int Count(int level, const std::string& text) {
        int n = 0;
        for (const auto& l : Lines()) n += l.first == level && l.second == text;
        return n;
    }

private:
    // FFmpeg filters by level inside its default callback, so this one gets verbose lines without
    // the log level being raised. It also adds no context prefix, which lets tests compare the
    // bare text. Lines over 1023 characters are cut.
    static void Callback(void*, int level, const char* fmt, va_list vl) {
        char buf[1024];
        vsnprintf(buf, sizeof buf, fmt, vl);
        Lines().emplace_back(level, buf);
    }
};

// Each test gets a fresh instance, and TearDown expects its close to succeed, so a test that
// closes h_ itself must put a new handle there. The directory is a member and so outlives
// TearDown: files are closed before it is removed.
class StreamTest : public ::testing::Test {
protected:
    void SetUp() override { h_ = apiEncoderCreate(); }
    void TearDown() override { EXPECT_EQ(apiEncoderClose(h_), 1); }
    EncoderInstance* inst() { return FromHandle(h_); }
    // Usable only once the encode call has created the streams, since the lookup result is not
    // checked for null.
    AVCodecContext* Ctx(int index) { return FindStreamEncoder(inst(), index)->ctx.get(); }
    TempDir dir_;
    VarnekHandle h_ = nullptr;
};

TEST_F(StreamTest, UnlistedPixelFormatIsReplacedAndThePictureRemade) {
    Video(h_, dir_.File("p.avi"));
    ASSERT_EQ(apiEncoderSetVideoCodec(h_, "mpeg4"), 1);
    // Written straight into the config; the encode call carries it to the snapshot, where the
    // replacement is seen.
    inst()->config.out_pix_fmt = AV_PIX_FMT_NV12;
    LogCapture log;
    ASSERT_EQ(apiEncoderEncode(h_), 1);
    EXPECT_EQ(inst()->snapshot.out_pix_fmt, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(Ctx(0)->pix_fmt, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(inst()->video->EncoderPicture().frame->format, AV_PIX_FMT_YUV420P);
    // Tells a remade picture from one that was merely relabelled: at 320x240 a 4:2:0 chroma plane
    // is 160 x 120 = 19200 bytes, while NV12 interleaves its chroma and has no third plane.
    EXPECT_EQ(inst()->video->EncoderPicture().frame->data[2] - inst()->video->EncoderPicture().frame->data[1], 160 * 120);
    EXPECT_EQ(LogCapture::Count(AV_LOG_VERBOSE, " *p:0 \n"), 1);
}

TEST_F(StreamTest, ListedPixelFormatStays) {
    Video(h_, dir_.File("p.mkv"));
    inst()->config.out_pix_fmt = AV_PIX_FMT_NV12;
    ASSERT_EQ(apiEncoderEncode(h_), 1);
    EXPECT_EQ(inst()->snapshot.out_pix_fmt, AV_PIX_FMT_NV12);
    EXPECT_EQ(Ctx(0)->pix_fmt, AV_PIX_FMT_NV12);
}

TEST_F(StreamTest, CodecTagTexts) {
    // Three spellings of one tag: the letters x, v, i, d are 78 76 69 64 in hex, stored lowest
    // byte first as 0x64697678, which is 1684633208 in decimal.
    for (const char* text : {"xvid", "0x64697678", "1684633208"}) {
        SCOPED_TRACE(text);
        VarnekHandle h = apiEncoderCreate();
        const std::string path = dir_.File(std::string("t") + text + ".avi");
        Video(h, path);
        ASSERT_EQ(apiEncoderSetVideoCodec(h, "mpeg4"), 1);
        snprintf(FromHandle(h)->config.video_tag, sizeof FromHandle(h)->config.video_tag, "%s", text);
        ASSERT_EQ(apiEncoderEncode(h), 1);
        EXPECT_EQ(FindStreamEncoder(FromHandle(h), 0)->ctx->codec_tag, MKTAG('x', 'v', 'i', 'd'));
        FeedFrames(FromHandle(h), 2, 0);
        ASSERT_EQ(apiEncoderClose(h), 1);
        MediaInfo info;
        ASSERT_TRUE(ReadMediaInfo(path, &info));
        // The tag must also be in the finished file, not just in the encoder's context.
        EXPECT_EQ(info.streams[0].codec_tag, MKTAG('x', 'v', 'i', 'd'));
    }
}

TEST_F(StreamTest, MpegRatesSnapToTheEncodersList) {
    Video(h_, dir_.File("r.mpg"));
    ASSERT_EQ(apiEncoderSetVideoCodec(h_, "mpeg1video"), 1);
    // MPEG-1 allows only a fixed set of rates, so the decimal has to land on exactly 30000/1001,
    // with the time base as its inverse.
    ASSERT_EQ(apiEncoderSetFps(h_, 29.97002997), 1);
    ASSERT_EQ(apiEncoderEncode(h_), 1);
    EXPECT_EQ(av_cmp_q(Ctx(0)->time_base, AVRational{1001, 30000}), 0);
    EXPECT_EQ(av_cmp_q(Ctx(0)->framerate, AVRational{30000, 1001}), 0);
    EXPECT_EQ(av_cmp_q(inst()->output.ctx()->streams[0]->avg_frame_rate, AVRational{30000, 1001}), 0);
}

TEST_F(StreamTest, AspectGivesTheSampleAspectRatio) {
    Video(h_, dir_.File("s.mkv"));
    ASSERT_EQ(apiEncoderSetOutputSize(h_, 640, 480), 1);
    ASSERT_EQ(apiEncoderSetAspect(h_, 16.0 / 9.0), 1);
    ASSERT_EQ(apiEncoderEncode(h_), 1);
    // The pixel shape is the wanted picture shape over the frame's own: (16/9) / (640/480) = 4/3.
    // The stream must carry the same value as the encoder.
    EXPECT_EQ(av_cmp_q(Ctx(0)->sample_aspect_ratio, AVRational{4, 3}), 0);
    EXPECT_EQ(av_cmp_q(inst()->output.ctx()->streams[0]->sample_aspect_ratio, AVRational{4, 3}), 0);

    VarnekHandle h = apiEncoderCreate();
    Video(h, dir_.File("s0.mkv"));
    ASSERT_EQ(apiEncoderEncode(h), 1);
    // With no aspect set the ratio stays at numerator 0, which FFmpeg reads as unknown.
    EXPECT_EQ(FindStreamEncoder(FromHandle(h), 0)->ctx->sample_aspect_ratio.num, 0);
    EXPECT_EQ(apiEncoderClose(h), 1);
}

TEST_F(StreamTest, SampleFormatIsTheEncodersAndTheResamplerFollows) {
    Audio(h_, dir_.File("f.m4a"), "aac");
    LogCapture log;
    ASSERT_EQ(apiEncoderEncode(h_), 1);
    EXPECT_EQ(inst()->snapshot.sample_fmt, AV_SAMPLE_FMT_FLTP);
    EXPECT_EQ(Ctx(0)->sample_fmt, AV_SAMPLE_FMT_FLTP);
    EXPECT_EQ(LogCapture::Count(AV_LOG_VERBOSE,
                                "Incompatible sample format 's16' for codec 'aac', auto-selecting format 'fltp'\n"),
              1);
    // The resampler has to be made for the format the encoder ended up with; at the requested s16
    // it would hand packed integers to an encoder that takes planar floats.
    ASSERT_NE(inst()->audio->MadeForTests().resampler, nullptr);
    int64_t fmt = -1;
    av_opt_get_sample_fmt(inst()->audio->MadeForTests().resampler, "out_sample_fmt", 0, reinterpret_cast<AVSampleFormat*>(&fmt));
    EXPECT_EQ(static_cast<AVSampleFormat>(fmt), AV_SAMPLE_FMT_FLTP);
    // One tick is one sample, so timestamps can count samples.
    EXPECT_EQ(av_cmp_q(Ctx(0)->time_base, AVRational{1, 44100}), 0);
    EXPECT_EQ(Ctx(0)->ch_layout.nb_channels, 2);
    // A native order means the layout names its channels; a bare count of two would leave it
    // unspecified.
    EXPECT_EQ(Ctx(0)->ch_layout.order, AV_CHANNEL_ORDER_NATIVE);
}

TEST_F(StreamTest, UnlistedSampleRateIsReplacedAndCarriedToTheResampler) {
    Audio(h_, dir_.File("r.mkv"), "mp2");
    // MP2 has no 11025 Hz. The nearest rate it lists is 16000, 4975 away, against 11025 away for
    // 22050.
    ASSERT_EQ(apiEncoderSetAudioEncodeContext(h_, 2, 11025), 1);
    LogCapture log;
    ASSERT_EQ(apiEncoderEncode(h_), 1);
    EXPECT_EQ(Ctx(0)->sample_rate, 16000);
    EXPECT_EQ(inst()->snapshot.sample_rate, 16000);
    EXPECT_EQ(LogCapture::Count(AV_LOG_WARNING, "Requested sampling rate unsupported using closest supported (16000)\n"),
              1);
    int64_t rate = 0;
    ASSERT_NE(inst()->audio->MadeForTests().resampler, nullptr);
    av_opt_get_int(inst()->audio->MadeForTests().resampler, "out_sample_rate", 0, &rate);
    // Both the resampler and the time base must follow the replaced rate; at 11025 the sound would
    // play at the wrong speed.
    EXPECT_EQ(rate, 16000);
    EXPECT_EQ(av_cmp_q(Ctx(0)->time_base, AVRational{1, 16000}), 0);
}

// For 22050, 24000 is 1950 away and 16000 is 6050 away, so 24000 wins. 22000 and 22100 are both 50
// away, and the earlier one is kept. A zero ends each list.
TEST(ChooseSampleRate, NearestListedRateFirstOfEquals) {
    const int list_a[] = {24000, 16000, 0};
    const int list_b[] = {8000, 0};
    const int list_c[] = {22000, 22100, 0};
    const struct {
        const int* list;
        int requested, chosen;
    } cases[] = {{list_a, 22050, 24000}, {list_b, 44100, 8000}, {list_c, 22050, 22000}, {list_a, 16000, 16000}};
    for (const auto& c : cases) {
        AVCodec fake{};
        fake.supported_samplerates = c.list;
        CodecContextPtr ctx(avcodec_alloc_context3(nullptr));
        ctx->sample_rate = c.requested;
        ChooseSampleRate(ctx.get(), &fake);
        EXPECT_EQ(ctx->sample_rate, c.chosen) << c.requested;
    }
    // An encoder that lists no rates accepts the request as it is.
    AVCodec unlisted{};
    CodecContextPtr ctx(avcodec_alloc_context3(nullptr));
    ctx->sample_rate = 12345;
    ChooseSampleRate(ctx.get(), &unlisted);
    EXPECT_EQ(ctx->sample_rate, 12345);
}

TEST(ChooseSampleFormat, LosslessWarning) {
    const AVSampleFormat list[] = {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_NONE};
    AVCodec fake{};
    fake.name = "fake";
    fake.id = AV_CODEC_ID_FLAC;  // lossless by its descriptor
    fake.sample_fmts = list;
    CodecContextPtr ctx(avcodec_alloc_context3(nullptr));
    // Float samples do not fit into 16 bits without loss, so a lossless codec gets the error line,
    // yet the format is still replaced and the call goes on.
    ctx->sample_fmt = AV_SAMPLE_FMT_FLT;
    LogCapture log;
    ChooseSampleFormat(ctx.get(), &fake);
    EXPECT_EQ(ctx->sample_fmt, AV_SAMPLE_FMT_S16);
    EXPECT_EQ(LogCapture::Count(AV_LOG_ERROR, "Conversion will not be lossless.\n"), 1);
}

// A real source file, opened the way a host demuxes it.
struct Source {
    AVFormatContext* in = nullptr;
    // Closing also frees the streams, so pointers taken from them, side data included, are good
    // only while this object lives. A source that never opened is null, which FFmpeg ignores.
    ~Source() { avformat_close_input(&in); }
};

// Leaves video as stream 0 with 5 frames and audio as stream 1, an order and count the copy tests
// rely on. A failed ASSERT returns from this helper alone; the caller then goes on to open the
// file.
void WriteSource(const std::string& path) {
    VarnekHandle h = apiEncoderCreate();
    Video(h, path);
    ASSERT_EQ(apiEncoderSetAudioSrcContext(h, 2, 44100, 16), 1);
    ASSERT_EQ(apiEncoderEncode(h), 1);
    FeedFrames(FromHandle(h), 5, 0.5);
    ASSERT_EQ(apiEncoderClose(h), 1);
}

// Players pick no track of a Matroska file in which none is marked default.
TEST_F(StreamTest, MatroskaTracksAreMarkedDefault) {
    for (const char* file : {"d.mkv", "d.webm"}) {
        VarnekHandle h = apiEncoderCreate();
        const bool webm = strstr(file, ".webm") != nullptr;
        Video(h, dir_.File(file));
        // WebM takes neither H.264 nor AAC, so it needs its own pair of codecs. The 48000 Hz below
        // suits both audio encoders.
        ASSERT_EQ(apiEncoderSetVideoCodec(h, webm ? "libvpx" : "libx264"), 1);
        ASSERT_EQ(apiEncoderSetAudioSrcContext(h, 2, 48000, 16), 1);
        ASSERT_EQ(apiEncoderSetAudioCodec(h, webm ? "libopus" : "aac"), 1);
        ASSERT_EQ(apiEncoderEncode(h), 1) << file;
        FeedFrames(FromHandle(h), 3, 0.2);
        ASSERT_EQ(apiEncoderClose(h), 1);
        MediaInfo info;
        ASSERT_TRUE(ReadMediaInfo(dir_.File(file), &info)) << file;
        ASSERT_EQ(info.streams.size(), 2u) << file;
        for (const StreamInfo& s : info.streams)
            EXPECT_TRUE(s.disposition & AV_DISPOSITION_DEFAULT) << file << " stream " << s.index;
    }
}

TEST_F(StreamTest, StreamCopyTakesTheSourceParameters) {
    const std::string src_path = dir_.File("src.mp4");
    WriteSource(src_path);
    Source src;
    ASSERT_EQ(avformat_open_input(&src.in, src_path.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(src.in, nullptr), 0);
    AVStream* sv = src.in->streams[0];
    AVStream* sa = src.in->streams[1];
    // The rotation is added to the opened stream in memory, as the matrix and as the older
    // "rotate" tag; the source file itself has neither.
    uint8_t* m = av_stream_new_side_data(sv, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t));
    ASSERT_NE(m, nullptr);
    av_display_rotation_set(reinterpret_cast<int32_t*>(m), 90);
    av_dict_set(&sv->metadata, "rotate", "90", 0);

    const std::string path = dir_.File("copy.mov");
    ASSERT_EQ(apiEncoderSetOutputPath(h_, path.c_str()), 1);
    ASSERT_EQ(apiEncoderSetVideoOrgStream(h_, sv), 1);
    ASSERT_EQ(apiEncoderSetAudioCodec(h_, "copy"), 1);
    ASSERT_EQ(apiEncoderSetAudioOrgStream(h_, sa), 1);
    LogCapture log;
    ASSERT_EQ(apiEncoderEncode(h_), 1);
    EXPECT_EQ(LogCapture::Count(AV_LOG_INFO, "NewVideoStream rotate:90"), 1);

    AVFormatContext* oc = inst()->output.ctx();
    ASSERT_EQ(oc->nb_streams, 2u);
    const AVCodecParameters* v = oc->streams[0]->codecpar;
    const AVCodecParameters* a = oc->streams[1]->codecpar;
    EXPECT_EQ(v->codec_id, AV_CODEC_ID_H264);
    EXPECT_EQ(v->width, 320);
    // Checked first because the comparison below reads this many bytes from both sides. H.264 in
    // MP4 keeps its parameter sets here, and without them the copy could not be decoded.
    ASSERT_EQ(v->extradata_size, sv->codecpar->extradata_size);
    EXPECT_EQ(memcmp(v->extradata, sv->codecpar->extradata, v->extradata_size), 0);
    EXPECT_EQ(a->codec_id, AV_CODEC_ID_AAC);
    EXPECT_EQ(a->sample_rate, 44100);
    EXPECT_EQ(a->ch_layout.nb_channels, 2);
    size_t size = 0;
    EXPECT_NE(av_stream_get_side_data(oc->streams[0], AV_PKT_DATA_DISPLAYMATRIX, &size), nullptr);
    EXPECT_NE(av_dict_get(oc->streams[0]->metadata, "rotate", nullptr, 0), nullptr);
    EXPECT_EQ(av_cmp_q(oc->streams[0]->avg_frame_rate, sv->avg_frame_rate), 0);
    // Copied streams are not opened.
    for (const auto& se : inst()->output.Encoders()) EXPECT_FALSE(avcodec_is_open(se.ctx.get()));
    // The header is written even though no encoder was opened.
    EXPECT_TRUE(inst()->output.HeaderWritten());
    // Copy the source packets over as the host's packet pushes would.
    PacketPtr pkt(av_packet_alloc());
    while (av_read_frame(src.in, pkt.get()) >= 0) {
        const AVStream* from = src.in->streams[pkt->stream_index];
        // Both files number their streams alike, so the index carries over, but the muxer may
        // choose its own time base when the header is written. Timestamps are therefore rescaled
        // to the output stream's present value.
        av_packet_rescale_ts(pkt.get(), from->time_base, oc->streams[pkt->stream_index]->time_base);
        ASSERT_GE(av_interleaved_write_frame(oc, pkt.get()), 0);
    }
    // Closed before TearDown because the file must be complete before it is read back; oc and the
    // parameters taken from it are gone after this. The new handle gives TearDown something to
    // close.
    EXPECT_EQ(apiEncoderClose(h_), 1);
    h_ = apiEncoderCreate();

    MediaInfo info;
    ASSERT_TRUE(ReadMediaInfo(path, &info));
    ASSERT_EQ(info.streams.size(), 2u);
    EXPECT_EQ(info.streams[0].codec, "h264");
    EXPECT_EQ(info.streams[1].codec, "aac");
    // All five source frames must decode, which shows that both the packets and the parameters
    // came across.
    EXPECT_EQ(DecodeStream(path, 0).size(), 5u);
    EXPECT_FALSE(DecodeStream(path, 1).empty());
}

TEST_F(StreamTest, RotationFromTheDisplayMatrixAlone) {
    const std::string src_path = dir_.File("src.mp4");
    WriteSource(src_path);
    Source src;
    ASSERT_EQ(avformat_open_input(&src.in, src_path.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(src.in, nullptr), 0);
    uint8_t* m = av_stream_new_side_data(src.in->streams[0], AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t));
    ASSERT_NE(m, nullptr);
    av_display_rotation_set(reinterpret_cast<int32_t*>(m), 90);  // 90 degrees clockwise

    ASSERT_EQ(apiEncoderSetOutputPath(h_, dir_.File("rot.mp4").c_str()), 1);
    ASSERT_EQ(apiEncoderSetVideoOrgStream(h_, src.in->streams[0]), 1);
    LogCapture log;
    ASSERT_EQ(apiEncoderEncode(h_), 1);
    // No "rotate" tag is set in this test, so the angle in the log line can only have come from
    // the matrix.
    EXPECT_EQ(LogCapture::Count(AV_LOG_INFO, "NewVideoStream rotate:90"), 1);
    size_t size = 0;
    const uint8_t* out = av_stream_get_side_data(inst()->output.ctx()->streams[0], AV_PKT_DATA_DISPLAYMATRIX, &size);
    // A missing matrix leaves the size at 0, so this stops the test before the comparison reads
    // through a null pointer.
    ASSERT_EQ(size, 9 * sizeof(int32_t));
    EXPECT_EQ(memcmp(out, m, size), 0);
}

}  // namespace
}  // namespace varnek::test
