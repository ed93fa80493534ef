/*
 * Tests the configuration setters of the encoder API: the answer to a null handle, the fields a
 * good call writes, the mapping of codec and format names, the refusals, and the waits a rate
 * change must wake. Several tests are tables of lambdas that take a handle. For stores and
 * refusals a ConfigView taken before the call, edited into the expected state or left as it is, is
 * compared whole with one taken afterwards, so a stray write to a neighbouring field fails too.
 * Cases that need the defaults create and close a handle of their own, while others share the
 * fixture's h.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/failure_words.h"
#include "config/config_view.h"
#include "instance/encoder_instance.h"
#include "varnek/varnek.h"

namespace varnek::test {
namespace {

using Call = std::function<int32_t(VarnekHandle)>;

struct NullCase {
    const char* setter;
    Call call;
    // Unsigned so that the codes can be written as plain hex: 0xFE6B4FFE does not fit an int32_t
    // and would be a narrowing error in the braces below.
    uint32_t expected;
};

// The return value tells which setter was handed the null, since the codes other than 0 all
// differ. The two image input setters answer plain 0, so those cannot be told apart.
TEST(ConfigNullHandle, EverySetterAnswersItsValue) {
    const HeaderMetadata md{};
    const NullCase cases[] = {
        {"SetImageSize", [](VarnekHandle x) { return apiEncoderSetImageSize(x, 640, 480); }, 0},
        {"SetImageFormat", [](VarnekHandle x) { return apiEncoderSetImageFormat(x, 1000); }, 0},
        {"SetOutputSize", [](VarnekHandle x) { return apiEncoderSetOutputSize(x, 640, 480); }, 0xFE6B4FFE},
        {"SetOutputPath", [](VarnekHandle x) { return apiEncoderSetOutputPath(x, "a.mp4"); }, 0xFE584FFE},
        {"SetHeaderMetadata", [&](VarnekHandle x) { return apiEncodeerSetHeaderMetadata(x, md); }, 0xFE4F4FFE},
        {"SetFps", [](VarnekHandle x) { return apiEncoderSetFps(x, 25.0); }, 0xFDAB4FFE},
        {"SetVideoBitrate", [](VarnekHandle x) { return apiEncoderSetVideoBitrate(x, 500); }, 0xFDA34FFE},
        {"SetVideoProfile", [](VarnekHandle x) { return apiEncoderSetVideoProfile(x, "main"); }, 0xFD9B4FFE},
        {"SetVideoCodec", [](VarnekHandle x) { return apiEncoderSetVideoCodec(x, "h264"); }, 0xFD914FFE},
        {"GetGopSize", [](VarnekHandle x) { return apiEncoderGetGopSize(x, 25); }, 0xFD674FFE},
        {"SetAspect", [](VarnekHandle x) { return apiEncoderSetAspect(x, 1.5); }, 0xFD5F4FFE},
        {"SetAudioSrcContext", [](VarnekHandle x) { return apiEncoderSetAudioSrcContext(x, 2, 44100, 16); },
         0xFD574FFE},
        {"SetAudioSrcContext2", [](VarnekHandle x) { return apiEncoderSetAudioSrcContext2(x, 2, 44100, 1); },
         0xFD4C4FFE},
        {"SetAudioBitrate", [](VarnekHandle x) { return apiEncoderSetAudioBitrate(x, 128); }, 0xFD414FFE},
        {"SetAudioEncodeContext", [](VarnekHandle x) { return apiEncoderSetAudioEncodeContext(x, 2, 44100); },
         0xFD394FFE},
        {"SetAudioCodec", [](VarnekHandle x) { return apiEncoderSetAudioCodec(x, "aac"); }, 0xFD2F4FFE},
        {"EnableNs", [](VarnekHandle x) { return apiEncoderEnableNs(x); }, 0xFD06FFF2},
        {"SetNsLevel", [](VarnekHandle x) { return apiEncoderSetNsLevel(x, 2); }, 0xFCFDFFF2},
        {"Mp3VbrQuality", [](VarnekHandle x) { return apiEncoderMp3VbrQuality(x, 4); }, 0xFCF2FFF2},
        {"SetVideoPktPushMode", [](VarnekHandle x) { return apiEncoderSetVideoPktPushMode(x, 1); }, 0xF76D4FFE},
        {"EnableHW", [](VarnekHandle x) { return apiEncoderEnableHW(x); }, 0xF7654FFE},
        {"SetAudioOrgStream", [](VarnekHandle x) { return apiEncoderSetAudioOrgStream(x, nullptr); }, 0xF4394FFE},
        {"SetVideoOrgStream", [](VarnekHandle x) { return apiEncoderSetVideoOrgStream(x, nullptr); }, 0xF4254FFE},
        {"SetOutputFormat", [](VarnekHandle x) { return apiEncoderSetOutputFormat(x, 0x900); }, 0xFDE34FFE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(static_cast<uint32_t>(c.call(nullptr)), c.expected) << c.setter;
}

class ConfigSetters : public InstanceTest {};

struct StoreCase {
    const char* label;
    Call call;
    std::function<void(ConfigView&)> expect;  // edits a fresh view into the expected one
};

TEST_F(ConfigSetters, StoreTheirValuesAndNothingElse) {
    // The INT32_MAX row pins the wrap: 2147483647 * 1000 modulo 2^32 is 4294966296, stored as
    // -1000. The expectation multiplies in uint32_t because the same product in int32_t would be
    // signed overflow. The profile row has an empty edit: the name is accepted with 1 and no field
    // of the view moves.
    const StoreCase cases[] = {
        {"image size sets video input", [](VarnekHandle x) { return apiEncoderSetImageSize(x, 640, 360); },
         [](ConfigView& v) { v.src_width = 640, v.src_height = 360, v.has_video = 1; }},
        {"output size", [](VarnekHandle x) { return apiEncoderSetOutputSize(x, 1280, 720); },
         [](ConfigView& v) { v.out_width = 1280, v.out_height = 720; }},
        {"fps", [](VarnekHandle x) { return apiEncoderSetFps(x, 29.97); }, [](ConfigView& v) { v.fps = 29.97; }},
        {"video kbit/s to bit/s", [](VarnekHandle x) { return apiEncoderSetVideoBitrate(x, 500); },
         [](ConfigView& v) { v.video_bitrate = 500000; }},
        {"video bit rate product stays 32-bit",
         [](VarnekHandle x) { return apiEncoderSetVideoBitrate(x, INT32_MAX); },
         [](ConfigView& v) { v.video_bitrate = static_cast<int32_t>(uint32_t{INT32_MAX} * 1000u); }},
        {"gop", [](VarnekHandle x) { return apiEncoderGetGopSize(x, 50); }, [](ConfigView& v) { v.gop_size = 50; }},
        {"aspect", [](VarnekHandle x) { return apiEncoderSetAspect(x, 16.0 / 9.0); },
         [](ConfigView& v) { v.aspect = 16.0 / 9.0; }},
        {"audio source ignores bits per sample",
         [](VarnekHandle x) { return apiEncoderSetAudioSrcContext(x, 1, 22050, 8); },
         [](ConfigView& v) { v.src_channels = 1, v.src_sample_rate = 22050, v.has_audio = 1; }},
        {"audio source with sample format",
         [](VarnekHandle x) { return apiEncoderSetAudioSrcContext2(x, 2, 48000, AV_SAMPLE_FMT_FLTP); },
         [](ConfigView& v) {
             // Unlike SetAudioSrcContext in the row above, which drops its last argument, this
             // form keeps the sample format. Either one also switches audio input on.
             v.src_channels = 2, v.src_sample_rate = 48000, v.src_sample_fmt = AV_SAMPLE_FMT_FLTP, v.has_audio = 1;
         }},
        {"audio kbit/s to bit/s", [](VarnekHandle x) { return apiEncoderSetAudioBitrate(x, 128); },
         [](ConfigView& v) { v.audio_bitrate = 128000; }},
        {"audio encoder context", [](VarnekHandle x) { return apiEncoderSetAudioEncodeContext(x, 1, 32000); },
         [](ConfigView& v) { v.channels = 1, v.sample_rate = 32000; }},
        {"noise suppression on", [](VarnekHandle x) { return apiEncoderEnableNs(x); },
         [](ConfigView& v) { v.ns_enabled = 1; }},
        {"ns level unchecked", [](VarnekHandle x) { return apiEncoderSetNsLevel(x, 7); },
         [](ConfigView& v) { v.ns_level = 7; }},
        {"push mode unchecked", [](VarnekHandle x) { return apiEncoderSetVideoPktPushMode(x, 1); },
         [](ConfigView& v) { v.push_mode = 1; }},
        {"hardware on", [](VarnekHandle x) { return apiEncoderEnableHW(x); }, [](ConfigView& v) { v.hw_enabled = 1; }},
        {"profile only checked", [](VarnekHandle x) { return apiEncoderSetVideoProfile(x, "high"); },
         [](ConfigView&) {}},
        {"empty path accepted", [](VarnekHandle x) { return apiEncoderSetOutputPath(x, ""); }, [](ConfigView&) {}},
        {"path", [](VarnekHandle x) { return apiEncoderSetOutputPath(x, "/tmp/out file.mp4"); },
         [](ConfigView& v) { v.output_path = "/tmp/out file.mp4"; }},
        {"mp3 quality 0", [](VarnekHandle x) { return apiEncoderMp3VbrQuality(x, 0); },
         [](ConfigView& v) { v.mp3_vbr_quality = 0; }},
        {"mp3 quality 9", [](VarnekHandle x) { return apiEncoderMp3VbrQuality(x, 9); },
         [](ConfigView& v) { v.mp3_vbr_quality = 9; }},
    };
    for (const auto& c : cases) {
        // Each row gets a new handle. On a shared one, a field already set by an earlier row, such
        // as has_audio, would hide a setter that no longer writes it.
        VarnekHandle x = apiEncoderCreate();
        ASSERT_NE(x, nullptr);
        ConfigView expected = ConfigView::Of(&FromHandle(x)->config);
        c.expect(expected);
        EXPECT_EQ(c.call(x), 1) << c.label;
        EXPECT_EQ(ConfigView::Of(&FromHandle(x)->config), expected) << c.label;
        apiEncoderClose(x);
    }
}

TEST_F(ConfigSetters, ImageFormatCodesMapToPixelFormats) {
    const struct {
        int32_t code;
        AVPixelFormat fmt;
    } cases[] = {
        {1000, AV_PIX_FMT_BGRA},  // not RGBA: the per-picture table differs
        {1001, AV_PIX_FMT_NV21}, {1002, AV_PIX_FMT_NV12}, {1003, AV_PIX_FMT_YUV420P},
        {1004, AV_PIX_FMT_RGBA}, {1005, AV_PIX_FMT_BGRA},
    };
    for (const auto& c : cases) {
        // Puts the field back to YUV420P first, so that a code which answers 1 without storing
        // anything cannot pass on a value left by the previous row.
        ASSERT_EQ(apiEncoderSetImageFormat(h, 1003), 1);
        EXPECT_EQ(apiEncoderSetImageFormat(h, c.code), 1) << c.code;
        EXPECT_EQ(inst()->config.src_pix_fmt, c.fmt) << c.code;
    }
}

// Both copy forms return 1 without touching the name: the source stream
// alone selects video stream copy.
TEST_F(ConfigSetters, VideoCodecNamesMapInOrder) {
    // Matching ignores case and looks for a part of the name, and the first rule that fits wins:
    // "h264_divx" becomes libx264 although it contains "divx", and "divx_xvid" gets the xvid tag
    // although "divx" stands first in it. "x264" does not contain "h264", so it is stored as
    // written, as is "MyCodec" with its capitals. Only the whole word "copy" counts as the copy
    // form; "copy2" is taken for a codec name. The libx264 in the "copy" rows is the new handle's
    // default.
    const struct {
        const char* name;
        const char* codec;
        const char* tag;
    } cases[] = {
        {"XviD", "mpeg4", "xvid"},          {"libxvid", "mpeg4", "xvid"},
        {"DIVX", "mpeg4", "divx"},          {"h264", "libx264", ""},
        {"H264_QSV", "libx264", ""},        {"x264", "x264", ""},
        {"vp8", "libvpx", ""},              {"libvpx-vp9", "libvpx-vp9", ""},
        {"HEVC_nvenc", "libx265", ""},      {"MyCodec", "MyCodec", ""},
        {"h264_divx", "libx264", ""},       {"divx_xvid", "mpeg4", "xvid"},
        {"COPY", "libx264", ""},            {"copy", "libx264", ""},
        {"copy2", "copy2", ""},
    };
    for (const auto& c : cases) {
        VarnekHandle x = apiEncoderCreate();
        EXPECT_EQ(apiEncoderSetVideoCodec(x, c.name), 1) << c.name;
        EXPECT_STREQ(FromHandle(x)->config.video_codec, c.codec) << c.name;
        EXPECT_STREQ(FromHandle(x)->config.video_tag, c.tag) << c.name;
        apiEncoderClose(x);
    }
}

TEST_F(ConfigSetters, VideoTagSurvivesLaterNames) {
    ASSERT_EQ(apiEncoderSetVideoCodec(h, "XviD"), 1);
    // An h264 name writes the codec but not the tag, so "xvid" from the call before stays beside
    // libx264.
    ASSERT_EQ(apiEncoderSetVideoCodec(h, "h264"), 1);
    EXPECT_STREQ(inst()->config.video_codec, "libx264");
    EXPECT_STREQ(inst()->config.video_tag, "xvid");
    ASSERT_EQ(apiEncoderSetVideoCodec(h, "divx"), 1);
    // The copy form leaves both fields alone, so the divx values from the call before remain.
    ASSERT_EQ(apiEncoderSetVideoCodec(h, "Copy"), 1);
    EXPECT_STREQ(inst()->config.video_codec, "mpeg4");
    EXPECT_STREQ(inst()->config.video_tag, "divx");
}

TEST_F(ConfigSetters, AudioCodecNamesMapInOrder) {
    // As with video, the first fitting rule wins: "mp3_aac" maps to libmp3lame, not aac, and
    // "mpeg4aac" becomes aac because it contains that name. "MP2" and "nellymoser" fit no rule and
    // are kept letter for letter. Unlike the video copy form, the audio one raises a flag,
    // audio_copy.
    const struct {
        const char* name;
        const char* codec;
        int32_t copy;
    } cases[] = {
        {"MP3", "libmp3lame", 0},     {"libmp3lame", "libmp3lame", 0},
        {"libfdk_aac", "aac", 0},     {"mpeg4aac", "aac", 0},
        {"AAC", "aac", 0},            {"AMR_NB", "libopencore_amrnb", 0},
        {"amr_wb", "libopencore_amrwb", 0}, {"Vorbis", "libvorbis", 0},
        {"mp3_aac", "libmp3lame", 0}, {"nellymoser", "nellymoser", 0},
        {"ac3", "ac3", 0},            {"MP2", "MP2", 0},
        {"COPY", "aac", 1},           {"copy", "aac", 1},
    };
    for (const auto& c : cases) {
        VarnekHandle x = apiEncoderCreate();
        EXPECT_EQ(apiEncoderSetAudioCodec(x, c.name), 1) << c.name;
        EXPECT_STREQ(FromHandle(x)->config.audio_codec, c.codec) << c.name;
        EXPECT_EQ(FromHandle(x)->config.audio_copy, c.copy) << c.name;
        apiEncoderClose(x);
    }
    // Once chosen, audio copy stays on whatever name follows.
    ASSERT_EQ(apiEncoderSetAudioCodec(h, "copy"), 1);
    ASSERT_EQ(apiEncoderSetAudioCodec(h, "mp3"), 1);
    EXPECT_EQ(inst()->config.audio_copy, 1);
    EXPECT_STREQ(inst()->config.audio_codec, "libmp3lame");
}

TEST_F(ConfigSetters, HeaderMetadataIsCopiedWhole) {
    HeaderMetadata md{};
    const char16_t title[] = u"Titel \u00e9t\u00e9";
    // sizeof counts bytes and includes the terminator, so the title arrives with its closing zero
    // unit.
    std::memcpy(md.title, title, sizeof(title));
    md.genre[0] = u'J';
    md.genre[1] = u'a';
    md.description[VARNEK_METADATA_UNITS - 1] = 0x1234;  // the last unit too, terminator or not
    EXPECT_EQ(apiEncodeerSetHeaderMetadata(h, md), 1);
    // Comparing raw bytes covers what lies past the terminators as well: a copy that stopped at
    // the first zero unit would drop the 0x1234 at the end of the description.
    EXPECT_EQ(std::memcmp(&inst()->config.metadata, &md, sizeof md), 0);
}

TEST_F(ConfigSetters, SourceStreamsAreKeptNotOwned) {
    AVFormatContext* demux = avformat_alloc_context();
    ASSERT_NE(demux, nullptr);
    AVStream* a = avformat_new_stream(demux, nullptr);
    AVStream* v = avformat_new_stream(demux, nullptr);
    ASSERT_TRUE(a && v);
    EXPECT_EQ(apiEncoderSetAudioOrgStream(h, a), 1);
    EXPECT_EQ(apiEncoderSetVideoOrgStream(h, v), 1);
    EXPECT_EQ(inst()->config.audio_org_stream, a);
    EXPECT_EQ(inst()->config.video_org_stream, v);
    // Handing over a source stream also switches that medium on, without a call to the image size
    // or audio source setters.
    EXPECT_EQ(inst()->config.has_audio, 1);
    EXPECT_EQ(inst()->config.has_video, 1);
    EXPECT_EQ(apiEncoderClose(h), 1);
    // The instance is gone, so the fixture's h is cleared to keep it from being used or closed
    // again.
    h = nullptr;
    // Still the host's after close.
    EXPECT_EQ(demux->nb_streams, 2u);
    // Frees the context together with both streams. Had close freed them already, they would be
    // freed a second time here.
    avformat_free_context(demux);
}

// A text exactly as long as its field, with no terminator anywhere: the
// setter may look at those bytes only (AddressSanitizer guards the end).
std::unique_ptr<char[]> Unterminated(size_t n) {
    // Exactly n bytes with no room for a zero, so reading index n already leaves the allocation.
    std::unique_ptr<char[]> p(new char[n]);
    std::memset(p.get(), 'q', n);
    return p;
}

TEST_F(ConfigSetters, RefusalsChangeNothing) {
    // 1024 and 32 are the first lengths that do not fit, since the terminator needs a byte of its
    // own. Each limit is tried twice: once with no terminator at all, and once as a std::string,
    // whose zero comes one byte too late. The lambdas capture these four by reference, so they
    // must be declared before the table and outlive its use.
    const auto long_path = Unterminated(1024);
    const auto long_name = Unterminated(32);
    const std::string path_1024(1024, 'p');
    const std::string name_32(32, 'n');
    // A setter answers the bad texts it gets here with a single code: null, empty and too long all
    // give 0xFD904FFE for the video codec. There is no row for an empty path because that one is
    // accepted. The MP3 quality is refused on both sides of 0 to 9.
    const struct {
        const char* label;
        Call call;
        uint32_t expected;
    } cases[] = {
        {"image format 999", [](VarnekHandle x) { return apiEncoderSetImageFormat(x, 999); }, 0xFE724FFE},
        {"image format 1006", [](VarnekHandle x) { return apiEncoderSetImageFormat(x, 1006); }, 0xFE724FFE},
        {"image format -1", [](VarnekHandle x) { return apiEncoderSetImageFormat(x, -1); }, 0xFE724FFE},
        {"null path", [](VarnekHandle x) { return apiEncoderSetOutputPath(x, nullptr); }, 0xFE574FFE},
        {"path of 1024 bytes", [&](VarnekHandle x) { return apiEncoderSetOutputPath(x, path_1024.c_str()); },
         0xFE574FFE},
        {"unterminated path", [&](VarnekHandle x) { return apiEncoderSetOutputPath(x, long_path.get()); },
         0xFE574FFE},
        {"null profile", [](VarnekHandle x) { return apiEncoderSetVideoProfile(x, nullptr); }, 0xFD9A4FFE},
        {"empty profile", [](VarnekHandle x) { return apiEncoderSetVideoProfile(x, ""); }, 0xFD9A4FFE},
        {"null video codec", [](VarnekHandle x) { return apiEncoderSetVideoCodec(x, nullptr); }, 0xFD904FFE},
        {"empty video codec", [](VarnekHandle x) { return apiEncoderSetVideoCodec(x, ""); }, 0xFD904FFE},
        {"video codec of 32 bytes", [&](VarnekHandle x) { return apiEncoderSetVideoCodec(x, name_32.c_str()); },
         0xFD904FFE},
        {"unterminated video codec", [&](VarnekHandle x) { return apiEncoderSetVideoCodec(x, long_name.get()); },
         0xFD904FFE},
        {"null audio codec", [](VarnekHandle x) { return apiEncoderSetAudioCodec(x, nullptr); }, 0xFD2E4FFE},
        {"empty audio codec", [](VarnekHandle x) { return apiEncoderSetAudioCodec(x, ""); }, 0xFD2E4FFE},
        {"audio codec of 32 bytes", [&](VarnekHandle x) { return apiEncoderSetAudioCodec(x, name_32.c_str()); },
         0xFD2E4FFE},
        {"unterminated audio codec", [&](VarnekHandle x) { return apiEncoderSetAudioCodec(x, long_name.get()); },
         0xFD2E4FFE},
        {"mp3 quality 10", [](VarnekHandle x) { return apiEncoderMp3VbrQuality(x, 10); }, 0xFCEB4FFE},
        {"mp3 quality -1", [](VarnekHandle x) { return apiEncoderMp3VbrQuality(x, -1); }, 0xFCEB4FFE},
        {"mp3 quality INT_MIN", [](VarnekHandle x) { return apiEncoderMp3VbrQuality(x, INT_MIN); }, 0xFCEB4FFE},
        {"crash-safe 99 ms", [](VarnekHandle x) { return apiEncoderSetCrashSafe(x, 99); }, 0xF34C4FFE},
        {"crash-safe 10001 ms", [](VarnekHandle x) { return apiEncoderSetCrashSafe(x, 10001); }, 0xF34C4FFE},
        {"crash-safe -1 ms", [](VarnekHandle x) { return apiEncoderSetCrashSafe(x, -1); }, 0xF34C4FFE},
    };
    // Start away from the defaults so that "unchanged" is not "reset".
    ASSERT_EQ(apiEncoderSetImageFormat(h, 1002), 1);
    ASSERT_EQ(apiEncoderSetOutputPath(h, "/tmp/before.mkv"), 1);
    ASSERT_EQ(apiEncoderSetVideoCodec(h, "XviD"), 1);
    ASSERT_EQ(apiEncoderSetAudioCodec(h, "mp3"), 1);
    ASSERT_EQ(apiEncoderMp3VbrQuality(h, 5), 1);
    // One snapshot serves all rows: h is shared, and as a refusal must change nothing, the
    // snapshot stays valid from row to row. A row that did store something could fail the later
    // ones too.
    const ConfigView before = view();
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<uint32_t>(c.call(h)), c.expected) << c.label;
        EXPECT_EQ(view(), before) << c.label;
        // Every refusal says why in the last error, on an instance with none yet.
        VarnekHandle fresh = apiEncoderCreate();
        // Repeated on a new handle because h may still hold the error of an earlier row. The
        // answer was checked above, so it is dropped here.
        c.call(fresh);
        char text[512] = "";
        ASSERT_EQ(apiEncoderGetLastError(fresh, text, sizeof text), 1);
        // The message may say more than the words for the code; finding them anywhere in it is
        // enough.
        EXPECT_NE(std::string(text).find(FailureWords(int32_t(c.expected))), std::string::npos)
            << c.label << ": \"" << text << "\"";
        apiEncoderClose(fresh);
    }
}

TEST_F(ConfigSetters, TextsJustInsideTheLimitsAreStoredWhole) {
    // With the terminator these fill the 1024-byte path and the 32-byte names exactly. A run of
    // 'n' fits no codec rule, so the names must come back unmapped and uncut.
    const std::string path(1023, 'p');
    const std::string name(31, 'n');
    EXPECT_EQ(apiEncoderSetOutputPath(h, path.c_str()), 1);
    EXPECT_EQ(inst()->config.output_path, path);
    EXPECT_EQ(apiEncoderSetVideoCodec(h, name.c_str()), 1);
    EXPECT_EQ(inst()->config.video_codec, name);
    EXPECT_EQ(apiEncoderSetAudioCodec(h, name.c_str()), 1);
    EXPECT_EQ(inst()->config.audio_codec, name);
}

TEST_F(ConfigSetters, RateChangesWakeTheRunsWaits) {
    // A push held by the back-pressure wait reads the rate again only once woken.
    const std::pair<const char*, Call> cases[] = {
        {"SetFps", [](VarnekHandle x) { return apiEncoderSetFps(x, 50.0); }},
        {"preset", [](VarnekHandle x) { return apiEncoderSetOutputFormat(x, 2304); }},
    };
    for (const auto& [name, call] : cases) {
        SCOPED_TRACE(name);
        // Both media's pushes wait on their own streams' signals.
        StreamTable& streams = inst()->output.Streams();
        // The counters have to be read before the call, and anew in each round because the first
        // call has already moved them. Only a rise is asked for, not an exact number, so a setter
        // may signal more than once.
        const uint64_t video = streams.Room(StreamId::kVideo).Seen();
        const uint64_t audio = streams.Room(StreamId::kAudio).Seen();
        EXPECT_EQ(call(h), 1);
        EXPECT_GT(streams.Room(StreamId::kVideo).Seen(), video);
        EXPECT_GT(streams.Room(StreamId::kAudio).Seen(), audio);
    }
}

}  // namespace
}  // namespace varnek::test
