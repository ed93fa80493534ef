// The host program and the C example, run as a user runs them; the files
// they write are opened and decoded to check what they hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/tool_fixture.h"

namespace varnek::test {
namespace {

// The embedded default: no arguments at all.
TEST_F(ToolTest, SyntheticDefaultRecordsTenSecondsOfPatternAndTone) {
    // With no arguments the checks below pin the built-in defaults: 10 s at 30 pictures a second
    // is the 300 the summary must state, and the decoded file is counted separately, so a wrong
    // summary and a wrong file each show.
    const Result r = Run({});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("300 frames"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("speed"), std::string::npos) << "progress line on a standard error that is no terminal";
    const std::string file = Path("varnek-demo.mp4");

    MediaInfo info;
    ASSERT_TRUE(ReadMediaInfo(file, &info));
    const StreamInfo* v = info.First(AVMEDIA_TYPE_VIDEO);
    const StreamInfo* a = info.First(AVMEDIA_TYPE_AUDIO);
    ASSERT_NE(v, nullptr);
    ASSERT_NE(a, nullptr) << "no audio stream";
    EXPECT_EQ(v->codec, "h264");
    EXPECT_EQ(a->codec, "aac");

    const VideoCodes codes = ReadVideoCodes(file);
    EXPECT_EQ(codes.width, 1280);
    EXPECT_EQ(codes.height, 720);
    EXPECT_EQ(codes.codes.size(), 300u);
    EXPECT_TRUE(CountsUp(codes.codes));
    // The tolerance is one picture, 1/30 s, since a duration may or may not include the time the
    // last picture stays up; 1e-6 absorbs floating-point rounding at the limit.
    EXPECT_NEAR(codes.Duration(), 10.0, 1.0 / 30 + 1e-6);

    const AudioSummary sound = ReadAudio(file);
    EXPECT_NEAR(sound.seconds, 10.0, 0.1);
    EXPECT_NEAR(sound.hz, 1000.0, 20.0);
}

// One synthetic source for ConversionTest. The name becomes the test's suffix, the codec and pixel
// format choose how the pictures reach the converter, and audio_delay moves the sound against
// them.
struct SourceCase {
    const char* name;
    AVCodecID codec;
    AVPixelFormat pix_fmt;  // NV12 and YUV420P are pushed as they are, RGB24 converted to BGRA
    double audio_delay;     // seconds the sound starts after the pictures (before, when negative)
};

// GoogleTest finds this overload through the argument's namespace, so it must stay beside the
// type. Without it a failing case would be printed as raw bytes.
void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

// ToolTest already brings the testing::Test base, so the parameter comes from WithParamInterface;
// TestWithParam would add that base a second time.
class ConversionTest : public ToolTest, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(ConversionTest, KeepsFrameCountOrderAndDuration) {
    const SourceCase& c = GetParam();
    std::string why;
    // 50 pictures at 25 a second last 2.0 s, the same as the sound, so the delay alone decides
    // where the two streams differ.
    ASSERT_TRUE(MakeSource(Path("source.nut"), c.codec, c.pix_fmt, 320, 240, 25, 50, 2.0, c.audio_delay, &why)) << why;

