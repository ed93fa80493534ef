// The staged file: its bytes reach the path only when placed, with the
// permissions of the file they replace, and nothing else stays in the
// folder, whether the file was unnamed or hidden, placed or failed.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/staged_file.h"

namespace varnek::test {
namespace {

namespace fs = std::filesystem;

std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

int RefusedRename(const char*, const char*) {
    errno = EXDEV;
    return -1;
}

TEST(StagedFile, ThePathHoldsTheOldFileOrTheWholeNewOne) {
    const std::string dir = ::testing::TempDir() + "staged-file/";
    const std::string path = dir + "out.bin";
    const StagedFileIo refusing = {::write, ::fdatasync, RefusedRename};
    for (const bool named : {false, true})
        for (const bool existing : {false, true})
            for (const bool placed : {true, false}) {
                SCOPED_TRACE(std::string(named ? "named" : "unnamed") + (existing ? ", over a file" : "") +
                             (placed ? ", placed" : ", rename refused"));
                fs::remove_all(dir);
                fs::create_directories(dir);
                if (existing) {
                    std::ofstream(path) << "old";
                    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
                }
                {
                    StagedFile f(placed ? SystemStagedFileIo() : refusing);
                    ASSERT_EQ(f.Create(path, "test", named), 0);
                    if (named) {
                        EXPECT_FALSE(f.unnamed());
                    }
                    ASSERT_EQ(f.Write("new data", 8), 0);
                    // Readable by its name while it is written (a muxer's second pass).
                    EXPECT_EQ(Bytes(f.name()), "new data");
                    EXPECT_EQ(Bytes(path), existing ? "old" : "");
                    ASSERT_EQ(f.Sync(), 0);
                    StagedFile::PlaceStep step = StagedFile::PlaceStep::kLink;
                    // An unnamed file placed where nothing is gets linked, never renamed.
                    const bool renames = named || existing;
                    EXPECT_EQ(f.Place(&step), placed || !renames ? 0 : EXDEV);
                    if (!placed && renames) {
                        EXPECT_EQ(step, StagedFile::PlaceStep::kRename);
                    }
                }
                const bool replaced = placed || !(named || existing);
                EXPECT_EQ(Bytes(path), replaced ? "new data" : existing ? "old" : "");
                EXPECT_EQ(Names(dir), replaced || existing ? std::vector<std::string>{"out.bin"}
                                                           : std::vector<std::string>{});
                struct stat st {};
                if (replaced && existing) {
                    ASSERT_EQ(stat(path.c_str(), &st), 0);
                    EXPECT_EQ(st.st_mode & 07777, 0640u);
                }
            }
    fs::remove_all(dir);
}

// Dropped before it is placed: the path and the folder as they were.
TEST(StagedFile, AFileNeverPlacedLeavesNothing) {
    const std::string dir = ::testing::TempDir() + "staged-drop/";
    for (const bool named : {false, true}) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        {
            StagedFile f;
            ASSERT_EQ(f.Create(dir + "out.bin", "test", named), 0);
            ASSERT_EQ(f.Write("x", 1), 0);
        }
        EXPECT_EQ(Names(dir), std::vector<std::string>{}) << (named ? "named" : "unnamed");
    }
    EXPECT_EQ(StagedFile().Create(dir + "missing/out.bin", "test"), ENOENT);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace varnek::test
