// A replay saved during a stream copy: the packets the host demuxed, pushed
// as they are, come back out of the buffer as a file that decodes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/tool_fixture.h"
#include "varnek/varnek.h"

namespace varnek::test {
namespace {

using InputPtr = std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)>;

InputPtr OpenInput(const std::string& path) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0 || avformat_find_stream_info(raw, nullptr) < 0) {
        avformat_close_input(&raw);
        return InputPtr(nullptr, [](AVFormatContext*) {});
    }
    return InputPtr(raw, [](AVFormatContext* c) { avformat_close_input(&c); });
}

// A source made from `plan` at `path` and opened, with its video and audio
// stream numbers.
struct Source {
    InputPtr in{nullptr, [](AVFormatContext*) {}};
    int v = -1, a = -1;
};

void MakeAndOpen(const std::string& path, const SourcePlan& plan, Source* s) {
    std::string error;
    ASSERT_TRUE(MakeSource(path, plan, &error)) << error;
    s->in = OpenInput(path);
    ASSERT_NE(s->in, nullptr);
    s->v = av_find_best_stream(s->in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    s->a = av_find_best_stream(s->in.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    ASSERT_GE(s->v, 0);
    ASSERT_GE(s->a, 0);
}

// Both streams of `s` copied into `out` while a 2 s buffer runs.
void StartCopy(const Source& s, const std::string& out, VarnekHandle* h) {
    *h = apiEncoderCreate();
    ASSERT_NE(*h, nullptr);
    ASSERT_EQ(apiEncoderSetOutputPath(*h, out.c_str()), 1);
    ASSERT_EQ(apiEncoderSetVideoOrgStream(*h, s.in->streams[s.v]), 1);
    ASSERT_EQ(apiEncoderSetAudioCodec(*h, "copy"), 1);
    ASSERT_EQ(apiEncoderSetAudioOrgStream(*h, s.in->streams[s.a]), 1);
    ASSERT_EQ(apiEncoderSetReplayBuffer(*h, 2, 64), 1);
    ASSERT_EQ(apiEncoderEncode(*h), 1);
}

// 8 s of MPEG-4 Visual (a key frame every 10 pictures at 25 fps) and PCM,
// copied while a 2 s buffer runs; the save comes once the writers have
// written the first 5 s.
TEST(ReplayCopy, AReplayOfCopiedStreamsDecodesFromAKeyFrame) {
    const std::string dir = ::testing::TempDir();
    const std::string src = dir + "replay-copy-src.mkv", out = dir + "replay-copy-main.mkv",
                      replay = dir + "replay-copy-save.mkv";
    SourcePlan plan;
    plan.frames = 200;
    plan.audio_seconds = 8.0;
    Source made;
    ASSERT_NO_FATAL_FAILURE(MakeAndOpen(src, plan, &made));
    const InputPtr& in = made.in;
    const int v = made.v, a = made.a;
    VarnekHandle h = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartCopy(made, out, &h));

    int32_t saved = 0;
    bool save_made = false;
    PacketPtr pkt(av_packet_alloc());
    while (av_read_frame(in.get(), pkt.get()) >= 0) {
        const double t = pkt->pts * av_q2d(in->streams[pkt->stream_index]->time_base);
        if (!save_made && pkt->stream_index == v && t >= 5.5) {
            // A guard against a hang, not a speed check.
            VarnekStats st{};
            for (int i = 0; i < 3000; ++i) {
                st.size = sizeof st;
                apiEncoderGetStats(h, &st);
                if (st.video_clock_ms >= 5000 && st.audio_clock_ms >= 5000) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            saved = apiEncoderSaveReplay(h, replay.c_str());
            save_made = true;
        }
        if (pkt->stream_index == v) {
            EXPECT_EQ(apiEncoderPushVideoPacket(h, pkt.get()), 1);
        } else if (pkt->stream_index == a) {
            EXPECT_EQ(apiEncoderPushAudioPacket(h, pkt.get()), 1);
        }
        av_packet_unref(pkt.get());
    }
    apiEncodePushVideoTrailer(h);
    apiEncodePushAudioTrailer(h);
    for (int i = 0; i < 6000 && apiEncodeIsDone(h) != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(apiEncodeIsDone(h), 1);
    EXPECT_EQ(apiEncoderClose(h), 1);
    ASSERT_TRUE(save_made);
    ASSERT_EQ(saved, VARNEK_OK);

    // Consecutive pictures from one of the source's key frames, two seconds
    // and at most one GOP more, ending no later than what was written.
    const VideoCodes codes = ReadVideoCodes(replay);
    ASSERT_FALSE(codes.codes.empty());
    const uint32_t first = codes.codes.front();
    EXPECT_EQ(first % 10, 0u) << "starts at picture " << first;
    for (size_t i = 0; i < codes.codes.size(); ++i) ASSERT_EQ(codes.codes[i], first + i) << "picture " << i;
    EXPECT_GE(codes.codes.size(), 50u);
    EXPECT_LE(codes.codes.size(), 61u);
    EXPECT_LE(first + codes.codes.size(), 140u);
    // The packets are the source's, byte for byte.
    const auto source = PayloadsOf(src, AVMEDIA_TYPE_VIDEO), copied = PayloadsOf(replay, AVMEDIA_TYPE_VIDEO);
    ASSERT_LE(first + copied.size(), source.size());
    for (size_t i = 0; i < copied.size(); ++i) EXPECT_EQ(copied[i], source[first + i]) << "packet " << i;
    // The sound, cut to the pictures.
    EXPECT_NEAR(ReadAudio(replay).seconds, codes.codes.size() / 25.0, 0.1);
}

// Saves from another thread while the host pushes the copied packets of
// both media: the saver saves while the pushes of the next second go on, and
// each save is a whole replay of the source's packets from a key frame; the
// recording loses nothing.
TEST(ReplayCopy, SavesFromAnotherThreadDuringTheCopy) {
    const std::string dir = ::testing::TempDir();
    const std::string src = dir + "replay-copy-beside-src.mkv", out = dir + "replay-copy-beside-main.mkv";
    const auto replay = [&](int k) { return dir + "replay-copy-beside-" + std::to_string(k) + ".mkv"; };
    SourcePlan plan;
    plan.frames = 250;
    plan.audio_seconds = 10.0;
    Source made;
    ASSERT_NO_FATAL_FAILURE(MakeAndOpen(src, plan, &made));
    const InputPtr& in = made.in;
    const int v = made.v, a = made.a;
    VarnekHandle h = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartCopy(made, out, &h));

    std::mutex m;
    std::condition_variable cv;
    int asked = 0, done = 0;
    bool quit = false;
    std::vector<int32_t> answers;
    std::thread saver([&] {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            cv.wait(lock, [&] { return asked > done || quit; });
            if (asked == done) return;
            const int k = done;
            lock.unlock();
            const int32_t r = apiEncoderSaveReplay(h, replay(k).c_str());
            lock.lock();
            answers.push_back(r);
            ++done;
            cv.notify_all();
        }
    });
    // Each second of pictures pushed, once the writers have written the one
    // before it: a save then has something to hold.
    auto ask = [&](int written_ms) {
        VarnekStats st{};
        for (int i = 0; i < 3000; ++i) {  // a guard against a hang, not a speed check
            st.size = sizeof st;
            apiEncoderGetStats(h, &st);
            if (st.video_clock_ms >= written_ms && st.audio_clock_ms >= written_ms) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return done == asked; });
        ++asked;
        cv.notify_all();
    };
    PacketPtr pkt(av_packet_alloc());
    int pictures = 0;
    while (av_read_frame(in.get(), pkt.get()) >= 0) {
        if (pkt->stream_index == v) {
            if (pictures >= 50 && pictures % 25 == 0) ask((pictures / 25 - 1) * 1000);
            ++pictures;
            EXPECT_EQ(apiEncoderPushVideoPacket(h, pkt.get()), 1);
        } else if (pkt->stream_index == a) {
            EXPECT_EQ(apiEncoderPushAudioPacket(h, pkt.get()), 1);
        }
        av_packet_unref(pkt.get());
    }
    {
        std::lock_guard<std::mutex> lock(m);
        quit = true;
        cv.notify_all();
    }
    saver.join();
    apiEncodePushVideoTrailer(h);
    apiEncodePushAudioTrailer(h);
    for (int i = 0; i < 6000 && apiEncodeIsDone(h) != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(apiEncodeIsDone(h), 1);
    EXPECT_EQ(apiEncoderClose(h), 1);

    const VideoCodes all = ReadVideoCodes(out);
    EXPECT_EQ(all.codes.size(), 250u);
    EXPECT_TRUE(CountsUp(all.codes));
    EXPECT_NEAR(ReadAudio(out).seconds, 10.0, 0.1);
    // Eight saves, one per second from the third on.
    ASSERT_EQ(answers.size(), 8u);
    const auto source = PayloadsOf(src, AVMEDIA_TYPE_VIDEO);
    for (size_t k = 0; k < answers.size(); ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(answers[k], VARNEK_OK);
        const VideoCodes codes = ReadVideoCodes(replay(static_cast<int>(k)));
        ASSERT_FALSE(codes.codes.empty());
        const uint32_t first = codes.codes.front();
        EXPECT_EQ(first % 10, 0u) << "starts at picture " << first;
        for (size_t i = 0; i < codes.codes.size(); ++i) ASSERT_EQ(codes.codes[i], first + i) << "picture " << i;
        EXPECT_LE(codes.codes.size(), 61u);  // two seconds and at most one GOP more
        const auto copied = PayloadsOf(replay(static_cast<int>(k)), AVMEDIA_TYPE_VIDEO);
        ASSERT_LE(first + copied.size(), source.size());
        for (size_t i = 0; i < copied.size(); ++i) ASSERT_EQ(copied[i], source[first + i]) << "packet " << i;
        EXPECT_NEAR(ReadAudio(replay(static_cast<int>(k))).seconds, codes.codes.size() / 25.0, 0.1);
    }
}

// A save keeps each stream's title, language and default flag as the
// recording has them:
// the video and three copied audio tracks, the tracks past the first
// included.
TEST(ReplayCopy, ASaveKeepsEachStreamsTitleLanguageAndDefault) {
    const std::string dir = ::testing::TempDir();
    const std::string src = dir + "replay-copy-words-src.mkv", out = dir + "replay-copy-words-main.mkv",
                      replay = dir + "replay-copy-words-save.mkv";
    SourcePlan plan;
    plan.frames = 25;
    plan.audio_seconds = 1.0;
    Source made;
    ASSERT_NO_FATAL_FAILURE(MakeAndOpen(src, plan, &made));
    const InputPtr& in = made.in;
    const int v = made.v, a = made.a;
    // The saved file's streams: the video, then the tracks by number.
    struct Words {
        const char* title;
        const char* language;
    };
    const Words words[] = {{"Screen", "eng"}, {"Desktop", "fra"}, {"Microphone", "jpn"}, {"", "spa"}};
    VarnekHandle h = apiEncoderCreate();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(apiEncoderSetOutputPath(h, out.c_str()), 1);
    ASSERT_EQ(apiEncoderSetVideoOrgStream(h, in->streams[v]), 1);
    ASSERT_EQ(apiEncoderSetVideoStreamInfo(h, words[0].title, words[0].language), 1);
    ASSERT_EQ(apiEncoderSetAudioCodec(h, "copy"), 1);
    ASSERT_EQ(apiEncoderSetAudioOrgStream(h, in->streams[a]), 1);
    for (int32_t track = 0; track < 3; ++track) {
        if (track > 0) {
            ASSERT_EQ(apiEncoderSetAudioTrackOrgStream(h, track, in->streams[a]), VARNEK_OK);
        }
        ASSERT_EQ(apiEncoderSetAudioTrackInfo(h, track, words[track + 1].title, words[track + 1].language), VARNEK_OK);
    }
    ASSERT_EQ(apiEncoderSetReplayBuffer(h, 10, 64), 1);
    ASSERT_EQ(apiEncoderEncode(h), 1);
    PacketPtr pkt(av_packet_alloc());
    while (av_read_frame(in.get(), pkt.get()) >= 0) {
        if (pkt->stream_index == v) {
            EXPECT_EQ(apiEncoderPushVideoPacket(h, pkt.get()), 1);
        } else if (pkt->stream_index == a) {
            // A push takes the packet's reference: each track gets its own.
            for (int32_t track = 0; track < 3; ++track) {
                PacketPtr copy(av_packet_clone(pkt.get()));
                ASSERT_NE(copy, nullptr);
                EXPECT_EQ(apiEncoderPushAudioTrackPacket(h, track, copy.get()), 1);
            }
        }
        av_packet_unref(pkt.get());
    }
    apiEncodePushVideoTrailer(h);
    apiEncodePushAudioTrailer(h);
    for (int i = 0; i < 6000 && apiEncodeIsDone(h) != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(apiEncodeIsDone(h), 1);
    EXPECT_EQ(apiEncoderSaveReplay(h, replay.c_str()), VARNEK_OK);
    EXPECT_EQ(apiEncoderClose(h), 1);

    // The default flags too: a player picks track 0 in the save as in the
    // recording.
    std::vector<int> recording_defaults;
    for (const std::string& path : {out, replay}) {
        SCOPED_TRACE(path);
        InputPtr saved = OpenInput(path);
        ASSERT_NE(saved, nullptr);
        ASSERT_EQ(saved->nb_streams, 4u);
        std::vector<int> defaults;
        for (unsigned i = 0; i < saved->nb_streams; ++i) {
            SCOPED_TRACE(i);
            const AVDictionary* tags = saved->streams[i]->metadata;
            const AVDictionaryEntry* title = av_dict_get(tags, "title", nullptr, 0);
            const AVDictionaryEntry* language = av_dict_get(tags, "language", nullptr, 0);
            EXPECT_EQ(title ? title->value : "", std::string(words[i].title));
            EXPECT_EQ(language ? language->value : "", std::string(words[i].language));
            defaults.push_back(saved->streams[i]->disposition & AV_DISPOSITION_DEFAULT);
        }
        if (recording_defaults.empty()) {
            recording_defaults = defaults;
            EXPECT_NE(recording_defaults[1], 0) << "track 0 is no default in the recording";
        }
        EXPECT_EQ(defaults, recording_defaults);
    }
    // The audio of every track is there, not only its name.
    EXPECT_NEAR(ReadAudio(replay).seconds, 1.0, 0.1);
    // A second reader sees the last track's words too.
    EXPECT_EQ(std::system(("mkvmerge -J '" + replay + "' | grep -q '\"track_name\": \"Microphone\"'").c_str()), 0);
}

}  // namespace
}  // namespace varnek::test
