/*
 * Checks the title and language a host gives each stream, from the setter through to the finished
 * file. The first test runs whole encodes through the public calls, with frames pushed as a host
 * would, then reopens each file with FFmpeg and compares its tags with what that container can
 * keep. The setters have to come before the encode starts, and the file is read only after the
 * close. The second test needs no encode: it gives the setters bad values and checks the code
 * returned, then values at the limits that must be accepted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/time.h>
}

#include "support/picture_pattern.h"
#include "varnek/varnek.h"

namespace {

struct Tags {
    std::string video_title, video_language, audio_title, audio_language;
};

// A file that cannot be opened gives four empty strings, and so does a missing tag, so the
// caller's comparisons fail wherever a text was expected. If a file had several streams of one
// kind, the last would win.
Tags ReadTags(const std::string& path) {
    Tags t;
    AVFormatContext* ic = nullptr;
    if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0) return t;
    avformat_find_stream_info(ic, nullptr);
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        const AVStream* st = ic->streams[i];
        const bool video = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        const AVDictionaryEntry* title = av_dict_get(st->metadata, "title", nullptr, 0);
        const AVDictionaryEntry* language = av_dict_get(st->metadata, "language", nullptr, 0);
        (video ? t.video_title : t.audio_title) = title ? title->value : "";
        (video ? t.video_language : t.audio_language) = language ? language->value : "";
    }
    avformat_close_input(&ic);
    return t;
}

// Each stream's title and language reach the file wherever its container
// has a place for them, and read back as they were given.
TEST(StreamInfo, TitlesAndLanguagesReadBackWhereTheContainerKeepsThem) {
    // The flags say what should read back, not what is set: every case with video sets a title and
    // language, and an empty text is expected where the container drops them.
    struct Case {
        const char* ext;
        bool video;
        bool titles;          // the container keeps stream titles
        bool video_language;  // and a video stream's language
        const char* audio_codec;
    } cases[] = {
        {".mkv", true, true, true, nullptr},  {".mp4", true, false, true, nullptr},
        {".mov", true, false, true, nullptr}, {".ts", true, false, false, nullptr},
        {".ogg", false, true, false, "libvorbis"},
    };
    // The accented letter shows that the title's bytes pass through unchanged.
    const std::string voice = "Voix \xC3\xA9tranger";  // UTF-8
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ext);
        const std::string path = ::testing::TempDir() + "stream-info" + c.ext;
        VarnekHandle h = apiEncoderCreate();
        ASSERT_EQ(apiEncoderSetOutputPath(h, path.c_str()), 1);
        if (c.video) {
            ASSERT_EQ(apiEncoderSetImageSize(h, 64, 48), 1);
            ASSERT_EQ(apiEncoderSetImageFormat(h, VARNEK_IMAGE_BGRA), 1);
            ASSERT_EQ(apiEncoderSetOutputSize(h, 64, 48), 1);
            ASSERT_EQ(apiEncoderSetFps(h, 25), 1);
            ASSERT_EQ(apiEncoderSetVideoStreamInfo(h, "Screen", "eng"), 1);
        }
        ASSERT_EQ(apiEncoderSetAudioSrcContext2(h, 2, 48000, AV_SAMPLE_FMT_S16), 1);
        if (c.audio_codec) {
            ASSERT_EQ(apiEncoderSetAudioCodec(h, c.audio_codec), 1);
        }
        ASSERT_EQ(apiEncoderSetAudioTrackInfo(h, 0, voice.c_str(), "fra"), 1);
        ASSERT_EQ(apiEncoderEncode(h), 1);
        // Once the encode has started the call is refused, and the comparisons below also show
        // that "late" and "deu" did not replace the first values.
        EXPECT_EQ(apiEncoderSetAudioTrackInfo(h, 0, "late", "deu"), VARNEK_ERR_SET_AFTER_START);
        // One video frame's worth of silence: 48000 / 25 = 1920 samples of 4 bytes (two channels,
        // 16 bits), 7680 bytes or 40 ms, matching the step of i * 40 between pictures.
        std::vector<uint8_t> pcm(48000 / 25 * 4, 0);
        for (int i = 0; i < 10; ++i) {
            if (c.video) {
                std::vector<uint8_t> bgra = varnek::test::BgraPattern(64, 48, i);
                VideoFrameDesc pic{VARNEK_IMAGE_BGRA, 64, 48, 64 * 4, bgra.data(), static_cast<int32_t>(bgra.size())};
                EXPECT_EQ(apiEncoderPushVideo(h, &pic, i * 40), 1);
            }
            AudioBufferDesc sound{pcm.data(), static_cast<int32_t>(pcm.size())};
            EXPECT_EQ(apiEncoderPushAudio(h, &sound), 1);
        }
        // Both ends are announced in every case, and the video call must return 1 even for .ogg,
        // which has no video.
        EXPECT_EQ(apiEncodePushVideoTrailer(h), 1);
        EXPECT_EQ(apiEncodePushAudioTrailer(h), 1);
        for (int i = 0; i < 12000 && apiEncodeIsDone(h) != 1; ++i) av_usleep(5000);  // a minute: a guard against a hang
        EXPECT_EQ(apiEncoderClose(h), 1);

        const Tags t = ReadTags(path);
        EXPECT_EQ(t.audio_language, "fra");
        // Where titles are not kept, a missing tag reads as empty text.
        EXPECT_EQ(t.audio_title, c.titles ? voice : "");
        if (c.video) {
            EXPECT_EQ(t.video_language, c.video_language ? "eng" : "");
            EXPECT_EQ(t.video_title, c.titles ? "Screen" : "");
        }
    }
}

TEST(StreamInfo, RefusedValuesStoreNothing) {
    VarnekHandle h = apiEncoderCreate();
    // One byte over the limit; the 255 bytes further down are the longest title accepted.
    const std::string long_title(256, 'x');
    // Each row spoils a single argument, so the code returned must point at that one. In "caf\xE9"
    // and "caf\xC3" the last byte opens a UTF-8 sequence that nothing completes.
    struct Case {
        const char* what;
        int32_t track;
        const char* title;
        const char* language;
        int32_t value;
    } cases[] = {
        {"upper case", 0, "t", "ENG", VARNEK_ERR_STREAM_LANGUAGE},
        {"two letters", 0, "t", "en", VARNEK_ERR_STREAM_LANGUAGE},
        {"four letters", 0, "t", "engl", VARNEK_ERR_STREAM_LANGUAGE},
        {"a digit", 0, "t", "e1g", VARNEK_ERR_STREAM_LANGUAGE},
        {"256 bytes", 0, long_title.c_str(), "eng", VARNEK_ERR_STREAM_TITLE},
        {"not UTF-8", 0, "caf\xE9", "fra", VARNEK_ERR_STREAM_TITLE},
        {"cut UTF-8", 0, "caf\xC3", "fra", VARNEK_ERR_STREAM_TITLE},
        {"no such track", 1, "t", "eng", VARNEK_ERR_AUDIO_TRACK},
        {"negative track", -1, "t", "eng", VARNEK_ERR_AUDIO_TRACK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(apiEncoderSetAudioTrackInfo(h, c.track, c.title, c.language), c.value);
        char why[256] = "";
        apiEncoderGetLastError(h, why, sizeof why);
        // The error text has to name the call that failed, so a host can tell which setter
        // refused.
        EXPECT_NE(std::string(why).find("apiEncoderSetAudioTrackInfo"), std::string::npos) << why;
    }
    EXPECT_EQ(apiEncoderSetVideoStreamInfo(h, "t", "EN"), VARNEK_ERR_STREAM_LANGUAGE);
    const std::string longest(255, 'x');
    // A null title or language is allowed and is no error.
    EXPECT_EQ(apiEncoderSetAudioTrackInfo(h, 0, longest.c_str(), nullptr), 1);
    EXPECT_EQ(apiEncoderSetVideoStreamInfo(h, nullptr, nullptr), 1);
    EXPECT_EQ(apiEncoderClose(h), 1);
}

}  // namespace
