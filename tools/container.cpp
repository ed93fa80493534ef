/*
 * Works out which muxer and default encoders suit an output path, and whether that path may be
 * written. The choice goes from the lowercased extension through a small rule table to FFmpeg's
 * own guess, and a default encoder is kept only if the muxer accepts its codec. Limits that FFmpeg
 * does not list are met in two ways: a table of frame sizes, and a trial header written to memory
 * to see whether a second audio stream fits. ChooseContainer hands its error text back to the
 * caller, while CheckOutputPath prints its own to stderr and may ask a question there.
 */
#include "container.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace varnek_encode {

namespace {

// Extensions the library maps to a muxer itself, where FFmpeg's guess
// fails or differs.
struct ExtensionRule {
    // Lowercase and with its dot, because it is compared as is with the result of LowerExtension.
    const char* extension;
    const char* muxer;
};
constexpr ExtensionRule kLibraryRules[] = {
    {".dat", "mpeg"}, {".f4v", "flv"},  {".mtv", "amv"},  {".m4r", "mp4"},
    {".m4b", "mp4"},  {".divx", "avi"}, {".xvid", "avi"}, {".qlv", "mp4"},
};

// Only the last path component counts, so "/a.b/Clip.MP4" gives ".mp4" and "/a.b/clip" gives
// nothing. A name whose only dot comes first, such as ".mkv", is a hidden file without an
// extension.
std::string LowerExtension(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = base.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::string();
    std::string ext = base.substr(dot);
    // The cast to unsigned char matters for non-ASCII names: tolower is undefined for negative
    // values other than EOF.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// Empty means that no default exists: the format names no codec, this FFmpeg build has no encoder
// for it, or the container refuses it.
std::string DefaultEncoder(const AVOutputFormat* format, AVCodecID id) {
    if (id == AV_CODEC_ID_NONE) return std::string();
    const AVCodec* c = avcodec_find_encoder(id);
    if (!c || !ContainerTakes(format, c)) return std::string();
    return c->name;
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Returns false in every case, so that a check can report and give up in one return statement.
bool Fail(const std::string& text) {
    std::fprintf(stderr, "varnek-encode: %s\n", text.c_str());
    return false;
}

bool FailErrno(const std::string& path, int err, const std::string& more = "") {
    return Fail(path + ": " + std::strerror(err) + more);
}

}  // namespace

// On failure only error is set and out keeps its old contents; on success error is left alone.
bool ChooseContainer(const std::string& path, Container* out, std::string* error) {
    const std::string ext = LowerExtension(path);
    if (ext.empty()) {
        *error = "'" + path + "' has no extension to choose the container by (such as .mp4, .mkv, .mp3)";
        return false;
    }
    const AVOutputFormat* format = nullptr;
    for (const ExtensionRule& r : kLibraryRules)
        if (ext == r.extension) format = av_guess_format(r.muxer, nullptr, nullptr);
    // Also reached when a rule matched but this FFmpeg build lacks the muxer it names, since that
    // lookup gives null.
    if (!format) format = av_guess_format(nullptr, path.c_str(), nullptr);
    if (!format) {
        *error = "unknown container for " + ext + " ('" + path + "')";
        return false;
    }
    out->format = format;
    out->name = format->name;
    out->video_encoder = DefaultEncoder(format, format->video_codec);
    out->audio_encoder = DefaultEncoder(format, format->audio_codec);
    // A picture codec beside an audio codec is for cover art (.mp3, .flac).
    out->holds_video = format->video_codec != AV_CODEC_ID_NONE &&
                       !(format->video_codec == AV_CODEC_ID_PNG && format->audio_codec != AV_CODEC_ID_NONE);
    // Without this, a cover art format would still offer its picture encoder as the default for
    // video.
    if (!out->holds_video) out->video_encoder.clear();
    out->holds_audio = format->audio_codec != AV_CODEC_ID_NONE;
    return true;
}

// An empty result means the size is fine or the encoder is not one of the two restricted here.
// Otherwise the text lists the sizes that would work: H.261 at 640x480 gives "176x144 and
// 352x288".
std::string SizesRefused(const AVCodec* encoder, int width, int height) {
    struct Size {
        int w, h;
    };
    // The encoders refuse any other size in avcodec_open2, and neither
    // lists its sizes in AVCodec.
    static const Size kH263[] = {{128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}};
    static const Size kH261[] = {{176, 144}, {352, 288}};
    const Size* begin = nullptr;
    size_t count = 0;
    if (encoder && encoder->id == AV_CODEC_ID_H263) {
        begin = kH263;
        count = sizeof kH263 / sizeof kH263[0];
    } else if (encoder && encoder->id == AV_CODEC_ID_H261) {
        begin = kH261;
        count = sizeof kH261 / sizeof kH261[0];
    }
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        if (begin[i].w == width && begin[i].h == height) return "";
        if (i > 0) text += i + 1 == count ? " and " : ", ";
        text += std::to_string(begin[i].w) + "x" + std::to_string(begin[i].h);
    }
    return text;
}

// An exact encoder name wins over a codec name, which picks FFmpeg's default encoder for that
// codec. Null means the name is unknown, is of the other media type, or names a codec this build
// cannot encode.
const AVCodec* ResolveEncoder(const std::string& name, AVMediaType type) {
    const AVCodec* c = avcodec_find_encoder_by_name(name.c_str());
    if (c && c->type == type) return c;
    const AVCodecDescriptor* d = avcodec_descriptor_get_by_name(name.c_str());
    if (d && d->type == type) return avcodec_find_encoder(d->id);
    // The library writes MPEG-4 Visual with that tag for these names.
    if (type == AVMEDIA_TYPE_VIDEO && (name.find("xvid") != std::string::npos || name.find("divx") != std::string::npos))
        return avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    return nullptr;
}

// The query answers 0 only for a definite no. A negative value means the muxer cannot tell, and
// that counts as accepted here.
bool ContainerTakes(const AVOutputFormat* format, const AVCodec* encoder) {
    return avformat_query_codec(format, encoder->id, FF_COMPLIANCE_NORMAL) != 0;
}

namespace {

// How far an output with `streams` audio streams of the codec gets: 0 not
// set up, 1 the muxer's set-up (where most count their streams), 2 the
// header too (some count there, others need what only an encoder gives).
int HeaderTakes(const AVOutputFormat* format, AVCodecID codec, int rate, int channels, int streams) {
    AVFormatContext* oc = nullptr;
    if (avformat_alloc_output_context2(&oc, format, nullptr, nullptr) < 0 || !oc) return 0;
    // The trial output goes to a memory buffer, so the probe leaves no file behind.
    bool ok = avio_open_dyn_buf(&oc->pb) >= 0;
    for (int i = 0; ok && i < streams; ++i) {
        AVStream* st = avformat_new_stream(oc, nullptr);
        ok = st != nullptr;
        if (!ok) break;
        st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
        st->codecpar->codec_id = codec;
        st->codecpar->sample_rate = rate;
        av_channel_layout_default(&st->codecpar->ch_layout, channels);
        st->time_base = AVRational{1, rate};
    }
    // Before the library starts no other thread logs: a refusal here is an
    // answer, not an error to show.
    const int level = av_log_get_level();
    av_log_set_level(AV_LOG_QUIET);
    int reached = 0;
    if (ok && avformat_init_output(oc, nullptr) >= 0) reached = avformat_write_header(oc, nullptr) >= 0 ? 2 : 1;
    av_log_set_level(level);
    // avformat_free_context does not free pb, so the buffer has to be closed and its bytes freed
    // first.
    if (oc->pb) {
        uint8_t* bytes = nullptr;
        avio_close_dyn_buf(oc->pb, &bytes);
        av_free(bytes);
        oc->pb = nullptr;
    }
    avformat_free_context(oc);
    return reached;
}

}  // namespace

// Compares two streams with one instead of asking for full success, because a header can fail even
// for one stream when encoder data is absent. Reaching 2 with one stream and 0 with two means no;
// 1 and 1 means yes. If even one stream gets nowhere, the answer is yes as well.
bool HoldsSeveralAudioStreams(const AVOutputFormat* format, AVCodecID codec, int rate, int channels) {
    // These formats do not write through pb, so the memory probe does not apply to them.
    if (format->flags & AVFMT_NOFILE) return true;
    if (codec == AV_CODEC_ID_NONE) codec = format->audio_codec;
    // A rate of zero would give the trial stream the invalid time base 1/0.
    if (rate <= 0) rate = 48000;
    if (channels <= 0) channels = 2;
    const int one = HeaderTakes(format, codec, rate, channels, 1);
    return HeaderTakes(format, codec, rate, channels, 2) >= one;
}

void PrintEncoders() {
    for (AVMediaType type : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}) {
        std::printf("%s encoders (--%s):\n", type == AVMEDIA_TYPE_VIDEO ? "Video" : "Audio",
                    type == AVMEDIA_TYPE_VIDEO ? "vcodec" : "acodec");
        // Starting from null again makes the second pass walk the whole codec list anew.
        void* it = nullptr;
        while (const AVCodec* c = av_codec_iterate(&it))
            if (av_codec_is_encoder(c) && c->type == type)
                std::printf("  %-22s %s\n", c->name, c->long_name ? c->long_name : "");
    }
}

