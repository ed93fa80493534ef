#include "base/last_error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/failure_words.h"
#include "base/ffmpeg.h"
#include "base/result.h"

namespace varnek {
namespace {

// Whether s is whole UTF-8: every lead byte has all its continuation bytes.
bool WholeUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        const size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

TEST(LastError, TextNamesWhereWhatFFmpegSaysAndTheValue) {
    const struct {
        const char* where;
        const char* step;
        int32_t value;
        int av_error;
        const char* text;
    } cases[] = {
        {"apiEncoderEncode", "video encoder mpeg4, avcodec_open2", Fail(1590, kFailed), AVERROR(EINVAL),
         "apiEncoderEncode: video encoder mpeg4, avcodec_open2: Invalid argument (0xF9C94FFF)"},
        {"video writer thread", "av_interleaved_write_frame", 0, AVERROR(ENOSPC),
         "video writer thread: av_interleaved_write_frame: No space left on device"},
        {"apiEncoderPushVideo", "picture without data", VARNEK_ERR_PICTURE_NO_DATA, 0,
         "apiEncoderPushVideo: picture without data (0xF3CF4FFE)"},
        {"audio writer thread", "avcodec_receive_packet", 0, AVERROR_EOF,
         "audio writer thread: avcodec_receive_packet: End of file"},
    };
    for (const auto& c : cases) {
        char out[kLastErrorCap];
        FormatFailure(out, sizeof out, c.where, c.step, c.value, c.av_error);
        EXPECT_STREQ(out, c.text);
    }
}

TEST(LastError, EmptyUntilAFailureThenTheLatestIsKept) {
    LastError e;
    EXPECT_EQ(e.Text(), "");
    char out[8] = "xxxxxxx";
    e.CopyTo(out, sizeof out);
    EXPECT_STREQ(out, "");

    EXPECT_EQ(e.Fail("apiEncoderEncode", VARNEK_ERR_THREAD_START, "start of the audio writer"),
              VARNEK_ERR_THREAD_START);
    e.Record("video writer thread", 0, AVERROR(ENOSPC), "%s %d", "av_interleaved_write_frame of packet", 12);
    EXPECT_EQ(e.Text(), "video writer thread: av_interleaved_write_frame of packet 12: No space left on device");
}

static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every failure value of the header has its words and is its own, so that no
// failure of an export reads as a bare site number or names two causes.
TEST(LastError, EveryValueOfTheHeaderHasWordsAndIsItsOwn) {
    const std::string header = ReadFile(VARNEK_SOURCE_DIR "/include/varnek/varnek.h");
    ASSERT_FALSE(header.empty());
    std::map<std::string, uint32_t> categories;
    const std::regex cat(R"(#define (VARNEK_CAT_\w+) (0x[0-9A-Fa-f]+))");
    for (auto it = std::sregex_iterator(header.begin(), header.end(), cat); it != std::sregex_iterator(); ++it)
        categories[(*it)[1]] = static_cast<uint32_t>(std::stoul((*it)[2], nullptr, 16));
    const std::regex err(R"(#define (VARNEK_ERR_\w+) VARNEK_RESULT\((\d+), (VARNEK_CAT_\w+)\)(.*))");
    int seen = 0;
    std::map<int32_t, std::string> owner;
    for (auto it = std::sregex_iterator(header.begin(), header.end(), err); it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1];
        ASSERT_TRUE(categories.count((*it)[3])) << name;
        ++seen;
        const int32_t value = Fail(static_cast<uint32_t>(std::stoul((*it)[2])), categories[(*it)[3]]);
        const auto first = owner.emplace(value, name);
        EXPECT_TRUE(first.second) << name << " has the value of " << first.first->second;
        // Documented values this build cannot produce have no words: words
        // would promise a failure that never comes.
        const bool never = std::string((*it)[4]).find("never returned") != std::string::npos;
        EXPECT_EQ(FailureWords(value) == nullptr, never) << name;
    }
    EXPECT_GT(seen, 140);
}

// The library spells each failure by its name: a bare site number in the
// code is a value the header does not document, and a name in the words
// that no code returns is a failure a host is told of but never meets.
TEST(LastError, TheCodeReturnsOnlyNamedValuesAndEveryWordedOne) {
    std::string code, words;
    // By its number, or built from a computed site and a category.
    const std::regex literal(R"(Fail\(\s*[0-9]|Fail\([^;"]*,\s*k(Invalid|Failed|NoMemory|AudioInvalid|NoEncoder|NotRunning|NsResample|PcmConvert)\))");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(VARNEK_SOURCE_DIR "/src")) {
        const std::string path = entry.path().string();
        if (!entry.is_regular_file() || (entry.path().extension() != ".cpp" && entry.path().extension() != ".h"))
            continue;
        const std::string text = ReadFile(path);
        EXPECT_FALSE(std::regex_search(text, literal)) << path << " writes a failure value by its number";
        (entry.path().filename() == "failure_words.cpp" ? words : code) += text;
    }
    const std::regex entry(R"(\{(VARNEK_ERR_\w+),)");
    int worded = 0;
    for (auto it = std::sregex_iterator(words.begin(), words.end(), entry); it != std::sregex_iterator(); ++it) {
        ++worded;
        const std::regex use("\\b" + std::string((*it)[1]) + "\\b");
        EXPECT_TRUE(std::regex_search(code, use)) << (*it)[1] << " has words but no code returns it";
    }
    EXPECT_GT(worded, 140);
}

