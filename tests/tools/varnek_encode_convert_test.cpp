// The host program as a converter: what it refuses before it starts, and
// what the files it writes hold against their sources (frames, times,
// turns, display aspect, tags, sound placement), read back and decoded.
#include <pty.h>

#include <chrono>
#include <regex>
#include <thread>

#include "support/recording_check.h"
#include "tools/tool_fixture.h"

namespace varnek::test {
namespace {

class ConvertTest : public ToolTest {
protected:
    // The default source: 2 s of 320x240 at 25 fps with 440 Hz stereo.
    void MakeDefaultSource(const std::string& name, SourcePlan plan = SourcePlan()) {
        std::string why;
        ASSERT_TRUE(MakeSource(Path(name), plan, &why)) << why;
    }

    // Runs the program with a terminal as standard input and error, typing
    // answer; standard output goes to stdout.txt.
    Result RunOnTerminal(const std::vector<std::string>& args, const std::string& answer) {
        int master = -1;
        const pid_t pid = SpawnOnTerminal(args, &master);
        EXPECT_GT(pid, 0);
        std::string seen;
        char buf[512];
        ssize_t n;
        bool answered = false;
        while ((n = read(master, buf, sizeof buf)) > 0) {  // EIO once it exits
            seen.append(buf, static_cast<size_t>(n));
            if (!answered && seen.find("Overwrite? [y/N]") != std::string::npos) {
                answered = write(master, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
            }
        }
        close(master);
        Result r = Wait(pid);
        r.err = seen;
        return r;
    }
};

std::string Bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The number before text in the summary ("125 frames of"), or -1.
double SummaryNumber(const std::string& out, const std::string& text) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("([0-9.]+) " + text))) return -1;
    return std::stod(m[1].str());
}

// Luma of one pixel of the first decoded picture, with its size.
struct FirstPicture {
    int width = 0, height = 0;
    std::vector<uint8_t> luma;
    int At(int x, int y) const { return luma[static_cast<size_t>(y) * width + x]; }
};

FirstPicture ReadFirstPicture(const std::string& path) {
    FirstPicture p;
    MediaInfo info;
    if (!ReadMediaInfo(path, &info) || !info.First(AVMEDIA_TYPE_VIDEO)) return p;
    const std::vector<FramePtr> frames = DecodeStream(path, info.First(AVMEDIA_TYPE_VIDEO)->index);
    if (frames.empty()) return p;
    const AVFrame* f = frames.front().get();
    p.width = f->width;
    p.height = f->height;
    for (int y = 0; y < f->height; ++y)
        p.luma.insert(p.luma.end(), f->data[0] + y * f->linesize[0], f->data[0] + y * f->linesize[0] + f->width);
    return p;
}

// Where the beeps of the sound begin, in seconds of the decoded stream.
std::vector<double> BeepOnsets(const std::string& path) {
    std::vector<double> onsets;
    MediaInfo info;
    if (!ReadMediaInfo(path, &info) || !info.First(AVMEDIA_TYPE_AUDIO)) return onsets;
    int64_t n = 0, quiet = 0;
    for (const FramePtr& f : DecodeStream(path, info.First(AVMEDIA_TYPE_AUDIO)->index)) {
        if (f->format != AV_SAMPLE_FMT_FLTP) return {};
        const auto* x = reinterpret_cast<const float*>(f->extended_data[0]);
        for (int i = 0; i < f->nb_samples; ++i, ++n) {
            if (std::fabs(x[i]) > 0.2f) {
                if (quiet > f->sample_rate / 4) onsets.push_back(static_cast<double>(n) / f->sample_rate);
                quiet = 0;
            } else {
                ++quiet;
            }
        }
    }
    return onsets;
}

double DisplayAspect(const StreamInfo& v) {
    const double sar = v.sample_aspect_ratio.num > 0 ? av_q2d(v.sample_aspect_ratio) : 1.0;
    return sar * v.width / v.height;
}

