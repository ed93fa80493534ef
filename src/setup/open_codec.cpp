// Codec opening: each encoder gets the entries of codec_opts that apply to it.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/result.h"
#include "log/debug_log.h"
#include "log/traces.h"
#include "platform/hw_encoder.h"
#include "setup/setup.h"

namespace varnek {

namespace {

// Walks the output streams, picks the configuration for each encoded one, filters its codec_opts
// down to what the encoder knows, opens the encoder and copies the opened context's parameters
// back to the stream. The filter resolves the specifier behind a key's colon first, then rewords
// the entry for libx264, then looks the name up. Streams and their contexts must exist beforehand,
// and the header must be written afterwards, since it is built from the parameters filled in here.
// A hardware H.264 encoder that fails to open is swapped for libx264 and the same stream is tried
// again.
struct DictDeleter {
    void operator()(AVDictionary* d) const { av_dict_free(&d); }
};
using DictPtr = std::unique_ptr<AVDictionary, DictDeleter>;

// The tuning set is written in the option language of older libx264
// wrappers. These entries mean something else (or nothing) to FFmpeg 5.1's
// wrapper, so they are given to it in its own terms.
struct X264Rename {
    // Compared with the entry's name after its stream specifier has been cut off.
    const char* key;
    const char* value;  // null: any value
    const char* new_key;
    const char* new_value;  // null: value unchanged
};
// The first row that fits wins. A null value passes the host's value through, so me_method=hex
// becomes motion-est=hex, while coder=1 fits no row and stays as it is.
constexpr X264Rename kX264Renames[] = {
    {"coder", "0", "coder", "cavlc"},
    // Literal names switch partitions on; the intent is none at all.
    {"partitions", "-parti8x8-parti4x4-partp8x8-partb8x8", "partitions", "none"},
    {"me_method", nullptr, "motion-est", nullptr},
    {"wpredp", "0", "weightp", "none"},
    {"direct-pred", "1", "direct-pred", "spatial"},
    {"aq-mode", "0", "aq-mode", "none"},
    {"b-pyramid", "0", "b-pyramid", "none"},
};

// Compares the whole name, so libx264rgb does not get the translation.
bool IsLibx264(const AVCodec* encoder) { return strcmp(encoder->name, "libx264") == 0; }

// Rewrites name and value in place. no_deblock is only ever set, so one matching entry is enough
// for the whole dictionary.
void TranslateForX264(std::string* name, std::string* value, bool* no_deblock) {
    for (const auto& r : kX264Renames) {
        if (*name != r.key || (r.value && *value != r.value)) continue;
        *name = r.new_key;
        if (r.new_value) *value = r.new_value;
        return;
    }
    // The wrapper ignores the loop-filter flag; x264 itself must be told.
    if (*name == "flags" && value->find("-loop") != std::string::npos) *no_deblock = true;
}

// Looks an option up from its class alone, without an object: the fake-object flag makes
// av_opt_find read cls as a pointer to a class pointer. An option counts only if it carries all
// the bits in flags.
bool KnownOption(const AVClass* const* cls, const char* name, int flags) {
    return av_opt_find(const_cast<AVClass**>(cls), name, nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ) != nullptr;
}

AVMediaType TypeOfLetter(char c) {
    switch (c) {
        case 'v': return AVMEDIA_TYPE_VIDEO;
        case 'a': return AVMEDIA_TYPE_AUDIO;
        case 's': return AVMEDIA_TYPE_SUBTITLE;
        case 'd': return AVMEDIA_TYPE_DATA;
        case 't': return AVMEDIA_TYPE_ATTACHMENT;
        // Unknown lets the caller go on to the program form of a specifier.
        default: return AVMEDIA_TYPE_UNKNOWN;
    }
}

SpecifierMatch Matches(bool yes) { return yes ? SpecifierMatch::kYes : SpecifierMatch::kNo; }

}  // namespace

// Tries the forms in turn: empty, stream index, media letter with an optional position, then
// program id with an optional position. A well-formed specifier that names no stream gives kNo;
// kInvalid is kept for text that fits no form.
SpecifierMatch MatchStreamSpecifier(AVFormatContext* ctx, const AVStream* st, const char* specifier) {
    if (*specifier == '\0') return SpecifierMatch::kYes;
    if (isdigit(static_cast<unsigned char>(*specifier))) return Matches(strtol(specifier, nullptr, 0) == st->index);
    const AVMediaType type = TypeOfLetter(*specifier);
    if (type != AVMEDIA_TYPE_UNKNOWN) {
        if (st->codecpar->codec_type != type) return SpecifierMatch::kNo;
        if (specifier[1] != ':') return SpecifierMatch::kYes;
        const long n = strtol(specifier + 2, nullptr, 0);
        if (n < 0) return SpecifierMatch::kNo;
        long count = 0;
        // Positions count from 0 among streams of this type. With video, audio, audio, "a:1" skips
        // stream 0, counts stream 1 as 0 and stops at stream 2, which is then compared with st.
        for (unsigned i = 0; i < ctx->nb_streams; ++i) {
            if (ctx->streams[i]->codecpar->codec_type != type) continue;
            if (count++ == n) return Matches(ctx->streams[i] == st);
        }
        return SpecifierMatch::kNo;
    }
    if (specifier[0] == 'p' && specifier[1] == ':') {
        char* end = nullptr;
        const long id = strtol(specifier + 2, &end, 0);
        for (unsigned i = 0; i < ctx->nb_programs; ++i) {
            const AVProgram* p = ctx->programs[i];
            if (p->id != id) continue;
            // After the id, a second number is a position in that program's own stream list, not a
            // stream index: "p:5:0" means the first stream listed by program 5.
            if (*end == ':') {
                const long n = strtol(end + 1, nullptr, 0);
                return Matches(n >= 0 && n < static_cast<long>(p->nb_stream_indexes) &&
                               p->stream_index[n] == static_cast<unsigned>(st->index));
            }
            for (unsigned j = 0; j < p->nb_stream_indexes; ++j)
                if (p->stream_index[j] == static_cast<unsigned>(st->index)) return SpecifierMatch::kYes;
        }
        return SpecifierMatch::kNo;
    }
    av_log(ctx, AV_LOG_ERROR, "Invalid stream specifier: %s.\n", specifier);
    return SpecifierMatch::kInvalid;
}

// Builds a new dictionary in which the keys have lost their specifiers. For a video stream "b:v"
// becomes "b"; for an audio stream that entry is skipped. When two entries end up under one name,
// the later one replaces the earlier.
AVDictionary* FilterCodecOptions(AVDictionary* options, const AVCodec* encoder, AVFormatContext* ctx,
                                 const AVStream* st) {
    if (!encoder) return nullptr;
    int flags = ctx->oformat ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
    // Stays 0 for other media, which switches off the prefixed names below.
    char letter = 0;
    switch (encoder->type) {
        case AVMEDIA_TYPE_VIDEO: flags |= AV_OPT_FLAG_VIDEO_PARAM; letter = 'v'; break;
        case AVMEDIA_TYPE_AUDIO: flags |= AV_OPT_FLAG_AUDIO_PARAM; letter = 'a'; break;
        case AVMEDIA_TYPE_SUBTITLE: flags |= AV_OPT_FLAG_SUBTITLE_PARAM; letter = 's'; break;
        default: break;
    }
    const AVClass* generic = avcodec_get_class();
    const bool x264 = IsLibx264(encoder);
    bool no_deblock = false;

    DictPtr result;
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(options, "", e, AV_DICT_IGNORE_SUFFIX))) {
        // Work on a copy: the caller's dictionary is only read.
        std::string name = e->key;
        const size_t colon = name.find(':');
        if (colon != std::string::npos) {
            const SpecifierMatch m = MatchStreamSpecifier(ctx, st, e->key + colon + 1);
            if (m == SpecifierMatch::kNo) continue;
            if (m == SpecifierMatch::kInvalid) return nullptr;
            name.resize(colon);
        }
        std::string value = e->value;
        if (x264) TranslateForX264(&name, &value, &no_deblock);
        // av_dict_set may replace the dictionary pointer, so ownership leaves the smart pointer
        // for the call and returns afterwards.
        AVDictionary* d = result.release();
        if (KnownOption(&generic, name.c_str(), flags) ||
            (encoder->priv_class && KnownOption(&encoder->priv_class, name.c_str(), flags))) {
            // The full name goes first, so the prefix is tried only when neither the generic nor
            // the encoder's private options know it.
            av_dict_set(&d, name.c_str(), value.c_str(), 0);
        } else if (letter && name.size() > 1 && name[0] == letter && KnownOption(&generic, name.c_str() + 1, flags)) {
            // The media letter is dropped: "vqmin" reaches a video encoder as "qmin".
            av_dict_set(&d, name.c_str() + 1, value.c_str(), 0);
        }
        result.reset(d);
    }
    // Done after the loop so that x264-params from the dictionary is already present, whatever the
    // entry order, and is extended rather than overwritten.
    if (no_deblock) {
        AVDictionary* d = result.release();
        const AVDictionaryEntry* p = av_dict_get(d, "x264-params", nullptr, 0);
        std::string params = p && p->value[0] ? std::string(p->value) + ":no-deblock=1" : "no-deblock=1";
        av_dict_set(&d, "x264-params", params.c_str(), 0);
        result.reset(d);
    }
    return result.release();
}

