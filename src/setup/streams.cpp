// Output streams: an encoder context per encoded stream, or a stream copy.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
}

#include "base/result.h"
#include "log/debug_log.h"
#include "platform/hw_encoder.h"
#include "setup/setup.h"
#include "video/picture_conversion.h"

namespace varnek {

namespace {

// A live output's FLV needs the codec configuration up front whatever the
// file's container; MPEG-TS and the files take it either way.
void SetGlobalHeader(const AVFormatContext* oc, AVCodecContext* ctx, bool live) {
    if ((oc->oformat->flags & AVFMT_GLOBALHEADER) || live) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
}

// The stream's codec type is set at once so that FindStreamByType sees it
// before the encoder parameters arrive with the codec opening.
int32_t NewStream(EncoderInstance* inst, AVMediaType type, AVStream** out, int track = 0) {
    AVStream* st = avformat_new_stream(inst->output.ctx(), nullptr);
    if (!st) return VARNEK_ERR_NEW_STREAM;
    st->codecpar->codec_type = type;
    // Matroska writes each track's default flag as given, and players skip a
    // file whose tracks are none of them default. The output has one stream
    // per medium and audio track 0, so each is its medium's default; a copy
    // takes the source's. The other audio tracks are there to choose from.
    const char* muxer = inst->output.ctx()->oformat->name;
    if (track == 0 && (strncmp(muxer, "matroska", 8) == 0 || strcmp(muxer, "webm") == 0))
        st->disposition |= AV_DISPOSITION_DEFAULT;
    const bool video = type == AVMEDIA_TYPE_VIDEO;
    const EncoderConfig& cfg = inst->TrackSnapshot(track);
    const char* title = video ? cfg.video_title : cfg.audio_title;
    const char* language = video ? cfg.video_language : cfg.audio_language;
    if (!video) inst->Track(track)->SetStreamIndex(st->index);
    if (title[0]) av_dict_set(&st->metadata, "title", title, 0);
    if (language[0]) av_dict_set(&st->metadata, "language", language, 0);
    *out = st;
    return kOk;
}

// The instance's context for the stream (encoder null for a stream copy).
int32_t AddStreamContext(EncoderInstance* inst, const AVStream* st, const AVCodec* encoder, AVCodecContext** out) {
    StreamEncoder se;
    se.stream_index = st->index;
    if (encoder) se.codec_name = encoder->name;
    se.ctx.reset(avcodec_alloc_context3(encoder));
    if (!se.ctx) return VARNEK_ERR_CODEC_CONTEXT;
    se.ctx->codec_type = st->codecpar->codec_type;
    SetGlobalHeader(inst->output.ctx(), se.ctx.get(), inst->snapshot.live_count > 0);
    *out = se.ctx.get();
    inst->output.Encoders().push_back(std::move(se));
    return kOk;
}

const AVCodec* FindEncoder(const EncoderInstance* inst, const char* name, AVMediaType type) {
    const AVCodec* c = name[0] ? FindEncoderByName(name) : nullptr;
    if (c && c->type != type) c = nullptr;
    if (!c) {
        AVCodecID id = av_guess_codec(inst->output.ctx()->oformat, nullptr, inst->output.ctx()->url, nullptr, type);
        if (id != AV_CODEC_ID_NONE) c = avcodec_find_encoder(id);
        // A name the host gave that names no such encoder: the container's
        // default takes the stream, as hosts may rely on, but not unsaid.
        if (name[0]) {
            const char* medium = type == AVMEDIA_TYPE_VIDEO ? "video" : "audio";
            const char* instead = c ? c->name : "none";
            av_log(inst->output.ctx(), AV_LOG_WARNING, "no %s encoder named '%s'; the container's default (%s) is used\n",
                   medium, name, instead);
            DebugLogf("%s encoder: none named %s; the container's default: %s", medium, name, instead);
        }
    }
    return c;
}

// Text that is a number to its last character is taken as the tag value, in decimal, hex or octal.
// Other text supplies up to four characters, first one in the lowest byte, missing ones zero. So
// "avc1" and "0x31637661" give the same tag, while "1234" is the number 1234.
uint32_t ParseCodecTag(const char* text) {
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so a stale value would make a good number
    // look bad.
    errno = 0;
    long v = strtol(text, &end, 0);
    if (end != text && *end == '\0' && errno == 0) return static_cast<uint32_t>(v);
    uint8_t b[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4 && text[i]; ++i) b[i] = static_cast<uint8_t>(text[i]);
    return MKTAG(b[0], b[1], b[2], b[3]);
}

// Brings a time base to lowest terms, for example 2/50 to 1/25.
AVRational ReducedTimeBase(AVRational tb) {
    int num = 0, den = 0;
    av_reduce(&num, &den, tb.num, tb.den, INT32_MAX);
    return AVRational{num, den};
}

// The source codec tag survives only where the muxer would map it back to
// the same codec, or has no tag of its own for it.
uint32_t CopiedCodecTag(const AVFormatContext* oc, const AVCodecParameters* src) {
    const AVCodecTag* const* table = oc->oformat->codec_tag;
    if (!table || av_codec_get_id(table, src->codec_tag) == src->codec_id ||
        av_codec_get_tag(table, src->codec_id) == 0)
        return src->codec_tag;
    // A zero tag leaves the choice to the muxer, which could otherwise refuse the header over a
    // tag it assigns to another codec.
    return 0;
}

void CopyRotation(const AVStream* src, AVStream* st) {
    const AVDictionaryEntry* e = av_dict_get(src->metadata, "rotate", nullptr, 0);
    if (e && e->value) {
        av_dict_set(&st->metadata, "rotate", e->value, 0);
        av_log(nullptr, AV_LOG_INFO, "NewVideoStream rotate:%s", e->value);
    }
    // FFmpeg 5.1 carries rotation as a display matrix, not as "rotate".
    size_t size = 0;
    const uint8_t* m = av_stream_get_side_data(src, AV_PKT_DATA_DISPLAYMATRIX, &size);
    // A display matrix is nine 32-bit values, so fewer than 36 bytes cannot be read as one.
    // Rotation is optional: a missing matrix or a failed allocation ends the copy without failing
    // the stream.
    if (!m || size < 9 * sizeof(int32_t)) return;
    uint8_t* dst = av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, size);
    if (!dst) return;
    memcpy(dst, m, size);
    if (!e) {
        const double ccw = av_display_rotation_get(reinterpret_cast<const int32_t*>(m));
        if (std::isfinite(ccw)) {
            // FFmpeg reports the angle counterclockwise and the log gives it clockwise: -90
            // becomes 450 % 360 = 90, and 90 becomes 270. The stored matrix is not changed by
            // this.
            long cw = (360 - std::lround(ccw)) % 360;
            if (cw < 0) cw += 360;
            if (cw != 0) av_log(nullptr, AV_LOG_INFO, "NewVideoStream rotate:%ld", cw);
        }
    }
}

int32_t NewVideoStreamCopy(EncoderInstance* inst) {
    const AVStream* src = inst->snapshot.video_org_stream;
    AVStream* st = nullptr;
    AVCodecContext* ctx = nullptr;
    int32_t r = NewStream(inst, AVMEDIA_TYPE_VIDEO, &st);
    if (r == kOk) r = AddStreamContext(inst, st, nullptr, &ctx);
    if (r != kOk) return r;
    st->disposition = src->disposition;
    if (avcodec_parameters_copy(st->codecpar, src->codecpar) < 0) return VARNEK_ERR_VIDEO_COPY_PARAMS;
    st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    st->codecpar->codec_tag = CopiedCodecTag(inst->output.ctx(), src->codecpar);
    st->time_base = ReducedTimeBase(src->time_base);
    AVRational sar{0, 1};
    if (src->sample_aspect_ratio.num) sar = src->sample_aspect_ratio;
    else if (src->codecpar->sample_aspect_ratio.num) sar = src->codecpar->sample_aspect_ratio;
    st->sample_aspect_ratio = sar;
    st->codecpar->sample_aspect_ratio = sar;
    st->avg_frame_rate = src->avg_frame_rate;
    CopyRotation(src, st);
    if (avcodec_parameters_to_context(ctx, st->codecpar) < 0) return VARNEK_ERR_VIDEO_COPY_PARAMS;
    ctx->time_base = st->time_base;
    return kOk;
}

int32_t NewAudioStreamCopy(EncoderInstance* inst, int track) {
    AVStream* st = nullptr;
    int32_t r = NewStream(inst, AVMEDIA_TYPE_AUDIO, &st, track);
    if (r != kOk) return r;
    const AVStream* src = inst->TrackSnapshot(track).audio_org_stream;
    if (!src) return VARNEK_ERR_AUDIO_COPY_NO_SOURCE;
    AVCodecContext* ctx = nullptr;
    r = AddStreamContext(inst, st, nullptr, &ctx);
    if (r != kOk) return r;
    if (static_cast<int64_t>(src->codecpar->extradata_size) + 32 > INT32_MAX) return VARNEK_ERR_AUDIO_COPY_EXTRADATA;
    if (avcodec_parameters_copy(st->codecpar, src->codecpar) < 0) return VARNEK_ERR_AUDIO_COPY_PARAMS;
    st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    st->codecpar->codec_tag = 0;
    st->time_base = ReducedTimeBase(src->time_base);
    if (avcodec_parameters_to_context(ctx, st->codecpar) < 0) return VARNEK_ERR_AUDIO_COPY_PARAMS;
    ctx->time_base = st->time_base;
    return kOk;
}

// Before the file exists: an encoder or muxer that cannot carry the layout
// would otherwise fail on opening, or write channels nothing plays back.
int32_t CheckAudioLayout(EncoderInstance* inst, const EncoderConfig& cfg, const AVCodec* encoder,
                         const AVChannelLayout& layout) {
    const int channels = cfg.channels;
    char name[64] = "no layout";
    if (channels <= kMaxEncodedChannels) av_channel_layout_describe(&layout, name, sizeof name);
    bool carried = channels <= kMaxEncodedChannels;
    // Mono and stereo stay as they always were: an encoder refusing them
    // says so itself when it opens.
    if (carried && channels > 2 && encoder->ch_layouts) {
        carried = false;
        for (const AVChannelLayout* l = encoder->ch_layouts; l->nb_channels; ++l)
            if (av_channel_layout_compare(l, &layout) == 0) carried = true;
    }
    char what[160];
    if (!carried) {
        snprintf(what, sizeof what, "%s encoder, %d channels (%s)", encoder->name, channels, name);
        return inst->report.last_error.Fail("apiEncoderEncode", VARNEK_ERR_AUDIO_LAYOUT, what);
    }
    // FLV tells mono from stereo and nothing more.
    const char* muxer = inst->output.ctx()->oformat->name;
    if (channels > 2 && strcmp(muxer, "flv") == 0) {
        snprintf(what, sizeof what, "%s muxer, %d channels (%s)", muxer, channels, name);
        return inst->report.last_error.Fail("apiEncoderEncode", VARNEK_ERR_AUDIO_LAYOUT_CONTAINER, what);
    }
    return kOk;
}

}  // namespace

