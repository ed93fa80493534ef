// Recordings whose audio tracks get less than one encoder frame each, or
// nothing at all, before the end marks: every file opens and decodes, its
// pictures intact. Matroska and MPEG-TS keep a track without samples in
// their stream table; MP4 and MOV leave it out. A recording of nothing at
// all (no picture, no whole sample frame) gets 10 ms of silence on track 0,
// without which no reader takes the file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/audio_file.h"
#include "support/audio_run.h"
#include "support/media_reader.h"
#include "support/picture_pattern.h"
#include "support/recording_check.h"
#include "varnek/varnek.h"

namespace varnek::test {
namespace {

constexpr int kWidth = 96;
constexpr int kHeight = 64;
constexpr int kPictures = 10;

struct Container {
    const char* ext;
    const char* codec;
    bool keeps_empty_tracks;  // a track without samples stays in the stream table
    bool gstreamer;           // the installed GStreamer has a demuxer for it
};

// What each track gets before the trailer (stereo S16 at 44.1 kHz): a
// partial frame is three bytes, which the end drops.
enum class Pcm { kNothing, kPartialFrame, kUnderOneEncoderFrame };
constexpr int kUnderOneFrame = 100;

struct Case {
    Container c;
    int tracks;
};

class SilentTracks : public ::testing::TestWithParam<Case> {};

bool Accepted(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

TEST_P(SilentTracks, TheFileOpensAndDecodes) {
    const Case& p = GetParam();
    for (const bool video : {true, false})
        for (const Pcm pcm : {Pcm::kNothing, Pcm::kPartialFrame, Pcm::kUnderOneEncoderFrame}) {
            const std::string name = std::string("silent_") + std::to_string(p.tracks) + (video ? "_video_" : "_audio_") +
                                     std::to_string(static_cast<int>(pcm)) + p.c.ext;
            SCOPED_TRACE(name);
            const std::string path = OutputPath(name);
            VarnekHandle h = apiEncoderCreate();
            ASSERT_NE(h, nullptr);
            apiEncoderSetOutputPath(h, path.c_str());
            if (video) {
                apiEncoderSetImageSize(h, kWidth, kHeight);
                apiEncoderSetImageFormat(h, VARNEK_IMAGE_BGRA);
                apiEncoderSetOutputSize(h, kWidth, kHeight);
                apiEncoderSetFps(h, 25);
                apiEncoderSetVideoCodec(h, "libx264");
            }
            apiEncoderSetAudioSrcContext2(h, 2, 44100, AV_SAMPLE_FMT_S16);
            apiEncoderSetAudioCodec(h, p.c.codec);
            std::vector<int32_t> number(p.tracks, 0);
            for (int k = 1; k < p.tracks; ++k)
                ASSERT_EQ(apiEncoderAddAudioTrack(h, 2, 44100, AV_SAMPLE_FMT_S16, &number[k]), VARNEK_OK);
            ASSERT_EQ(apiEncoderEncode(h), VARNEK_OK);
            std::vector<std::vector<uint8_t>> pictures;
            for (int i = 0; video && i < kPictures; ++i) {
                pictures.push_back(BgraPattern(kWidth, kHeight, i));
                VideoFrameDesc d{VARNEK_IMAGE_BGRA, kWidth, kHeight, kWidth * 4, pictures.back().data(),
                                 static_cast<int32_t>(pictures.back().size())};
                ASSERT_EQ(apiEncoderPushVideo(h, &d, int64_t{i} * 40), VARNEK_OK);
            }
            std::vector<int16_t> samples(2 * kUnderOneFrame, 3000);
            for (int k = 0; k < p.tracks && pcm != Pcm::kNothing; ++k) {
                AudioBufferDesc a{reinterpret_cast<uint8_t*>(samples.data()),
                                  pcm == Pcm::kPartialFrame ? 3 : kUnderOneFrame * 4};
                ASSERT_EQ(apiEncoderPushAudioTrack(h, number[k], &a), VARNEK_OK);
            }
            if (video) apiEncodePushVideoTrailer(h);
            apiEncodePushAudioTrailer(h);
            ASSERT_TRUE(WaitDone(h));
            VarnekStats stats{};
            stats.size = sizeof stats;
            apiEncoderGetStats(h, &stats);
            apiEncoderClose(h);
            // The library's silence is no push of the host's.
            EXPECT_EQ(stats.tracks[0].pcm_frames_pushed, pcm == Pcm::kUnderOneEncoderFrame ? kUnderOneFrame : 0);

            const Recording r = ReadRecording(path);
            ASSERT_TRUE(r.opened) << r.error;
            EXPECT_EQ(r.decode_errors, 0);
            ASSERT_EQ(r.frames.size(), video ? static_cast<size_t>(kPictures) : 0u);
            for (size_t i = 0; i < r.frames.size(); ++i) {
                const Yuv420 want = ToYuv420(pictures[i].data(), AV_PIX_FMT_BGRA, kWidth, kHeight, 0, kWidth, kHeight);
                EXPECT_GT(ComparePictures(r.frames[i], want).Min(), 30) << "picture " << i;
            }

            MediaInfo info;
            std::string error;
            ASSERT_TRUE(ReadMediaInfo(path, &info, &error)) << error;
            std::vector<int> audio;
            for (const StreamInfo& s : info.streams)
                if (s.type == AVMEDIA_TYPE_AUDIO) audio.push_back(s.index);
            const bool sampled = pcm == Pcm::kUnderOneEncoderFrame;
            const bool silence = !video && !sampled;
            const size_t streams = p.c.keeps_empty_tracks || sampled ? p.tracks : silence ? 1 : 0;
            ASSERT_EQ(audio.size(), streams);
            for (size_t k = 0; k < audio.size(); ++k) {
                const DecodedAudio a = DecodeAudio(path, audio[k]);
                ASSERT_TRUE(a.ok) << a.error;
                if (sampled) {
                    // What was pushed, and the codec's own padding at most.
                    EXPECT_GE(a.samples(), kUnderOneFrame) << "track " << k;
                    float peak = 0;
                    for (float s : a.planes[0]) peak = std::max(peak, std::fabs(s));
                    EXPECT_GT(peak, 0.05f) << "track " << k;
                } else if (silence && k == 0) {
                    EXPECT_GE(a.samples(), 441);
                    for (const auto& plane : a.planes)
                        for (float s : plane) ASSERT_LT(std::fabs(s), 1e-3f);
                } else {
                    EXPECT_EQ(a.samples(), 0) << "track " << k;
                }
            }
            // Second readers, where the library had to make the file readable.
            if (video) continue;
            if (std::string(p.c.ext) != ".ts") {
                EXPECT_TRUE(Accepted("mkvmerge --identify '" + path + "' | grep -q '^Track ID 0: audio'"));
            }
            if (p.c.gstreamer) {
                const std::string sinks = " audio-sink='fakesink sync=false' video-sink='fakesink sync=false'";
                EXPECT_TRUE(Accepted("timeout 60 gst-launch-1.0 -q playbin uri='file://" + path + "'" + sinks));
            }
        }
}

std::vector<Case> Cases() {
    const Container containers[] = {
        {".mkv", "pcm_s16le", true, true},
        {".mp4", "aac", false, true},
        {".mov", "aac", false, true},
        {".ts", "aac", true, false},
    };
    std::vector<Case> cases;
    for (const Container& c : containers)
        for (int tracks : {1, 2, 8}) cases.push_back({c, tracks});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Containers, SilentTracks, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             return std::string(i.param.c.ext + 1) + "_" + std::to_string(i.param.tracks);
                         });

}  // namespace
}  // namespace varnek::test