// A cut never leaves half a character, for every room from 1 byte up.
TEST(LastError, CutsOnACharacterBoundary) {
    LastError e;
    e.Record("apiEncoderEncode", 0, AVERROR(ENOENT), "avio_open2 %s", "/tmp/é€😀ü/clip.mp4");
    const std::string full = e.Text();
    ASSERT_TRUE(WholeUtf8(full));
    for (size_t room = 1; room <= full.size() + 2; ++room) {
        std::string out(room, '\x7f');
        e.CopyTo(&out[0], room);
        const std::string got(out.c_str());
        EXPECT_TRUE(WholeUtf8(got)) << room;
        EXPECT_EQ(full.compare(0, got.size(), got), 0) << room;
        // At most one character (4 bytes) is given up to the cut.
        EXPECT_GE(got.size() + 4, std::min(room - 1, full.size()) + 1) << room;
        EXPECT_LE(got.size(), room - 1) << room;
    }

    // A step longer than the store: cut to it, whole characters still.
    std::string path;
    while (path.size() < 3 * kLastErrorCap) path += "ü";
    e.Record("apiEncoderEncode", VARNEK_ERR_NEW_STREAM, 0, "avio_open2 %s", path.c_str());
    const std::string long_text = e.Text();
    EXPECT_LT(long_text.size(), kLastErrorCap);
    EXPECT_GT(long_text.size(), kLastErrorCap - 8);
    EXPECT_TRUE(WholeUtf8(long_text));
}

// Threads record while another reads: a read is one whole text, never a mix.
TEST(LastError, ReadersSeeWholeTexts) {
    LastError e;
    const std::string a = "video writer thread: " + std::string(300, 'a');
    const std::string b = "audio writer thread: " + std::string(40, 'b');
    std::atomic<bool> done{false};
    std::thread wa([&] {
        for (int i = 0; i < 5000; ++i) e.Record("video writer thread", 0, 0, "%s", std::string(300, 'a').c_str());
    });
    std::thread wb([&] {
        for (int i = 0; i < 5000; ++i) e.Record("audio writer thread", 0, 0, "%s", std::string(40, 'b').c_str());
    });
    int mixed = 0;
    std::thread reader([&] {
        char out[512];
        while (!done) {
            e.CopyTo(out, sizeof out);
            if (out[0] != '\0' && out != a && out != b) ++mixed;
        }
    });
    wa.join();
    wb.join();
    done = true;
    reader.join();
    EXPECT_EQ(mixed, 0);
}

}  // namespace
}  // namespace varnek
