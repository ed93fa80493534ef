/*
 * Checks the state behind an encoder handle before any encoding is started. The tests act through
 * the public calls and then use FromHandle to look at the instance's configuration directly. They
 * cover the starting values, the separation of two live instances and the replacing of codec
 * options. Each test closes the handles it creates.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "instance/encoder_instance.h"
#include "varnek/varnek.h"

namespace varnek {
namespace {

TEST(Instance, FreshInstanceHoldsTheDefaults) {
    VarnekHandle h = apiEncoderCreate();
    ASSERT_NE(h, nullptr);
    const EncoderInstance* inst = FromHandle(h);
    EXPECT_STREQ(inst->config.video_codec, "libx264");
    EXPECT_STREQ(inst->config.audio_codec, "aac");
    EXPECT_EQ(inst->config.out_width, 320);
    EXPECT_EQ(inst->config.out_height, 240);
    EXPECT_EQ(inst->config.fps, 8.0);
    EXPECT_EQ(inst->config.sample_rate, 44100);
    EXPECT_EQ(inst->config.channels, 2);
    EXPECT_EQ(inst->config.audio_bitrate, 16000);
    EXPECT_EQ(inst->config.video_bitrate, 200000);
    EXPECT_EQ(inst->config.src_pix_fmt, AV_PIX_FMT_BGRA);
    EXPECT_EQ(inst->config.out_pix_fmt, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(inst->config.src_sample_fmt, AV_SAMPLE_FMT_S16);
    EXPECT_EQ(inst->config.sample_fmt, AV_SAMPLE_FMT_S16);
    EXPECT_EQ(inst->config.ns_sample_rate, 32000);
    EXPECT_EQ(inst->config.mp3_vbr_quality, -1);
    EXPECT_EQ(inst->config.hw_enabled, 0);
    EXPECT_EQ(inst->config.has_video, 0);
    EXPECT_EQ(inst->config.has_audio, 0);
    // A null dictionary is FFmpeg's empty one, so no option has been stored yet.
    EXPECT_EQ(inst->config.codec_opts.get(), nullptr);
    // The muxer context and both packet queues do not exist before a start.
    EXPECT_EQ(inst->output.ctx(), nullptr);
    EXPECT_FALSE(inst->video->QueueReady());
    EXPECT_FALSE(inst->audio->QueueReady());
    EXPECT_EQ(apiEncoderClose(h), 1);
}

TEST(Instance, TwoInstancesAreIndependent) {
    VarnekHandle a = apiEncoderCreate();
    VarnekHandle b = apiEncoderCreate();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(a, b);
    EXPECT_EQ(apiEncoderSetVideoBitrate(a, 500), 1);
    EXPECT_EQ(FromHandle(b)->config.video_bitrate, 200000);
    EXPECT_EQ(apiEncoderClose(a), 1);
    // Closing one instance must leave the other usable, so b is changed only after a is gone. The
    // setter takes thousands: 700 is stored as 700000.
    EXPECT_EQ(apiEncoderSetVideoBitrate(b, 700), 1);
    EXPECT_EQ(FromHandle(b)->config.video_bitrate, 700000);
    EXPECT_EQ(apiEncoderClose(b), 1);
}

TEST(Instance, SetCodecOptionReplacesAnExistingKey) {
    VarnekHandle h = apiEncoderCreate();
    EncoderInstance* inst = FromHandle(h);
    EXPECT_EQ(SetCodecOption(&inst->config, "g", "25"), 1);
    EXPECT_EQ(SetCodecOption(&inst->config, "bf", "0"), 1);
    EXPECT_EQ(SetCodecOption(&inst->config, "g", "50"), 1);
    // Three calls leave two entries, because the second "g" overwrote the first instead of being
    // appended.
    EXPECT_EQ(av_dict_count(inst->config.codec_opts.get()), 2);
    // Without flags the lookup returns the first match, so a leftover "25" would show up here.
    const AVDictionaryEntry* e = av_dict_get(inst->config.codec_opts.get(), "g", nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value, "50");
    EXPECT_EQ(apiEncoderClose(h), 1);
}

}  // namespace
}  // namespace varnek
