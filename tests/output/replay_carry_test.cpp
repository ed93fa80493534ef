// A replay saved into a container whose muxer cannot tell which codecs it
// stores (MPEG-TS, MPEG-PS, Ogg) is decided as the start decides: the
// codecs it carries are saved and decode as the same replay in Matroska
// does, the others are refused before the file exists.
#include <gtest/gtest.h>

#include <string>

#include "output/replay_buffer.h"
#include "support/audio_run.h"
#include "support/media_reader.h"
#include "support/tiny_source.h"
#include "varnek/varnek.h"

namespace varnek::test {
namespace {

constexpr int kFrames = 25;

// A buffer fed with a source file's packets as the writers hand them over.
void Feed(ReplayBuffer& buffer, const std::string& src, OutputContextPtr* keep) {
    AVFormatContext* raw = nullptr;
    ASSERT_GE(avformat_open_input(&raw, src.c_str(), nullptr, nullptr), 0);
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> in(raw,
                                                                   [](AVFormatContext* c) { avformat_close_input(&c); });
    ASSERT_GE(avformat_find_stream_info(in.get(), nullptr), 0);
    AVFormatContext* out = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&out, nullptr, "matroska", nullptr), 0);
    keep->reset(out);
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        AVStream* st = avformat_new_stream(out, nullptr);
        ASSERT_NE(st, nullptr);
        ASSERT_GE(avcodec_parameters_copy(st->codecpar, in->streams[i]->codecpar), 0);
        st->time_base = in->streams[i]->time_base;
    }
    buffer.Streams(out);
    PacketPtr p(av_packet_alloc());
    while (av_read_frame(in.get(), p.get()) >= 0) {
        buffer.Add(p.get());
        av_packet_unref(p.get());
    }
}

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
        Feed(buffer, src, &streams);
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