// Creates and opens nothing. declined becomes true only when the question was asked and not
// answered with yes, which lets the caller tell a refusal from an error; both return false.
bool CheckOutputPath(const std::string& input, const std::string& output, Options::Overwrite overwrite,
                     bool* declined) {
    *declined = false;
    struct stat out_st;
    if (stat(output.c_str(), &out_st) != 0) {
        // Only a missing file leads on to the folder check; other errors, such as a denied search
        // along the path, end here.
        if (errno != ENOENT) return FailErrno(output, errno);
        // A dangling link would be created through; its target's folder counts.
        const std::string dir = DirectoryOf(output);
        struct stat dir_st;
        if (stat(dir.c_str(), &dir_st) != 0)
            return FailErrno(output, errno, " (the folder '" + dir + "' cannot be reached)");
        if (!S_ISDIR(dir_st.st_mode)) return FailErrno(output, ENOTDIR, " ('" + dir + "' is not a folder)");
        // Adding an entry to a folder takes both write and search permission.
        if (access(dir.c_str(), W_OK | X_OK) != 0)
            return FailErrno(output, errno, " (no new file can be made in '" + dir + "')");
        return true;
    }
    if (!input.empty()) {
        struct stat in_st;
        // Device and inode together identify a file, so links and other spellings of the input
        // path are caught too. This comes before the overwrite modes, so -y cannot get past it.
        if (stat(input.c_str(), &in_st) == 0 && in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino)
            return Fail("'" + output + "' is the input file itself; refusing to write over it (choose another -o)");
    }
    if (S_ISDIR(out_st.st_mode)) return FailErrno(output, EISDIR);
    if (overwrite == Options::kNever) return Fail("'" + output + "' already exists; not overwritten (-n)");
    if (overwrite == Options::kAsk) {
        // The question goes to stderr and the answer comes from stdin, so both must be terminals;
        // otherwise a script could hang or feed its data in as the answer.
        if (!isatty(STDIN_FILENO) || !isatty(STDERR_FILENO))
            return Fail("'" + output + "' already exists; -y overwrites it, -n never does");
        std::fprintf(stderr, "File '%s' already exists. Overwrite? [y/N] ", output.c_str());
        std::fflush(stderr);
        std::string answer;
        // The match is exact: end of input, an empty line and even "Yes" all count as no.
        if (!std::getline(std::cin, answer) || (answer != "y" && answer != "Y" && answer != "yes")) {
            *declined = true;
            return Fail("not overwriting '" + output + "'");
        }
    }
    if (access(output.c_str(), W_OK) != 0) return FailErrno(output, errno);
    return true;
}

}  // namespace varnek_encode