int32_t NewVideoStream(EncoderInstance* inst) {
    if (inst->snapshot.video_org_stream) return NewVideoStreamCopy(inst);

    AVStream* st = nullptr;
    int32_t r = NewStream(inst, AVMEDIA_TYPE_VIDEO, &st);
    if (r != kOk) return r;
    const AVCodec* encoder = FindEncoder(inst, inst->snapshot.video_codec, AVMEDIA_TYPE_VIDEO);
    if (!encoder) return VARNEK_ERR_NO_VIDEO_ENCODER;
    AVCodecContext* ctx = nullptr;
    r = AddStreamContext(inst, st, encoder, &ctx);
    if (r != kOk) return r;
    FindStreamEncoder(inst, st->index)->codec_name = StreamEncoderName(inst->snapshot.video_codec, encoder);

    if (inst->snapshot.video_tag[0]) ctx->codec_tag = ParseCodecTag(inst->snapshot.video_tag);
    ctx->pix_fmt = EncoderPictureFormat(static_cast<AVPixelFormat>(inst->snapshot.src_pix_fmt),
                                        static_cast<AVPixelFormat>(inst->snapshot.out_pix_fmt), encoder->pix_fmts);
    ctx->codec_id = encoder->id;
    ChoosePixelFormat(ctx, encoder);
    if (ctx->pix_fmt != inst->snapshot.out_pix_fmt) {
        inst->snapshot.out_pix_fmt = ctx->pix_fmt;
        inst->video->ResetConversion();
        r = AllocEncodeFrame(inst);
        if (r < 0) return r;
    }
    ctx->width = inst->snapshot.out_width;
    ctx->height = inst->snapshot.out_height;

    // The rate goes through a three-decimal text, as hosts configured it.
    char text[64];
    snprintf(text, sizeof text, "%.3f", inst->snapshot.fps.get());
    AVRational rate{0, 1};
    if (av_parse_video_rate(&rate, text) < 0 || rate.num <= 0 || rate.den <= 0) return VARNEK_ERR_BAD_FPS;
    if (encoder->supported_framerates) rate = encoder->supported_framerates[av_find_nearest_q_idx(rate, encoder->supported_framerates)];
    ctx->time_base = AVRational{rate.den, rate.num};
    ctx->framerate = rate;

    st->sample_aspect_ratio = ctx->sample_aspect_ratio;
    if (inst->snapshot.aspect != 0.0 && ctx->width > 0 && ctx->height > 0) {
        ctx->sample_aspect_ratio = av_d2q(inst->snapshot.aspect * ctx->height / ctx->width, 255);
        st->sample_aspect_ratio = ctx->sample_aspect_ratio;
    }
    if (ctx->rc_initial_buffer_occupancy == 0) ctx->rc_initial_buffer_occupancy = ctx->rc_buffer_size * 3 / 4;

    char bitrate[16];
    snprintf(bitrate, sizeof bitrate, "%d", inst->snapshot.video_bitrate);
    SetCodecOption(&inst->snapshot, "b:v", bitrate);

    st->codecpar->codec_id = encoder->id;
    st->time_base = ctx->time_base;  // a hint; the muxer fixes it in the header
    st->avg_frame_rate = rate;
    return kOk;
}

