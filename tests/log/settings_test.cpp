/*
 * Checks how ReadSettingU32 finds a 32-bit number in a settings file made of bracketed keys and
 * name=value lines. The first test writes one text after another through LogTestEnv and compares
 * both the return value and the output variable. The second puts nothing, then a directory, then a
 * FIFO at the settings path and expects a failed read from each.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/settings.h"
#include "support/log_env.h"

namespace varnek {
namespace {

using testing::LogTestEnv;

constexpr const char* kKey = "SOFTWARE\\BRENVIK\\Debug";
// No case expects this number, so a failed read that still writes its output shows up.
constexpr uint32_t kUntouched = 0xDEADBEEF;

struct SettingsCase {
    const char* label;
    std::string content;
    bool found;
    uint32_t value;
};

TEST(Settings, ReadsTheValueUnderItsKey) {
    // The limit falls right after "wind=1" of the last line.
    const std::string kHead = "[SOFTWARE\\BRENVIK\\Debug]\n";
    // Spaces around a value are accepted, so only the length of this line, 6 + kSettingsMaxLine
    // characters, makes the read fail.
    const std::string long_line = "wind=1" + std::string(kSettingsMaxLine, ' ') + "\n";
    // In the final case the header, the newlines and "wind=1" fill exactly kSettingsMaxBytes, so
    // the 2 of "wind=12" lies beyond. A reader that parsed the cut text would report 1 instead of
    // a missing value.
    const SettingsCase cases[] = {
        {"plain", "[SOFTWARE\\BRENVIK\\Debug]\nwind=1\n", true, 1},
        {"any case, spaces, CRLF", "  [software\\brenvik\\DEBUG]  \r\n  WIND =  7 \r\n", true, 7},
        {"hex", "[SOFTWARE\\BRENVIK\\Debug]\nwind=0x10\n", true, 16},
        {"largest", "[SOFTWARE\\BRENVIK\\Debug]\nwind=4294967295\n", true, 0xFFFFFFFFu},
        {"negative int32", "[SOFTWARE\\BRENVIK\\Debug]\nwind=-1\n", true, 0xFFFFFFFFu},
        {"no final newline", "[SOFTWARE\\BRENVIK\\Debug]\nwind=3", true, 3},
        {"last one counts", "[SOFTWARE\\BRENVIK\\Debug]\nwind=1\nwind=2\n", true, 2},
        {"comments skipped", "; wind=9\n[SOFTWARE\\BRENVIK\\Debug]\n# wind=8\nwind=0\n", true, 0},
        {"other key", "[SOFTWARE\\BRENVIK\\Other]\nwind=1\n", false, 0},
        {"outside any key", "wind=1\n[SOFTWARE\\BRENVIK\\Debug]\n", false, 0},
        {"key left again", "[SOFTWARE\\BRENVIK\\Debug]\n[Other]\nwind=1\n", false, 0},
        {"other name", "[SOFTWARE\\BRENVIK\\Debug]\nwinder=1\n", false, 0},
        {"wider than 32 bits", "[SOFTWARE\\BRENVIK\\Debug]\nwind=4294967296\n", false, 0},
        {"below int32", "[SOFTWARE\\BRENVIK\\Debug]\nwind=-2147483649\n", false, 0},
        {"not a number", "[SOFTWARE\\BRENVIK\\Debug]\nwind=on\n", false, 0},
        {"trailing text", "[SOFTWARE\\BRENVIK\\Debug]\nwind=1x\n", false, 0},
        {"empty", "[SOFTWARE\\BRENVIK\\Debug]\nwind=\n", false, 0},
        {"bad last one", "[SOFTWARE\\BRENVIK\\Debug]\nwind=1\nwind=0x\n", false, 0},
        {"overlong line", "[SOFTWARE\\BRENVIK\\Debug]\n" + long_line, false, 0},
        {"past the byte limit",
         "[SOFTWARE\\BRENVIK\\Debug]\n" + std::string(kSettingsMaxBytes, '\n') + "wind=1\n", false, 0},
        {"cut by the byte limit",
         kHead + std::string(kSettingsMaxBytes - kHead.size() - 6, '\n') + "wind=12\n", false, 0},
    };
    LogTestEnv env;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        env.WriteSettings(c.content);
        // Set afresh for each case, or a value left by the previous one could hide a missing
        // write.
        uint32_t v = kUntouched;
        EXPECT_EQ(ReadSettingU32(kKey, "wind", &v), c.found);
        EXPECT_EQ(v, c.found ? c.value : kUntouched);
    }
}

TEST(Settings, AnythingButAPlainFileReadsAsMissing) {
    LogTestEnv env;
    uint32_t v = kUntouched;
    EXPECT_FALSE(ReadSettingU32(kKey, "wind", &v));  // no file yet

    ASSERT_EQ(mkdir(env.settings_path().c_str(), 0700), 0);
    EXPECT_FALSE(ReadSettingU32(kKey, "wind", &v));
    // mkfifo fails on a name that exists, so the directory has to go first.
    ASSERT_EQ(rmdir(env.settings_path().c_str()), 0);

    // A FIFO with no writer would block a plain open.
    ASSERT_EQ(mkfifo(env.settings_path().c_str(), 0600), 0);
    EXPECT_FALSE(ReadSettingU32(kKey, "wind", &v));
    // v is not reset between the reads, so this one check covers all three.
    EXPECT_EQ(v, kUntouched);
}

}  // namespace
}  // namespace varnek
