// The output path names a file, whatever characters it holds: a colon is no
// protocol, and crash safety's finished copy lands at that same name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "setup/start_helpers.h"
#include "support/audio_run.h"
#include "support/recording_check.h"
#include "varnek/varnek.h"

namespace varnek::test {
namespace {

constexpr int kFrames = 10;

// A short recording to `path` exactly as given; the answers of the start and
// the close.
std::pair<int32_t, int32_t> Record(const std::string& path, int interval_ms) {
    VarnekHandle h = apiEncoderCreate();
    EXPECT_EQ(apiEncoderSetOutputPath(h, path.c_str()), 1);
    apiEncoderSetImageSize(h, 96, 64);
    apiEncoderSetImageFormat(h, VARNEK_IMAGE_BGRA);
    apiEncoderSetOutputSize(h, 96, 64);
    apiEncoderSetFps(h, 25);
    apiEncoderSetAudioSrcContext(h, 2, 44100, 16);
    if (interval_ms) apiEncoderSetCrashSafe(h, interval_ms);
    const int32_t start = apiEncoderEncode(h);
    std::vector<int16_t> pcm(1764 * 2, 1000);
    for (int i = 0; start == 1 && i < kFrames; ++i) {
        std::vector<uint8_t> bgra = BgraPattern(96, 64, i);
        VideoFrameDesc pic{VARNEK_IMAGE_BGRA, 96, 64, 96 * 4, bgra.data(), static_cast<int32_t>(bgra.size())};
        EXPECT_EQ(apiEncoderPushVideo(h, &pic, int64_t{i} * 40), 1);
        AudioBufferDesc buf{reinterpret_cast<uint8_t*>(pcm.data()), static_cast<int32_t>(pcm.size() * 2)};
        EXPECT_EQ(apiEncoderPushAudio(h, &buf), 1);
    }
    apiEncodePushVideoTrailer(h);
    apiEncodePushAudioTrailer(h);
    if (start == 1) {
        EXPECT_TRUE(WaitDone(h));
    }
    return {start, apiEncoderClose(h)};
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Relative names, as a host in its working directory gives them.
TEST(OutputPath, ANameIsTheFileItSpells) {
    const char* names[] = {"12:30 rec.mp4", "file:fx.mp4", "tcp:x.mp4", "subfile,a:b.mkv", "50% a?b#c 12:30.mkv"};
    TempDir dir;
    const std::string cwd = std::filesystem::current_path().string();
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // What a file made by this process gets, whatever the umask.
    const int fd = open("plain", O_CREAT | O_WRONLY, 0666);
    close(fd);
    const mode_t plain = ModeOf("plain");
    unlink("plain");
    for (const char* name : names) {
        for (const int interval_ms : {0, 500}) {
            SCOPED_TRACE(std::string(name) + (interval_ms ? " crash-safe" : ""));
            const auto [start, close_answer] = Record(name, interval_ms);
            EXPECT_EQ(start, 1);
            EXPECT_EQ(close_answer, 1);
            EXPECT_EQ(Names("."), std::vector<std::string>{name});
            EXPECT_EQ(ModeOf(name), plain);
            const Recording rec = ReadRecording(dir.File(name));
            EXPECT_TRUE(rec.opened) << rec.error;
            EXPECT_EQ(rec.frames.size(), size_t{kFrames});
            if (interval_ms && std::string(name).find(".mp4") != std::string::npos) {
                EXPECT_TRUE(IsRegularMp4(TopLevelBoxes(dir.File(name))));
            }
            unlink(name);
        }
    }
    ASSERT_EQ(chdir(cwd.c_str()), 0);
}

// An explicit URL stays one; crash safety then leaves the fragments where
// the protocol put them and renames nothing.
TEST(OutputPath, AnExplicitUrlIsOpenedByItsProtocol) {
    TempDir dir;
    const auto [start, close_answer] = Record("file://" + dir.File("u.mp4"), 500);
    EXPECT_EQ(start, 1);
    EXPECT_EQ(close_answer, 1);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"u.mp4"});
    const Recording rec = ReadRecording(dir.File("u.mp4"));
    ASSERT_TRUE(rec.opened) << rec.error;
    EXPECT_EQ(rec.frames.size(), size_t{kFrames});
}

// Every path the setter takes can be started: 1023 bytes is the bound of both.
TEST(OutputPath, TheLongestPathTheSetterTakesIsWritten) {
    TempDir dir;
    std::string path = dir.path();
    while (path.size() + 1 + 200 < 1023 - 10) {
        path += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    }
    path += "/" + std::string(1023 - path.size() - 1 - 4, 'f') + ".mp4";
    ASSERT_EQ(path.size(), 1023u);
    const auto [start, close_answer] = Record(path, 0);
    EXPECT_EQ(start, 1);
    EXPECT_EQ(close_answer, 1);
    const Recording rec = ReadRecording(path);
    ASSERT_TRUE(rec.opened) << rec.error;
    EXPECT_EQ(rec.frames.size(), size_t{kFrames});

    VarnekHandle h = apiEncoderCreate();
    EXPECT_EQ(apiEncoderSetOutputPath(h, (path + "x").c_str()), VARNEK_ERR_OUTPUT_PATH);
    apiEncoderClose(h);
}

}  // namespace
}  // namespace varnek::test