int32_t NewAudioStream(EncoderInstance* inst, int track) {
    EncoderConfig& cfg = inst->TrackSnapshot(track);
    if (cfg.audio_copy == 1) return NewAudioStreamCopy(inst, track);

    AVStream* st = nullptr;
    int32_t r = NewStream(inst, AVMEDIA_TYPE_AUDIO, &st, track);
    if (r != kOk) return r;
    const AVCodec* encoder = FindEncoder(inst, cfg.audio_codec, AVMEDIA_TYPE_AUDIO);
    if (!encoder) return VARNEK_ERR_NO_AUDIO_ENCODER;
    AVCodecContext* ctx = nullptr;
    r = AddStreamContext(inst, st, encoder, &ctx);
    if (r != kOk) return r;

    if (cfg.mp3_vbr_quality >= 0) {
        ctx->flags |= AV_CODEC_FLAG_QSCALE;
        ctx->global_quality = cfg.mp3_vbr_quality * FF_QP2LAMBDA;
    } else {
        char bitrate[16];
        snprintf(bitrate, sizeof bitrate, "%d", cfg.audio_bitrate);
        SetCodecOption(&cfg, "b:a", bitrate);
    }
    ctx->codec_id = encoder->id;
    // FFmpeg 5.1 encoders refuse an unspecified layout.
    av_channel_layout_uninit(&ctx->ch_layout);
    ctx->ch_layout = LayoutForChannels(cfg.channels, encoder->id);
    r = CheckAudioLayout(inst, cfg, encoder, ctx->ch_layout);
    if (r != kOk) return r;
    ctx->sample_rate = cfg.sample_rate;
    ChooseSampleRate(ctx, encoder, cfg.sample_rate_from_host != 0);
    ctx->sample_fmt = static_cast<AVSampleFormat>(cfg.sample_fmt);
    ChooseSampleFormat(ctx, encoder);
    ctx->time_base = AVRational{1, ctx->sample_rate};

    // The resampler must produce what the encoder takes: a substituted rate
    // is carried back like a substituted format, or the audio plays at the
    // wrong speed.
    if (ctx->sample_fmt != cfg.sample_fmt || ctx->sample_rate != cfg.sample_rate) {
        cfg.sample_fmt = ctx->sample_fmt;
        cfg.sample_rate = ctx->sample_rate;
        r = SetupResampler(inst, track);
        if (r < 0) return r;
    }
    st->codecpar->codec_id = encoder->id;
    st->time_base = ctx->time_base;
    return kOk;
}