    const Result r = Run({"-i", "source.nut", "-o", "converted.mp4", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");  // --quiet

    const VideoCodes codes = ReadVideoCodes(Path("converted.mp4"));
    EXPECT_EQ(codes.width, 320);
    EXPECT_EQ(codes.height, 240);
    EXPECT_EQ(codes.codes.size(), 50u);
    EXPECT_TRUE(CountsUp(codes.codes));
    EXPECT_NEAR(codes.Duration(), 2.0, 1.0 / 25 + 1e-6);
    const AudioSummary sound = ReadAudio(Path("converted.mp4"));
    // A delay of 0.5 gives 2.5 s of audio whose tone begins at 0.5. A delay of -0.3 gives 1.7 s
    // with the tone at 0, because the 0.3 s before the first picture are cut.
    EXPECT_NEAR(sound.seconds, 2.0 + c.audio_delay, 0.05);
    // Sound that starts before the pictures loses its head, so that both
    // start together.
    EXPECT_NEAR(sound.first_sound_s, std::max(c.audio_delay, 0.0), 0.03);
    EXPECT_NEAR(sound.hz, 440.0, 10.0);
}

INSTANTIATE_TEST_SUITE_P(Sources, ConversionTest,
                         ::testing::Values(SourceCase{"Mpeg4Yuv420p", AV_CODEC_ID_MPEG4, AV_PIX_FMT_YUV420P, 0.0},
                                           SourceCase{"RawNv12", AV_CODEC_ID_RAWVIDEO, AV_PIX_FMT_NV12, 0.0},
                                           SourceCase{"RawRgb24", AV_CODEC_ID_RAWVIDEO, AV_PIX_FMT_RGB24, 0.0},
                                           SourceCase{"SoundStartsLater", AV_CODEC_ID_MPEG4, AV_PIX_FMT_YUV420P, 0.5},
                                           SourceCase{"SoundStartsEarlier", AV_CODEC_ID_MPEG4, AV_PIX_FMT_YUV420P,
                                                      -0.3}),
                         [](const ::testing::TestParamInfo<SourceCase>& i) { return std::string(i.param.name); });

// The parameter is the container's extension with its dot, so it can be appended to a file name as
// it is.
class CopyTest : public ToolTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CopyTest, KeepsEveryPacketByteForByte) {
    const std::string copy = std::string("copy") + GetParam();
    // The tool makes its own source here: 2 s at the default 30 pictures a second, hence the 60
    // video packets required below. The second run only repackages them.
    Result r = Run({"--duration", "2", "--size", "320x240", "-o", "source.mp4", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Run({"-i", "source.mp4", "--copy", "-o", copy});
    ASSERT_EQ(r.status, 0) << r.err;

    const auto video_in = PayloadsOf(Path("source.mp4"), AVMEDIA_TYPE_VIDEO);
    const auto video_out = PayloadsOf(Path(copy), AVMEDIA_TYPE_VIDEO);
    ASSERT_EQ(video_in.size(), 60u);
    // The sizes must agree before the loop, which indexes both lists by the source's count; the
    // ASSERT ends the test rather than letting it read past the shorter one.
    ASSERT_EQ(video_out.size(), video_in.size());
    for (size_t i = 0; i < video_in.size(); ++i) EXPECT_TRUE(video_out[i] == video_in[i]) << "video packet " << i;

    const auto audio_in = PayloadsOf(Path("source.mp4"), AVMEDIA_TYPE_AUDIO);
    const auto audio_out = PayloadsOf(Path(copy), AVMEDIA_TYPE_AUDIO);
    // Two empty lists would agree in size and pass the loop without comparing anything, so the
    // source must be shown to have sound first.
    ASSERT_FALSE(audio_in.empty());
    ASSERT_EQ(audio_out.size(), audio_in.size());
    for (size_t i = 0; i < audio_in.size(); ++i) EXPECT_TRUE(audio_out[i] == audio_in[i]) << "audio packet " << i;

    // The copies keep their timing: every picture once, the sound as long.
    const VideoCodes codes = ReadVideoCodes(Path(copy));
    EXPECT_TRUE(CountsUp(codes.codes));
    EXPECT_NEAR(codes.Duration(), 2.0, 1.0 / 30 + 1e-6);
    MediaInfo info;
    ASSERT_TRUE(ReadMediaInfo(Path(copy), &info));
    EXPECT_NEAR(info.duration_us / 1e6, 2.0, 0.1);
}

// The name generator skips the dot, \".mp4\" becoming \"mp4\", because test names may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Containers, CopyTest, ::testing::Values(".mp4", ".mkv"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param + 1); });

// Each option reaches the file through its setter.
struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    // A plain function pointer, so the lambdas in the table cannot capture anything; whatever they
    // need comes in as the file's path or its MediaInfo.
    void (*check)(const std::string& file, const MediaInfo& info);
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class OptionTest : public ToolTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(OptionTest, ReachesTheFile) {
    const OptionCase& c = GetParam();
    // The common options come first and the case's own after them. SizeAndRate and Aspect give
    // --size a second time and rely on the later value winning.
    std::vector<std::string> args = {"--duration", "0.6", "--size", "160x120", "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The name is taken from the case's own -o, or is the program's default when there is none. An
    // -o must therefore be followed by its value, as the +1 reads that element.
    const std::string file = std::find(args.begin(), args.end(), "-o") == args.end()
                                 ? "varnek-demo.mp4"
                                 : *(std::find(args.begin(), args.end(), "-o") + 1);
    const Result r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    MediaInfo info;
    ASSERT_TRUE(ReadMediaInfo(Path(file), &info));
    // The check functions use First() without testing for null, so both streams are required here
    // before one is called.
    ASSERT_NE(info.First(AVMEDIA_TYPE_VIDEO), nullptr);
    ASSERT_NE(info.First(AVMEDIA_TYPE_AUDIO), nullptr);
    c.check(Path(file), info);
}

INSTANTIATE_TEST_SUITE_P(
    Options, OptionTest,
    ::testing::Values(OptionCase{"VideoCodec",
                                 {"--vcodec", "mpeg4", "-o", "a.mkv"},
                                 [](const std::string&, const MediaInfo& i) {
                                     EXPECT_EQ(i.First(AVMEDIA_TYPE_VIDEO)->codec, "mpeg4");
                                 }},
                      OptionCase{"AudioCodecRateChannels",
                                 {"--acodec", "mp3", "--audio-rate", "22050", "--audio-channels", "1"},
                                 [](const std::string&, const MediaInfo& i) {
                                     const StreamInfo* a = i.First(AVMEDIA_TYPE_AUDIO);
                                     EXPECT_EQ(a->codec, "mp3");
                                     EXPECT_EQ(a->sample_rate, 22050);
                                     EXPECT_EQ(a->channels, 1);
                                 }},
                      OptionCase{"SizeAndRate",
                                 {"--size", "320x180", "--fps", "25"},
                                 [](const std::string& f, const MediaInfo& i) {
                                     const StreamInfo* v = i.First(AVMEDIA_TYPE_VIDEO);
                                     EXPECT_EQ(v->width, 320);
                                     EXPECT_EQ(v->height, 180);
                                     EXPECT_EQ(av_q2d(v->avg_frame_rate), 25.0);
                                     // 0.6 s at 25 pictures a second is 15; at the default rate it
                                     // would be 18, so the count shows that --fps changed the
                                     // pictures made and not just the rate stated.
                                     EXPECT_EQ(ReadVideoCodes(f).codes.size(), 15u);
                                 }},
                      OptionCase{"Aspect",
                                 {"--size", "320x240", "--aspect", "16:9"},
                                 [](const std::string&, const MediaInfo& i) {
                                     const AVRational sar = i.First(AVMEDIA_TYPE_VIDEO)->sample_aspect_ratio;
                                     // 320x240 is 4:3, so showing it at 16:9 takes pixels of
                                     // (16/9) / (4/3) = 4/3. Multiplying crosswise also accepts a
                                     // ratio that is not reduced, such as 8:6.
                                     EXPECT_EQ(sar.num * 3, sar.den * 4) << sar.num << ":" << sar.den;
                                 }},
                      OptionCase{"Gop",
                                 {"--gop", "5"},
                                 [](const std::string& f, const MediaInfo& i) {
                                     const int vi = i.First(AVMEDIA_TYPE_VIDEO)->index;
                                     int n = 0;
                                     for (const PacketPtr& p : ReadAllPackets(f)) {
                                         if (p->stream_index != vi) continue;
                                         // Keys must fall on packets 0, 5, 10 and 15 and nowhere
                                         // else, so both a missing and an extra key frame fail.
                                         // The counter runs over video packets alone, as the file
                                         // interleaves sound with them.
                                         EXPECT_EQ((p->flags & AV_PKT_FLAG_KEY) != 0, n % 5 == 0) << "packet " << n;
                                         ++n;
                                     }
                                     // 0.6 s at 30 pictures a second. The count also keeps the
                                     // loop from passing on a file without video packets.
                                     EXPECT_EQ(n, 18);
                                 }},
                      OptionCase{"Mp3Quality",
                                 {"--acodec", "mp3", "--mp3-quality", "2", "-o", "q.mkv"},
                                 [](const std::string& f, const MediaInfo& i) {
                                     EXPECT_EQ(i.First(AVMEDIA_TYPE_AUDIO)->codec, "mp3");
                                     EXPECT_NEAR(ReadAudio(f).hz, 1000.0, 20.0);
                                 }},
                      OptionCase{"NoiseSuppression",
                                 {"--ns", "--ns-level", "2"},
                                 [](const std::string& f, const MediaInfo&) { EXPECT_GT(ReadAudio(f).seconds, 0.5); }},
                      OptionCase{"HardwareFallsBack",
                                 {"--hw", "--profile", "high"},
                                 [](const std::string& f, const MediaInfo& i) {
                                     // The checks hold whether a hardware or a software encoder
                                     // did the work: what counts is that --hw still gives H.264
                                     // with the pictures in order.
                                     EXPECT_EQ(i.First(AVMEDIA_TYPE_VIDEO)->codec, "h264");
                                     EXPECT_TRUE(CountsUp(ReadVideoCodes(f).codes));
                                 }}),
    [](const ::testing::TestParamInfo<OptionCase>& i) { return std::string(i.param.name); });

TEST_F(ToolTest, PalVcdTargetWritesMpeg1SystemStream) {
    // No size, rate or codec is given besides the target, so everything checked below must come
    // from it.
    const Result r = Run({"--target", "pal-vcd", "--duration", "2", "-o", "vcd.mpg", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    MediaInfo info;
    ASSERT_TRUE(ReadMediaInfo(Path("vcd.mpg"), &info));
    EXPECT_EQ(info.format, "mpeg");
    const StreamInfo* v = info.First(AVMEDIA_TYPE_VIDEO);
    const StreamInfo* a = info.First(AVMEDIA_TYPE_AUDIO);
    ASSERT_NE(v, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(v->codec, "mpeg1video");
    EXPECT_EQ(v->width, 352);
    EXPECT_EQ(v->height, 288);
    EXPECT_EQ(av_q2d(v->r_frame_rate), 25.0);
    EXPECT_EQ(a->codec, "mp2");
    EXPECT_EQ(a->sample_rate, 44100);
    EXPECT_EQ(a->channels, 2);

    const VideoCodes codes = ReadVideoCodes(Path("vcd.mpg"));
    // 2 s at the target's 25 pictures a second, not the 60 that the default rate would give.
    EXPECT_EQ(codes.codes.size(), 50u);
    EXPECT_TRUE(CountsUp(codes.codes));
}

TEST_F(ToolTest, AsyncPushModeKeepsEveryPicture) {
    const Result r = Run({"--async", "--duration", "2", "--size", "320x240", "-o", "async.mp4", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    const VideoCodes codes = ReadVideoCodes(Path("async.mp4"));
    // 2 s at 30 pictures a second: pushing without waiting for the encoder must not cost a
    // picture.
    EXPECT_EQ(codes.codes.size(), 60u);
    EXPECT_TRUE(CountsUp(codes.codes));
    EXPECT_NEAR(ReadAudio(Path("async.mp4")).seconds, 2.0, 0.1);
}

class MetadataTest : public ToolTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(MetadataTest, SevenItemsReadBackAsGiven) {
    const std::string file = std::string("tagged") + GetParam();
    // Each key serves twice, as the option's name after \"--\" and as the tag to look up. The
    // values mix accented Latin, Greek and Japanese text with an emoji, which takes four bytes in
    // UTF-8 and a surrogate pair in UTF-16.
    const std::vector<std::pair<std::string, std::string>> items = {
        {"title", "Grüße aus Köln"},
        {"artist", "Ἀθῆναι 🎻"},
        {"copyright", "© 2026 Varnek"},
        {"comment", "line one"},
        {"album", "日本語のアルバム"},
        {"genre", "Électro"},
        {"description", "a short description"},
    };
    std::vector<std::string> args = {"--duration", "0.5", "--size", "160x120", "-o", file, "--quiet"};
    for (const auto& kv : items) {
        args.push_back("--" + kv.first);
        args.push_back(kv.second);
    }
    const Result r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    MediaInfo info;
    ASSERT_TRUE(ReadMediaInfo(Path(file), &info));
    for (const auto& kv : items) {
        const std::string* got = info.Tag(kv.first);
        // An ASSERT, since the next line dereferences the pointer.
        ASSERT_NE(got, nullptr) << kv.first << " missing";
        EXPECT_EQ(*got, kv.second) << kv.first;
    }
}

INSTANTIATE_TEST_SUITE_P(Containers, MetadataTest, ::testing::Values(".mp4", ".mkv"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param + 1); });

// The user id conventionally given to nobody on Linux; it is handed to run_as_ when the tests run
// as root.
constexpr int kNobody = 65534;

// Copies one file and gives the copy exactly the stated mode. On failure it fills *why and returns
// false; the comma expressions in the returns do both in one statement.
bool CopyFile(const std::string& from, const std::string& to, mode_t mode, std::string* why) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    // Streaming a buffer that yields no characters sets the fail bit, so an empty source counts as
    // a failure too.
    if (!in || !(out << in.rdbuf())) return *why = "cannot copy " + from + " to " + to, false;
    out.close();
    // The stream is tested again after close(), because a write error on buffered data may show
    // only then. chmod sets the mode explicitly, as the stream created the file under the umask.
    if (!out || chmod(to.c_str(), mode) != 0) return *why = "cannot finish " + to, false;
    return true;
}

// The program and the library it loads, copied into bin/ of the scratch
// directory `dir`, both opened to every user. *tool is the copy.
bool CopyForNobody(const std::string& dir, std::string* tool, std::string* why) {
#ifdef VARNEK_SHARED_SONAME
    const std::string bin = dir + "/bin";
    // Another user needs search permission on every directory along the path, so the scratch
    // directory is opened as well as bin/ inside it.
    if (chmod(dir.c_str(), 0755) != 0 || mkdir(bin.c_str(), 0755) != 0) return *why = "cannot open " + dir, false;
    *tool = bin + "/varnek-encode";
    // The library is stored under its soname, the name the loader looks for, whatever the built
    // file is called. It needs to be readable only, while the program must be executable.
    if (!CopyFile(kTool, *tool, 0755, why) ||
        !CopyFile(VARNEK_SHARED_LIBRARY, bin + "/" VARNEK_SHARED_SONAME, 0644, why))
        return false;
    return true;
#else
    (void)dir;
    (void)tool;
    // The casts above quiet warnings about unused parameters. The caller asserts on the result, so
    // as root such a build fails with this message.
    return *why = "built without the host program", false;
#endif
}

TEST_F(ToolTest, UnusableOptionOrPathIsNamedAndFails) {
    struct Case {
        std::vector<std::string> args;
        // In the table 2 goes with options that are refused, and 1 with paths that cannot be used
        // and with a failure inside the library.
        int status;
        std::vector<std::string> says;  // each must appear on standard error
    };
    const std::vector<std::string> small = {"--duration", "0.2", "--size", "64x64"};
    // Takes the list by value and appends to that copy. It is for the cases whose options are all
    // valid, so that a run which did start would stay short.
    auto with_small = [&](std::vector<std::string> a) {
        a.insert(a.end(), small.begin(), small.end());
        return a;
    };
    // Some rows sit just outside a limit: 50 ms is under the 100 that --crash-safe allows, and
    // 1024 letters are one UTF-16 unit over the 1023 of --album. The bytes ff and fe occur in no
    // valid UTF-8 text. In the row with x.gif the unknown codec is what must be named, not the
    // container.
    const Case cases[] = {
        {{"--bogus"}, 2, {"unknown option --bogus", "--help"}},
        {{"--size", "640x"}, 2, {"--size", "WIDTHxHEIGHT"}},
        {{"--size", "641x480"}, 2, {"--size"}},
        {{"--target", "secam-vcd"}, 2, {"--target", "pal-vcd"}},
        {{"--fps"}, 2, {"--fps needs a value"}},
        {{"--crash-safe=50"}, 2, {"--crash-safe", "100 to 10000"}},
        {{"--crash-safe=1s"}, 2, {"--crash-safe", "--crash-safe=MS"}},
        {{"--copy"}, 2, {"--copy needs an input"}},
        {{"-i", "in.mp4", "--copy", "--vbitrate", "900"}, 2, {"--vbitrate has no effect with --copy"}},
        {{"--audio-track", "2"}, 2, {"--audio-track needs an input file (-i)"}},
        {{"-i", "in.mp4", "--audio-track", "0"}, 2, {"--audio-track: wants the number of an audio stream"}},
        {{"-i", "in.mp4", "--audio-track", "1", "--no-audio"}, 2, {"--audio-track contradicts --no-audio"}},
        {{"-i", "in.mp4", "--mic"}, 2, {"--mic is for the synthetic source"}},
        {{"--mic", "--no-audio"}, 2, {"--mic contradicts --no-audio"}},
        {{"stray.mp4"}, 2, {"unexpected argument 'stray.mp4'", "-o"}},
        {{"--title", "bad \xff\xfe text"}, 2, {"--title", "not UTF-8"}},
        {{"--album", std::string(1024, 'a')}, 2, {"--album", "1023 UTF-16 units"}},
        {{"-i", "missing.mkv"}, 1, {"cannot open input 'missing.mkv'"}},
        {{"--vcodec", "nosuch"}, 2, {"--vcodec: unknown video encoder 'nosuch'", "--encoders"}},
        {{"--acodec", "nosuch", "-o", "x.gif"}, 2, {"--acodec: unknown audio encoder 'nosuch'", "--encoders"}},
        {{"--acodec", "libx264"}, 2, {"unknown audio encoder 'libx264'"}},
        {{"--vcodec", "mpeg4", "-o", "x.webm"}, 2, {"the webm container cannot hold mpeg4"}},
        // Paths are refused with the reason in words before the library starts.
        {with_small({"-o", "no-such-dir/out.mp4"}), 1, {"no-such-dir/out.mp4: No such file or directory"}},
        {with_small({"-o", "plain.txt/out.mp4"}), 1, {"plain.txt/out.mp4: Not a directory"}},
        {with_small({"-o", "no_extension"}), 1, {"'no_extension' has no extension"}},
        {with_small({"-o", "x.xyz"}), 1, {"unknown container for .xyz"}},
        // A failure inside the library is told in the library's words.
        {with_small({"--acodec", "nellymoser", "-o", "stereo.flv"}), 1,
         {"varnek-encode: apiEncoderEncode failed: audio encoder nellymoser, avcodec_open2: Invalid argument "
          "(0xF9D94FFF)"}},
    };
    // A regular file used as a directory in one of the paths, which makes the system answer \"Not
    // a directory\". The temporary stream closes at the end of the statement, so the file is
    // complete before the loop.
    std::ofstream(Path("plain.txt")) << "not a folder\n";
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        const Result r = Run(c.args);
        EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
        for (const std::string& s : c.says) EXPECT_NE(r.err.find(s), std::string::npos) << line << "\n" << r.err;
    }
    // Nothing was started for any of them.
    EXPECT_EQ(FileSize(Path("varnek-demo.mp4")), -1);
    EXPECT_EQ(FileSize(Path("x.webm")), -1);

    // Permissions do not hold back root, so as root the program runs as
    // nobody, from copies of it and the library in the scratch directory
    // (the build tree may be closed to other users).
    ASSERT_EQ(mkdir(Path("locked").c_str(), 0555), 0);
    std::string tool = kTool;
    const char* const library_path = getenv("LD_LIBRARY_PATH");
    const bool had_library_path = library_path != nullptr;
    // The value is copied because setenv may invalidate the pointer getenv returned. The separate
    // flag keeps a variable that was unset apart from one that was empty, and the two are restored
    // differently.
    const std::string saved_library_path = had_library_path ? library_path : "";
    if (geteuid() == 0) {
        std::string why;
        // This may leave the test early, so it comes before the environment and run_as_ are
        // changed; there is nothing to restore yet.
        ASSERT_TRUE(CopyForNobody(dir_, &tool, &why)) << why;
        // Searched before the program's run path.
        setenv("LD_LIBRARY_PATH", Path("bin").c_str(), 1);
        run_as_ = kNobody;
    }
    // Between the changes above and their undoing below no ASSERT may stand: it would return at
    // once and leave the changed library path to later tests in this process.
    const Result r = Run(with_small({"-o", "locked/out.mp4"}), tool.c_str());
    run_as_ = -1;
    if (had_library_path)
        setenv("LD_LIBRARY_PATH", saved_library_path.c_str(), 1);
    else
        unsetenv("LD_LIBRARY_PATH");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("locked/out.mp4: Permission denied"), std::string::npos) << r.err;
}

TEST_F(ToolTest, ProgressLineOnlyOnATerminal) {
    // A pseudo-terminal: the child gets the slave end as its standard error and so takes it for a
    // terminal, while the test reads from the master end what was written there.
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        // The child is a copy of the test process, so it leaves by _exit, which neither runs exit
        // handlers nor flushes inherited buffers a second time. 126 and 127 follow the shell's
        // convention for a command that could not be run.
        if (chdir(dir_.c_str()) != 0) _exit(126);
        // Only standard error becomes the terminal. Standard output goes to a file, so the text
        // read from the master holds the progress line and not the summary.
        dup2(slave, 2);
        const int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        close(master);
        execl(kTool, kTool, "--duration", "1", "--size", "160x120", "-o", "tty.mp4", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent must give up its slave end. While it stayed open, the read loop below would never
    // see the end and would hang after the child had gone.
    close(slave);
    std::string seen;
    char buf[512];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0) seen.append(buf, static_cast<size_t>(n));  // EIO once it exits
    close(master);
    // The child is waited for only after the terminal has been read to its end; a child blocked on
    // a full terminal buffer would never exit. The text read then takes the place of the result's
    // standard error.
    Result r = Wait(pid);
    r.err = seen;
    EXPECT_EQ(r.status, 0) << seen;
    EXPECT_NE(seen.find("\r"), std::string::npos) << seen;
    EXPECT_NE(seen.find("frames 30"), std::string::npos) << seen;
    EXPECT_NE(seen.find("speed"), std::string::npos) << seen;
    EXPECT_NE(seen.find("size "), std::string::npos) << seen;
    EXPECT_NE(seen.find("dropped 0  repeated 0  queues video 0 audio 0 pcm 0 ms"), std::string::npos) << seen;
    EXPECT_NE(seen.find("  fps "), std::string::npos) << seen;

    EXPECT_EQ(Run({"--duration", "1", "--size", "160x120", "-o", "quiet.mp4", "--quiet"}).out, "");
}

// What a program started on a terminal (ToolTest::SpawnOnTerminal) writes
// there, read on a thread of its own, so that a test can wait for a line of
// it instead of for a time.
class TerminalWatch {
public:
    // Takes over the descriptor, which the destructor closes, and starts reading at once, so
    // output is drained even while the test is not waiting for anything.
    explicit TerminalWatch(int master) : master_(master), reader_([this] { Read(); }) {}
    // The join returns only when the program has gone, so a test must let it end first. Closing
    // the descriptor before the join would take it away from a read still in progress.
    ~TerminalWatch() {
        reader_.join();  // EIO once the program has gone
        close(master_);
    }
    // Waits until `seen` holds for the text so far; false once the program
    // has gone without it, or after a minute (a guard against a hang).
    bool WaitFor(const std::function<bool(const std::string&)>& seen) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The wait also ends when the program does, so the condition is tested once more to tell
        // the two apart. It runs with the mutex held and must not call WaitFor or Text itself.
        return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return seen(text_) || ended_; }) &&
               seen(text_);
    }
    // The last "frames N" of the progress line so far (pictures written).
    static int64_t Frames(const std::string& text) {
        // The last match is the newest progress line: after \"frames 14\" and \"frames 15\" the
        // result is 15, and before any line it is -1. A read that stops inside a number gives a
        // smaller one for a moment, which only delays a caller waiting for \"at least\".
        const size_t at = text.rfind("frames ");
        return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + 7);
    }
    // Bytes written to the master end arrive at the program as typed keys; the reader thread goes
    // on reading the same descriptor meanwhile.
    int master() const { return master_; }
    // Once the program has gone.
    std::string Text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

private:
    void Read() {
        char buf[512];
        ssize_t n;
        // The read blocks without the mutex, which is taken just to append. Otherwise WaitFor
        // could not look at the text while the program is silent.
        while ((n = read(master_, buf, sizeof buf)) > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            text_.append(buf, static_cast<size_t>(n));
            changed_.notify_all();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex and followed by a notification; without it a WaitFor whose text
        // never came would sit out its whole minute.
        ended_ = true;
        changed_.notify_all();
    }

    const int master_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    bool ended_ = false;
    // Must stay the last member. Members are built in the order they are declared, and the thread
    // uses the mutex, the condition variable, the text and the flag as soon as it starts.
    std::thread reader_;
};

// A live recording paused for a second or more of its three, once by
// SIGTSTP and SIGCONT, once by the p key on a terminal: the file is shorter
// than the capture by the pause the summary states, its pictures jump over
// it, the sound stays as long as the pictures, and the progress line and the
// summary say so.
TEST_F(ToolTest, RecordingPausesOnSignalsAndThePKey) {
    const std::vector<std::string> args = {"--realtime", "--duration", "3", "--size", "160x120", "-o", "paused.mp4", "-y"};
    constexpr double kFps = 30;  // the synthetic source's
    for (const bool key : {false, true}) {
        SCOPED_TRACE(key ? "p key" : "SIGTSTP and SIGCONT");
        // The second round uses the same name, so the first round's file is removed and cannot
        // stand in for one that was never written.
        std::remove(Path("paused.mp4").c_str());
        int master = -1;
        const pid_t pid = SpawnOnTerminal(args, &master);
        ASSERT_GT(pid, 0);
        Result r;
        {
            TerminalWatch term(master);
            // Half a second written, then the pause; it is held for at least
            // a second once the progress line shows it, then ended.
            EXPECT_TRUE(term.WaitFor([](const std::string& t) { return TerminalWatch::Frames(t) >= 15; }));
            if (key) {
                EXPECT_EQ(write(master, "p", 1), 1);
            } else {
                // SIGTSTP would stop the process by default. Here the program has to catch it and
                // keep running, as the progress line must go on to say PAUSED.
                kill(pid, SIGTSTP);
            }
            EXPECT_TRUE(term.WaitFor([](const std::string& t) {
                // Each redraw begins with a carriage return, so searching from the last one looks
                // at the newest line only, and the word in an older line does not count.
                const size_t line = t.rfind('\r');
                return line != std::string::npos && t.find("PAUSED (p or SIGCONT resumes)", line) != std::string::npos;
            }));
            // The second is counted from the moment the line shows the pause, so the pause the
            // summary states cannot be shorter than the 1.0 s required below.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            if (key) {
                EXPECT_EQ(write(master, "p", 1), 1);
            } else {
                kill(pid, SIGCONT);
            }
            // The child is reaped before the block ends, because the destructor of term waits for
            // the terminal to close. The checks up to here are EXPECTs, so a failed one still
            // reaches this line.
            r = Wait(pid);
            r.err = term.Text();
        }
        ASSERT_EQ(r.status, 0) << r.err;
        std::smatch m;
        // \"1 time\" is part of the pattern: a key press or signal counted twice would fail here.
        ASSERT_TRUE(std::regex_search(r.out, m, std::regex("paused 1 time, ([0-9.]+) s in all"))) << r.out;
        const double paused = std::stod(m[1]);
        EXPECT_GE(paused, 1.0);
        const VideoCodes v = ReadVideoCodes(Path("paused.mp4"));
        ASSERT_GT(v.codes.size(), 10u);
        // A stated pause of 1.2 s must leave about 1.8 s of the 3. The margin of 0.35 s allows for
        // the delays of a live run.
        EXPECT_NEAR(v.Duration(), 3.0 - paused, 0.35);
        uint32_t jump = 0;
        for (size_t i = 1; i < v.codes.size(); ++i) jump = std::max(jump, v.codes[i] - v.codes[i - 1]);
        // Neighbouring codes normally differ by one, and across the pause by the pictures left
        // out. For 1.2 s that is about 36, of which 0.7 * 1.2 * 30 = 25.2 must be exceeded.
        EXPECT_GT(jump, 0.7 * paused * kFps);  // the pictures of the pause were left out
        EXPECT_NEAR(ReadAudio(Path("paused.mp4")).seconds, v.Duration(), 0.1);
    }
}

// SIGUSR1 or s mid-run saves the last seconds beside the output (or,
// without -o, in the current directory with no main file): the printed path
// is a file that starts at a key frame and holds consecutive pictures of the
// recording.
TEST_F(ToolTest, ReplaySavedOnSigusr1AndTheSKey) {
    struct Case {
        const char* what;
        bool key;  // s typed on its terminal instead of SIGUSR1
        std::vector<std::string> output;
        // A regular expression for the whole name, with eight digits of date and six of time, as
        // the moment of the save is not known beforehand.
        const char* name;  // of the replay, date and time left out
    } cases[] = {
        {"SIGUSR1 beside -o", false, {"-o", "rec.mkv", "-y"}, "rec-replay-[0-9]{8}-[0-9]{6}\\.mkv"},
        {"SIGUSR1 without -o", false, {}, "varnek-replay-[0-9]{8}-[0-9]{6}\\.mp4"},
        {"s key beside -o", true, {"-o", "rec.mkv", "-y"}, "rec-replay-[0-9]{8}-[0-9]{6}\\.mkv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // At 30 pictures a second a GOP of 15 puts a key frame every half second. A replay has to
        // begin at one, so this spacing decides how closely its start can match the two seconds
        // asked for.
        std::vector<std::string> args = {"--realtime", "--duration", "4", "--size", "160x120", "--gop", "15",
                                         "--replay", "2"};
        args.insert(args.end(), c.output.begin(), c.output.end());
        // On a terminal, for its progress line: the save is asked for once
        // 2.5 s of pictures are written, more than the two seconds kept.
        int master = -1;
        const pid_t pid = SpawnOnTerminal(args, &master);
        ASSERT_GT(pid, 0);
        Result r;
        {
            TerminalWatch term(master);
            EXPECT_TRUE(term.WaitFor([](const std::string& t) { return TerminalWatch::Frames(t) >= 75; }));
            if (c.key) {
                // Typing and signalling must have the same effect, so everything after this is
                // common to both ways.
                EXPECT_EQ(write(master, "s", 1), 1);
            } else {
                kill(pid, SIGUSR1);
            }
            r = Wait(pid);
            r.err = term.Text();
        }
        ASSERT_EQ(r.status, 0) << r.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m, std::regex("replay saved: (\\S+)\n"))) << r.out;
        const std::string name = m[1];
        EXPECT_TRUE(std::regex_match(name, std::regex(c.name))) << name;
        // The path printed at the save must come back in the closing summary, with a count of
        // exactly one.
        EXPECT_NE(r.out.find("1 replay saved: " + name + "."), std::string::npos) << r.out;

        const VideoCodes replay = ReadVideoCodes(Path(name));
        // At least one GOP, half a second of pictures. The ASSERT also guards the front() further
        // down, which needs a list that is not empty.
        ASSERT_GE(replay.codes.size(), 15u) << name;
        EXPECT_TRUE(NeverBack(replay.codes));
        MediaInfo info;
        ASSERT_TRUE(ReadMediaInfo(Path(name), &info));
        ASSERT_NE(info.First(AVMEDIA_TYPE_VIDEO), nullptr);
        const int vi = info.First(AVMEDIA_TYPE_VIDEO)->index;
        // Only the first video packet matters, so the loop passes over any sound stored ahead of
        // it and stops there.
        for (const PacketPtr& p : ReadAllPackets(Path(name)))
            if (p->stream_index == vi) {
                EXPECT_TRUE(p->flags & AV_PKT_FLAG_KEY) << "the first picture is no key frame";
                break;
            }
        EXPECT_GT(ReadAudio(Path(name)).seconds, 0.4);
        // Without -o there is no recording to compare with. The default name must be absent too,
        // and the case ends here.
        if (c.output.empty()) {
            struct stat st;
            EXPECT_NE(stat(Path("varnek-demo.mp4").c_str(), &st), 0) << "a main file was written";
            continue;
        }
        // The replay is a stretch of the recording, picture for picture.
        const VideoCodes main = ReadVideoCodes(Path("rec.mkv"));
        const auto at = std::find(main.codes.begin(), main.codes.end(), replay.codes.front());
        ASSERT_NE(at, main.codes.end());
        // The three-iterator std::equal does not know where the second range ends, so enough
        // pictures must remain after the match. With a recording of 120 and a match at picture 45,
        // a replay of up to 75 fits.
        ASSERT_LE(replay.codes.size(), static_cast<size_t>(main.codes.end() - at));
        EXPECT_TRUE(std::equal(replay.codes.begin(), replay.codes.end(), at));
    }
}

TEST_F(ToolTest, MinimalExampleWritesPicturesAndSound) {
    // The example is a program of its own, passed in place of the tool, and takes the output's
    // name as its only argument.
    const Result r = Run({"minimal.mp4"}, kMinimal);
    ASSERT_EQ(r.status, 0) << r.err;
    MediaInfo info;
    ASSERT_TRUE(ReadMediaInfo(Path("minimal.mp4"), &info));
    const StreamInfo* v = info.First(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(v, nullptr);
    // 100 pictures against 4 s of sound, which is 25 a second.
    EXPECT_EQ(DecodeStream(Path("minimal.mp4"), v->index).size(), 100u);
    const AudioSummary sound = ReadAudio(Path("minimal.mp4"));
    EXPECT_NEAR(sound.seconds, 4.0, 0.1);
    EXPECT_NEAR(sound.hz, 440.0, 10.0);
}

// The README quotes the example; the quote must be the file that is built.
TEST(ReadmeTest, QuickStartIsTheBuiltExample) {
    // Both files are found through the source directory set at build time, so the working
    // directory does not matter.
    std::ifstream readme(std::string(VARNEK_SOURCE_DIR) + "/README.md"),
        example(std::string(VARNEK_SOURCE_DIR) + "/examples/minimal.c");
    std::stringstream r, e;
    r << readme.rdbuf();
    e << example.rdbuf();
    const std::string text = r.str();
    const size_t open = text.find("```c\n");
    ASSERT_NE(open, std::string::npos) << "no C snippet in README.md";
    const size_t close = text.find("```", open + 5);
    ASSERT_NE(close, std::string::npos);
    // The 5 is the length of the opening fence with its newline. The comparison is byte for byte
    // and includes the newline before the closing fence, so any edit to the example has to be
    // repeated in the README.
    EXPECT_EQ(text.substr(open + 5, close - open - 5), e.str());
}

// The README names every image format code with its constant, and every
// field of the statistics, as the header has them.
TEST(ReadmeTest, NamesEveryImageFormatAndStatisticsField) {
    std::ifstream readme(std::string(VARNEK_SOURCE_DIR) + "/README.md"),
        header(std::string(VARNEK_SOURCE_DIR) + "/include/varnek/varnek.h");
    std::stringstream r, h;
    r << readme.rdbuf();
    h << header.rdbuf();
    const std::string text = r.str(), api = h.str();
    // The match holds iterators into the searched string, not copies. It stays valid because the
    // header's text is kept in named strings for the whole test.
    std::smatch m;
    int formats = 0;
    // Each round resumes behind the previous match. The README must have a table row of the form
    // \"| number | `constant` |\", number first, spaced exactly so.
    for (auto it = api.cbegin(); std::regex_search(it, api.cend(), m, std::regex("(VARNEK_IMAGE_\\w+) = (\\d+)"));
         it = m.suffix().first, ++formats)
        EXPECT_NE(text.find("| " + m[2].str() + " | `" + m[1].str() + "` |"), std::string::npos) << m[1];
    // Keeps the loop from passing when the pattern matches nothing, and makes a new format in the
    // header fail until this number is raised.
    EXPECT_EQ(formats, 6);
    // The search is narrowed to the struct's body, so fields of the header's other structs are not
    // demanded of the README.
    const size_t begin = api.find("typedef struct VarnekStats {"), end = api.find("} VarnekStats;");
    ASSERT_NE(begin, std::string::npos);
    const std::string stats = api.substr(begin, end - begin);
    int fields = 0;
    // Matches one field on each line, by its type at the start of the line. An array counts by its
    // name, since the match stops before the bracket; a field of another type would have to be
    // added to the pattern to be checked.
    const std::regex field("\\n\\s+(?:u?int\\d+_t|double|char) (\\w+)");
    for (auto it = stats.cbegin(); std::regex_search(it, stats.cend(), m, field); it = m.suffix().first, ++fields)
        EXPECT_NE(text.find("`" + m[1].str() + "`"), std::string::npos) << m[1];
    // A lower bound rather than an exact count: fields may be added freely, but a pattern that
    // stopped matching the header would fail.
    EXPECT_GT(fields, 30);
}

}  // namespace
}  // namespace varnek::test
