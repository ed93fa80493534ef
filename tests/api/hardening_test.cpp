// Faults found by fuzzing and fault injection, each held through the public
// C interface with real files read back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "support/audio_file.h"
#include "support/audio_signal.h"
#include "support/picture_decode.h"
#include "support/picture_pattern.h"
#include "support/tiny_source.h"
#include "support/must_return.h"
#include "varnek/varnek.h"

namespace varnek {
namespace {

using test::MustReturn;

namespace fs = std::filesystem;
using test::TinyInput;
using test::TinySource;

constexpr int kW = 64, kH = 48, kFps = 25;

class Dir {
public:
    Dir() {
        std::string t = (fs::path(::testing::TempDir()) / "harden-XXXXXX").string();
        if (mkdtemp(&t[0])) path_ = t;
    }
    ~Dir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

void WaitDone(VarnekHandle h) {
    for (int i = 0; i < 6000 && apiEncodeIsDone(h) != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(apiEncodeIsDone(h), 1);
}

void EndAndClose(VarnekHandle h) {
    apiEncodePushVideoTrailer(h);
    apiEncodePushAudioTrailer(h);
    WaitDone(h);
    MustReturn("apiEncoderClose", [h] { EXPECT_EQ(apiEncoderClose(h), 1); });
}

int64_t CountPackets(const std::string& path, AVMediaType type) {
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) return -1;
    int64_t n = 0;
    const int index = avformat_find_stream_info(in, nullptr) >= 0
                          ? av_find_best_stream(in, type, -1, -1, nullptr, 0)
                          : -1;
    AVPacket* pkt = av_packet_alloc();
    while (index >= 0 && av_read_frame(in, pkt) >= 0) {
        if (pkt->stream_index == index) ++n;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&in);
    return index < 0 ? -1 : n;
}

// ---- Stream copy ----------------------------------------------------------

// What a host does to one packet before it pushes it; returns the result the
// push must give.
using PacketEdit = std::function<int32_t(AVPacket* pkt, bool video, int nth)>;

struct CopyResult {
    int64_t video_pushed = 0, audio_pushed = 0;  // answered 1
    int wrong_answers = 0;
};

// Demuxes the source and pushes its packets, each after `edit` (up to video
// packet `last_video`, or all), then ends the streams and closes (a close
// that hangs fails the process).
CopyResult CopyThrough(const std::string& src, const std::string& out, const PacketEdit& edit,
                       int last_video = -1) {
    CopyResult r;
    TinyInput in;
    EXPECT_TRUE(in.Open(src));
    if (!in.video() || !in.audio()) {
        ADD_FAILURE() << "source without both media";
        return r;
    }
    VarnekHandle h = apiEncoderCreate();
    EXPECT_EQ(apiEncoderSetOutputPath(h, out.c_str()), 1);
    EXPECT_EQ(apiEncoderSetVideoOrgStream(h, in.video()), 1);
    EXPECT_EQ(apiEncoderSetAudioCodec(h, "copy"), 1);
    EXPECT_EQ(apiEncoderSetAudioOrgStream(h, in.audio()), 1);
    EXPECT_EQ(apiEncoderEncode(h), 1);
    AVPacket* pkt = av_packet_alloc();
    int nth[2] = {0, 0};
    while (av_read_frame(in.ctx(), pkt) >= 0) {
        const bool video = pkt->stream_index == in.video_index();
        if (video || pkt->stream_index == in.audio_index()) {
            const int32_t want = edit ? edit(pkt, video, nth[video]++) : VARNEK_OK;
            const int32_t got = video ? apiEncoderPushVideoPacket(h, pkt) : apiEncoderPushAudioPacket(h, pkt);
            if (got != want && r.wrong_answers++ < 3)
                ADD_FAILURE() << (video ? "video" : "audio") << " packet " << nth[video] - 1 << ": 0x" << std::hex
                              << uint32_t(got) << ", expected 0x" << uint32_t(want);
            if (got == VARNEK_OK) ++(video ? r.video_pushed : r.audio_pushed);
        }
        av_packet_unref(pkt);
        if (video && nth[1] - 1 == last_video) break;
    }
    av_packet_free(&pkt);
    EndAndClose(h);
    return r;
}

struct FlagCase {
    const char* name;
    bool video;  // the medium of the packet that carries the bit
};
void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

class PrivatePacketFlags : public ::testing::TestWithParam<FlagCase> {};

// FFmpeg keeps flag bits of its own (0x2000 marks a packet whose data is a
// frame record): from a host they must not reach the muxer.
TEST_P(PrivatePacketFlags, AreClearedAndEveryPacketIsWritten) {
    Dir dir;
    const std::string src = dir.File("src.mp4"), out = dir.File("out.mkv");
    ASSERT_TRUE(test::WriteTinySource(src, TinySource{}));
    const bool video = GetParam().video;
    const CopyResult r = CopyThrough(src, out, [video](AVPacket* pkt, bool v, int nth) {
        if (v == video && nth == 5) pkt->flags |= 0x2000 | 0x4000;
        return VARNEK_OK;
    });
    EXPECT_EQ(r.wrong_answers, 0);
    EXPECT_EQ(CountPackets(out, AVMEDIA_TYPE_VIDEO), r.video_pushed);
    EXPECT_EQ(CountPackets(out, AVMEDIA_TYPE_AUDIO), r.audio_pushed);
    EXPECT_EQ(test::DecodeVideoFile(out).frames.size(), 25u);
}

INSTANTIATE_TEST_SUITE_P(Media, PrivatePacketFlags,
                         ::testing::Values(FlagCase{"video", true}, FlagCase{"audio", false}),
                         [](const auto& i) { return std::string(i.param.name); });

struct EmptyCase {
    const char* name;
    TinySource source;
    const char* src_file;
    const char* out_file;
    bool side_data;   // the empty packet carries side data
    bool ends_input;  // it is the first video packet and nothing follows it
};
void PrintTo(const EmptyCase& c, std::ostream* os) { *os << c.name; }

class EmptyPackets : public ::testing::TestWithParam<EmptyCase> {};

// A packet without payload carries nothing for the container; the MPEG-PS
// muxer even spins on one for good at the trailer when nothing follows it,
// side data or not.
TEST_P(EmptyPackets, AreRefusedForBothMedia) {
    const EmptyCase& c = GetParam();
    Dir dir;
    const std::string src = dir.File(c.src_file), out = dir.File(c.out_file);
    ASSERT_TRUE(test::WriteTinySource(src, c.source));
    const int at = c.ends_input ? 0 : 3;
    const CopyResult r = CopyThrough(src, out, [&c, at](AVPacket* pkt, bool, int nth) {
        if (nth != at) return VARNEK_OK;
        // The time stamps stay: only the payload is gone.
        av_buffer_unref(&pkt->buf);
        av_packet_free_side_data(pkt);
        pkt->data = nullptr;
        pkt->size = 0;
        if (c.side_data) av_packet_new_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, 10);
        return VARNEK_ERR_PACKET_DATA;
    }, c.ends_input ? 0 : -1);
    EXPECT_EQ(r.wrong_answers, 0);
    // Without a packet the file may have no video stream to count in.
    EXPECT_EQ(std::max<int64_t>(CountPackets(out, AVMEDIA_TYPE_VIDEO), 0), r.video_pushed);
}

INSTANTIATE_TEST_SUITE_P(
    Containers, EmptyPackets,
    ::testing::Values(EmptyCase{"mpeg4_avi_to_mpg_last", TinySource{"mpeg4", "mp2"}, "src.avi", "out.mpg", false, true},
                      EmptyCase{"mpeg4_avi_to_mpg_last_side_data", TinySource{"mpeg4", "mp2"}, "src.avi", "out.mpg",
                                true, true},
                      EmptyCase{"mpeg4_avi_to_mpg", TinySource{"mpeg4", "mp2"}, "src.avi", "out.mpg", false, false},
                      EmptyCase{"h264_mp4_to_mkv_side_data", TinySource{}, "src.mp4", "out.mkv", true, false},
                      EmptyCase{"h264_mp4_to_mp4", TinySource{}, "src.mp4", "out.mp4", false, false}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- Pictures ---------------------------------------------------------------

struct Host {
    VarnekHandle h = apiEncoderCreate();
    int64_t pictures = 0;  // pushes answered 1

    void Video(const std::string& path, int push_mode = 0) {
        EXPECT_EQ(apiEncoderSetOutputPath(h, path.c_str()), 1);
        EXPECT_EQ(apiEncoderSetImageSize(h, kW, kH), 1);
        EXPECT_EQ(apiEncoderSetImageFormat(h, VARNEK_IMAGE_BGRA), 1);
        EXPECT_EQ(apiEncoderSetOutputSize(h, kW, kH), 1);
        EXPECT_EQ(apiEncoderSetFps(h, kFps), 1);
        EXPECT_EQ(apiEncoderSetVideoPktPushMode(h, push_mode), 1);
    }
    int32_t Push(const VideoFrameDesc& d, int64_t frame) {
        const int32_t r = apiEncoderPushVideo(h, &d, frame * 1000 / kFps);
        if (r == VARNEK_OK) ++pictures;
        return r;
    }
    // Good pictures, one per frame, with the sound of each frame.
    void Record(int frames, int channels = 2, int rate = 44100) {
        std::vector<uint8_t> pcm(size_t(rate / kFps) * channels * 2, 0);
        AudioBufferDesc a{pcm.data(), int32_t(pcm.size())};
        for (int i = 0; i < frames; ++i) {
            std::vector<uint8_t> bgra = test::BgraPattern(kW, kH, i);
            EXPECT_EQ(Push(VideoFrameDesc{VARNEK_IMAGE_BGRA, kW, kH, kW * 4, bgra.data(), int32_t(bgra.size())}, i),
                      VARNEK_OK);
            EXPECT_EQ(apiEncoderPushAudio(h, &a), VARNEK_OK);
        }
    }
};

std::string ReadText(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

// HLS, DASH and segment muxers open their own files: the trailer is theirs
// to write all the same.
TEST(SelfOpeningMuxers, HlsGetsItsLastSegmentAndEndMark) {
    Dir dir;
    const std::string out = dir.File("h.m3u8");
    Host host;
    host.Video(out);
    ASSERT_EQ(apiEncoderSetAudioSrcContext(host.h, 2, 44100, 16), 1);
    ASSERT_EQ(apiEncoderEncode(host.h), 1);
    host.Record(75);
    EXPECT_EQ(apiEncoderGetFileSize(host.h), 0);  // no single file to measure
    EndAndClose(host.h);
    const std::string playlist = ReadText(out);
    // Without the end mark a reader takes the playlist for a live one and waits.
    ASSERT_NE(playlist.find("#EXT-X-ENDLIST"), std::string::npos) << playlist;
    EXPECT_EQ(test::DecodeVideoFile(out).frames.size(), 75u);
}

TEST(SelfOpeningMuxers, DashWritesItsManifestAndFinalSegments) {
    Dir dir;
    const std::string out = dir.File("d.mpd");
    Host host;
    host.Video(out);
    ASSERT_EQ(apiEncoderEncode(host.h), 1);
    host.Record(50);
    EndAndClose(host.h);
    const std::vector<std::string> files = FilesIn(dir.path());
    for (const std::string& f : files) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
    EXPECT_NE(ReadText(out).find("<MPD"), std::string::npos);
    if (av_find_input_format("dash")) {
        EXPECT_EQ(test::DecodeVideoFile(out).frames.size(), 50u);
    }
}

struct BadPicture {
    const char* name;
    VideoFrameDesc desc;  // data null: point it at a buffer of `size` bytes
    bool no_data;
};
void PrintTo(const BadPicture& c, std::ostream* os) { *os << c.name; }

constexpr int32_t kBgra = VARNEK_IMAGE_BGRA;
const BadPicture kBadPictures[] = {
    {"short_other_size", {kBgra, 32, 48, 128, nullptr, 100}, false},
    {"oversize_other_size", {kBgra, 32, 48, 128, nullptr, 32 * 48 * 4 + 1}, false},
    {"short_at_output_size", {kBgra, kW, kH, kW * 4, nullptr, kW * kH * 4 - 1}, false},
    {"stride_below_row", {kBgra, kW, kH, kW * 4 - 4, nullptr, kW * kH * 4}, false},
    {"no_data", {kBgra, kW, kH, kW * 4, nullptr, kW * kH * 4}, true},
    {"negative_size", {kBgra, kW, kH, kW * 4, nullptr, -1}, false},
    {"yuv_wrong_size", {VARNEK_IMAGE_YUV420P, kW, kH, kW, nullptr, kW * kH}, false},
    {"int32_min_geometry", {kBgra, INT32_MIN, INT32_MIN, INT32_MIN, nullptr, 64}, false},
    {"int32_max_geometry", {kBgra, INT32_MAX, INT32_MAX, INT32_MAX, nullptr, 64}, false},
    {"zero_height", {kBgra, kW, 0, kW * 4, nullptr, 64}, false},
    {"unknown_format", {999, kW, kH, kW * 4, nullptr, kW * kH * 4}, false},
};

// Runs 20 good pictures with the bad one after the 10th; returns what the
// bad push answered. The file must hold exactly the good ones.
int32_t RunWithBadPicture(const BadPicture& bad, int push_mode) {
    Dir dir;
    const std::string out = dir.File("v.mkv");
    Host host;
    host.Video(out, push_mode);
    EXPECT_EQ(apiEncoderEncode(host.h), 1);
    std::vector<uint8_t> bytes(bad.desc.size > 0 ? size_t(bad.desc.size) : 1, 0x40);
    VideoFrameDesc d = bad.desc;
    d.data = bad.no_data ? nullptr : bytes.data();
    int32_t answer = VARNEK_OK;
    for (int i = 0; i < 20; ++i) {
        std::vector<uint8_t> bgra = test::BgraPattern(kW, kH, i);
        EXPECT_EQ(host.Push(VideoFrameDesc{kBgra, kW, kH, kW * 4, bgra.data(), int32_t(bgra.size())}, i), VARNEK_OK)
            << "picture " << i;
        if (i == 9) answer = host.Push(d, i);
    }
    EndAndClose(host.h);
    EXPECT_EQ(test::DecodeVideoFile(out).frames.size(), 20u);
    return answer;
}

class PictureRefusal : public ::testing::TestWithParam<BadPicture> {};

// Push mode 1 stores pictures for its encode thread: what that thread could
// not convert must be refused at the push, with push mode 0's value, or the
// whole recording is lost.
TEST_P(PictureRefusal, SameInBothPushModesAndTheRecordingGoesOn) {
    const int32_t mode0 = RunWithBadPicture(GetParam(), 0);
    const int32_t mode1 = RunWithBadPicture(GetParam(), 1);
    EXPECT_NE(mode0, VARNEK_OK);
    EXPECT_EQ(mode1, mode0) << std::hex << uint32_t(mode1) << " vs " << uint32_t(mode0);
}

INSTANTIATE_TEST_SUITE_P(Pictures, PictureRefusal, ::testing::ValuesIn(kBadPictures),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(PictureRefusal, ShortPictureValue) {
    EXPECT_EQ(RunWithBadPicture(kBadPictures[0], 1), VARNEK_ERR_PICTURE_SHORT);
}

// The value the format setter gives the same code.
TEST(PictureRefusal, UnknownFormatValue) {
    const BadPicture* unknown = std::find_if(std::begin(kBadPictures), std::end(kBadPictures),
                                             [](const BadPicture& b) { return b.desc.format == 999; });
    ASSERT_NE(unknown, std::end(kBadPictures));
    EXPECT_EQ(RunWithBadPicture(*unknown, 0), VARNEK_ERR_IMAGE_FORMAT);
}

// Copied video without pts (B-frames from AVI come so): the clocks the
// writers pace by keep to what is known instead of going to the far past,
// where comparing them overflows.
TEST(CopyWithoutPts, PacketsWithOnlyDtsReachTheFile) {
    Dir dir;
    const std::string src = dir.File("src.mp4"), out = dir.File("out.mp4");
    TinySource source;
    source.frames = 50;
    ASSERT_TRUE(test::WriteTinySource(src, source));
    // Once the audio clock is under way, so that the comparison would overflow.
    const CopyResult r = CopyThrough(src, out, [](AVPacket* pkt, bool video, int nth) {
        if (video && nth >= 10) pkt->pts = AV_NOPTS_VALUE;
        return VARNEK_OK;
    });
    EXPECT_EQ(r.wrong_answers, 0);
    EXPECT_EQ(CountPackets(out, AVMEDIA_TYPE_VIDEO), r.video_pushed);
    EXPECT_EQ(test::DecodeVideoFile(out).frames.size(), 50u);
}

// Instances share nothing: several record at once, each on a host thread of
// its own, half of them in push mode 1, and every file is complete.
TEST(SeveralInstances, RecordAtOnceIntoFilesOfTheirOwn) {
    Dir dir;
    constexpr int kInstances = 4, kFrames = 25;
    std::vector<std::thread> hosts;
    for (int n = 0; n < kInstances; ++n)
        hosts.emplace_back([&dir, n] {
            Host host;
            host.Video(dir.File("i" + std::to_string(n) + ".mkv"), n % 2);
            EXPECT_EQ(apiEncoderSetAudioSrcContext(host.h, 2, 44100, 16), 1);
            EXPECT_EQ(apiEncoderEncode(host.h), 1);
            host.Record(kFrames);
            EndAndClose(host.h);
        });
    for (std::thread& t : hosts) t.join();
    for (int n = 0; n < kInstances; ++n)
        EXPECT_EQ(test::DecodeVideoFile(dir.File("i" + std::to_string(n) + ".mkv")).frames.size(), size_t(kFrames)) << n;
}

// ---- Failed starts ------------------------------------------------------------

// A start that fails leaves nothing running: every push answers what it
// answers before any start.
TEST(FailedStart, PushesAnswerAsBeforeTheStart) {
    Dir dir;
    std::vector<uint8_t> bgra = test::BgraPattern(kW, kH, 0);
    const VideoFrameDesc picture{kBgra, kW, kH, kW * 4, bgra.data(), int32_t(bgra.size())};
    std::vector<uint8_t> pcm(4096);
    const AudioBufferDesc sound{pcm.data(), int32_t(pcm.size())};
    AVPacket* audio_packet = av_packet_alloc();
    ASSERT_EQ(av_new_packet(audio_packet, 64), 0);

    auto answers = [&](VarnekHandle h) {
        std::vector<int32_t> a;
        for (int i = 0; i < 5; ++i) a.push_back(apiEncoderPushVideo(h, &picture, i * 40));
        a.push_back(apiEncoderPushAudio(h, &sound));
        a.push_back(apiEncoderPushAudioPacket(h, audio_packet));
        return a;
    };
    Host host;
    host.Video(dir.File("x.flv"));
    ASSERT_EQ(apiEncoderSetVideoCodec(host.h, "libx265"), 1);
    ASSERT_EQ(apiEncoderSetAudioSrcContext(host.h, 2, 44100, 16), 1);
    const std::vector<int32_t> before = answers(host.h);
    EXPECT_LT(apiEncoderEncode(host.h), 0) << "FLV takes no HEVC";
    EXPECT_EQ(answers(host.h), before);
    EXPECT_EQ(apiEncodeIsDone(host.h), 1);
    MustReturn("apiEncoderClose", [&] { EXPECT_EQ(apiEncoderClose(host.h), 1); });
    av_packet_free(&audio_packet);
    EXPECT_FALSE(std::filesystem::exists(dir.File("x.flv"))) << "a failed start leaves no file";

    // Video stream copy into a container that refuses video at its header.
    const std::string src = dir.File("src.mp4");
    ASSERT_TRUE(test::WriteTinySource(src, TinySource{}));
    TinyInput in;
    ASSERT_TRUE(in.Open(src));
    AVPacket* pkt = av_packet_alloc();
    ASSERT_GE(av_read_frame(in.ctx(), pkt), 0);
    VarnekHandle h = apiEncoderCreate();
    ASSERT_EQ(apiEncoderSetOutputPath(h, dir.File("x.mp3").c_str()), 1);
    ASSERT_EQ(apiEncoderSetVideoOrgStream(h, in.video()), 1);
    const int32_t video_before = apiEncoderPushVideoPacket(h, pkt);
    EXPECT_LT(apiEncoderEncode(h), 0);
    EXPECT_EQ(apiEncoderPushVideoPacket(h, pkt), video_before);
    EXPECT_EQ(apiEncoderClose(h), 1);
    EXPECT_FALSE(std::filesystem::exists(dir.File("x.mp3"))) << "the file opened before the header was refused";
    av_packet_free(&pkt);
}

// ---- Host PCM formats -----------------------------------------------------------

struct RateCase {
    int rate;
    int32_t start;
};
class SourceRate : public ::testing::TestWithParam<RateCase> {};

// A rate of a few hertz makes the resampler produce thousands of samples per
// byte pushed: one push would take forever or hundreds of megabytes.
TEST_P(SourceRate, OutsideTheUsableRangeIsRefusedAtTheStart) {
    const RateCase& c = GetParam();
    Dir dir;
    VarnekHandle h = apiEncoderCreate();
    ASSERT_EQ(apiEncoderSetOutputPath(h, dir.File("a.mka").c_str()), 1);
    ASSERT_EQ(apiEncoderSetAudioSrcContext(h, 2, c.rate, 16), 1);
    EXPECT_EQ(apiEncoderEncode(h), c.start);
    if (c.start == VARNEK_OK) {
        std::vector<uint8_t> pcm(17 * 1024);
        AudioBufferDesc d{pcm.data(), int32_t(pcm.size())};
        MustReturn("apiEncoderPushAudio", [&] { EXPECT_EQ(apiEncoderPushAudio(h, &d), VARNEK_OK); });
        apiEncodePushAudioTrailer(h);
        WaitDone(h);
    }
    EXPECT_EQ(apiEncoderClose(h), 1);
}

INSTANTIATE_TEST_SUITE_P(Rates, SourceRate,
                         ::testing::Values(RateCase{1, VARNEK_ERR_AUDIO_SOURCE_RATE},
                                           RateCase{44, VARNEK_ERR_AUDIO_SOURCE_RATE},
                                           RateCase{999, VARNEK_ERR_AUDIO_SOURCE_RATE},
                                           RateCase{0, VARNEK_ERR_AUDIO_SOURCE_RATE},
                                           RateCase{-44100, VARNEK_ERR_AUDIO_SOURCE_RATE},
                                           RateCase{768001, VARNEK_ERR_AUDIO_SOURCE_RATE},
                                           RateCase{1000, VARNEK_OK}, RateCase{768000, VARNEK_OK}),
                         [](const auto& i) { return "hz" + std::to_string(std::abs(i.param.rate)) +
                                                    (i.param.rate < 0 ? "_negative" : ""); });

// The RealMedia path sets up its own resampler: the same bounds hold there
// (a 1 Hz source once made its filter ask for 1.8 GB).
TEST(SourceFormatRealMedia, OutsideTheUsableRangeIsRefusedAtTheStart) {
    struct Case {
        int channels, rate;
        int32_t start;
    };
    for (const Case& c : {Case{2, 1, VARNEK_ERR_AUDIO_SOURCE_RATE}, Case{2, 768001, VARNEK_ERR_AUDIO_SOURCE_RATE},
                          Case{9, 44100, VARNEK_ERR_AUDIO_SOURCE_CHANNELS}}) {
        Dir dir;
        VarnekHandle h = apiEncoderCreate();
        ASSERT_EQ(apiEncoderSetOutputPath(h, dir.File("a.ra").c_str()), 1);
        ASSERT_EQ(apiEncoderSetAudioCodec(h, "cook"), 1);
        ASSERT_EQ(apiEncoderSetAudioSrcContext(h, c.channels, c.rate, 16), 1);
        EXPECT_EQ(apiEncoderEncode(h), c.start) << c.channels << " channels at " << c.rate << " Hz";
        EXPECT_EQ(apiEncoderClose(h), 1);
    }
}

class SourceChannels : public ::testing::TestWithParam<int> {};

// Interleaved PCM of n channels with 440 Hz in front left and 1000 Hz in
// front right, silence elsewhere.
std::vector<uint8_t> FrontTones(int channels, int rate, double seconds) {
    const int frames = int(rate * seconds);
    std::vector<uint8_t> pcm(size_t(frames) * channels * 2, 0);
    auto* s = reinterpret_cast<int16_t*>(pcm.data());
    for (int i = 0; i < frames; ++i) {
        s[i * channels] = int16_t(12000 * std::sin(2 * M_PI * 440.0 * i / rate));
        s[i * channels + 1] = int16_t(12000 * std::sin(2 * M_PI * 1000.0 * i / rate));
    }
    return pcm;
}

// Every count FFmpeg has a layout for is read with its own frame size and
// mixed down: front left stays left and front right right.
TEST_P(SourceChannels, AreReadWithTheirOwnLayout) {
    const int channels = GetParam();
    Dir dir;
    const std::string out = dir.File("a.mka");
    VarnekHandle h = apiEncoderCreate();
    ASSERT_EQ(apiEncoderSetOutputPath(h, out.c_str()), 1);
    ASSERT_EQ(apiEncoderSetAudioSrcContext(h, channels, 48000, 16), 1);
    ASSERT_EQ(apiEncoderSetAudioEncodeContext(h, 2, 48000), 1);
    ASSERT_EQ(apiEncoderEncode(h), VARNEK_OK);
    const std::vector<uint8_t> pcm = FrontTones(channels, 48000, 2.0);
    const size_t block = size_t(channels) * 2 * 1000;
    for (size_t off = 0; off < pcm.size(); off += block) {
        AudioBufferDesc d{const_cast<uint8_t*>(pcm.data()) + off, int32_t(std::min(block, pcm.size() - off))};
        ASSERT_EQ(apiEncoderPushAudio(h, &d), VARNEK_OK);
    }
    apiEncodePushAudioTrailer(h);
    WaitDone(h);
    ASSERT_EQ(apiEncoderClose(h), 1);

    const test::DecodedAudio a = test::DecodeAudio(out);
    ASSERT_TRUE(a.ok) << a.error;
    ASSERT_EQ(a.channels, 2);
    EXPECT_NEAR(a.seconds(), 2.0, 0.1);
    const test::ToneMeasure left = test::MeasureTone(a.planes[0], a.sample_rate);
    const test::ToneMeasure right = test::MeasureTone(a.planes[1], a.sample_rate);
    EXPECT_NEAR(left.freq_hz, 440.0, 10.0);
    EXPECT_NEAR(right.freq_hz, 1000.0, 20.0);
}

INSTANTIATE_TEST_SUITE_P(Counts, SourceChannels, ::testing::Values(3, 4, 5, 6, 7, 8),
                         [](const auto& i) { return std::to_string(i.param) + "ch"; });

TEST(SourceChannelsRefused, MoreThanEightAtTheStart) {
    Dir dir;
    for (int channels : {9, 64, INT32_MAX}) {
        VarnekHandle h = apiEncoderCreate();
        ASSERT_EQ(apiEncoderSetOutputPath(h, dir.File("a.mka").c_str()), 1);
        ASSERT_EQ(apiEncoderSetAudioSrcContext(h, channels, 48000, 16), 1);
        EXPECT_EQ(apiEncoderEncode(h), VARNEK_ERR_AUDIO_SOURCE_CHANNELS) << channels;
        EXPECT_EQ(apiEncoderClose(h), 1);
    }
}

}  // namespace
}  // namespace varnek
