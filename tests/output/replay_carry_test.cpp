// A replay saved into a container whose muxer cannot tell which codecs it
// stores (MPEG-TS, MPEG-PS, Ogg) is decided as the start decides: the
// codecs it carries are saved and decode as the same replay in Matroska
// does, the others are refused before the file exists.
#include <gtest/gtest.h>

#include <string>

#include "output/replay_buffer.h"
#include "output/replay_feed.h"
#include "support/audio_run.h"
#include "support/media_reader.h"
#include "support/tiny_source.h"
#include "varnek/varnek.h"

namespace varnek::test {
namespace {

constexpr int kFrames = 25;

struct SaveCase {
    const char* name;
    const char* video;  // encoder of the recording
    const char* audio;
    const char* ext;    // of the save
    int32_t want;
};

TEST(ReplayCarry, SavedWhereTheContainerCarriesTheCodecsRefusedElsewhere) {
    const SaveCase cases[] = {
        {"H.264 and AAC in MPEG-TS", "libx264", "aac", ".ts", VARNEK_OK},
        {"MPEG-2 video and MP2 in MPEG-PS", "mpeg2video", "mp2", ".mpg", VARNEK_OK},
        {"VP8 and Opus in Ogg", "libvpx", "libopus", ".ogg", VARNEK_OK},
        {"Theora and Vorbis in Ogg", "libtheora", "libvorbis", ".ogg", VARNEK_OK},
        {"VP8 in MPEG-TS", "libvpx", "libopus", ".ts", VARNEK_ERR_REPLAY_CODEC},
        {"VP8 in MPEG-PS", "libvpx", "libopus", ".mpg", VARNEK_ERR_REPLAY_CODEC},
        {"H.264 in Ogg", "libx264", "aac", ".ogg", VARNEK_ERR_REPLAY_CODEC},
    };
    int n = 0;
    for (const SaveCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string src = OutputPath("replay_carry_src" + std::to_string(n) + ".mkv");
        const std::string path = OutputPath("replay_carry" + std::to_string(n++) + c.ext);
        TinySource source;
        source.video = c.video;
        source.audio = c.audio;
        source.frames = kFrames;
        source.sample_rate = 48000;
        ASSERT_TRUE(WriteTinySource(src, source));
        ReplayBuffer buffer(60, int64_t{1} << 30);
        OutputContextPtr streams;
        FeedReplay(buffer, src, -1, &streams);
        std::string why;
        ASSERT_EQ(buffer.Save(path, &why), c.want) << why;
        if (c.want != VARNEK_OK) {
            EXPECT_NE(why.find("cannot store"), std::string::npos) << why;
            EXPECT_EQ(FileSize(path), -1);
            continue;
        }
        // The same replay in Matroska, which stores any codec, is the measure.
        const std::string measure = path + ".mkv";
        ASSERT_EQ(buffer.Save(measure, &why), VARNEK_OK) << why;
        MediaInfo in, out;
        std::string error;
        ASSERT_TRUE(ReadMediaInfo(measure, &in, &error)) << error;
        ASSERT_TRUE(ReadMediaInfo(path, &out, &error)) << error;
        for (AVMediaType type : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}) {
            const StreamInfo* was = in.First(type);
            const StreamInfo* st = out.First(type);
            ASSERT_NE(was, nullptr);
            ASSERT_NE(st, nullptr);
            EXPECT_EQ(st->codec, was->codec);
            const size_t decoded = DecodeStream(path, st->index).size();
            EXPECT_EQ(decoded, DecodeStream(measure, was->index).size()) << st->codec;
            EXPECT_GT(decoded, 0u);
        }
    }
}

}  // namespace
}  // namespace varnek::test
