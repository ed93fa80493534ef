/*
 * Encodes synthetic pictures to RealMedia files, through RmFileEncoder itself or through the
 * exported C functions, then demuxes and decodes the files with FFmpeg to check them. MakePicture
 * and ExpectedLuma use the same colour formula, so ReadRm can compare the n-th decoded frame with
 * the n-th pushed picture by brightness alone. A round trip goes settings, Encode, pushes, an end
 * mark or Stop, WaitDone and only then ReadRm, because the file may be finished some time after
 * the last push returns.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "base/ffmpeg.h"
#include "platform/sleep.h"
#include "rmvb/rm_file_encoder.h"
#include "varnek/varnek.h"

namespace varnek {
namespace {

// The process id keeps test processes that run at the same time from overwriting each other's
// files.
std::string TempPath(const char* name) {
    return std::string(::testing::TempDir()) + "/" + std::to_string(getpid()) + "_" + name;
}

// BGRA picture of picture index i: left half a colour that changes with i,
// right half white; rows `stride` bytes apart.
std::vector<uint8_t> MakePicture(int w, int h, int stride, int i) {
    // Padding after each row keeps 0x55, so an encoder that took the rows as tightly packed would
    // shift them and mix grey in.
    std::vector<uint8_t> p(size_t(stride) * h, 0x55);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* px = &p[size_t(y) * stride + x * 4];
            const bool left = x < w / 2;
            // The colours fit a byte for the indexes used here: at i = 49 blue is 187, green 102
            // and red 69. Blue would wrap at i = 72 (40 + 216 = 256), while ExpectedLuma does not
            // wrap.
            px[0] = left ? uint8_t(40 + 3 * i) : 255;   // B
            px[1] = left ? uint8_t(200 - 2 * i) : 255;  // G
            px[2] = left ? uint8_t(20 + i) : 255;       // R
            px[3] = 255;
        }
    return p;
}

// Limited-range BT.601 luma of the colours MakePicture paints; the two must change together. White
// gives 16 + 219 = 235, and the left half falls from about 125.9 at i = 0 to about 103.5 at i =
// 49.
double ExpectedLuma(int i, bool left) {
    if (!left) return 235.0;
    const double b = 40 + 3 * i, g = 200 - 2 * i, r = 20 + i;
    return 16.0 + (65.481 * r + 128.553 * g + 24.966 * b) / 255.0;
}

// The defaults are also the answer for a file that cannot be opened. luma_ok stays true when no
// frame is decoded, so it says something only together with frames.
struct Decoded {
    std::string format;
    AVCodecID video_codec = AV_CODEC_ID_NONE;
    int width = 0;
    int height = 0;
    int frames = 0;
    int decode_errors = 0;
    bool luma_ok = true;     // every frame's halves near the pushed colour
    double audio_seconds = -1;  // -1: no audio stream
    double video_seconds = 0;
};

// Averages the 8-bit luma plane over columns x0 up to, not including, x1 and the middle half of
// the rows. Neither range may be empty, or n stays 0 and the result is not a number.
double MeanLuma(const AVFrame* f, int x0, int x1) {
    double sum = 0;
    int n = 0;
    for (int y = f->height / 4; y < f->height * 3 / 4; ++y)
        for (int x = x0; x < x1; ++x, ++n) sum += f->data[0][y * f->linesize[0] + x];
    return sum / n;
}

Decoded ReadRm(const std::string& path) {
    Decoded d;
    AVFormatContext* ic = nullptr;
    if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0) return d;
    avformat_find_stream_info(ic, nullptr);
    d.format = ic->iformat->name;
    const int vi = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int ai = av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (vi < 0) {
        avformat_close_input(&ic);
        return d;
    }
    AVCodecParameters* par = ic->streams[vi]->codecpar;
    d.video_codec = par->codec_id;
    d.width = par->width;
    d.height = par->height;
    const AVCodec* dec = avcodec_find_decoder(par->codec_id);
    CodecContextPtr ctx(avcodec_alloc_context3(dec));
    avcodec_parameters_to_context(ctx.get(), par);
    avcodec_open2(ctx.get(), dec, nullptr);
    PacketPtr pkt(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    int64_t audio_end = 0;
    // Takes every frame that is ready. d.frames is still the index of the current frame when it is
    // compared, and goes up afterwards. At width 320 the sampled columns are 40 to 119 and 200 to
    // 279, away from the colour change at 160; the tolerance of 8 allows for coding loss.
    auto receive = [&] {
        while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
            const int w = frame->width;
            const double left = MeanLuma(frame.get(), w / 8, w * 3 / 8);
            const double right = MeanLuma(frame.get(), w * 5 / 8, w * 7 / 8);
            if (std::fabs(left - ExpectedLuma(d.frames, true)) > 8 || std::fabs(right - 235.0) > 8)
                d.luma_ok = false;
            ++d.frames;
        }
    };
    while (av_read_frame(ic, pkt.get()) >= 0) {
        if (pkt->stream_index == vi) {
            // Frames are drained after each packet, so a refused packet counts as an error and not
            // as a full decoder.
            if (avcodec_send_packet(ctx.get(), pkt.get()) < 0) ++d.decode_errors;
            receive();
        } else if (pkt->stream_index == ai && pkt->pts != AV_NOPTS_VALUE) {
            audio_end = std::max(audio_end, av_rescale_q(pkt->pts + pkt->duration, ic->streams[ai]->time_base,
                                                         AVRational{1, 1000}));
        }
        av_packet_unref(pkt.get());
    }
    // A null packet starts draining, which releases frames the decoder may still hold back.
    avcodec_send_packet(ctx.get(), nullptr);
    receive();
    if (ai >= 0) d.audio_seconds = audio_end / 1000.0;
    avformat_close_input(&ic);
    return d;
}

// Polls 6000 times with 10 ms between, about a minute, so a hung encoder fails the test instead of
// blocking it.
bool WaitDone(RmvbEncoder& enc) {
    for (int i = 0; i < 6000; ++i) {
        if (enc.DetectEncodeDone()) return true;
        SleepMs(10);
    }
    return false;
}

// The callback takes no user pointer, so its results go to globals, atomic in case it is called
// from another thread.
std::atomic<int> g_progress{0};
std::atomic<int> g_final_state{-99};
std::atomic<int64_t> g_final_ms{0};
// State 0 counts as progress, anything else as the final report. The position is stored before the
// state, so whoever sees the new state sees its position too.
int RecordProgress(int state, int64_t position_ms, uint32_t frames) {
    if (state == 0) {
        ++g_progress;
    } else {
        g_final_ms = position_ms;
        g_final_state = state;
    }
    return 0;
}

TEST(RmFileEncoder, FiftyPicturesMakeADecodableRealVideoFile) {
    const std::string path = TempPath("fifty.rmvb");
    RmFileEncoder enc;
    ASSERT_EQ(enc.SetOutputPath(path.c_str()), VARNEK_OK);
    ASSERT_EQ(enc.SetVideoSize(320, 240), VARNEK_OK);
    enc.SetVideoFps(25.0f);
    enc.SetAudiences("512k DSL or Cable");
    enc.SetPictureQuality("Sharpest Image Video");
    ASSERT_EQ(enc.Encode(0, &RecordProgress), VARNEK_OK);
    const int stride = 320 * 4 + 64;
    for (int i = 0; i < 50; ++i) {
        // Destroyed at the end of each round, so the encoder must be finished with the pointer
        // when the push returns.
        const std::vector<uint8_t> pic = MakePicture(320, 240, stride, i);
        ASSERT_EQ(enc.PushVideoRGBData(320, 240, stride, pic.data()), VARNEK_OK) << i;
    }
    enc.FlushVideo();
    ASSERT_TRUE(WaitDone(enc));

    const Decoded d = ReadRm(path);
    EXPECT_EQ(d.format, "rm");
    EXPECT_EQ(d.video_codec, AV_CODEC_ID_RV20);
    EXPECT_EQ(d.width, 320);
    EXPECT_EQ(d.height, 240);
    EXPECT_EQ(d.frames, 50);
    EXPECT_EQ(d.decode_errors, 0);
    EXPECT_TRUE(d.luma_ok);
    EXPECT_EQ(d.audio_seconds, -1);
    EXPECT_EQ(g_progress, 50);
    EXPECT_EQ(g_final_state, 1);
    EXPECT_EQ(g_final_ms, 2000);
    unlink(path.c_str());
}

// Output sizes rv20 accepts, from the requested size or the first picture,
// and silence of the video's length when audio is announced.
TEST(RmFileEncoder, FitsSizesAndWritesSilenceForAnnouncedAudio) {
    struct Case {
        int req_w, req_h, pic_w, pic_h, audio, out_w, out_h;
    } cases[] = {
        {0, 0, 322, 243, 0, 320, 240},    // no size given: the picture's, cut to multiples of 4
        {160, 120, 320, 240, 0, 160, 120},  // scaled down to the requested size
        {322, 242, 161, 121, 1, 320, 240},  // requested size fitted, picture scaled up; audio
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.req_w << "x" << c.req_h << " from " << c.pic_w << "x" << c.pic_h);
        const std::string path = TempPath("sizes.rm");
        RmFileEncoder enc;
        enc.SetOutputPath(path.c_str());
        if (c.req_w) enc.SetVideoSize(c.req_w, c.req_h);
        enc.SetVideoFps(10.0f);
        ASSERT_EQ(enc.Encode(c.audio, nullptr), VARNEK_OK);
        for (int i = 0; i < 20; ++i) {
            const std::vector<uint8_t> pic = MakePicture(c.pic_w, c.pic_h, c.pic_w * 4, i);
            ASSERT_EQ(enc.PushVideoRGBData(c.pic_w, c.pic_h, c.pic_w * 4, pic.data()), VARNEK_OK);
        }
        enc.FlushVideo();
        if (c.audio) {
            // The file waits for the end of the audio input too.
            SleepMs(100);
            // The video is complete and the pause has left time to finish, so 0 here means the
            // encoder really waits for the audio.
            EXPECT_EQ(enc.DetectEncodeDone(), 0);
            enc.FlushAudio();
        }
        ASSERT_TRUE(WaitDone(enc));
        const Decoded d = ReadRm(path);
        EXPECT_EQ(d.width, c.out_w);
        EXPECT_EQ(d.height, c.out_h);
        EXPECT_EQ(d.frames, 20);
        EXPECT_TRUE(d.luma_ok);
        if (c.audio) {
            // 20 frames at 10 fps, rounded up to whole AC-3 frames (1536 samples).
            EXPECT_GE(d.audio_seconds, 1.9);
            // One AC-3 frame lasts 32 ms at 48 kHz and about 35 ms at 44.1 kHz, so rounding 2.0 s
            // up stays below 2.1.
            EXPECT_LE(d.audio_seconds, 2.1);
        } else {
            EXPECT_EQ(d.audio_seconds, -1);
        }
        unlink(path.c_str());
    }
}

TEST(RmFileEncoder, RefusesUnusablePicturesAndCallsOutsideTheEncoding) {
    const std::string path = TempPath("refuse.rm");
    std::vector<uint8_t> pic = MakePicture(64, 48, 256, 0);
    RmFileEncoder enc;
    EXPECT_EQ(enc.PushVideoRGBData(64, 48, 256, pic.data()), VARNEK_ERR_RMVB_NOT_ENCODING);
    EXPECT_EQ(enc.SetVideoSize(0, 48), VARNEK_ERR_RMVB_SETTING);
    enc.SetOutputPath(path.c_str());
    ASSERT_EQ(enc.Encode(0, nullptr), VARNEK_OK);
    EXPECT_EQ(enc.Encode(0, nullptr), VARNEK_ERR_RMVB_SETTING);
    EXPECT_EQ(enc.SetOutputPath("/elsewhere.rm"), VARNEK_ERR_RMVB_SETTING);

    // The entries have null data, no width, no height, a stride of 255 under the 64 * 4 = 256
    // bytes of a row, and a width of 8193 whose stride does fit. pic holds only 64x48 pixels, so
    // the last must be refused before its rows are read.
    struct Bad {
        uint32_t w, h, stride;
        const uint8_t* data;
    } bad[] = {{64, 48, 256, nullptr}, {0, 48, 256, pic.data()}, {64, 0, 256, pic.data()},
               {64, 48, 255, pic.data()}, {8193, 48, 8193 * 4, pic.data()}};
    for (const Bad& b : bad) EXPECT_EQ(enc.PushVideoRGBData(b.w, b.h, b.stride, b.data), VARNEK_ERR_RMVB_PICTURE);

    EXPECT_EQ(enc.PushVideoRGBData(64, 48, 256, pic.data()), VARNEK_OK);
    enc.FlushVideo();
    EXPECT_EQ(enc.PushVideoRGBData(64, 48, 256, pic.data()), VARNEK_ERR_RMVB_NOT_ENCODING);
    ASSERT_TRUE(WaitDone(enc));
    EXPECT_EQ(ReadRm(path).frames, 1);
    unlink(path.c_str());
}

TEST(RmFileEncoder, StopAndUnwritablePathEndTheEncoding) {
    std::vector<uint8_t> pic = MakePicture(64, 48, 256, 0);
    {
        // Stopped with audio announced and neither end mark: still done, file readable.
        const std::string path = TempPath("stopped.rm");
        RmFileEncoder enc;
        enc.SetOutputPath(path.c_str());
        enc.SetVideoSize(64, 48);
        ASSERT_EQ(enc.Encode(1, nullptr), VARNEK_OK);
        for (int i = 0; i < 5; ++i) ASSERT_EQ(enc.PushVideoRGBData(64, 48, 256, pic.data()), VARNEK_OK);
        enc.Stop();
        ASSERT_TRUE(WaitDone(enc));
        EXPECT_EQ(enc.PushVideoRGBData(64, 48, 256, pic.data()), VARNEK_ERR_RMVB_NOT_ENCODING);
        const Decoded d = ReadRm(path);
        EXPECT_EQ(d.format, "rm");
        // Pictures still waiting at the stop may be dropped, so only an upper bound holds.
        EXPECT_LE(d.frames, 5);
        unlink(path.c_str());
    }
    {
        RmFileEncoder enc;
        enc.SetOutputPath("/nonexistent-dir/x.rm");
        // The start succeeds although the folder does not exist. The next push goes unchecked, as
        // the failure may or may not be known by then; a push after the end has to report it.
        ASSERT_EQ(enc.Encode(0, nullptr), VARNEK_OK);
        enc.PushVideoRGBData(64, 48, 256, pic.data());
        ASSERT_TRUE(WaitDone(enc));
        EXPECT_EQ(enc.PushVideoRGBData(64, 48, 256, pic.data()), VARNEK_ERR_RMVB_WRITE);
    }
    {
        RmFileEncoder enc;  // no path: nothing to write, done at once
        EXPECT_EQ(enc.Encode(0, nullptr), VARNEK_ERR_RMVB_SETTING);
        EXPECT_EQ(enc.DetectEncodeDone(), 1);
    }
}

TEST(RmFileEncoder, StopFromAnotherThreadReleasesWaitingPushers) {
    const std::string path = TempPath("threads.rm");
    const std::vector<uint8_t> pic = MakePicture(1280, 720, 1280 * 4, 0);
    RmFileEncoder enc;
    enc.SetOutputPath(path.c_str());
    ASSERT_EQ(enc.Encode(0, nullptr), VARNEK_OK);
    std::atomic<int> accepted{0};
    std::atomic<bool> order_ok{true};
    // Runs in two threads at once. refused belongs to one thread, so each checks its own order:
    // after its first refusal no later push may be accepted, and other error codes are wrong too.
    auto pusher = [&] {
        bool refused = false;
        for (int i = 0; i < 200; ++i) {
            const int r = enc.PushVideoRGBData(1280, 720, 1280 * 4, pic.data());
            if (r == VARNEK_OK) {
                ++accepted;
                if (refused) order_ok = false;  // nothing is taken after the stop
            } else if (r == VARNEK_ERR_RMVB_NOT_ENCODING) {
                refused = true;
            } else {
                order_ok = false;
            }
        }
    };
    std::thread a(pusher), b(pusher);
    while (accepted < 4) SleepMs(1);
    // The pushers may be waiting inside a call at this moment; if the stop did not release them,
    // the joins would hang.
    enc.Stop();
    a.join();
    b.join();
    EXPECT_TRUE(order_ok);
    ASSERT_TRUE(WaitDone(enc));
    EXPECT_LE(ReadRm(path).frames, accepted.load());
    unlink(path.c_str());
}

// The whole RealMedia path through the exports, with the real component.
TEST(RmvbExports, FiftyPicturesBecomeARealMediaFile) {
    const std::string path = TempPath("exports.rmvb");
    VarnekHandle h = apiEncoderCreate();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(apiEncoderSetOutputPath(h, path.c_str()), 1);
    RmvbEncodeParam p;
    memset(&p, 0, sizeof p);
    strcpy(p.audiences, "512k DSL or Cable");
    strcpy(p.picture_quality, "Normal Motion Video");
    p.video_width = 320;
    p.video_height = 240;
    p.video_fps = 25.0;
    ASSERT_EQ(apiEncoderSetRmvbEncodeParam(h, p), 1);
    ASSERT_EQ(apiEncoderEncode(h), 1);
    const int stride = 320 * 4 + 32;
    for (int i = 0; i < 50; ++i) {
        std::vector<uint8_t> pic = MakePicture(320, 240, stride, i);
        VideoFrameDesc d{VARNEK_IMAGE_BGRA, 320, 240, stride, pic.data(), static_cast<int32_t>(pic.size())};
        // At 25 fps a frame lasts 40 ms, so picture i falls on frame i; none is dropped or
        // repeated, and 50 pictures give 50 frames.
        ASSERT_EQ(apiEncoderPushVideo(h, &d, 40 * i), 1) << i;
    }
    EXPECT_EQ(apiEncoderGetFileSize(h), 0);
    ASSERT_EQ(apiEncodePushVideoTrailer(h), 1);
    int done = 0;
    for (int i = 0; i < 6000 && !(done = apiEncodeIsDone(h)); ++i) SleepMs(10);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(apiEncoderClose(h), 1);

    const Decoded d = ReadRm(path);
    EXPECT_EQ(d.format, "rm");
    EXPECT_EQ(d.video_codec, AV_CODEC_ID_RV20);
    EXPECT_EQ(d.width, 320);
    EXPECT_EQ(d.height, 240);
    EXPECT_EQ(d.frames, 50);
    EXPECT_EQ(d.decode_errors, 0);
    EXPECT_TRUE(d.luma_ok);
    unlink(path.c_str());
}

TEST(RmFileEncoder, AudiencesAndQualityTexts) {
    // A number followed by k, with or without a space and in either case, gives the bit rate: 256
    // K becomes 256000. With none, or with 7k or 99999999k, the rate is 400000. SMOOTHEST MOTION
    // gives a qmin of 4 and Slide Show a qmax of 4. A bare number goes to fixed_q: 5 is taken,
    // while 32 leaves it at 0.
    struct Case {
        const char* audiences;
        const char* quality;
        int64_t bit_rate;
        int qmin, qmax, fixed_q;
    } cases[] = {
        {"", "", 400000, 2, 31, 0},
        {"56k Dial-up Modem", "Normal Motion Video", 56000, 2, 31, 0},
        {"Corporate LAN; 256 K DSL", "SMOOTHEST MOTION", 256000, 4, 31, 0},
        {"99999999k", "Slide Show", 400000, 2, 4, 0},
        {"7k", "5", 400000, 2, 31, 5},
        {"../../etc/passwd; rm -rf /", "32", 400000, 2, 31, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.audiences) + " / " + c.quality);
        RmVideoSettings s;
        ApplyAudiences(c.audiences, &s);
        ApplyPictureQuality(c.quality, &s);
        EXPECT_EQ(s.bit_rate, c.bit_rate);
        EXPECT_EQ(s.qmin, c.qmin);
        EXPECT_EQ(s.qmax, c.qmax);
        EXPECT_EQ(s.fixed_q, c.fixed_q);
    }
}

}  // namespace
}  // namespace varnek
