// The configuration fields of an instance as one comparable value, and a
// fixture that owns one instance made through the exported functions.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <tuple>

#include "instance/encoder_instance.h"
#include "varnek/varnek.h"

namespace varnek::test {

using Options = std::map<std::string, std::string>;

// Copies the dictionary into a sorted map, so two sets of options compare equal whatever order
// they were added in. The empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing
// the last entry back in moves on to the next. A null dictionary gives an empty map.
inline Options OptionsOf(const AVDictionary* d) {
    Options out;
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX))) out[e->key] = e->value;
    return out;
}

// Texts and options are copied, so a view stays valid after its instance is closed and compares by
// content. The header metadata and the two source stream pointers are not part of it; tests check
// those directly. A new field has to be added to Of, Tie and the stream operator too, or a change
// to it goes unnoticed.
struct ConfigView {
    int32_t src_width, src_height, src_pix_fmt, has_video;
    int32_t out_width, out_height;
    std::string video_codec, video_tag;
    double fps, aspect;
    int32_t video_bitrate, gop_size;
    int32_t src_channels, src_sample_rate, src_sample_fmt, has_audio;
    int32_t channels, sample_rate;
    std::string audio_codec;
    int32_t audio_bitrate, audio_copy;
    std::string output_path, format_name;
    Options codec_opts;
    int32_t push_mode, ns_enabled, ns_level, mp3_vbr_quality, hw_enabled;

    // Aggregate initialisation goes by position, so this list must keep the order in which the
    // fields are declared.
    static ConfigView Of(const EncoderConfig* i) {
        return {i->src_width,    i->src_height,      i->src_pix_fmt,    i->has_video,
                i->out_width,    i->out_height,      i->video_codec,    i->video_tag,
                i->fps,          i->aspect,          i->video_bitrate,  i->gop_size,
                i->src_channels, i->src_sample_rate, i->src_sample_fmt, i->has_audio,
                i->channels,     i->sample_rate,     i->audio_codec,    i->audio_bitrate,
                i->audio_copy,   i->output_path,     i->format_name,    OptionsOf(i->codec_opts.get()),
                i->push_mode,    i->ns_enabled,      i->ns_level,       i->mp3_vbr_quality,
                i->hw_enabled};
    }
    // Returns references into this view, which hold only as long as the view itself.
    auto Tie() const {
        return std::tie(src_width, src_height, src_pix_fmt, has_video, out_width, out_height, video_codec,
                        video_tag, fps, aspect, video_bitrate, gop_size, src_channels, src_sample_rate,
                        src_sample_fmt, has_audio, channels, sample_rate, audio_codec, audio_bitrate,
                        audio_copy, output_path, format_name, codec_opts, push_mode, ns_enabled, ns_level,
                        mp3_vbr_quality, hw_enabled);
    }
    bool operator==(const ConfigView& o) const { return Tie() == o.Tie(); }
};

// gtest finds this operator through the namespace and uses it to print both views when a
// comparison fails.
inline std::ostream& operator<<(std::ostream& os, const ConfigView& v) {
    os << "{src " << v.src_width << "x" << v.src_height << " fmt " << v.src_pix_fmt << " hv " << v.has_video
       << ", out " << v.out_width << "x" << v.out_height << " " << v.video_codec << "/" << v.video_tag
       << " fps " << v.fps << " aspect " << v.aspect << " vbr " << v.video_bitrate << " gop " << v.gop_size
       << ", src audio " << v.src_channels << "ch " << v.src_sample_rate << " fmt " << v.src_sample_fmt
       << " ha " << v.has_audio << ", enc " << v.channels << "ch " << v.sample_rate << " " << v.audio_codec
       << " abr " << v.audio_bitrate << " copy " << v.audio_copy << ", path '" << v.output_path << "' fmt '"
       << v.format_name << "' opts {";
    for (const auto& [key, value] : v.codec_opts) os << key << "=" << value << " ";
    os << "}, push " << v.push_mode << " ns "
       << v.ns_enabled << "/" << v.ns_level << " mp3q " << v.mp3_vbr_quality << " hw " << v.hw_enabled << "}";
    return os;
}

// The instance with the snapshot an encode start takes, for tests that run
// single stages of the start.
inline EncoderInstance* Frozen(EncoderInstance* i) {
    // Later changes to config do not reach the snapshot, so call this after the last setter.
    i->snapshot = i->config;
    return i;
}

class InstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        h = apiEncoderCreate();
        ASSERT_NE(h, nullptr);
    }
    // A test that closes the instance itself must set h to null, or it would be closed a second
    // time here.
    void TearDown() override {
        if (h) {
            EXPECT_EQ(apiEncoderClose(h), 1);
        }
    }
    EncoderInstance* inst() const { return FromHandle(h); }
    ConfigView view() const { return ConfigView::Of(&inst()->config); }

    VarnekHandle h = nullptr;
};

}  // namespace varnek::test
