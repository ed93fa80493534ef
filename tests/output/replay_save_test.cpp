// A replay's save stopped at each of its steps, by a failure or as a kill
// would stop it: the path holds what it held before, or the whole replay.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "output/replay_buffer.h"
#include "output/replay_feed.h"
#include "tools/tool_fixture.h"
#include "varnek/varnek.h"

namespace varnek::test {
namespace {

namespace fs = std::filesystem;

std::string Bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Names in dir other than those given.
std::vector<std::string> Others(const std::string& dir, const std::vector<std::string>& known) {
    std::vector<std::string> others;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (std::find(known.begin(), known.end(), name) == known.end()) others.push_back(name);
    }
    return others;
}

// The whole replay of `pictures`: each decodes, in order from the first,
// with the sound to its end.
void ExpectWhole(const std::string& path, size_t pictures, const std::string& what) {
    const VideoCodes codes = ReadVideoCodes(path);
    ASSERT_EQ(codes.codes.size(), pictures) << what;
    for (size_t i = 0; i < codes.codes.size(); ++i) ASSERT_EQ(codes.codes[i], i) << what << ": picture " << i;
    EXPECT_NEAR(ReadAudio(path).seconds, pictures / 25.0, 0.05) << what;
}

// An empty `dir` with a source of `frames` pictures and their sound at `src`.
void FreshSource(const std::string& dir, const std::string& src, int frames) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    SourcePlan plan;
    plan.frames = frames;
    std::string error;
    ASSERT_TRUE(MakeSource(src, plan, &error)) << error;
}

TEST(ReplaySave, AStoppedSaveLeavesThePathAsItWasOrTheWholeReplay) {
    const std::string dir = ::testing::TempDir() + "replay-save/";
    const std::string src = dir + "src.mkv";
    ASSERT_NO_FATAL_FAILURE(FreshSource(dir, src, 50));

    struct Case {
        SaveStep step;
        bool kill;
    } cases[] = {
        {SaveStep::kNone, false},          {SaveStep::kHeader, false},  {SaveStep::kHeader, true},
        {SaveStep::kHalfPackets, false},   {SaveStep::kHalfPackets, true}, {SaveStep::kTrailer, false},
        {SaveStep::kTrailer, true},        {SaveStep::kSynced, false},  {SaveStep::kSynced, true},
        {SaveStep::kLinked, true},
    };
    // MOV patches its media's size and writes its index at the end: a file
    // cut on the way does not play.
    for (const char* ext : {"mkv", "mov"})
        for (const bool named_temp : {false, true})
            for (const bool older : {false, true})
                for (const Case& c : cases) {
                    const std::string what = std::string(ext) + (named_temp ? " named" : " unnamed") +
                                             (older ? " over an older replay" : "") + ", step " +
                                             std::to_string(static_cast<int>(c.step)) + (c.kill ? " kill" : " fail");
                    const std::string name = std::string("replay.") + ext, path = dir + name;
                    fs::remove(path);
                    std::string why;
                    if (older) {
                        // The first 20 pictures, a save of its own.
                        ReplayBuffer first(60, int64_t{1} << 30);
                        OutputContextPtr streams;
                        FeedReplay(first, src, 20, &streams);
                        ASSERT_EQ(first.Save(path, &why), VARNEK_OK) << what << ": " << why;
                    }
                    const std::string before = older ? Bytes(path) : "";

                    ReplayBuffer buffer(60, int64_t{1} << 30);
                    OutputContextPtr streams;
                    FeedReplay(buffer, src, 50, &streams);
                    SaveFaults faults;
                    faults.step = c.step;
                    faults.kill = c.kill;
                    faults.named_temp = named_temp;
                    const int32_t r = buffer.Save(path, &why, faults);
                    EXPECT_EQ(r, c.step == SaveStep::kNone ? VARNEK_OK : VARNEK_ERR_REPLAY_WRITE) << what;
                    const bool replaced = c.step == SaveStep::kNone || c.step == SaveStep::kLinked;
                    if (replaced) {
                        ExpectWhole(path, 50, what);
                    } else if (older) {
                        EXPECT_EQ(Bytes(path), before) << what;
                    } else {
                        EXPECT_FALSE(fs::exists(path)) << what;
                    }
                    // A failure cleans up; only a kill of a named save may
                    // leave its hidden name, never a second visible file.
                    for (const std::string& other : Others(dir, {"src.mkv", name})) {
                        EXPECT_TRUE(named_temp && c.kill && other.rfind("." + name + ".partial-", 0) == 0)
                            << what << ": " << other;
                        fs::remove(dir + other);
                    }
                    fs::remove(path);
                }
    fs::remove_all(dir);
}

