/*
 * Turns a target name or a numeric format code into a set of encoder settings. SetOutputFormat
 * maps a code either to the PSP muxer name or to a preset name for SetTargetPreset, which finds
 * the table row and writes it through the ordinary setters. Each call overwrites the fields it
 * covers, so a setter called afterwards wins.
 */
#include "config/presets.h"

#include <cstring>

#include "config/setters.h"
#include "base/result.h"

namespace varnek {
namespace {

struct Option {
    const char* key;
    const char* value;
};

struct Preset {
    const char* target;
    const char* video_codec;
    const char* audio_codec;
    const char* format_name;
    int32_t width;
    int32_t height;
    double fps;
    int32_t gop;
    int32_t video_kbps;
    // The DVD rows fill all 7 places and have no null key, so a reader must stop at the array's
    // end as well. The VCD rows use 5 and the rest are null.
    Option options[7];  // in the order they are added; ends at a null key
    int32_t audio_kbps;
    int32_t sample_rate;
    int32_t channels;
};

// The two NTSC rates differ on purpose: VCD uses 30000/1001, DVD the decimal
// 29.97; the stream set-up snaps both to the MPEG rate 30000/1001.
const Preset kPresets[] = {
    {"pal-vcd", "mpeg1video", "mp2", "vcd", 352, 288, 25.0, 15, 1150,
     {{"gop", "15"}, {"b:v", "1150000"}, {"minrate", "0"}, {"packetsize", "2324"}, {"muxrate", "1411200"}},
     224, 44100, 2},
    {"ntsc-vcd", "mpeg1video", "mp2", "vcd", 352, 240, 30000.0 / 1001.0, 18, 1150,
     {{"gop", "18"}, {"b:v", "1150000"}, {"minrate", "0"}, {"packetsize", "2324"}, {"muxrate", "1411200"}},
     224, 44100, 2},
    {"pal-dvd", "mpeg2video", "ac3", "dvd", 720, 576, 25.0, 15, 6000,
     {{"gop", "15"}, {"b:v", "6000000"}, {"maxrate", "9000000"}, {"minrate", "0"}, {"bufsize", "1835008"},
      {"packetsize", "2048"}, {"muxrate", "10080000"}},
     448, 48000, 2},
    {"ntsc-dvd", "mpeg2video", "ac3", "dvd", 720, 480, 29.97, 18, 6000,
     {{"gop", "18"}, {"b:v", "6000000"}, {"maxrate", "9000000"}, {"minrate", "0"}, {"bufsize", "1835008"},
      {"packetsize", "2048"}, {"muxrate", "10080000"}},
     448, 48000, 2},
};

// N comes from the destination array, so each field is limited by its own size. The last byte is
// set by hand because strncpy adds no terminator to a text that fills its limit.
template <size_t N>
void CopyName(char (&dst)[N], const char* src) {
    static_assert(N >= 16, "field too small for a preset name");
    std::strncpy(dst, src, N - 1);
    dst[N - 1] = '\0';
}

}  // namespace

int32_t SetTargetPreset(EncoderConfig* cfg, const char* target) {
    const Preset* p = nullptr;
    for (const Preset& candidate : kPresets)
        if (std::strcmp(candidate.target, target) == 0) p = &candidate;
    // The match is exact and case-sensitive. An unknown name counts as success and leaves cfg
    // untouched.
    if (!p) return kOk;

    CopyName(cfg->video_codec, p->video_codec);
    CopyName(cfg->audio_codec, p->audio_codec);
    CopyName(cfg->format_name, p->format_name);
    SetOutputSize(cfg, p->width, p->height);
    SetFps(cfg, p->fps);
    // The encoders ignore "gop" and replace "b:v" from video_bitrate, so a
    // compliant file needs the fields themselves set too.
    SetGopSize(cfg, p->gop);
    // The setter takes kbps and multiplies by 1000: 1150 becomes 1150000, the figure the row's
    // "b:v" option also carries. Keep the two equal when editing a row.
    SetVideoBitrate(cfg, p->video_kbps);
    for (const Option& o : p->options) {
        if (!o.key) break;
        SetCodecOption(cfg, o.key, o.value);
    }
    SetAudioBitrate(cfg, p->audio_kbps);
    // Channels come before the rate here, the reverse of their order in Preset. The call also
    // marks the sample rate as set by the host.
    SetAudioEncodeContext(cfg, p->channels, p->sample_rate);
    return kOk;
}

int32_t SetOutputFormat(EncoderConfig* cfg, int32_t code) {
    // Only the muxer name changes in this range; codecs, size and rates stay as they were.
    if (code >= 0x100 && code <= 0x14F) {
        CopyName(cfg->format_name, "psp");
        return kOk;
    }
    switch (code) {
        case 0x900: return SetTargetPreset(cfg, "pal-dvd");
        case 0x901: return SetTargetPreset(cfg, "ntsc-dvd");
        case 0x904: return SetTargetPreset(cfg, "pal-vcd");
        case 0x905: return SetTargetPreset(cfg, "ntsc-vcd");
        default: return kOk;
    }
}

}  // namespace varnek
