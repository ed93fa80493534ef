/*
 * Exercises the debug log, which passes each text to a debugger sink and, once a settings switch
 * is on, also appends it to a file in the temporary directory. The fixture collects the sink's
 * texts, and LogTestEnv supplies the settings and log paths, so both outputs can be compared.
 * Opening the file needs an exclusive lock, starts the file afresh and refuses anything but an
 * ordinary file of its own. Closing an encoder closes the file and the next create allows a new
 * one. Forked children stand in for other processes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/debug_log.h"
#include "platform/debug_output.h"
#include "support/log_env.h"
#include "varnek/varnek.h"

namespace varnek {
namespace {

using testing::LogTestEnv;
using testing::PathExists;
using testing::ReadAllBytes;
using testing::WriteAllBytes;

// One record of the log file.
std::string Rec(const std::string& text) { return text + std::string("\r\n\0", 3); }

mode_t ModeOf(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a symbolic link at the path reports its own type. A missing
    // path gives 0, which matches no file type.
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Runs `body` in a forked child; its result is the child's exit status.
int InChild(int (*body)()) {
    const pid_t pid = fork();
    // _exit ends the child without running exit handlers or the rest of the test program, which
    // belong to the parent.
    if (pid == 0) _exit(body());
    int status = 0;
    // A child that was killed by a signal gives -1, so a crash cannot pass for the expected exit
    // status 0.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class DebugLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sink captures this and may be called from several threads at once, hence the lock.
        // TearDown has to remove it before the fixture is destroyed, or later texts would reach
        // dead members.
        SetDebugOutputSinkForTesting([this](const char* text) {
            std::lock_guard<std::mutex> lock(seen_mutex_);
            seen_.emplace_back(text);
        });
    }
    void TearDown() override { SetDebugOutputSinkForTesting(nullptr); }

    std::string Log() const { return ReadAllBytes(env_.log_path()); }
    // Returns a copy taken under the lock, so a test can look at it while texts still arrive.
    std::vector<std::string> Seen() {
        std::lock_guard<std::mutex> lock(seen_mutex_);
        return seen_;
    }

    LogTestEnv env_;
    std::mutex seen_mutex_;
    std::vector<std::string> seen_;
};

TEST_F(DebugLogTest, SwitchOffWritesNoFileButTheDebuggerGetsEveryText) {
    // None of these turns the file on: no settings file, zero, a word that is not a number, and
    // 2^32, whose low 32 bits are zero. The null entry comes first because the later ones create
    // the settings file.
    const char* settings[] = {nullptr, "0", "on", "0x100000000"};
    std::vector<std::string> expected;
    for (const char* value : settings) {
        SCOPED_TRACE(value ? value : "no settings file");
        if (value) env_.SetSwitch(value);
        DebugLog("one");
        DebugLog("");
        DebugLog("two\n");
        DebugLogf("n=%d", 5);
        // The sink's list is not emptied between rounds, so the expectation grows by four texts
        // each time.
        expected.insert(expected.end(), {"one", "", "two\n", "n=5"});
        EXPECT_FALSE(PathExists(env_.log_path()));
        EXPECT_EQ(Seen(), expected);
    }
}

TEST_F(DebugLogTest, SwitchTurnedOnWhileRunningStartsTheFileAndStaysOn) {
    // A stale file of an earlier run, readable by others.
    WriteAllBytes(env_.log_path(), "stale");
    ASSERT_EQ(chmod(env_.log_path().c_str(), 0644), 0);

    DebugLog("before");
    // While the switch is off, even an existing file is left as it is.
    EXPECT_EQ(Log(), "stale");

    env_.SetSwitch("1");
    DebugLog("after");
    // The first write after the switch turns on empties the stale file. The next check shows that
    // its permissions are narrowed to the owner as well, from 0644 to 0600.
    EXPECT_EQ(Log(), Rec("after"));
    EXPECT_EQ(ModeOf(env_.log_path()) & 0777, 0600u);

    // The switch only matters until the file is open. Neither a 0 nor the removal of the settings
    // file stops the records after that.
    env_.SetSwitch("0");
    DebugLog("switched back");
    ASSERT_EQ(unlink(env_.settings_path().c_str()), 0);
    DebugLog("settings gone");
    EXPECT_EQ(Log(), Rec("after") + Rec("switched back") + Rec("settings gone"));
    EXPECT_EQ(Seen(), (std::vector<std::string>{"before", "after", "switched back", "settings gone"}));
}

TEST_F(DebugLogTest, AnyNonzeroValueTurnsTheFileOn) {
    for (const char* value : {"2", "-1", "0x80000000"}) {
        SCOPED_TRACE(value);
        // An open log stays on, so without this reset the later values would not be tested at all.
        ResetDebugLogForTesting();
        env_.SetSwitch(value);
        DebugLog(value);
        EXPECT_EQ(Log(), Rec(value));
    }
}

TEST_F(DebugLogTest, ZeroLengthTextWritesOnlyTheLineEndAndTerminator) {
    env_.SetSwitch("1");
    DebugLog("");
    EXPECT_EQ(Log(), std::string("\r\n\0", 3));
}

TEST_F(DebugLogTest, CreateTraceCloseCreateTraceKeepsOnlyTheSecondSpan) {
    env_.SetSwitch("1");
    VarnekHandle h = apiEncoderCreate();
    ASSERT_NE(h, nullptr);
    DebugLog("first span");
    ASSERT_EQ(apiEncoderClose(h), VARNEK_OK);

    const std::string first = Log();
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // file begins with the record.
    EXPECT_EQ(first.rfind(Rec("first span"), 0), 0u) << first;
    const std::string out = Rec("apiEncoderClose OUT");
    // Keeps the subtraction below from wrapping around if the file is shorter than the record.
    ASSERT_GE(first.size(), out.size());
    EXPECT_EQ(first.substr(first.size() - out.size()), out);
    // The closing record is the last one written, and after it the file is let go.
    EXPECT_FALSE(LogFileIsOpenForTesting());

    DebugLog("after close");
    // A text logged between close and the next create does not reopen the file, so the first span
    // survives until a new instance starts. The debugger still gets that text, as the end of the
    // test checks.
    EXPECT_EQ(Log(), first);

    h = apiEncoderCreate();
    ASSERT_NE(h, nullptr);
    DebugLog("second span");
    // The new span replaces the old one, and creating the instance adds no record of its own
    // before it.
    EXPECT_EQ(Log(), Rec("second span"));
    ASSERT_EQ(apiEncoderClose(h), VARNEK_OK);

    const auto seen = Seen();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "after close"), seen.end());
}

TEST_F(DebugLogTest, SecondProcessCannotTakeTheFileWhileTheFirstHoldsIt) {
    env_.SetSwitch("1");
    DebugLog("parent 1");
    ASSERT_TRUE(LogFileIsOpenForTesting());

    // fork copies the parent's memory, so the child begins with the log marked as open. It must
    // give up that inherited file without writing to it and without loosening the parent's hold,
    // which the record "parent 2" then confirms.
    EXPECT_EQ(InChild([] {
                  DebugLog("child");
                  return LogFileIsOpenForTesting() ? 1 : 0;
              }),
              0);
    DebugLog("parent 2");
    EXPECT_EQ(Log(), Rec("parent 1") + Rec("parent 2"));

    // Once the first lets go, another process takes the file and starts it afresh.
    SetLogCloseFlag(true);
    DebugLog("parent last");
    // With the close flag set, the call above leaves the file closed, which releases it for the
    // child.
    ASSERT_FALSE(LogFileIsOpenForTesting());
    EXPECT_EQ(InChild([] {
                  // The child inherited the set flag and must clear it, or its own call would
                  // leave the file closed too. Its exit status is reversed here: 0 means the file
                  // is open.
                  SetLogCloseFlag(false);
                  DebugLog("child 2");
                  return LogFileIsOpenForTesting() ? 0 : 1;
              }),
              0);
    EXPECT_EQ(Log(), Rec("child 2"));
}

TEST_F(DebugLogTest, FileHeldElsewhereIsNeitherTruncatedNorWritten) {
    env_.SetSwitch("1");
    // A flock lock belongs to the open file description, so this separate descriptor blocks the
    // log even within the same process.
    const int fd = open(env_.log_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "theirs\r\n", 8), 8);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);

    DebugLog("mine 1");
    EXPECT_FALSE(LogFileIsOpenForTesting());
    EXPECT_EQ(Log(), "theirs\r\n");

    // Closing the descriptor drops its lock. The next text then takes the file and empties it,
    // which shows that truncation happens only once the lock is held.
    close(fd);
    DebugLog("mine 2");
    EXPECT_EQ(Log(), Rec("mine 2"));
    EXPECT_EQ(Seen(), (std::vector<std::string>{"mine 1", "mine 2"}));
}

// Writing through a planted link would damage or create a file elsewhere, and opening a fifo for
// writing can block without a reader. In each case the log must return, leave the planted object
// in place and still serve the debugger.
TEST_F(DebugLogTest, WhatOthersPlantAtTheLogPathIsLeftAlone) {
    struct Case {
        const char* label;
        int (*plant)(const char* victim, const char* log);
        mode_t type;
        // False for the dangling link, where the check is reversed: the target must not come into
        // being through the link.
        bool victim_exists;
    };
    const Case cases[] = {
        {"symbolic link", [](const char* v, const char* l) { return symlink(v, l); }, S_IFLNK, true},
        {"dangling symbolic link", [](const char* v, const char* l) { return symlink(v, l); }, S_IFLNK, false},
        {"hard link", [](const char* v, const char* l) { return link(v, l); }, S_IFREG, true},
        {"fifo", [](const char*, const char* l) { return mkfifo(l, 0600); }, S_IFIFO, true},
        {"directory", [](const char*, const char* l) { return mkdir(l, 0700); }, S_IFDIR, true},
    };
    env_.SetSwitch("1");
    const std::string victim = env_.dir() + "/victim";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.victim_exists) WriteAllBytes(victim, "keep");
        ASSERT_EQ(c.plant(victim.c_str(), env_.log_path().c_str()), 0);

        DebugLog(c.label);
        EXPECT_FALSE(LogFileIsOpenForTesting());
        // The type is read without following links, so it shows that the planted object was not
        // replaced by a regular file.
        EXPECT_EQ(ModeOf(env_.log_path()) & S_IFMT, c.type);
        if (c.victim_exists)
            EXPECT_EQ(ReadAllBytes(victim), "keep");
        else
            EXPECT_FALSE(PathExists(victim));
        EXPECT_EQ(Seen().back(), c.label);

        // remove also deletes an empty directory, so one call clears the path for all the cases.
        std::remove(env_.log_path().c_str());
        std::remove(victim.c_str());
    }
}

// A directory whose path has exactly `len` bytes.
std::string MakeDirOfLength(std::string path, size_t len) {
    // The path is built from several components because a single name is limited to 255 bytes on
    // common file systems. Each round adds 101 bytes and the last name takes the rest, at most
    // 200. From 20 to 500 bytes, three rounds reach 323, and a slash with 176 letters fills the
    // gap. The starting path must be at least two bytes shorter than len, or the subtraction below
    // leaves no name or wraps around.
    while (len - path.size() > 201) {
        path += "/" + std::string(100, 'd');
        mkdir(path.c_str(), 0700);
    }
    path += "/" + std::string(len - path.size() - 1, 'e');
    mkdir(path.c_str(), 0700);
    return path;
}

TEST_F(DebugLogTest, LogPathMustFitTheBuffer) {
    struct Case {
        size_t path_len;  // of the log path, terminator not counted
        bool trailing_slash;
        bool file;
    };
    // Taking off the file name and its separator gives the directory length that makes the whole
    // log path exactly path_len bytes.
    const size_t name_len = strlen(kLogFileName) + 1;  // with the separator
    // The terminator needs a byte of the buffer too, so kLogPathCap - 1 is the longest path that
    // fits. A trailing slash in TMPDIR must not cost another byte, which the second case checks at
    // that same limit.
    const Case cases[] = {
        {kLogPathCap - 1, false, true},
        {kLogPathCap - 1, true, true},
        {kLogPathCap, false, false},
    };
    env_.SetSwitch("1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path_len);
        ResetDebugLogForTesting();
        const std::string dir = MakeDirOfLength(env_.dir(), c.path_len - name_len);
        const std::string log = dir + "/" + kLogFileName;
        ASSERT_EQ(log.size(), c.path_len);
        // The log takes its directory from TMPDIR, so this moves it into the long path.
        setenv("TMPDIR", (c.trailing_slash ? dir + "/" : dir).c_str(), 1);

        DebugLog("long");
        EXPECT_EQ(ReadAllBytes(log), c.file ? Rec("long") : "");
        EXPECT_EQ(PathExists(log), c.file);
        if (!c.file) {
            // A path that was cut to fit would create a file under a different name, which
            // checking the full path alone would miss.
            EXPECT_TRUE(std::filesystem::is_empty(dir)) << "no file under a shortened name either";
        }
        EXPECT_EQ(Seen().back(), "long");
        std::remove(log.c_str());
    }
}

TEST_F(DebugLogTest, LinesOfConcurrentThreadsStayWhole) {
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    env_.SetSwitch("1");
    std::vector<std::thread> threads;
    // Eight threads write 200 lines each, 1600 distinct records in all, in no fixed order.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) DebugLogf("thread %d line %d", t, i);
        });
    for (auto& th : threads) th.join();

    std::set<std::string> expected;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kLines; ++i) expected.insert(Rec("thread " + std::to_string(t) + " line " + std::to_string(i)));
    const std::string log = Log();
    std::multiset<std::string> records;
    // Splits the file after each zero byte. Two records that ran into each other would give a
    // piece that matches no expected line.
    for (size_t b = 0; b < log.size();) {
        const size_t e = log.find('\0', b);
        ASSERT_NE(e, std::string::npos) << "record without terminator at " << b;
        records.insert(log.substr(b, e + 1 - b));
        b = e + 1;
    }
    // The multiset keeps duplicates. An equal count together with equal sets proves that each line
    // was written exactly once.
    EXPECT_EQ(records.size(), expected.size());
    EXPECT_EQ(std::set<std::string>(records.begin(), records.end()), expected);
    EXPECT_EQ(Seen().size(), expected.size());
}

}  // namespace
}  // namespace varnek
