// The checkpoint traces of the encode start show how far it came.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup/start_helpers.h"
#include "support/log_env.h"

namespace varnek::test {
namespace {

// Reads the log written during a start and compares its checkpoint lines with the expected ones,
// in order. LogLines cuts the raw bytes into records; one test checks a full start and close, the
// other a start that fails at the output file. Both switch logging on before they create the
// instance.
std::vector<std::string> LogLines(const std::string& path) {
    const std::string bytes = varnek::testing::ReadAllBytes(path);
    // The length is given because the zero byte would otherwise end the string after "\r\n".
    const std::string sep("\r\n\0", 3);
    std::vector<std::string> lines;
    size_t pos = 0;
    // A record counts only with its full separator, so a cut-off tail is dropped. For a first
    // record "a" the separator is found at 1 and the next search starts at 4.
    for (size_t end; (end = bytes.find(sep, pos)) != std::string::npos; pos = end + sep.size())
        lines.push_back(bytes.substr(pos, end - pos));
    return lines;
}

TEST(StartTraces, CheckpointsOfAStartAndAClose) {
    varnek::testing::LogTestEnv env;
    env.SetSwitch("1");
    TempDir dir;
    VarnekHandle h = apiEncoderCreate();
    Video(h, dir.File("t.mkv"));
    ASSERT_EQ(apiEncoderSetAudioSrcContext(h, 2, 44100, 16), 1);
    ASSERT_EQ(apiEncoderEncode(h), 1);
    ASSERT_EQ(apiEncoderClose(h), 1);
    // A null handle is refused before the first trace, so this call adds no line to the expected
    // list.
    EXPECT_EQ(apiEncoderEncode(nullptr), static_cast<int32_t>(0xF7564FFEu));

    const std::vector<std::string> expected = {
        "apiEncoderEncode in",
        "apiEncoderEncode Debug lind:2219",
        "apiEncoderEncode Debug lind:2231",
        "InitEncodeContext Debug lind:988",
        "InitEncodeContext Debug lind:1009",
        "InitEncodeContext Debug lind:1020",
        "InitEncodeContext vcodec:libx264",
        "InitEncodeContext Debug lind:1087",
        "InitEncodeContext Debug lind:1097",
        "InitEncodeContext Debug lind:1213",
        "InitEncodeContext Debug lind:1228",
        "apiEncoderEncode Debug lind:2236",
        "InitOutputFile Debug lind:1608",
        "InitOutputFile Debug lind:1655",
        "InitOutputFile Debug lind:1662",
        "InitOutputFile Debug lind:1717",
        "InitOutputFile Debug lind:1727",
        "InitOutputFile Debug lind:1737",
        "InitOutputFile Debug lind:1746",
        "InitOutputFile Debug lind:1756",
        "apiEncoderEncode Debug lind:2243",
        "OpenCodec debug lind:1594",
        "apiEncoderEncode Debug lind:2249",
        "apiEncoderEncode Debug lind:2252",
        "apiEncoderEncode Debug lind:2256",
        "apiEncoderEncode Debug lind:2265",
        "apiEncoderEncode Debug lind:2270",
        "apiEncoderEncode Debug lind:2286",
        "apiEncoderEncode Debug lind:2292",
        "apiEncoderEncode out",
        "apiEncoderClose IN",
        "apiEncoderClose OUT",
    };
    // The writers trace from their own threads, so their lines interleave
    // with the start's; they are checked apart.
    std::vector<std::string> start, writers;
    // rfind with position 0 looks only at the start of the line, which makes it a prefix test.
    for (const std::string& line : LogLines(env.log_path()))
        (line.rfind("ThreadWrite", 0) == 0 ? writers : start).push_back(line);
    EXPECT_EQ(start, expected);
    // Both lines must be in the log by now, so the audio writer has to finish before the close
    // returns.
    EXPECT_EQ(writers, (std::vector<std::string>{"ThreadWriteAudio IN", "ThreadWriteAudio out"}));
}

TEST(StartTraces, AFailureStopsTheCheckpoints) {
    varnek::testing::LogTestEnv env;
    env.SetSwitch("1");
    TempDir dir;
    VarnekHandle h = apiEncoderCreate();
    Video(h, "/nonexistent-varnek-dir/t.mkv");
    ASSERT_EQ(apiEncoderEncode(h), static_cast<int32_t>(0xF9264FFFu));
    // The log is read before the close, which would add its own lines after the last checkpoint.
    const std::vector<std::string> lines = LogLines(env.log_path());
    ASSERT_FALSE(lines.empty());
    // A good start goes on from 1746 to 1756, so the missing folder stopped it between these two.
    EXPECT_EQ(lines.back(), "InitOutputFile Debug lind:1746");
    // A failed start leaves the handle valid, and it still has to be closed.
    ASSERT_EQ(apiEncoderClose(h), 1);
}

}  // namespace
}  // namespace varnek::test