namespace {

// The configuration a stream's encoder is opened with: its audio track's, or
// the snapshot.
EncoderConfig& ConfigOfStream(EncoderInstance* inst, const AVStream* st) {
    // Track 0 and video fall through to the instance's snapshot; the other tracks are recognised
    // by the stream index stored when their stream was made.
    if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
        for (int k = 1; k < kMaxAudioTracks; ++k)
            if (inst->Track(k) && inst->Track(k)->StreamIndex() == st->index) return inst->TrackSnapshot(k);
    return inst->snapshot;
}

}  // namespace

int32_t OpenCodec(EncoderInstance* inst) {
    AVFormatContext* oc = inst->output.ctx();
    for (unsigned i = 0; oc && i < oc->nb_streams; ++i) {
        AVStream* st = oc->streams[i];
        if (!st) return kOk;
        StreamEncoder* se = FindStreamEncoder(inst, static_cast<int>(i));
        // Copied streams need a context too, so this check comes before they are skipped.
        if (!se || !se->ctx) return VARNEK_ERR_STREAM_NO_CONTEXT;
        const AVMediaType type = st->codecpar->codec_type;
        const EncoderConfig& cfg = ConfigOfStream(inst, st);
        // A copy already has its source's parameters, and there is no encoder to open.
        if ((type == AVMEDIA_TYPE_AUDIO && cfg.audio_copy == 1) ||
            (type == AVMEDIA_TYPE_VIDEO && inst->snapshot.video_org_stream))
            continue;
        // Comes round again only after libx264 has replaced a hardware encoder; the other paths
        // break or return. Encoder and options are looked up afresh each time, because the filter
        // depends on the encoder.
        for (;;) {
            const AVCodec* encoder = FindEncoderByName(se->codec_name.c_str());
            if (!encoder) return VARNEK_ERR_STREAM_NO_ENCODER;
            AVDictionary* opts = FilterCodecOptions(cfg.codec_opts.get(), encoder, oc, st);
            int32_t failure = kOk;
            int r = 0;
            if (opts) {
                r = OpenEncoder(se->codec_name.c_str(), se->ctx.get(), encoder, &opts);
                av_dict_free(&opts);  // what the encoder did not take is not reported
                if (r < 0) failure = VARNEK_ERR_ENCODER_OPEN_OPTIONS;
            } else {
                r = OpenEncoder(se->codec_name.c_str(), se->ctx.get(), encoder, nullptr);
                if (r < 0) failure = VARNEK_ERR_ENCODER_OPEN;
            }
            const char* medium = type == AVMEDIA_TYPE_VIDEO ? "video" : "audio";
            if (failure == kOk) {
                // Takes the name from the opened context, so after a fallback the statistics show
                // the encoder really in use.
                inst->report.stats.SetEncoder(type == AVMEDIA_TYPE_VIDEO ? Medium::kVideo : Medium::kAudio,
                                              se->ctx->codec->name);
                break;
            }
            // A hardware H.264 encoder without its device: libx264 takes the stream.
            if (type != AVMEDIA_TYPE_VIDEO || !IsHwH264EncoderName(se->codec_name.c_str())) {
                inst->report.last_error.Record("apiEncoderEncode", failure, r, "%s encoder %s, avcodec_open2", medium,
                                               se->codec_name.c_str());
                return failure;
            }
            DebugLog(trace::kHwOpenFailed);
            // Not a failure of the start, but the host may want to know why.
            inst->report.last_error.Record("apiEncoderEncode", 0, r,
                                           "video encoder %s (libx264 took over), avcodec_open2",
                                           se->codec_name.c_str());
            inst->report.stats.SetHwFallback();
            // Stored in the stream's own entry, so the next pass looks up libx264 and a further
            // failure is reported under that name.
            se->codec_name = "libx264";
            SetX264Options(inst);
        }
        // Extra data (avcC, AudioSpecificConfig) exists only once the encoder is open.
        if (avcodec_parameters_from_context(st->codecpar, se->ctx.get()) < 0) return VARNEK_ERR_STREAM_PARAMS;
        st->time_base = se->ctx->time_base;
    }
    DebugLogf(trace::kOpenCodecStep, trace::kOpenCodecDone);
    return kOk;
}

}  // namespace varnek