void ChoosePixelFormat(AVCodecContext* ctx, const AVCodec* encoder) {
    if (!encoder->pix_fmts) return;
    AVPixelFormat best = AV_PIX_FMT_NONE;
    for (const AVPixelFormat* p = encoder->pix_fmts; *p != AV_PIX_FMT_NONE; ++p) {
        // Every encoder lists its formats on every start: a trace, not a warning.
        av_log(nullptr, AV_LOG_VERBOSE, " *p:%d \n", *p);
        best = av_find_best_pix_fmt_of_2(best, *p, ctx->pix_fmt, 0, nullptr);
        if (*p == ctx->pix_fmt) return;
    }
    if (ctx->pix_fmt != AV_PIX_FMT_NONE) ctx->pix_fmt = best;
}

void ChooseSampleRate(AVCodecContext* ctx, const AVCodec* encoder, bool host_rate) {
    if (!encoder->supported_samplerates) return;
    int best = 0;
    long best_dist = INT32_MAX;
    for (const int* r = encoder->supported_samplerates; *r; ++r) {
        long dist = std::labs(static_cast<long>(ctx->sample_rate) - *r);
        if (dist < best_dist) {
            best_dist = dist;
            best = *r;
        }
    }
    // Only a rate the host asked for is worth a warning when it is replaced;
    // the library's default rate simply becomes one the codec takes.
    if (best_dist != 0)
        av_log(ctx, host_rate ? AV_LOG_WARNING : AV_LOG_VERBOSE, "Requested sampling rate unsupported using closest supported (%d)\n", best);
    ctx->sample_rate = best;
}

void ChooseSampleFormat(AVCodecContext* ctx, const AVCodec* encoder) {
    const AVSampleFormat* list = encoder->sample_fmts;
    if (!list) return;
    for (const AVSampleFormat* p = list; *p != AV_SAMPLE_FMT_NONE; ++p)
        if (*p == ctx->sample_fmt) return;
    const AVCodecDescriptor* desc = avcodec_descriptor_get(encoder->id);
    if (desc && (desc->props & AV_CODEC_PROP_LOSSLESS) && ctx->sample_fmt > list[0])
        av_log(nullptr, AV_LOG_ERROR, "Conversion will not be lossless.\n");
    // The host never chooses the encoder's sample format: the library
    // converts to whatever the encoder takes, as it does on every start.
    if (const char* name = av_get_sample_fmt_name(ctx->sample_fmt))
        av_log(nullptr, AV_LOG_VERBOSE, "Incompatible sample format '%s' for codec '%s', auto-selecting format '%s'\n",
               name, encoder->name, av_get_sample_fmt_name(list[0]));
    ctx->sample_fmt = list[0];
}

}  // namespace varnek
