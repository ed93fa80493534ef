// Output container: muxer rules, extension field, metadata and path text.
#include <gtest/gtest.h>

#include "config/config_view.h"
#include "instance/encoder_instance.h"
#include "base/result.h"
#include "platform/codepage.h"
#include "setup/start_helpers.h"
#include "support/media_reader.h"

namespace varnek::test {
namespace {

// The stage fills the format name from the extension only when it starts empty: a.divx gives avi,
// but a.divx preset to mov stays mov. For a.mp4 the name stays empty and FFmpeg picks the muxer
// from the path.
TEST(MuxerRules, ChosenFromTheExtensionOnlyWhenNoNameIsSet) {
    const struct {
        const char* file;
        const char* preset_name;  // format_name before the stage
        const char* format_name;  // after
        const char* muxer;        // the muxer FFmpeg then uses
    } cases[] = {
        {"a.DIVX", "", "avi", "avi"},   {"a.data", "", "mpeg", "mpeg"}, {"a.dat", "", "mpeg", "mpeg"},
        {"a.f4v", "", "flv", "flv"},    {"a.m4r", "", "mp4", "mp4"},    {"a.m4b", "", "mp4", "mp4"},
        {"a.xvid", "", "avi", "avi"},   {"a.qlv", "", "mp4", "mp4"},    {"a.divx2", "", "avi", "avi"},
        {"a.mp4", "", "", "mp4"},       {"a.mkv", "", "", "matroska"},  {"a.divx", "mov", "mov", "mov"},
        {"a.mp4", "psp", "psp", "psp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        VarnekHandle h = apiEncoderCreate();
        EncoderInstance* inst = FromHandle(h);
        ASSERT_EQ(apiEncoderSetOutputPath(h, dir.File(c.file).c_str()), 1);
        snprintf(inst->config.format_name, sizeof inst->snapshot.format_name, "%s", c.preset_name);
        // The stage runs alone here, so its results are read from the snapshot while the preset
        // above went into the config.
        EXPECT_EQ(InitOutputFile(Frozen(inst)), 1);
        EXPECT_STREQ(inst->snapshot.format_name, c.format_name);
        ASSERT_NE(inst->output.ctx(), nullptr);
        EXPECT_STREQ(inst->output.ctx()->oformat->name, c.muxer);
        // FFmpeg counts max_delay in microseconds, so this is 0.7 s.
        EXPECT_EQ(inst->output.ctx()->max_delay, 700000);
        EXPECT_NE(inst->output.ctx()->pb, nullptr);
        EXPECT_EQ(apiEncoderClose(h), 1);
    }
}

TEST(MuxerRules, ExtensionIsCutToItsField) {
    // The file name has no dot, so the last dot of the path is the folder's. The text from there
    // is far longer than the field, which keeps 63 characters: the dot and 62 letters.
    TempDir dir;
    const std::string folder = dir.File("x." + std::string(100, 'e'));
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    VarnekHandle h = apiEncoderCreate();
    EncoderInstance* inst = FromHandle(h);
    ASSERT_EQ(apiEncoderSetOutputPath(h, (folder + "/NOEXT").c_str()), 1);
    // This path offers no usable extension, so the muxer has to be named.
    strcpy(inst->config.format_name, "matroska");
    EXPECT_EQ(InitOutputFile(Frozen(inst)), 1);
    EXPECT_EQ(strlen(inst->extension), sizeof inst->extension - 1);
    EXPECT_EQ(std::string(inst->extension), "." + std::string(62, 'e'));
    EXPECT_EQ(apiEncoderClose(h), 1);
}

TEST(Metadata, NonEmptyFieldsReachTheContainerAsUtf8) {
    TempDir dir;
    const std::string path = dir.File("m.mkv");
    VarnekHandle h = apiEncoderCreate();
    Video(h, path);
    HeaderMetadata md{};
    Utf16Set(md.title, u"Caf\u00e9 \u65e5\u672c");
    Utf16Set(md.artist, u"G-clef \U0001D11E");  // a surrogate pair
    Utf16Set(md.comment, u"bad \xD800 end");    // a lone surrogate
    Utf16Set(md.description, u"about it");
    // Genre fills all 1024 units without a zero unit: read no further.
    for (int i = 0; i < VARNEK_METADATA_UNITS; ++i) md.genre[i] = u'g';
    md.album[0] = 0;
    ASSERT_EQ(apiEncodeerSetHeaderMetadata(h, md), 1);
    ASSERT_EQ(apiEncoderEncode(h), 1);
    // Two frames make a real file; the tags are read only after the close has finished it.
    FeedFrames(FromHandle(h), 2, 0);
    ASSERT_EQ(apiEncoderClose(h), 1);

    MediaInfo info;
    std::string error;
    ASSERT_TRUE(ReadMediaInfo(path, &info, &error)) << error;
    // The placeholder tells a missing tag from one stored with empty text.
    auto tag = [&](const char* key) { return info.Tag(key) ? *info.Tag(key) : std::string("<absent>"); };
    EXPECT_EQ(tag("title"), "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC");
    EXPECT_EQ(tag("artist"), "G-clef \xF0\x9D\x84\x9E");
    // The lone surrogate becomes U+FFFD (EF BF BD) and the text on both sides survives.
    EXPECT_EQ(tag("comment"), "bad \xEF\xBF\xBD end");
    EXPECT_EQ(tag("description"), "about it");
    EXPECT_EQ(tag("genre"), std::string(1024, 'g'));
    EXPECT_EQ(tag("album"), "<absent>");
    EXPECT_EQ(tag("copyright"), "<absent>");
    // Matroska also stores keys it does not know, so a misspelt key would show up here.
    EXPECT_EQ(tag("descripition"), "<absent>");
}

// The MP4 muxer drops keys it does not know, so a description passed under a wrong key would
// vanish without an error.
TEST(Metadata, Mp4KeepsTheDescription) {
    TempDir dir;
    const std::string path = dir.File("m.mp4");
    VarnekHandle h = apiEncoderCreate();
    Video(h, path);
    HeaderMetadata md{};
    Utf16Set(md.description, u"told");
    Utf16Set(md.title, u"named");
    ASSERT_EQ(apiEncodeerSetHeaderMetadata(h, md), 1);
    ASSERT_EQ(apiEncoderEncode(h), 1);
    FeedFrames(FromHandle(h), 2, 0);
    ASSERT_EQ(apiEncoderClose(h), 1);
    MediaInfo info;
    ASSERT_TRUE(ReadMediaInfo(path, &info));
    ASSERT_TRUE(info.Tag("description") && info.Tag("title"));
    EXPECT_EQ(*info.Tag("description"), "told");
    EXPECT_EQ(*info.Tag("title"), "named");
}

TEST(PathText, EightBitSetsBecomeUtf8) {
    std::string out;
    EXPECT_TRUE(EightBitToUtf8("caf\xE9.mp4", "ISO-8859-1", &out));
    EXPECT_EQ(out, "caf\xC3\xA9.mp4");
    // In CP1251 these bytes are U+0414 and U+0438, two bytes each in UTF-8.
    EXPECT_TRUE(EightBitToUtf8("\xC4\xE8", "CP1251", &out));
    EXPECT_EQ(out, "\xD0\x94\xD0\xB8");
    EXPECT_TRUE(EightBitToUtf8("caf\xC3\xA9", "UTF-8", &out));
    EXPECT_EQ(out, "caf\xC3\xA9");
    // This is the C library's name for ASCII. E9 is not ASCII, yet the text must pass unchanged
    // rather than be refused.
    EXPECT_TRUE(EightBitToUtf8("bytes \xE9 as they are", "ANSI_X3.4-1968", &out));
    EXPECT_EQ(out, "bytes \xE9 as they are");
    EXPECT_FALSE(EightBitToUtf8("x", "NO-SUCH-CHARSET", &out));
}

TEST(PathText, AnsiToUtf8ReportsTheSizeItNeeds) {
    // The test process runs in the C locale: text passes unchanged.
    char buf[8];
    int32_t size = sizeof buf;
    // The result counts the terminating zero: three letters and one more.
    EXPECT_EQ(AnsiToUtf8("abc", buf, &size), 4);
    EXPECT_STREQ(buf, "abc");
    size = 4;
    // The fill shows whether a refused call writes anything: the text starts with 'a', so buf[0]
    // must still be 'x'.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(AnsiToUtf8("abcdef", buf, &size), 0);
    // On failure size turns from the room given into the room needed, six letters and the zero.
    EXPECT_EQ(size, 7);
    EXPECT_EQ(buf[0], 'x');
}

TEST(PathText, Utf16Conversion) {
    const uint16_t pair_cut[] = {u'a', 0xD834, 0xDD1E, 0xD834};
    EXPECT_EQ(Utf16ToUtf8(pair_cut, 4), "a\xF0\x9D\x84\x9E\xEF\xBF\xBD");  // pair, then a lone high at the end
    // The low half lies just past the bound, so it must not be read and the high half counts as
    // lone.
    EXPECT_EQ(Utf16ToUtf8(pair_cut, 2), "a\xEF\xBF\xBD");                  // a pair cut by the bound
    // Halves in the wrong order do not pair up. Each becomes its own U+FFFD, and the 'b' after the
    // high half must not be swallowed with it.
    const uint16_t low_first[] = {0xDC00, 0xD800, u'b', 0};
    EXPECT_EQ(Utf16ToUtf8(low_first, 4),
              "\xEF\xBF\xBD\xEF\xBF\xBD"
              "b");
    // The edges of the UTF-8 lengths: 0x7F is the last one-byte value, 0x80 the first of two
    // bytes, and 0x20AC takes three.
    const uint16_t bmp[] = {0x20AC, 0x7F, 0x80, 0};
    EXPECT_EQ(Utf16ToUtf8(bmp, 4), "\xE2\x82\xAC\x7F\xC2\x80");
}

TEST(FindStream, FirstOfTheType) {
    TempDir dir;
    VarnekHandle h = apiEncoderCreate();
    Video(h, dir.File("f.mkv"));
    ASSERT_EQ(apiEncoderSetAudioSrcContext(h, 2, 44100, 16), 1);
    ASSERT_EQ(apiEncoderEncode(h), 1);
    AVFormatContext* oc = FromHandle(h)->output.ctx();
    // Video is created before audio, which fixes the indexes 0 and 1.
    EXPECT_EQ(FindStreamByType(oc, AVMEDIA_TYPE_VIDEO), oc->streams[0]);
    EXPECT_EQ(FindStreamByType(oc, AVMEDIA_TYPE_AUDIO), oc->streams[1]);
    EXPECT_EQ(FindStreamByType(oc, AVMEDIA_TYPE_SUBTITLE), nullptr);
    // A null context is answered with null, not read.
    EXPECT_EQ(FindStreamByType(nullptr, AVMEDIA_TYPE_VIDEO), nullptr);
    EXPECT_EQ(apiEncoderClose(h), 1);
}

}  // namespace
}  // namespace varnek::test
