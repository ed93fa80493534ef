// A start over a file that is already at the path: the recording replaces it
// once its header is written (a failed start leaves it as it was: see the
// start failures), with the file's permissions, crash safety and the front
// index working as into a new file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "output/output_file.h"
#include "setup/start_helpers.h"
#include "support/recording_check.h"

namespace varnek::test {
namespace {

void WriteBytes(const std::string& path, const char* text) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fputs(text, f);
    fclose(f);
}

TEST(ReplaceExisting, TheRecordingTakesTheFilesPlace) {
    const struct Case {
        Take take;
        bool symlink;  // the path is a link to the file, which is written through it
    } cases[] = {
        {{"plain.mp4"}, false},
        {{"plain.mkv"}, false},
        {{"front.mp4", true, 0, 0, false, true}, false},
        {{"safe.mp4", true, 1000}, false},
        {{"safe-front.mp4", true, 1000, 0, false, true}, false},
        {{"safe-stopped.mp4", true, 1000, 0, true}, false},
        {{"linked.mp4"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.take.name);
        TempDir dir;
        const std::string path = dir.File(c.take.name);
        const std::string file = c.symlink ? dir.File("target.mp4") : path;
        WriteBytes(file, "the host's own bytes, longer than nothing");
        ASSERT_EQ(chmod(file.c_str(), 0640), 0);
        if (c.symlink) {
            ASSERT_EQ(symlink("target.mp4", path.c_str()), 0);
        }

        const TakeResult r = RecordTake(dir.path(), c.take);
        ASSERT_TRUE(r.done || c.take.stop);

        const Recording rec = ReadRecording(path);
        ASSERT_TRUE(rec.opened) << rec.error;
        EXPECT_EQ(rec.decode_errors, 0);
        // A stop abandons what is not yet written: how much is, depends on the load.
        if (!c.take.stop) {
            EXPECT_EQ(rec.frames.size(), size_t(kTakeFrames));
            EXPECT_NEAR(rec.AudioSeconds(), double(kTakeFrames) / kTakeFps, 0.05);
        }
        if (std::string(c.take.name).find(".mp4") != std::string::npos) {
            EXPECT_TRUE(IsRegularMp4(TopLevelBoxes(path)));
        }
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), c.symlink) << "the link stays a link";
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << "the file keeps its permissions";
        // Nothing written beside it is left.
        const std::vector<std::string> want =
            c.symlink ? std::vector<std::string>{c.take.name, "target.mp4"} : std::vector<std::string>{c.take.name};
        EXPECT_EQ(r.dir, want);
    }
}

// A recorder killed after its open of the file and before the header: the
// file that was there stays, and where the file system has unnamed files
// nothing is left beside it.
TEST(ReplaceExisting, AKillBeforeTheHeaderLeavesOnlyTheOldFile) {
    TempDir dir;
    const int unnamed = open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (unnamed < 0) GTEST_SKIP() << "no unnamed files on this file system: a kill leaves the hidden name";
    close(unnamed);
    const std::string path = dir.File("rec.mkv");
    WriteBytes(path, "the host's own bytes");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        OutputFile out;
        if (out.Allocate(nullptr, path.c_str()) != 1 || out.OpenFile(UrlOfPath(path.c_str()).c_str(), nullptr) != 1)
            _exit(1);
        if (write(ready[1], "o", 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char c = 0;
    const bool opened = poll(&p, 1, 60000) == 1 && read(ready[0], &c, 1) == 1;  // a guard against a hang
    close(ready[0]);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(opened);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              "the host's own bytes");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"rec.mkv"});
}

}  // namespace
}  // namespace varnek::test
