// varnek-encode --live: with and without -o, against a real RTMP server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "output/live_servers.h"
#include "support/recording_check.h"
#include "tools/tool_fixture.h"

namespace varnek::test {
namespace {

using live_test::RtmpServer;

// One server takes the streams of three encoder runs, each under its own stream name. Their
// recordings are read only at the end, after the server has closed them.
TEST_F(ToolTest, LiveStreamsWithAndWithoutAMainFile) {
    REQUIRE_RTMP_SERVER();
    RtmpServer rtmp("tool");
    ASSERT_TRUE(rtmp.Start());
    // A port nothing listens on: that output fails, the rest goes on.
    const std::string dead = "rtmp://127.0.0.1:" + std::to_string(live_test::FreePort(SOCK_STREAM)) + "/live/d";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* summary;
        std::string also;
    } cases[] = {
        {"stream only", {"--live", rtmp.Url("only")}, "live only, no main file: ", ""},
        {"file and two streams", {"-o", "main.mp4", "--live", rtmp.Url("both"), "--live", dead}, "main.mp4: ",
         "; live 2 " + dead.substr(0, dead.find("/live/")) + ": failed, "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--realtime", "--duration", "2", "--size", "160x120", "--gop", "25"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = Run(args);
        // Zero is expected in the second case too: a failed live output must not fail the run.
        EXPECT_EQ(r.status, 0) << r.err;
        // Searching backwards from position 0 can match only there, so this tests that the output
        // starts with the summary.
        EXPECT_EQ(r.out.rfind(c.summary, 0), 0u) << r.out;
        const std::string shown = rtmp.Url("").substr(0, rtmp.Url("").find("/live/"));
        EXPECT_NE(r.out.find("; live 1 " + shown + ": ended, "), std::string::npos) << r.out;
        if (!c.also.empty()) {
            EXPECT_NE(r.out.find(c.also), std::string::npos) << r.out;
        }
        EXPECT_EQ(r.out.find("/live/"), std::string::npos) << "the stream key is shown: " << r.out;
    }
    // On a terminal the progress line carries each output's state.
    int master = -1;
    const pid_t pid = SpawnOnTerminal({"--realtime", "--duration", "1", "--size", "160x120", "-o", "tty.mp4", "--live",
                                       rtmp.Url("tty"), "--live", dead},
                                      &master);
    // The terminal is drained before Wait, as a child writing to a full terminal buffer would
    // block and never exit.
    ASSERT_GT(pid, 0);
    std::string seen;
    char buf[512];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0) seen.append(buf, static_cast<size_t>(n));  // EIO once it exits
    close(master);
    EXPECT_EQ(Wait(pid).status, 0) << seen;
    // The first "live" is the label, the second the state of output 1. The state of output 2 is
    // left open here.
    EXPECT_NE(seen.find("  live 1 live 2 "), std::string::npos) << seen;
    EXPECT_NE(seen.find("  live 1 ended 2 failed"), std::string::npos) << seen;
    const Result help = Run({"--help"});
    EXPECT_NE(help.out.find("--live URL"), std::string::npos);
    EXPECT_EQ(FileSize(Path("varnek-demo.mp4")), -1);
    // Has to come before the recordings are read: it waits until nginx has closed them and exited.
    rtmp.Stop();
    for (const char* stream : {"only", "both"}) {
        const std::vector<std::string> recs = rtmp.Recordings(stream);
        // Guards recs[0], and shows that the stream was published once, since record_unique names
        // a file per publish.
        ASSERT_EQ(recs.size(), 1u) << stream;
        const Recording rec = ReadRecording(recs[0]);
        EXPECT_GE(rec.frames.size(), 40u) << stream;
        EXPECT_EQ(rec.decode_errors, 0) << stream;
        EXPECT_GT(rec.AudioSeconds(), 1.5) << stream;
    }
    // 2 s at 30 frames a second. The main file must have every frame, while the streams above may
    // fall short, down to 40.
    EXPECT_EQ(ReadRecording(Path("main.mp4")).frames.size(), 60u);
}

}  // namespace
}  // namespace varnek::test
