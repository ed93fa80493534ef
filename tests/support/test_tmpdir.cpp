// Each test process writes its files into a directory of its own, so that
// suites run side by side (two builds, two checkouts) never share a path.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct ProcessTempDir {
    std::string dir;
    ProcessTempDir() {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/varnek-test-XXXXXX";
        if (!mkdtemp(&tmpl[0])) return;
        dir = tmpl;
        setenv("TEST_TMPDIR", (dir + "/").c_str(), 1);  // read by ::testing::TempDir()
    }
    ~ProcessTempDir() {
        if (dir.empty() || getenv("VARNEK_KEEP_TEST_FILES")) return;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

const ProcessTempDir g_process_temp_dir;

}  // namespace
