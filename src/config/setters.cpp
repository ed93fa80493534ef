#include "config/setters.h"

#include <cstdio>
#include <cstring>

#include "base/result.h"
#include "output/crash_safe.h"

namespace varnek {
namespace {

// Host texts may come without a terminator inside the field's size; never
// read past it. Returns false when the text does not fit.
bool CopyBoundedText(char* dst, size_t dst_size, const char* src) {
    const size_t len = strnlen(src, dst_size);
    if (len >= dst_size) return false;
    std::memcpy(dst, src, len + 1);
    return true;
}

// Names are ANSI text: fold ASCII only, so the result does not depend on the
// process locale.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The lower-cased copy of a host codec name and its length; false when the
// name is null, empty or does not fit the codec name fields.
bool LowerCodecName(const char* name, char (&lower)[kCodecNameSize], size_t* len) {
    if (!name) return false;
    *len = strnlen(name, kCodecNameSize);
    if (*len == 0 || *len >= kCodecNameSize) return false;
    for (size_t i = 0; i < *len; ++i) lower[i] = AsciiLower(name[i]);
    lower[*len] = '\0';
    return true;
}

bool IsCopy(const char* lower) { return std::strcmp(lower, "copy") == 0; }

// 32-bit product as the host interface defines it, wrapped rather than
// left undefined when it does not fit.
int32_t KbpsToBps(int32_t kbps) {
    return static_cast<int32_t>(static_cast<uint32_t>(kbps) * 1000u);
}

struct NameRule {
    const char* contains;
    const char* codec;
    const char* tag;  // null: the tag stays as it is
};

// First match wins, so the order matters.
constexpr NameRule kVideoRules[] = {
    {"xvid", "mpeg4", "xvid"},
    {"h264", "libx264", nullptr},
    {"divx", "mpeg4", "divx"},
    {"vp8", "libvpx", nullptr},
    {"hevc", "libx265", nullptr},
};

constexpr NameRule kAudioRules[] = {
    {"mp3", "libmp3lame", nullptr},
    {"aac", "aac", nullptr},  // also covers "mpeg4aac"
    {"amr_nb", "libopencore_amrnb", nullptr},
    {"amr_wb", "libopencore_amrwb", nullptr},
    {"vorbis", "libvorbis", nullptr},
};

template <size_t N>
const NameRule* FindRule(const NameRule (&rules)[N], const char* lower) {
    for (const NameRule& r : rules)
        if (std::strstr(lower, r.contains)) return &r;
    return nullptr;
}

}  // namespace

int32_t SetCodecOption(EncoderConfig* config, const char* key, const char* value) {
    config->codec_opts.Set(key, value);
    return kOk;
}

int32_t SetImageSize(EncoderConfig* cfg, int32_t width, int32_t height) {
    cfg->src_width = width;
    cfg->src_height = height;
    cfg->has_video = 1;
    return kOk;
}

int32_t SetImageFormat(EncoderConfig* cfg, int32_t code) {
    AVPixelFormat fmt;
    switch (code) {
        case VARNEK_IMAGE_RGBA_OR_BGRA: fmt = AV_PIX_FMT_BGRA; break;  // BGRA here, unlike per picture
        case VARNEK_IMAGE_NV21: fmt = AV_PIX_FMT_NV21; break;
        case VARNEK_IMAGE_NV12: fmt = AV_PIX_FMT_NV12; break;
        case VARNEK_IMAGE_YUV420P: fmt = AV_PIX_FMT_YUV420P; break;
        case VARNEK_IMAGE_RGBA: fmt = AV_PIX_FMT_RGBA; break;
        case VARNEK_IMAGE_BGRA: fmt = AV_PIX_FMT_BGRA; break;
        default: return VARNEK_ERR_IMAGE_FORMAT;
    }
    cfg->src_pix_fmt = fmt;
    return kOk;
}

int32_t SetOutputSize(EncoderConfig* cfg, int32_t width, int32_t height) {
    cfg->out_width = width;
    cfg->out_height = height;
    return kOk;
}

int32_t SetOutputPath(EncoderConfig* cfg, const char* path) {
    if (!path) return VARNEK_ERR_OUTPUT_PATH;
    // An over-long path is refused rather than cut: a cut path would write
    // some other file.
    if (!CopyBoundedText(cfg->output_path, kOutputPathSize, path)) return VARNEK_ERR_OUTPUT_PATH;
    return kOk;
}

int32_t SetHeaderMetadata(EncoderConfig* cfg, const HeaderMetadata& metadata) {
    cfg->metadata = metadata;
    return kOk;
}

// The file's time base is fixed by the start's rate and each picture is
// stamped with its frame number, so a rate the pushes paced by after the
// start would stretch or squeeze the video against the capture times and the
// audio. Once started, the rate stays; a value the start would refuse is
// refused as the start refuses it.
int32_t RateChangeAfterStart(const EncoderConfig& cfg, double fps) {
    if (!FpsTakenByStart(fps)) return VARNEK_ERR_BAD_FPS;
    return fps == cfg.fps.get() ? kOk : VARNEK_ERR_SET_AFTER_START;
}

// The start built the one path the pictures take; another mode would be
// answered 1 and ignored.
int32_t PushModeChangeAfterStart(const EncoderConfig& cfg, int32_t mode) {
    return mode == cfg.push_mode ? kOk : VARNEK_ERR_SET_AFTER_START;
}

int32_t SetFps(EncoderConfig* cfg, double fps) {
    cfg->fps = fps;
    return kOk;
}

int32_t SetVideoBitrate(EncoderConfig* cfg, int32_t kbps) {
    cfg->video_bitrate = KbpsToBps(kbps);
    return kOk;
}

int32_t SetVideoProfile(EncoderConfig* cfg, const char* profile) {
    // The profile is not used for encoding; only the text is checked.
    if (!profile || profile[0] == '\0') return VARNEK_ERR_VIDEO_PROFILE;
    return kOk;
}

int32_t SetVideoCodec(EncoderConfig* cfg, const char* name) {
    char lower[kCodecNameSize];
    size_t len = 0;
    if (!LowerCodecName(name, lower, &len)) return VARNEK_ERR_VIDEO_CODEC_NAME;
    // Video stream copy is chosen by the source stream alone.
    if (IsCopy(lower)) return kOk;
    if (const NameRule* r = FindRule(kVideoRules, lower)) {
        std::strcpy(cfg->video_codec, r->codec);
        if (r->tag) std::strcpy(cfg->video_tag, r->tag);
    } else {
        std::memcpy(cfg->video_codec, name, len + 1);
    }
    return kOk;
}

int32_t SetGopSize(EncoderConfig* cfg, int32_t gop) {
    cfg->gop_size = gop;
    return kOk;
}

int32_t SetAspect(EncoderConfig* cfg, double aspect) {
    cfg->aspect = aspect;
    return kOk;
}

int32_t SetAudioSrcContext(EncoderConfig* cfg, int32_t channels, int32_t sample_rate, int32_t bits_per_sample) {
    // The bits per sample are not used: the sample format stays as it is.
    cfg->src_channels = channels;
    cfg->src_sample_rate = sample_rate;
    cfg->has_audio = 1;
    return kOk;
}

int32_t SetAudioSrcContext2(EncoderConfig* cfg, int32_t channels, int32_t sample_rate, int32_t sample_fmt) {
    cfg->src_channels = channels;
    cfg->src_sample_rate = sample_rate;
    cfg->src_sample_fmt = sample_fmt;  // the host's own FFmpeg release numbers it
    cfg->has_audio = 1;
    return kOk;
}

int32_t SetAudioBitrate(EncoderConfig* cfg, int32_t kbps) {
    cfg->audio_bitrate = KbpsToBps(kbps);
    return kOk;
}

int32_t SetAudioEncodeContext(EncoderConfig* cfg, int32_t channels, int32_t sample_rate) {
    cfg->channels = channels;
    cfg->sample_rate = sample_rate;
    cfg->sample_rate_from_host = 1;
    return kOk;
}

int32_t SetAudioCodec(EncoderConfig* cfg, const char* name) {
    char lower[kCodecNameSize];
    size_t len = 0;
    if (!LowerCodecName(name, lower, &len)) return VARNEK_ERR_AUDIO_CODEC_NAME;
    if (IsCopy(lower)) {
        cfg->audio_copy = 1;
        return kOk;
    }
    if (const NameRule* r = FindRule(kAudioRules, lower))
        std::strcpy(cfg->audio_codec, r->codec);
    else
        std::memcpy(cfg->audio_codec, name, len + 1);
    return kOk;
}

int32_t EnableNs(EncoderConfig* cfg) {
    cfg->ns_enabled = 1;
    return kOk;
}

int32_t SetNsLevel(EncoderConfig* cfg, int32_t level) {
    cfg->ns_level = level;
    return kOk;
}

int32_t SetMp3VbrQuality(EncoderConfig* cfg, int32_t quality) {
    if (static_cast<uint32_t>(quality) > 9u) return VARNEK_ERR_MP3_QUALITY;
    cfg->mp3_vbr_quality = quality;
    return kOk;
}

int32_t SetVideoPktPushMode(EncoderConfig* cfg, int32_t mode) {
    cfg->push_mode = mode;
    return kOk;
}

int32_t EnableHw(EncoderConfig* cfg) {
    cfg->hw_enabled = 1;
    return kOk;
}

int32_t SetAudioOrgStream(EncoderConfig* cfg, AVStream* stream) {
    cfg->audio_org_stream = stream;
    cfg->has_audio = 1;
    return kOk;
}

int32_t SetVideoOrgStream(EncoderConfig* cfg, AVStream* stream) {
    cfg->video_org_stream = stream;
    cfg->has_video = 1;
    return kOk;
}

int32_t SetCrashSafe(EncoderConfig* cfg, int32_t interval_ms) {
    if (!CrashSafeIntervalValid(interval_ms)) return VARNEK_ERR_CRASH_SAFE_INTERVAL;
    cfg->crash_safe_ms = interval_ms;
    return kOk;
}

namespace {

bool WholeUtf8(const char* s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (*p) {
        const int extra = *p < 0x80 ? 0 : (*p & 0xE0) == 0xC0 ? 1 : (*p & 0xF0) == 0xE0 ? 2 : (*p & 0xF8) == 0xF0 ? 3 : -1;
        if (extra < 0) return false;
        ++p;
        for (int i = 0; i < extra; ++i, ++p)
            if ((*p & 0xC0) != 0x80) return false;
    }
    return true;
}

}  // namespace

int32_t SetStreamInfo(EncoderConfig* cfg, AVMediaType type, const char* title_utf8, const char* language) {
    return SetStreamInfo(cfg, type, -1, title_utf8, language);
}

int32_t SetStreamInfo(EncoderConfig* cfg, AVMediaType type, int track, const char* title_utf8, const char* language) {
    const bool other_track = type == AVMEDIA_TYPE_AUDIO && track > 0 && track < VARNEK_AUDIO_TRACKS_MAX;
    char* title = type == AVMEDIA_TYPE_VIDEO ? cfg->video_title
                  : other_track              ? cfg->tracks[track].title
                                             : cfg->audio_title;
    char* lang = type == AVMEDIA_TYPE_VIDEO ? cfg->video_language
                 : other_track              ? cfg->tracks[track].language
                                            : cfg->audio_language;
    constexpr size_t kTitleSize = sizeof cfg->video_title;
    static_assert(sizeof cfg->tracks[0].title == kTitleSize && sizeof cfg->tracks[0].language == 4, "info fields");
    if (title_utf8 && (strnlen(title_utf8, kTitleSize) >= kTitleSize || !WholeUtf8(title_utf8)))
        return VARNEK_ERR_STREAM_TITLE;
    auto letter = [](char c) { return c >= 'a' && c <= 'z'; };
    if (language && !(strnlen(language, 4) == 3 && letter(language[0]) && letter(language[1]) && letter(language[2])))
        return VARNEK_ERR_STREAM_LANGUAGE;
    std::snprintf(title, kTitleSize, "%s", title_utf8 ? title_utf8 : "");
    std::snprintf(lang, sizeof cfg->video_language, "%s", language ? language : "");
    return kOk;
}

}  // namespace varnek
