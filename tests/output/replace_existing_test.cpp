// A start over a file that is already at the path: the recording replaces it
// once its header is written (a failed start leaves it as it was: see the
// start failures), with the file's permissions, crash safety and the front
// index working as into a new file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace varnek::test
