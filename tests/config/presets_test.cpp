/*
 * Checks that one output-format code fills a whole group of encoder settings and leaves the rest
 * of the configuration alone. The expected tables are spelled out by hand and applied to a
 * ConfigView snapshot, which is compared whole with one taken after the call, so an extra write
 * shows as well as a missing one. Presets merge into the codec options already present, and later
 * setters win over the fields they filled. Unknown codes and target names still answer 1 but
 * change nothing.
 */
#include <gtest/gtest.h>

#include "config/config_view.h"
#include "config/presets.h"
#include "instance/encoder_instance.h"
#include "varnek/varnek.h"

namespace varnek::test {
namespace {

constexpr double kNtscVcdFps = 30000.0 / 1001.0;
constexpr double kNtscDvdFps = 29.97;
// 30000/1001 is about 29.97003, some 0.00003 above 29.97. The tests compare rates with exact
// equality, so they can catch a mix-up only while these two doubles differ.
static_assert(kNtscVcdFps != kNtscDvdFps, "the two NTSC rates must be told apart");

Options VcdOptions(const char* gop) {
    return {{"gop", gop}, {"b:v", "1150000"}, {"minrate", "0"}, {"packetsize", "2324"}, {"muxrate", "1411200"}};
}
Options DvdOptions(const char* gop) {
    return {{"gop", gop},         {"b:v", "6000000"},     {"maxrate", "9000000"}, {"minrate", "0"},
            {"bufsize", "1835008"}, {"packetsize", "2048"}, {"muxrate", "10080000"}};
}

// The fields a preset sets, written into a view of a fresh instance.
void ApplyVcd(ConfigView& v, bool ntsc) {
    v.video_codec = "mpeg1video", v.audio_codec = "mp2", v.format_name = "vcd";
    v.out_width = 352, v.out_height = ntsc ? 240 : 288, v.fps = ntsc ? kNtscVcdFps : 25.0;
    v.gop_size = ntsc ? 18 : 15, v.video_bitrate = 1150000;
    v.audio_bitrate = 224000, v.sample_rate = 44100, v.channels = 2;
    v.codec_opts = VcdOptions(ntsc ? "18" : "15");
}
void ApplyDvd(ConfigView& v, bool ntsc) {
    v.video_codec = "mpeg2video", v.audio_codec = "ac3", v.format_name = "dvd";
    v.out_width = 720, v.out_height = ntsc ? 480 : 576, v.fps = ntsc ? kNtscDvdFps : 25.0;
    v.gop_size = ntsc ? 18 : 15, v.video_bitrate = 6000000;
    v.audio_bitrate = 448000, v.sample_rate = 48000, v.channels = 2;
    v.codec_opts = DvdOptions(ntsc ? "18" : "15");
}

class OutputFormat : public InstanceTest {};

TEST_F(OutputFormat, PresetCodesSetTheirWholeTable) {
    const struct {
        int32_t code;
        void (*apply)(ConfigView&, bool);
        bool ntsc;
    } cases[] = {
        {2304, ApplyDvd, false}, {2305, ApplyDvd, true}, {2308, ApplyVcd, false}, {2309, ApplyVcd, true},
    };
    for (const auto& c : cases) {
        VarnekHandle x = apiEncoderCreate();
        ASSERT_NE(x, nullptr);
        // Input configuration and the path are no part of a preset.
        ASSERT_EQ(apiEncoderSetImageSize(x, 640, 480), 1);
        ASSERT_EQ(apiEncoderSetOutputPath(x, "/tmp/disc.mpg"), 1);
        ASSERT_EQ(apiEncoderSetVideoCodec(x, "xvid"), 1);
        // Taken after the setters above and before the preset, so the input size and path carry
        // over into the expectation. The codec does not: "xvid" has stored "mpeg4" by now, and the
        // preset must replace it.
        ConfigView expected = ConfigView::Of(&FromHandle(x)->config);
        c.apply(expected, c.ntsc);
        EXPECT_EQ(apiEncoderSetOutputFormat(x, c.code), 1) << c.code;
        EXPECT_EQ(ConfigView::Of(&FromHandle(x)->config), expected) << c.code;
        apiEncoderClose(x);
    }
}

TEST_F(OutputFormat, NtscRatesAreTheirExactDoubles) {
    ASSERT_EQ(apiEncoderSetOutputFormat(h, 2309), 1);
    EXPECT_EQ(inst()->config.fps, kNtscVcdFps);
    ASSERT_EQ(apiEncoderSetOutputFormat(h, 2305), 1);
    EXPECT_EQ(inst()->config.fps, kNtscDvdFps);
}

TEST_F(OutputFormat, VcdAfterDvdKeepsTheDvdOnlyOptions) {
    ASSERT_EQ(apiEncoderSetOutputFormat(h, 2304), 1);
    ASSERT_EQ(apiEncoderSetOutputFormat(h, 2309), 1);
    // h already carries the DVD values, so the defaults come from a second instance. The view is
    // used after that instance closes and must therefore hold its own copies.
    VarnekHandle fresh = apiEncoderCreate();
    ConfigView expected = ConfigView::Of(&FromHandle(fresh)->config);
    apiEncoderClose(fresh);
    ApplyVcd(expected, true);
    // The VCD table has no entry under these two keys, so nothing overwrites what the DVD preset
    // left. The five keys both tables share, such as "gop", take the VCD text.
    expected.codec_opts["maxrate"] = "9000000";
    expected.codec_opts["bufsize"] = "1835008";
    EXPECT_EQ(view(), expected);
}

TEST_F(OutputFormat, SettersAfterAPresetOverrideIt) {
    ASSERT_EQ(apiEncoderSetVideoBitrate(h, 500), 1);
    // Despite its name this call stores the value, here 99, which the preset then replaces with
    // 15.
    ASSERT_EQ(apiEncoderGetGopSize(h, 99), 1);
    ASSERT_EQ(apiEncoderSetFps(h, 60.0), 1);
    ASSERT_EQ(apiEncoderSetOutputFormat(h, 2304), 1);
    EXPECT_EQ(inst()->config.video_bitrate, 6000000);
    EXPECT_EQ(inst()->config.gop_size, 15);
    EXPECT_EQ(inst()->config.fps, 25.0);

    ASSERT_EQ(apiEncoderSetVideoCodec(h, "h264"), 1);
    ASSERT_EQ(apiEncoderSetVideoBitrate(h, 4000), 1);
    ASSERT_EQ(apiEncoderGetGopSize(h, 30), 1);
    ASSERT_EQ(apiEncoderSetAudioEncodeContext(h, 1, 44100), 1);
    EXPECT_STREQ(inst()->config.video_codec, "libx264");
    EXPECT_EQ(inst()->config.video_bitrate, 4000000);
    EXPECT_EQ(inst()->config.gop_size, 30);
    EXPECT_EQ(inst()->config.channels, 1);
    // The entries stay until close; the stream set-up replaces "b:v" later.
    EXPECT_EQ(OptionsOf(inst()->config.codec_opts.get()), DvdOptions("15"));
}

TEST_F(OutputFormat, PspRangeAndOtherCodes) {
    // The PSP codes run from 256 to 335 inclusive. 2304 + 0x10000 has 2304 in its low 16 bits, so
    // it would pass for a DVD code if the value were cut to 16 bits.
    const struct {
        int32_t code;
        const char* format_name;  // null: nothing changes at all
    } cases[] = {
        {256, "psp"}, {300, "psp"}, {335, "psp"}, {255, nullptr}, {336, nullptr}, {0, nullptr}, {-1, nullptr},
        {-2304, nullptr}, {2303, nullptr}, {2306, nullptr}, {2307, nullptr}, {2310, nullptr},
        {2304 + 0x10000, nullptr}, {INT32_MIN, nullptr},
    };
    for (const auto& c : cases) {
        VarnekHandle x = apiEncoderCreate();
        ConfigView expected = ConfigView::Of(&FromHandle(x)->config);
        if (c.format_name) expected.format_name = c.format_name;
        EXPECT_EQ(apiEncoderSetOutputFormat(x, c.code), 1) << c.code;
        EXPECT_EQ(ConfigView::Of(&FromHandle(x)->config), expected) << c.code;
        EXPECT_EQ(FromHandle(x)->config.codec_opts.get(), nullptr) << c.code;
        apiEncoderClose(x);
    }
}

TEST_F(OutputFormat, UnknownTargetChangesNothing) {
    const ConfigView before = view();
    EXPECT_EQ(SetTargetPreset(&inst()->config, "secam-dvd"), 1);
    EXPECT_EQ(SetTargetPreset(&inst()->config, "pal-svcd"), 1);
    EXPECT_EQ(view(), before);
}

}  // namespace
}  // namespace varnek::test