// The top-level boxes of an MP4/MOV file, in order.
std::vector<std::string> TopBoxes(const std::string& path) {
    const std::string b = Bytes(path);
    std::vector<std::string> boxes;
    for (uint64_t at = 0; at + 8 <= b.size();) {
        uint64_t size = 0;
        for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<uint8_t>(b[at + i]);
        boxes.push_back(b.substr(at + 4, 4));
        if (size == 1 && at + 16 <= b.size()) {
            size = 0;
            for (int i = 8; i < 16; ++i) size = size << 8 | static_cast<uint8_t>(b[at + i]);
        }
        if (size < 8) break;
        at += size;
    }
    return boxes;
}

// With the recording's index at the front, a saved MOV has it there too: the
// muxer's second pass reads the file back where it is being written.
TEST(ReplaySave, AFrontIndexComesBeforeTheMedia) {
    const std::string dir = ::testing::TempDir() + "replay-save-front/";
    const std::string src = dir + "src.mkv";
    ASSERT_NO_FATAL_FAILURE(FreshSource(dir, src, 25));
    for (const bool front : {false, true})
        for (const bool named_temp : {false, true}) {
            SCOPED_TRACE(std::string(front ? "front" : "end") + (named_temp ? " named" : " unnamed"));
            ReplayBuffer buffer(60, int64_t{1} << 30);
            buffer.SetFrontIndex(front);
            OutputContextPtr streams;
            FeedReplay(buffer, src, 25, &streams);
            SaveFaults faults;
            faults.named_temp = named_temp;
            std::string why;
            ASSERT_EQ(buffer.Save(dir + "r.mov", &why, faults), VARNEK_OK) << why;
            ExpectWhole(dir + "r.mov", 25, "saved");
            const std::vector<std::string> boxes = TopBoxes(dir + "r.mov");
            const auto moov = std::find(boxes.begin(), boxes.end(), "moov"),
                       mdat = std::find(boxes.begin(), boxes.end(), "mdat");
            ASSERT_TRUE(moov != boxes.end() && mdat != boxes.end());
            EXPECT_EQ(moov < mdat, front);
            EXPECT_EQ(Others(dir, {"src.mkv", "r.mov"}), std::vector<std::string>{});
        }
    fs::remove_all(dir);
}

// A saver process killed inside a save, first or over an older replay: the
// path holds nothing or a whole replay, and no cut file lies beside it.
TEST(ReplaySave, AKilledSaverLeavesNothingOrAWholeReplay) {
    const std::string dir = ::testing::TempDir() + "replay-kill/";
    const std::string name = "replay.mp4", path = dir + name;
    int inside = 0;  // kills that came before the save they interrupted had ended
    const int delays_ms[] = {0, 0, 1, 2, 5, 10, 20, 40};
    for (size_t round = 0; round < std::size(delays_ms); ++round) {
        const int target = static_cast<int>(round % 2);  // save 1 replaces save 0's file
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove_all(dir);
        fs::create_directories(dir);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            execl(VARNEK_REPLAY_KILL_HOST, VARNEK_REPLAY_KILL_HOST, path.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string text;
        bool ended = false;
        auto has = [&](const std::string& line) { return text.find(line + "\n") != std::string::npos; };
        auto read_some = [&](int timeout_ms) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0) return;
            char buf[4096];
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) ended = true;
            if (n > 0) text.append(buf, static_cast<size_t>(n));
        };
        const std::string saving = "saving " + std::to_string(target);
        // A guard against a hang, not a speed check.
        for (int i = 0; i < 1200 && !ended && !has(saving); ++i) read_some(100);
        ASSERT_TRUE(has(saving)) << text;
        if (target == 1) {
            ASSERT_TRUE(has("saved 0 1")) << text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delays_ms[round]));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        while (!ended) read_some(1000);
        close(fds[0]);
        if (!has("saved " + std::to_string(target) + " 1")) ++inside;

        if (target == 0 && !fs::exists(path)) continue;
        const VideoCodes pictures = ReadVideoCodes(path);
        EXPECT_GE(pictures.codes.size(), 250u);  // ten seconds, and at most one GOP more
        EXPECT_LE(pictures.codes.size(), 276u);
        EXPECT_NEAR(ReadAudio(path).seconds, pictures.codes.size() / 25.0, 0.1);
        // Only the hidden name of a file system without unnamed files may stay.
        for (const std::string& other : Others(dir, {name}))
            EXPECT_EQ(other.rfind("." + name + ".partial-", 0), 0u) << other;
    }
    // The kills came inside the saves, not only between them.
    EXPECT_GE(inside, 1);
    fs::remove_all(dir);
}