TEST_F(ConvertTest, TheInputItselfIsNeverWrittenOver) {
    MakeDefaultSource("source.mov");
    ASSERT_EQ(symlink("source.mov", Path("soft.mov").c_str()), 0);
    ASSERT_EQ(link(Path("source.mov").c_str(), Path("hard.mov").c_str()), 0);
    ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
    const std::string before = Bytes(Path("source.mov"));
    const std::vector<std::vector<std::string>> cases = {
        {"-i", "source.mov", "-o", "source.mov"},
        {"-i", "source.mov", "-o", "./sub/../source.mov"},
        {"-i", "soft.mov", "-o", "source.mov"},
        {"-i", "source.mov", "-o", "soft.mov"},
        {"-i", "hard.mov", "-o", "source.mov"},
        {"-i", "source.mov", "-o", "hard.mov", "--copy"},
    };
    for (std::vector<std::string> args : cases) {
        args.push_back("-y");  // even when told to overwrite
        const Result r = Run(args);
        EXPECT_EQ(r.status, 1) << args[1] << " -> " << args[3] << "\n" << r.err;
        EXPECT_NE(r.err.find("is the input file itself"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(Bytes(Path("source.mov")) == before);
}

TEST_F(ConvertTest, AnExistingOutputNeedsConsent) {
    const std::vector<std::string> small = {"--duration", "0.3", "--size", "64x64", "-o", "out.mp4"};
    auto with = [&](std::vector<std::string> a) {
        a.insert(a.begin(), small.begin(), small.end());
        return a;
    };
    const std::string kept = "an older file";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool terminal;
        std::string answer;
        int status;
        bool overwritten;
        const char* says;
    };
    const Case cases[] = {
        {"no option, no terminal", with({}), false, "", 1, false, "already exists; -y overwrites it"},
        {"-n", with({"-n"}), false, "", 1, false, "not overwritten (-n)"},
        {"-n on a terminal", with({"--no-overwrite"}), true, "y\n", 1, false, "not overwritten (-n)"},
        {"asked, no", with({}), true, "n\n", 1, false, "not overwriting"},
        {"asked, empty line", with({}), true, "\n", 1, false, "not overwriting"},
        {"asked, yes", with({}), true, "y\n", 0, true, ""},
        {"-y", with({"-y"}), false, "", 0, true, ""},
        {"--overwrite", with({"--overwrite"}), false, "", 0, true, ""},
    };
    for (const Case& c : cases) {
        std::ofstream(Path("out.mp4"), std::ios::trunc) << kept;
        const Result r = c.terminal ? RunOnTerminal(c.args, c.answer) : Run(c.args);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << "\n" << r.err;
        if (c.overwritten) {
            EXPECT_EQ(ReadVideoCodes(Path("out.mp4")).codes.size(), 9u) << c.name;
        } else {
            EXPECT_EQ(Bytes(Path("out.mp4")), kept) << c.name;
        }
    }
}

// The container picks the codecs, and a medium it cannot hold is left out.
TEST_F(ConvertTest, DefaultCodecsComeFromTheContainer) {
    MakeDefaultSource("source.nut");
    struct Case {
        const char* extension;
        const char* video;  // null: no video stream
        const char* audio;
    };
    const Case cases[] = {
        {".mp4", "h264", "aac"},        {".mkv", "h264", "vorbis"},   {".webm", "vp9", "opus"},
        {".ogg", "theora", "vorbis"},   {".mpg", "mpeg1video", "mp2"}, {".avi", "mpeg4", "mp3"},
        {".m4a", "h264", "aac"},        {".mp3", nullptr, "mp3"},      {".wav", nullptr, "pcm_s16le"},
        {".flac", nullptr, "flac"},
    };
    for (const Case& c : cases) {
        const std::string out = std::string("out") + c.extension;
        const Result r = Run({"-i", "source.nut", "-o", out});
        ASSERT_EQ(r.status, 0) << out << "\n" << r.err;
        MediaInfo info;
        ASSERT_TRUE(ReadMediaInfo(Path(out), &info)) << out;
        const StreamInfo* v = info.First(AVMEDIA_TYPE_VIDEO);
        const StreamInfo* a = info.First(AVMEDIA_TYPE_AUDIO);
        if (c.video) {
            ASSERT_NE(v, nullptr) << out;
            EXPECT_EQ(v->codec, c.video) << out;
            const VideoCodes codes = ReadVideoCodes(Path(out));
            EXPECT_EQ(codes.codes.size(), 50u) << out;
            EXPECT_TRUE(NeverBack(codes.codes)) << out;
        } else {
            EXPECT_EQ(v, nullptr) << out << " holds a " << v->codec << " stream";
            EXPECT_NE(r.out.find("No video: the"), std::string::npos) << r.out;
        }
        ASSERT_NE(a, nullptr) << out;
        EXPECT_EQ(a->codec, c.audio) << out;
        const AudioSummary sound = ReadAudio(Path(out));
        EXPECT_NEAR(sound.seconds, 2.0, 0.06) << out;
        EXPECT_NEAR(sound.hz, 440.0, 10.0) << out;
    }
}

// --duration and --fps give exactly the frames of the time, each picture
// shown at its own time.
TEST_F(ConvertTest, DurationAndRateAreExact) {
    SourcePlan plan;
    plan.frames = 200;
    plan.audio_seconds = 8.0;
    MakeDefaultSource("source.nut", plan);
    plan.fps = AVRational{30000, 1001};
    plan.frames = 120;
    plan.audio_seconds = 4.0;
    MakeDefaultSource("ntsc.nut", plan);
    struct Case {
        std::vector<std::string> args;
        size_t frames;
        double seconds;
        uint32_t step_num, step_den;  // picture i of the file is source picture i * num / den
    };
    const Case cases[] = {
        {{"-i", "source.nut", "--duration", "5"}, 125, 5.0, 1, 1},
        {{"-i", "source.nut", "--duration", "3", "--fps", "1"}, 3, 3.0, 25, 1},
        {{"-i", "source.nut", "--duration", "2", "--fps", "10"}, 20, 2.0, 5, 2},
        {{"-i", "ntsc.nut", "--duration", "2", "--fps", "25"}, 50, 2.0, 6, 5},
        {{"-i", "ntsc.nut", "--duration", "1.5"}, 45, 1.5, 1, 1},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", "out.mp4", "-y", "-q"});
        const Result r = Run(args);
        ASSERT_EQ(r.status, 0) << line << "\n" << r.err;
        const VideoCodes v = ReadVideoCodes(Path("out.mp4"));
        ASSERT_EQ(v.codes.size(), c.frames) << line;
        EXPECT_NEAR(v.Duration(), c.seconds, 1.0 / v.fps + 1e-6) << line;
        for (size_t i = 0; i < v.codes.size(); ++i) {
            // 29.97 to 25 may take the neighbour of a picture that lies on an edge.
            const double want = static_cast<double>(i) * c.step_num / c.step_den;
            EXPECT_NEAR(v.codes[i], want, c.step_den > 1 ? 1.0 : 0.0) << line << " frame " << i;
        }
        EXPECT_NEAR(ReadAudio(Path("out.mp4")).seconds, c.seconds, 1.0 / v.fps) << line;
    }
}

// A hole in the audio time stamps is filled with silence and an overlap is
// cut, so that every beep stays on its second.
TEST_F(ConvertTest, AudioTimeStampGapsKeepSync) {
    struct Case {
        const char* name;
        double jump_by;
        size_t beeps;  // seconds 1..5 (the one at 0 has no quiet before it), less the one a gap takes
    };
    for (const Case c : {Case{"no jump", 0.0, 5}, Case{"1 s gap", 1.0, 4}, Case{"0.5 s overlap", -0.5, 5}}) {
        SourcePlan plan;
        plan.frames = 150;  // 6 s
        plan.beeps = true;
        plan.audio_seconds = 6.0 - std::max(c.jump_by, 0.0);
        plan.jump_at = c.jump_by != 0 ? 2.5 : -1;
        plan.jump_by = c.jump_by;
        if (c.jump_by < 0) plan.audio_seconds -= c.jump_by;  // the overlap replays half a second
        MakeDefaultSource("beeps.nut", plan);
        const Result r = Run({"-i", "beeps.nut", "-o", "out.mp4", "-y", "-q"});
        ASSERT_EQ(r.status, 0) << c.name << "\n" << r.err;
        const std::vector<double> onsets = BeepOnsets(Path("out.mp4"));
        EXPECT_EQ(onsets.size(), c.beeps) << c.name;
        for (double t : onsets)
            EXPECT_NEAR(t, std::round(t), 1024.0 / 44100) << c.name << ": a beep off its second";
        EXPECT_NEAR(ReadAudio(Path("out.mp4")).seconds, 6.0, 0.05) << c.name;
        EXPECT_EQ(ReadVideoCodes(Path("out.mp4")).codes.size(), 150u) << c.name;
    }
}

// The display matrix turns the pictures; --no-autorotate keeps them.
TEST_F(ConvertTest, RotatedSourcesAreTurned) {
    struct Case {
        double matrix;  // as given to av_display_rotation_set when the source is written
        int clockwise;  // the turn the picture takes, as FFmpeg's own autorotation turns it
        bool autorotate;
    };
    // The centre of the source's corner mark, turned clockwise by 0, 90,
    // 180 and 270 degrees, in a 320x240 source.
    const int w = 320, h = 240, band = varnek_encode::FrameCodeBandHeight(h);
    const int mx = w / 12, my = band + h / 12;
    auto mark = [&](int turn) {
        switch (turn) {
            case 90: return std::make_pair(h - 1 - my, mx);
            case 180: return std::make_pair(w - 1 - mx, h - 1 - my);
            case 270: return std::make_pair(my, w - 1 - mx);
            default: return std::make_pair(mx, my);
        }
    };
    // The mov muxer stores the matrix the other way round: what is written
    // as 90 reads back as -90, a phone's portrait clip, turned clockwise.
    for (const Case c : {Case{90, 90, true}, Case{180, 180, true}, Case{-90, 270, true}, Case{90, 0, false}}) {
        SourcePlan plan;
        plan.rotation = c.matrix;
        plan.frames = 10;
        plan.audio_seconds = 0.4;
        MakeDefaultSource("phone.mov", plan);
        std::vector<std::string> args = {"-i", "phone.mov", "-o", "out.mp4", "-y"};
        if (!c.autorotate) args.push_back("--no-autorotate");
        const Result r = Run(args);
        ASSERT_EQ(r.status, 0) << c.matrix << "\n" << r.err;
        const FirstPicture p = ReadFirstPicture(Path("out.mp4"));
        const bool sideways = c.clockwise == 90 || c.clockwise == 270;
        EXPECT_EQ(p.width, sideways ? h : w) << c.matrix;
        EXPECT_EQ(p.height, sideways ? w : h) << c.matrix;
        if (p.luma.empty()) continue;
        for (int turn : {0, 90, 180, 270}) {
            const auto at = mark(turn);
            if ((turn == 90 || turn == 270) != sideways) continue;
            if (turn == c.clockwise)
                EXPECT_GT(p.At(at.first, at.second), 200) << c.matrix << ": no mark where it should be";
            else
                EXPECT_LT(p.At(at.first, at.second), 200) << c.matrix << ": a mark turned by " << turn;
        }
        if (!c.autorotate) {
            EXPECT_NE(r.err.find("carries the display matrix"), std::string::npos) << r.err;
        }
        // Every picture the source holds as read (its edit list may keep fewer than were written).
        EXPECT_EQ(DecodeStream(Path("out.mp4"), 0).size(), DecodeStream(Path("phone.mov"), 0).size());
    }
}

// A preset or --size of another shape keeps how the source is shown.
TEST_F(ConvertTest, DisplayAspectIsKept) {
    SourcePlan wide;
    wide.width = 640;
    wide.height = 360;
    wide.frames = 10;
    wide.audio_seconds = 0.4;
    MakeDefaultSource("wide.nut", wide);
    SourcePlan anamorphic = wide;  // 480x360 pixels shown at 16:9
    anamorphic.width = 480;
    anamorphic.sar = AVRational{4, 3};
    MakeDefaultSource("anamorphic.nut", anamorphic);
    struct Case {
        std::vector<std::string> args;
        const char* out;
        int width, height;
        double aspect;
        double tolerance = 0.01;  // of the aspect
    };
    const Case cases[] = {
        {{"-i", "wide.nut", "--target", "pal-dvd"}, "dvd.mpg", 720, 576, 16.0 / 9},
        {{"-i", "wide.nut", "--target", "ntsc-dvd"}, "dvd.mpg", 720, 480, 16.0 / 9},
        // MPEG-1 has a table of 14 pixel shapes; 32:27 is the nearest.
        {{"-i", "wide.nut", "--target", "ntsc-vcd"}, "vcd.mpg", 352, 240, 16.0 / 9, 0.025},
        {{"-i", "wide.nut", "--size", "320x240"}, "small.mp4", 320, 240, 16.0 / 9},
        {{"-i", "wide.nut", "--size", "320x180"}, "same.mp4", 320, 180, 16.0 / 9},
        {{"-i", "wide.nut", "--size", "320x240", "--aspect", "4:3"}, "told.mp4", 320, 240, 4.0 / 3},
        {{"-i", "anamorphic.nut"}, "anamorphic.mp4", 480, 360, 16.0 / 9},
        {{"-i", "anamorphic.nut", "--size", "640x360"}, "square.mp4", 640, 360, 16.0 / 9},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", c.out, "-y", "-q"});
        const Result r = Run(args);
        ASSERT_EQ(r.status, 0) << c.out << "\n" << r.err;
        MediaInfo info;
        ASSERT_TRUE(ReadMediaInfo(Path(c.out), &info));
        const StreamInfo* v = info.First(AVMEDIA_TYPE_VIDEO);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->width, c.width) << c.out;
        EXPECT_EQ(v->height, c.height) << c.out;
        EXPECT_NEAR(DisplayAspect(*v), c.aspect, c.tolerance * c.aspect) << c.out << " " << v->sample_aspect_ratio.num << ":"
                                                                  << v->sample_aspect_ratio.den;
    }
}

TEST_F(ConvertTest, SourceTagsAreCarriedUnlessAnOptionSaysOtherwise) {
    SourcePlan plan;
    plan.frames = 10;
    plan.audio_seconds = 0.4;
    plan.tags = {{"title", "Ferienfilm"}, {"artist", "Ana"}, {"comment", "first cut"}};
    plan.audio_language = "fra";
    MakeDefaultSource("tagged.mkv", plan);
    struct Case {
        std::vector<std::string> options;
        const char* title;
        const char* artist;
    };
    const Case cases[] = {
        {{}, "Ferienfilm", "Ana"},
        {{"--title", "Summer"}, "Summer", "Ana"},
        {{"--artist", "Me", "--title", "Summer"}, "Summer", "Me"},
    };
    for (const Case& c : cases) {
        for (const char* out : {"out.mp4", "out.mkv"}) {
            std::vector<std::string> args = {"-i", "tagged.mkv", "-o", out, "-y", "-q"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            const Result r = Run(args);
            ASSERT_EQ(r.status, 0) << r.err;
            MediaInfo info;
            ASSERT_TRUE(ReadMediaInfo(Path(out), &info));
            const std::string* title = info.Tag("title");
            const std::string* artist = info.Tag("artist");
            const std::string* comment = info.Tag("comment");
            ASSERT_NE(title, nullptr) << out;
            ASSERT_NE(artist, nullptr) << out;
            ASSERT_NE(comment, nullptr) << out;
            EXPECT_EQ(*title, c.title) << out;
            EXPECT_EQ(*artist, c.artist) << out;
            EXPECT_EQ(*comment, "first cut") << out;
        }
    }
}

// The summary says what the file holds: a 5.1 source stays 5.1 unless
// fewer channels are asked for.
TEST_F(ConvertTest, SixChannelSourceIsReportedAsWhatItBecomes) {
    SourcePlan plan;
    plan.channels = 6;
    plan.rate = 48000;
    MakeDefaultSource("surround.nut", plan);
    {
        const Result r = Run({"-i", "surround.nut", "-o", "out.mp4", "-y"});
        ASSERT_EQ(r.status, 0) << r.err;
        const AudioSummary a = ReadAudio(Path("out.mp4"));
        EXPECT_EQ(a.channels, 6);
        EXPECT_NEAR(a.hz, 440.0, 10.0);
        EXPECT_NE(r.out.find("(48000 Hz, 6 channels)"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("mixed down"), std::string::npos) << r.out;
        // No warning that says otherwise.
        EXPECT_EQ(r.err.find("channels"), std::string::npos) << r.err;
    }
    {
        const Result r = Run({"-i", "surround.nut", "-o", "out.mp4", "-y", "--audio-channels", "2"});
        ASSERT_EQ(r.status, 0) << r.err;
        const AudioSummary a = ReadAudio(Path("out.mp4"));
        EXPECT_EQ(a.channels, 2);
        EXPECT_NEAR(a.hz, 440.0, 10.0);
        EXPECT_NE(r.out.find("(48000 Hz, 2 channels) mixed down from the source's 6 (as --audio-channels asks)"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("6 channels"), std::string::npos) << r.out;
    }
}

// The H.264 tuning and the bit rate: what the encoder was told, as it
// wrote it into the stream's first picture.
TEST_F(ConvertTest, ProfileWarningAndBitRateFromTheOutputSize) {
    SourcePlan plan;
    plan.width = 640;
    plan.height = 480;
    plan.frames = 10;
    plan.audio_seconds = 0.4;
    MakeDefaultSource("vga.nut", plan);
    struct Case {
        std::vector<std::string> args;
        const char* warning;  // null: none
        const char* bitrate;  // x264's own record of its setting
    };
    const Case cases[] = {
        {{"--profile", "high"}, "warning: --profile high is not applied: the library's libx264 tuning keeps the stream at "
                                "Constrained Baseline", "bitrate=768 "},
        {{"--profile", "baseline", "--size", "320x240"}, nullptr, "bitrate=200 "},
        {{"--size", "480x360"}, nullptr, "bitrate=432 "},
        {{"--vcodec", "mpeg4", "--profile", "simple"}, "the library checks the text but does not pass it to mpeg4",
         nullptr},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-i", "vga.nut", "-o", "out.mp4", "-y"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        if (c.warning)
            EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err.find("--profile"), std::string::npos) << r.err;
        if (!c.bitrate) continue;
        MediaInfo info;
        ASSERT_TRUE(ReadMediaInfo(Path("out.mp4"), &info));
        const auto packets = PayloadsOf(Path("out.mp4"), AVMEDIA_TYPE_VIDEO);
        ASSERT_FALSE(packets.empty());
        const std::string first(packets[0].begin(), packets[0].end());
        EXPECT_NE(first.find(c.bitrate), std::string::npos) << c.bitrate;
        EXPECT_NE(first.find("cabac=0"), std::string::npos) << "not the Constrained Baseline tuning";
    }
}

// A signal ends the run at once through apiEncoderStop, from the pushes
// of a synthetic recording or from a conversion reading a pipe, and the
// summary counts what the file holds.
TEST_F(ConvertTest, SignalsStopTheRunAndTheSummaryCountsTheFile) {
    SourcePlan plan;
    plan.frames = 250;  // 10 s
    plan.audio_seconds = 10.0;
    MakeDefaultSource("source.nut", plan);
    const std::string source = Bytes(Path("source.nut"));
    ASSERT_EQ(mkfifo(Path("pipe.nut").c_str(), 0644), 0);
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);  // the pipe's reader may be gone before the writer

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int signal;
        bool pipe;
    };
    const Case cases[] = {
        {"recording, SIGINT", {"--realtime", "--duration", "60", "--size", "320x240"}, SIGINT, false},
        {"recording, SIGTERM", {"--realtime", "--duration", "60", "--size", "320x240"}, SIGTERM, false},
        {"pipe, SIGINT", {"-i", "pipe.nut"}, SIGINT, true},
        {"pipe, SIGTERM", {"-i", "pipe.nut"}, SIGTERM, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", "cut.mp4", "-y"});
        std::remove(Path("cut.mp4").c_str());  // the last case's stays until the header
        const pid_t pid = Spawn(kTool, args);
        ASSERT_GT(pid, 0);
        int fd = -1;
        size_t written = 0;
        if (c.pipe) fd = open(Path("pipe.nut").c_str(), O_WRONLY);  // waits for the reader
        // A live source, a tenth of a second of it every 100 ms (each write
        // waits for the reader once the pipe is full); the signal comes 1.5 s
        // in, and a recording's only once its file holds its first fragment
        // (a second of pictures): a loaded machine may take that long to start.
        const auto progressed = [&] { return c.pipe || FileSize(Path("cut.mp4")) >= 8192; };
        Result r;
        bool ended = false;
        for (int i = 0; (i < 15 || !progressed()) && i < 600 && !ended; ++i) {
            if (fd >= 0 && written < source.size()) {
                const size_t n = std::min(source.size() / 100, source.size() - written);
                const ssize_t w = write(fd, source.data() + written, n);
                if (w > 0) written += static_cast<size_t>(w);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ended = Reap(pid, &r, false);
        }
        ASSERT_FALSE(ended) << c.name << ": ended before the signal, status " << r.status << "\n" << r.err;
        if (!progressed()) {
            kill(pid, SIGKILL);
            Wait(pid);
            FAIL() << c.name << ": no pictures written in a minute";
        }
        // The pipe stays open and silent: the read waiting on it must end too.
        // Neither run ends by itself (a silent pipe, a minute's recording), so
        // an end at all is the signal's; within a second on a quiet machine.
        kill(pid, c.signal);
        for (int i = 0; i < 300 && !ended; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ended = Reap(pid, &r, false);
        }
        if (fd >= 0) close(fd);
        if (!ended) {
            kill(pid, SIGKILL);
            Wait(pid);
        }
        ASSERT_TRUE(ended) << c.name << ": still running 30 s after the signal";
        EXPECT_EQ(r.status, 130) << c.name << "\n" << r.err;

        const VideoCodes v = ReadVideoCodes(Path("cut.mp4"));
        const AudioSummary a = ReadAudio(Path("cut.mp4"));
        EXPECT_GT(v.codes.size(), 5u) << c.name;
        EXPECT_TRUE(NeverBack(v.codes)) << c.name;
        if (c.pipe) {
            EXPECT_TRUE(CountsUp(v.codes)) << c.name;
        }
        EXPECT_EQ(SummaryNumber(r.out, "frames of"), static_cast<double>(v.codes.size())) << c.name << "\n" << r.out;
        EXPECT_NEAR(SummaryNumber(r.out, "s of aac audio"), a.seconds, 0.03) << c.name << "\n" << r.out;
        EXPECT_NE(r.out.find("Stopped early by an interrupt"), std::string::npos) << r.out;
        // Both media end together: the last sound within an audio frame of
        // the last picture's end.
        EXPECT_NEAR(a.seconds, v.last_s + 1.0 / v.fps, 1024.0 / 44100) << c.name;
        // A real-time recording is crash-safe unless told otherwise: the stop
        // still ends in a regular MP4, and the summary says so.
        if (!c.pipe) {
            EXPECT_NE(r.out.find("finished into a regular MP4"), std::string::npos) << c.name << "\n" << r.out;
            EXPECT_TRUE(IsRegularMp4(TopLevelBoxes(Path("cut.mp4")))) << c.name;
        }
    }
    sigaction(SIGPIPE, &old, nullptr);
}

// A rate at which the encoder holds back many pictures ends all the same: the
// one thread that pushes both media must never wait for pictures it would
// push itself.
TEST_F(ConvertTest, OneFrameASecondFinishes) {
    SourcePlan plan;
    plan.frames = 300;  // 12 s
    plan.audio_seconds = 12.0;
    MakeDefaultSource("source.nut", plan);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-i", "source.nut", "--fps", "1", "-o", "one.mp4", "-y"},
          std::vector<std::string>{"--fps", "1", "--duration", "12", "--size", "160x120", "-o", "one.mp4", "-y"}}) {
        const pid_t pid = Spawn(kTool, args);
        Result r;
        bool ended = false;
        for (int i = 0; i < 600 && !ended; ++i) {  // 60 s
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ended = Reap(pid, &r, false);
        }
        if (!ended) {
            kill(pid, SIGKILL);
            Wait(pid);
        }
        ASSERT_TRUE(ended) << args[0] << ": no end within 60 s";
        EXPECT_EQ(r.status, 0) << r.err;
        const VideoCodes v = ReadVideoCodes(Path("one.mp4"));
        EXPECT_EQ(v.codes.size(), 12u);
        EXPECT_NEAR(ReadAudio(Path("one.mp4")).seconds, 12.0, 0.05);
    }
}

TEST_F(ConvertTest, EncoderListAndQuietLog) {
    Result r = Run({"--encoders"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Video encoders (--vcodec):"), std::string::npos);
    EXPECT_NE(r.out.find("  libx264 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Audio encoders (--acodec):"), std::string::npos);
    EXPECT_NE(r.out.find("  aac "), std::string::npos) << r.out;

    // -q: no summary, no warnings of the program or of FFmpeg.
    r = Run({"--duration", "0.3", "--size", "64x64", "--profile", "high", "--acodec", "mp3", "-o", "quiet.mp4", "-q"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// Every input stream the file does not get is named in the summary with
// why, and so are the stream tags the output container has no place for.
// --faststart puts the index before the media; without it the index stays
// where it costs least, after them.
TEST_F(ConvertTest, FastStartPutsTheIndexFirst) {
    SourcePlan plan;
    plan.frames = 10;
    MakeDefaultSource("fs.nut", plan);
    for (const bool fast : {false, true}) {
        const std::string out = fast ? "fs-front.mp4" : "fs-end.mp4";
        std::vector<std::string> args = {"-i", "fs.nut", "-o", out, "-y"};
        if (fast) args.push_back("--faststart");
        const Result r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> boxes = TopLevelBoxes(Path(out));
        const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
        const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
        ASSERT_TRUE(moov != boxes.end() && mdat != boxes.end()) << out;
        EXPECT_EQ(moov < mdat, fast) << out;
    }
}

TEST_F(ConvertTest, TheSummaryNamesWhatIsLeftOut) {
    const std::string ffmpeg = OnPath("ffmpeg");
    if (ffmpeg.empty()) GTEST_SKIP() << "no ffmpeg command to add subtitles, attachments and timecodes";
    SourcePlan plan;
    plan.width = 160;
    plan.height = 120;
    plan.frames = 10;
    plan.audio_seconds = 0.4;
    MakeDefaultSource("plain.nut", plan);
    std::ofstream(Path("subs.srt")) << "1\n00:00:00,000 --> 00:00:00,300\nHello\n";
    std::ofstream(Path("notes.txt")) << "notes\n";
    const std::vector<std::vector<std::string>> make = {
        {"-nostdin", "-v", "error", "-i", "plain.nut", "-i", "subs.srt", "-map", "0:v", "-map", "0:a", "-map", "0:a",
         "-map", "1", "-c", "copy", "-c:s", "srt", "-attach", "notes.txt", "-metadata:s:t", "mimetype=text/plain",
         "-metadata:s:a:0", "language=eng", "-metadata:s:a:0", "title=Commentary", "-metadata:s:s:0", "language=fra",
         "rich.mkv"},
        {"-nostdin", "-v", "error", "-i", "plain.nut", "-c:a", "copy", "-c:v", "mpeg4", "-timecode", "01:00:00:00",
         "timed.mov"},
    };
    for (const auto& args : make) ASSERT_EQ(Run(args, ffmpeg.c_str()).status, 0) << args.back();

    const struct {
        std::vector<std::string> args;
        std::vector<std::string> said;
    } cases[] = {
        {{"-i", "rich.mkv", "-o", "rich.mp4"},
         {"Left out: stream 3 (subtitle, subrip, language fra): the library writes no subtitles; "
          "stream 4 (attachment, notes.txt): the library writes no attachments.",
          "Not kept: audio track 1's title 'Commentary'; the mp4 container has no place for them."}},
        {{"-i", "rich.mkv", "-o", "kept.mkv"}, {"2 audio tracks: 1) ", "Left out: stream 3 (subtitle"}},
        {{"-i", "rich.mkv", "-o", "one.mp4", "--audio-track", "1"},
         {"Left out: stream 2 (audio, pcm_s16le): as --audio-track 1 asks;",
          "Not kept: the audio's title 'Commentary'; the mp4 container has no place for them."}},
        {{"-i", "rich.mkv", "-o", "copied.mkv", "--copy", "--no-audio"},
         {"stream 1 (audio, pcm_s16le, language eng, title 'Commentary'): as --no-audio asks; "
          "stream 2 (audio, pcm_s16le): as --no-audio asks;"}},
        {{"-i", "timed.mov", "-o", "timed.mp4"},
         {"stream 2 (data, language eng): a timecode track, which the library does not write."}},
        {{"-i", "plain.nut", "-o", "plain.mp4"}, {}},
    };
    for (const auto& c : cases) {
        const Result r = Run(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const std::string& said : c.said) EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
        if (c.said.empty()) {
            EXPECT_EQ(r.out.find("Left out"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("Not kept"), std::string::npos) << r.out;
        }
    }
    // What the summary does not name as lost is in the files.
    const auto audio_tag = [&](const std::string& file, const char* key) {
        AVFormatContext* ic = nullptr;
        std::string value;
        if (avformat_open_input(&ic, Path(file).c_str(), nullptr, nullptr) < 0) return value;
        avformat_find_stream_info(ic, nullptr);
        const int a = av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (a >= 0)
            if (const AVDictionaryEntry* e = av_dict_get(ic->streams[a]->metadata, key, nullptr, 0)) value = e->value;
        avformat_close_input(&ic);
        return value;
    };
    EXPECT_EQ(audio_tag("rich.mp4", "language"), "eng");
    EXPECT_EQ(audio_tag("kept.mkv", "language"), "eng");
    EXPECT_EQ(audio_tag("kept.mkv", "title"), "Commentary");
    EXPECT_EQ(Run({"-i", "rich.mkv", "-o", "kept2.mkv"}).out.find("Not kept"), std::string::npos);
}

// An encoder of a few fixed sizes refuses the start; the program names
// the sizes it takes, and says nothing of them for a size it takes.
TEST_F(ConvertTest, AFixedSizeEncoderNamesTheSizesItTakes) {
    const std::string h263 = "takes only the picture sizes 128x96, 176x144, 352x288, 704x576 and 1408x1152, not 160x120";
    const struct {
        std::vector<std::string> args;
        std::string said;  // empty: the start succeeds
    } cases[] = {
        {{"-o", "default.3gp"}, "the h263 encoder (the 3gp container's default) " + h263},
        {{"-o", "chosen.avi", "--vcodec", "h263"}, "the h263 encoder " + h263},
        {{"-o", "default.h261"}, "the h261 encoder (the h261 container's default) takes only the picture sizes "
                                 "176x144 and 352x288, not 160x120"},
        {{"-o", "fits.3gp", "--size", "176x144"}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--duration", "0.2", "--size", "160x120", "-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = Run(args);
        if (c.said.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err.find("picture sizes"), std::string::npos) << r.err;
        } else {
            EXPECT_NE(r.status, 0) << c.args[1];
            EXPECT_NE(r.err.find(c.said + "; choose one with --size WxH, or another encoder with --vcodec"),
                      std::string::npos)
                << r.err;
        }
    }
}

// Installed under a prefix, the program finds the library beside it.
TEST_F(ConvertTest, InstalledProgramFindsItsLibrary) {
    const std::string prefix = Path("prefix");
    const std::string install =
        "cmake --install '" + std::string(VARNEK_BINARY_DIR) + "' --prefix '" + prefix + "' > '" + Path("install.log") + "' 2>&1";
    ASSERT_EQ(std::system(install.c_str()), 0) << Bytes(Path("install.log"));
    const std::string run = "cd '" + dir_ + "' && env -u LD_LIBRARY_PATH '" + prefix +
                            "/bin/varnek-encode' --duration 0.3 --size 64x64 -o installed.mp4 -q > run.log 2>&1";
    ASSERT_EQ(std::system(run.c_str()), 0) << Bytes(Path("run.log"));
    EXPECT_EQ(ReadVideoCodes(Path("installed.mp4")).codes.size(), 9u);
}

}  // namespace
}  // namespace varnek::test
