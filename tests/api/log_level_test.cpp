// What a plain recording prints, and the process-wide log level of the host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "setup/start_helpers.h"
#include "support/media_reader.h"
#include "varnek/varnek.h"

namespace varnek::test {
namespace {

struct Line {
    int level;
    std::string text;
};

// Every av_log line, whatever its context, while alive.
class AllLogLines {
public:
    AllLogLines() {
        Store().clear();
        av_log_set_callback(&AllLogLines::Callback);
    }
    ~AllLogLines() { av_log_set_callback(av_log_default_callback); }
    std::vector<Line> AtOrAbove(int level) const {
        std::lock_guard<std::mutex> lock(Mutex());
        std::vector<Line> out;
        for (const Line& l : Store())
            if (l.level <= level) out.push_back(l);
        return out;
    }
    int Count(int level, const std::string& text) const {
        std::lock_guard<std::mutex> lock(Mutex());
        int n = 0;
        for (const Line& l : Store()) n += l.level == level && l.text == text;
        return n;
    }

private:
    static std::mutex& Mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<Line>& Store() {
        static std::vector<Line> lines;
        return lines;
    }
    static void Callback(void*, int level, const char* fmt, va_list vl) {
        char buf[1024];
        vsnprintf(buf, sizeof buf, fmt, vl);
        std::lock_guard<std::mutex> lock(Mutex());
        Store().push_back({level, buf});
    }
};

struct QuietCase {
    const char* file;
    const char* video_codec;  // null: the library's default
    const char* audio_codec;  // null: no audio
    int32_t crash_safe_ms;
    bool stop;                // apiEncoderStop instead of the end marks
};

// One second of 64x48 pictures at 30 fps and of silence, then the end marks
// or a stop, until the writers are done.
void Record(const std::string& path, const QuietCase& c) {
    VarnekHandle h = apiEncoderCreate();
    ASSERT_EQ(apiEncoderSetImageSize(h, 64, 48), 1);
    ASSERT_EQ(apiEncoderSetImageFormat(h, VARNEK_IMAGE_YUV420P), 1);
    ASSERT_EQ(apiEncoderSetOutputSize(h, 64, 48), 1);
    ASSERT_EQ(apiEncoderSetFps(h, 30.0), 1);
    ASSERT_EQ(apiEncoderSetOutputPath(h, path.c_str()), 1);
    if (c.video_codec) {
        ASSERT_EQ(apiEncoderSetVideoCodec(h, c.video_codec), 1);
    }
    if (c.audio_codec) {
        ASSERT_EQ(apiEncoderSetAudioSrcContext(h, 2, 44100, 16), 1);
        ASSERT_EQ(apiEncoderSetAudioCodec(h, c.audio_codec), 1);
    }
    if (c.crash_safe_ms) {
        ASSERT_EQ(apiEncoderSetCrashSafe(h, c.crash_safe_ms), 1);
    }
    ASSERT_EQ(apiEncoderEncode(h), 1);
    std::vector<uint8_t> picture(64 * 48 * 3 / 2, 0x80);
    std::vector<int16_t> pcm(4410 * 2, 0);
    for (int i = 0; i < 30; ++i) {
        VideoFrameDesc d{VARNEK_IMAGE_YUV420P, 64, 48, 64, picture.data(), static_cast<int32_t>(picture.size())};
        ASSERT_EQ(apiEncoderPushVideo(h, &d, i * 1000 / 30), 1);
        if (c.audio_codec && i % 3 == 0) {
            AudioBufferDesc a{reinterpret_cast<uint8_t*>(pcm.data()), static_cast<int32_t>(pcm.size() * 2)};
            ASSERT_EQ(apiEncoderPushAudio(h, &a), 1);
        }
    }
    if (c.stop) {
        ASSERT_EQ(apiEncoderStop(h), 1);
    } else {
        ASSERT_EQ(apiEncodePushVideoTrailer(h), 1);
        if (c.audio_codec) {
            ASSERT_EQ(apiEncodePushAudioTrailer(h), 1);
        }
    }
    for (int i = 0; i < 6000 && apiEncodeIsDone(h) != 1; ++i) usleep(10000);  // a minute: a guard against a hang
    EXPECT_EQ(apiEncodeIsDone(h), 1);
    EXPECT_EQ(apiEncoderClose(h), 1);
}

// Normal operation, crash-safe finishing and a stop included, prints nothing
// at the warning level or above.
TEST(QuietLog, APlainRecordingWarnsOfNothing) {
    const QuietCase cases[] = {
        {"plain.mp4", nullptr, "aac", 0, false},
        {"safe.mp4", nullptr, "aac", 1000, false},
        {"safe-stopped.mp4", nullptr, "aac", 1000, true},
        {"stopped.mkv", nullptr, "aac", 0, true},
        {"opus.webm", "vp8", "libopus", 0, false},
        {"pictures.gif", "gif", nullptr, 0, false},
    };
    TempDir dir;
    for (const QuietCase& c : cases) {
        SCOPED_TRACE(c.file);
        AllLogLines log;
        Record(dir.File(c.file), c);
        for (const Line& l : log.AtOrAbove(AV_LOG_WARNING)) {
            // libswscale's own note that it has no fast path to GIF's colours.
            if (l.text.rfind("No accelerated colorspace conversion found", 0) == 0) continue;
            ADD_FAILURE() << "level " << l.level << ": " << l.text;
        }
        // The start's traces of its choices are still there, one level down.
        EXPECT_GE(log.Count(AV_LOG_VERBOSE, " *p:0 \n") + log.Count(AV_LOG_VERBOSE, " *p:20 \n"), 1);
    }
}

// A name that names no encoder of its medium is taken over by the
// container's default, as before, but with a warning that names both.
TEST(QuietLog, AnEncoderNameThatIsNoneIsAWarning) {
    const struct {
        QuietCase record;
        const char* warning;
        const char* video, *audio;  // the codecs in the file
    } cases[] = {
        {{"unknown.mp4", "MyCodec", "nosuchaudio", 0, false},
         "no video encoder named 'MyCodec'; the container's default (libx264) is used\n", "h264", "aac"},
        {{"unknown.mp4", "MyCodec", "nosuchaudio", 0, false},
         "no audio encoder named 'nosuchaudio'; the container's default (aac) is used\n", "h264", "aac"},
        // Names of the other medium's encoders.
        {{"swapped.mp4", "aac", "mpeg4", 0, false},
         "no video encoder named 'aac'; the container's default (libx264) is used\n", "h264", "aac"},
        {{"swapped.mp4", "aac", "mpeg4", 0, false},
         "no audio encoder named 'mpeg4'; the container's default (aac) is used\n", "h264", "aac"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        AllLogLines log;
        Record(dir.File(c.record.file), c.record);
        EXPECT_EQ(log.Count(AV_LOG_WARNING, c.warning), 1);
        MediaInfo info;
        ASSERT_TRUE(ReadMediaInfo(dir.File(c.record.file), &info));
        ASSERT_NE(info.First(AVMEDIA_TYPE_VIDEO), nullptr);
        ASSERT_NE(info.First(AVMEDIA_TYPE_AUDIO), nullptr);
        EXPECT_EQ(info.First(AVMEDIA_TYPE_VIDEO)->codec, c.video);
        EXPECT_EQ(info.First(AVMEDIA_TYPE_AUDIO)->codec, c.audio);
    }
}

TEST(QuietLog, TheLibrarysDefaultRateBecomesTheCodecsQuietly) {
    TempDir dir;
    AllLogLines log;
    Record(dir.File("rate.webm"), {"rate.webm", "vp8", "libopus", 0, false});
    EXPECT_EQ(log.Count(AV_LOG_VERBOSE, "Requested sampling rate unsupported using closest supported (48000)\n"), 1);
    EXPECT_EQ(log.Count(AV_LOG_VERBOSE,
                        "Incompatible sample format 's16' for codec 'libopus', auto-selecting format 'flt'\n"),
              0);  // libopus takes s16 as it is
}

TEST(LogLevel, FfmpegsLevelsAreTakenOthersRefused) {
    const int before = av_log_get_level();
    const struct {
        int32_t level;
        bool taken;
    } cases[] = {
        {AV_LOG_QUIET, true}, {AV_LOG_PANIC, true}, {AV_LOG_WARNING, true}, {30, true},
        {AV_LOG_TRACE, true}, {-9, false},          {57, false},            {INT32_MIN, false},
        {INT32_MAX, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        ASSERT_EQ(apiEncoderSetLogLevel(AV_LOG_INFO), 1);
        EXPECT_EQ(apiEncoderSetLogLevel(c.level), c.taken ? 1 : VARNEK_ERR_LOG_LEVEL);
        EXPECT_EQ(av_log_get_level(), c.taken ? c.level : AV_LOG_INFO);
    }
    av_log_set_level(before);
}

}  // namespace
}  // namespace varnek::test