// The recording's own setting reaches its saves.
TEST(ReplaySave, TheRecordingsFrontIndexIsTheSaves) {
    const std::string dir = ::testing::TempDir() + "replay-save-front-api/";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string src = dir + "src.mkv";
    SourcePlan plan;
    plan.frames = 25;
    std::string error;
    ASSERT_TRUE(MakeSource(src, plan, &error)) << error;
    AVFormatContext* raw = nullptr;
    ASSERT_GE(avformat_open_input(&raw, src.c_str(), nullptr, nullptr), 0);
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> in(raw,
                                                                   [](AVFormatContext* c) { avformat_close_input(&c); });
    ASSERT_GE(avformat_find_stream_info(in.get(), nullptr), 0);
    const int v = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    ASSERT_GE(v, 0);
    VarnekHandle h = apiEncoderCreate();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(apiEncoderSetOutputPath(h, (dir + "main.mov").c_str()), 1);
    ASSERT_EQ(apiEncoderSetVideoOrgStream(h, in->streams[v]), 1);
    ASSERT_EQ(apiEncoderSetFastStart(h, 1), 1);
    ASSERT_EQ(apiEncoderSetReplayBuffer(h, 10, 64), 1);
    ASSERT_EQ(apiEncoderEncode(h), 1);
    PacketPtr pkt(av_packet_alloc());
    while (av_read_frame(in.get(), pkt.get()) >= 0) {
        if (pkt->stream_index == v) {
            EXPECT_EQ(apiEncoderPushVideoPacket(h, pkt.get()), 1);
        }
        av_packet_unref(pkt.get());
    }
    apiEncodePushVideoTrailer(h);
    for (int i = 0; i < 6000 && apiEncodeIsDone(h) != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(apiEncoderSaveReplay(h, (dir + "r.mp4").c_str()), VARNEK_OK);
    EXPECT_EQ(apiEncoderClose(h), 1);
    const VideoCodes codes = ReadVideoCodes(dir + "r.mp4");
    EXPECT_EQ(codes.codes.size(), 25u);
    EXPECT_TRUE(CountsUp(codes.codes));
    const std::vector<std::string> boxes = TopBoxes(dir + "r.mp4");
    const auto moov = std::find(boxes.begin(), boxes.end(), "moov"), mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    EXPECT_TRUE(moov < mdat && mdat != boxes.end());
    fs::remove_all(dir);
}

// Paths a save refuses before it writes anything, and the device it writes
// as it is.
TEST(ReplaySave, PathsThatNameNoFileOfTheirOwn) {
    const std::string dir = ::testing::TempDir() + "replay-save-paths/";
    fs::remove_all(dir);
    fs::create_directories(dir + "folder.mkv");
    const std::string src = dir + "src.mkv";
    SourcePlan plan;
    plan.frames = 25;
    std::string error;
    ASSERT_TRUE(MakeSource(src, plan, &error)) << error;
    ReplayBuffer buffer(60, int64_t{1} << 30);
    OutputContextPtr streams;
    FeedReplay(buffer, src, 25, &streams);
    std::string why;
    EXPECT_EQ(buffer.Save(dir + "folder.mkv", &why), VARNEK_ERR_REPLAY_PATH);
    EXPECT_NE(why.find("Is a directory"), std::string::npos) << why;
    EXPECT_EQ(buffer.Save(dir + "none/r.mkv", &why), VARNEK_ERR_REPLAY_PATH);
    EXPECT_NE(why.find("No such file"), std::string::npos) << why;
    // A link is followed: the replay lands where it points, the link stays.
    fs::create_directories(dir + "elsewhere");
    fs::create_symlink(dir + "elsewhere/r.mkv", dir + "link.mkv");
    EXPECT_EQ(buffer.Save(dir + "link.mkv", &why), VARNEK_OK) << why;
    EXPECT_TRUE(fs::is_symlink(dir + "link.mkv"));
    ExpectWhole(dir + "elsewhere/r.mkv", 25, "through a link");
    // A full disk: the device is written as it is, never replaced.
    if (fs::exists("/dev/full")) {
        fs::create_symlink("/dev/full", dir + "full.mkv");
        EXPECT_EQ(buffer.Save(dir + "full.mkv", &why), VARNEK_ERR_REPLAY_WRITE);
        EXPECT_NE(why.find("No space left"), std::string::npos) << why;
        EXPECT_TRUE(fs::is_character_file(dir + "full.mkv"));
    }
    EXPECT_EQ(buffer.Held().saves, 1);
    EXPECT_EQ(buffer.Held().failed_saves, fs::exists("/dev/full") ? 3 : 2);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace varnek::test
