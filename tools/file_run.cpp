// Converts a media file: demuxes and decodes it with FFmpeg and pushes the
// pictures and PCM, or (--copy) pushes the demuxed packets themselves.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <libyuv/rotate.h>
#include <libyuv/rotate_argb.h>

#include "encoder.h"
#include "pause_keys.h"
#include "run.h"

namespace varnek_encode {

namespace {

struct InputDeleter {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsDeleter {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct SwrDeleter {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputDeleter>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;

std::string AvError(int err) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(err, text, sizeof text);
    return text;
}

// The library's code for a pixel format it takes as it is, or 0.
int ImageCode(int format, int width, int height) {
    const bool even = width % 2 == 0 && height % 2 == 0;  // packed 4:2:0 needs whole chroma samples
    switch (format) {
        case AV_PIX_FMT_NV12: return even ? VARNEK_IMAGE_NV12 : 0;
        case AV_PIX_FMT_NV21: return even ? VARNEK_IMAGE_NV21 : 0;
        case AV_PIX_FMT_YUV420P: return even ? VARNEK_IMAGE_YUV420P : 0;
        case AV_PIX_FMT_RGBA: return VARNEK_IMAGE_RGBA;
        case AV_PIX_FMT_BGRA: return VARNEK_IMAGE_BGRA;
        default: return 0;
    }
}

AVPixelFormat PixelFormatOf(int code) {
    switch (code) {
        case VARNEK_IMAGE_NV12: return AV_PIX_FMT_NV12;
        case VARNEK_IMAGE_NV21: return AV_PIX_FMT_NV21;
        case VARNEK_IMAGE_YUV420P: return AV_PIX_FMT_YUV420P;
        case VARNEK_IMAGE_RGBA: return AV_PIX_FMT_RGBA;
        default: return AV_PIX_FMT_BGRA;
    }
}

bool OpenDecoder(AVStream* st, CodecPtr* out, std::string* error) {
    const AVCodec* dec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!dec) {
        *error = std::string("no decoder for ") + avcodec_get_name(st->codecpar->codec_id);
        return false;
    }
    CodecPtr c(avcodec_alloc_context3(dec));
    if (!c) {
        *error = "out of memory";
        return false;
    }
    int err = avcodec_parameters_to_context(c.get(), st->codecpar);
    if (err >= 0) {
        c->pkt_timebase = st->time_base;
        err = avcodec_open2(c.get(), dec, nullptr);
    }
    if (err < 0) {
        *error = std::string("cannot open the ") + dec->name + " decoder: " + AvError(err);
        return false;
    }
    *out = std::move(c);
    return true;
}

// Decoded pictures in the form the library is told to expect (packed
// planes, the configured size and format, turned as the source's display
// matrix says), each pushed once per output frame it covers: the host
// does the rate conversion, so that the file has exactly the frames of
// the time it covers, and a picture is shown at its own time.
class PictureFeed {
public:
    struct Setup {
        int width = 0, height = 0;  // as pushed, turned already
        int code = 0;
        int rotate_cw = 0;  // 0, 90, 180 or 270
        AVRational time_base{1, 1};
        int64_t start_ms = 0;
        double out_fps = 25, source_fps = 25;
        int64_t limit_ms = -1;  // -1: none
    };

    PictureFeed(Encoder& enc, const Setup& setup) : enc_(enc), s_(setup), fmt_(PixelFormatOf(setup.code)) {
        const size_t size = static_cast<size_t>(av_image_get_buffer_size(fmt_, s_.width, s_.height, 1));
        held_.resize(size);
        if (s_.rotate_cw) upright_.resize(size);
    }

    // False when the push failed or the time limit is reached.
    bool Push(const AVFrame* f) {
        const int64_t ts = f->best_effort_timestamp;
        double ms = ts == AV_NOPTS_VALUE ? last_ms_ + 1000.0 / s_.source_fps
                                         : ts * av_q2d(s_.time_base) * 1000.0 - static_cast<double>(s_.start_ms);
        if (ms < 0) ms = 0;
        if (s_.limit_ms >= 0 && ms >= static_cast<double>(s_.limit_ms)) {
            limit_reached_ = true;
            return false;
        }
        tolerance_ms_ = ToleranceAt(ms);
        if (have_held_) {
            const int64_t slots = SlotsBefore(ms);
            if (slots > next_slot_) {
                if (!EmitHeld(slots)) return false;
            } else {
                enc_.CountHostDropped();  // replaced before any frame showed it
            }
        }
        last_ms_ = ms;
        const double duration = f->pkt_duration > 0 ? f->pkt_duration * av_q2d(s_.time_base) * 1000.0 : 0.0;
        held_end_ms_ = ms + (duration > 0 ? duration : 1000.0 / s_.source_fps);
        if (!Convert(f)) return false;
        have_held_ = true;
        return true;
    }

    // The last picture, for the frames up to its end or the time limit.
    bool Finish() {
        if (!have_held_) return true;
        double end = held_end_ms_;
        if (s_.limit_ms >= 0 && (limit_reached_ || end > static_cast<double>(s_.limit_ms)))
            end = static_cast<double>(s_.limit_ms);
        int64_t slots = SlotsBefore(end);
        if (slots <= next_slot_ && next_slot_ == 0) slots = 1;  // a single picture is still a frame
        have_held_ = false;
        return slots <= next_slot_ || EmitHeld(slots);
    }

    // Where the frames pushed so far end.
    double end_ms() const { return static_cast<double>(next_slot_) * 1000.0 / s_.out_fps; }

    // After an interrupt: the latest picture, for the frames that start
    // before ms, so that the pictures last as long as the sound.
    bool ExtendTo(double ms) {
        if (!have_held_) return true;
        return EmitHeld(static_cast<int64_t>(std::ceil(ms * s_.out_fps / 1000.0 - 1e-6)), true);
    }

private:
    // Output frames that start before a picture stamped ms, which shows
    // from the first frame whose time is past its stamp less the tolerance.
    int64_t SlotsBefore(double ms) const {
        return static_cast<int64_t>(std::ceil((ms - tolerance_ms_) * s_.out_fps / 1000.0 - 1e-6));
    }

    // How early a picture stamped ms may be shown. A stamp rounded to the
    // time base (whole milliseconds in Matroska, WebM and FLV) may lie up
    // to half a tick after the picture's real time, unless the frame
    // duration is a whole number of ticks. A source at the output's rate
    // is taken one to one, its stamps' jitter up to half a frame ignored,
    // as long as its pictures come about a frame apart (a stretch at
    // another rate keeps the stricter rule).
    double ToleranceAt(double ms) const {
        const double frame_ms = 1000.0 / s_.out_fps;
        const bool same_rate = std::fabs(s_.source_fps - s_.out_fps) < 1e-4 * s_.out_fps;
        if (same_rate && (last_ms_ < 0 || std::fabs(ms - last_ms_ - frame_ms) < frame_ms / 2)) return frame_ms / 2;
        const double tick_ms = av_q2d(s_.time_base) * 1000.0;
        const double ticks_per_frame = 1000.0 / s_.source_fps / tick_ms;
        if (!(tick_ms > 0) || std::fabs(ticks_per_frame - std::round(ticks_per_frame)) < 1e-3) return 0;
        return std::min(tick_ms / 2, frame_ms / 4);
    }

    // The held picture as frames next_slot_ .. slots - 1, one push each
    // with its frame's capture time, so that the library's pacing takes
    // each push once in either push mode.
    bool EmitHeld(int64_t slots, bool after_interrupt = false) {
        const int stride = (fmt_ == AV_PIX_FMT_BGRA || fmt_ == AV_PIX_FMT_RGBA) ? s_.width * 4 : s_.width;
        for (bool first = true; next_slot_ < slots; first = false) {
            const int64_t ms = std::llround(static_cast<double>(next_slot_) * 1000.0 / s_.out_fps);
            if (!first) enc_.CountHostRepeated();
            if (!enc_.PushPicture(held_.data(), static_cast<int>(held_.size()), s_.width, s_.height, stride, s_.code,
                                  ms))
                return false;
            ++next_slot_;
            if (after_interrupt ? enc_.failed() : enc_.ShouldQuit()) return false;
        }
        return true;
    }

    // The frame into held_, in the pushed format, size and orientation.
    bool Convert(const AVFrame* f) {
        const bool turned = s_.rotate_cw == 90 || s_.rotate_cw == 270;
        const int w = turned ? s_.height : s_.width, h = turned ? s_.width : s_.height;  // before turning
        uint8_t* dst = s_.rotate_cw ? upright_.data() : held_.data();
        const int size = static_cast<int>(held_.size());
        if (f->format == fmt_ && f->width == w && f->height == h) {
            av_image_copy_to_buffer(dst, size, f->data, f->linesize, fmt_, w, h, 1);
        } else {
            sws_.reset(sws_getCachedContext(sws_.release(), f->width, f->height, static_cast<AVPixelFormat>(f->format),
                                            w, h, fmt_, SWS_BICUBIC, nullptr, nullptr, nullptr));
            if (!sws_) {
                std::fprintf(stderr, "varnek-encode: cannot convert %s pictures\n",
                             av_get_pix_fmt_name(static_cast<AVPixelFormat>(f->format)));
                return false;
            }
            uint8_t* planes[4];
            int lines[4];
            av_image_fill_arrays(planes, lines, dst, fmt_, w, h, 1);
            sws_scale(sws_.get(), f->data, f->linesize, 0, f->height, planes, lines);
        }
        if (!s_.rotate_cw) return true;
        const libyuv::RotationMode mode = s_.rotate_cw == 90    ? libyuv::kRotate90
                                          : s_.rotate_cw == 180 ? libyuv::kRotate180
                                                                : libyuv::kRotate270;
        if (fmt_ == AV_PIX_FMT_YUV420P) {
            uint8_t *sp[4], *dp[4];
            int sl[4], dl[4];
            av_image_fill_arrays(sp, sl, upright_.data(), fmt_, w, h, 1);
            av_image_fill_arrays(dp, dl, held_.data(), fmt_, s_.width, s_.height, 1);
            return libyuv::I420Rotate(sp[0], sl[0], sp[1], sl[1], sp[2], sl[2], dp[0], dl[0], dp[1], dl[1], dp[2],
                                      dl[2], w, h, mode) == 0;
        }
        return libyuv::ARGBRotate(upright_.data(), w * 4, held_.data(), s_.width * 4, w, h, mode) == 0;
    }

    Encoder& enc_;
    Setup s_;
    AVPixelFormat fmt_;
    double last_ms_ = -1;
    double tolerance_ms_ = 0;  // of the latest picture, for its start and its end
    double held_end_ms_ = 0;
    bool have_held_ = false;
    bool limit_reached_ = false;
    int64_t next_slot_ = 0;     // output frames pushed so far
    std::vector<uint8_t> held_;     // the latest picture, not yet pushed for all its frames
    std::vector<uint8_t> upright_;  // before turning
    SwsPtr sws_;
};

// Decoded sound as interleaved S16 at the source's own rate, placed by its
// time stamps: a gap is filled with silence and an overlap cut, so that
// the sound stays within a few milliseconds of the pictures.
class PcmFeed {
public:
    PcmFeed(Encoder& enc, int track, int channels, int rate, int64_t limit_samples, AVRational time_base,
            int64_t start_ms)
        : enc_(enc),
          track_(track),
          channels_(channels),
          rate_(rate),
          limit_(limit_samples),
          tb_(time_base),
          start_ms_(start_ms) {}

    bool Push(const AVFrame* f) {
        if (!swr_) {
            AVChannelLayout out;
            av_channel_layout_default(&out, channels_);
            SwrContext* s = nullptr;
            const int err =
                swr_alloc_set_opts2(&s, &out, AV_SAMPLE_FMT_S16, rate_, const_cast<AVChannelLayout*>(&f->ch_layout),
                                    static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
            swr_.reset(s);
            if (err < 0 || swr_init(swr_.get()) < 0) {
                std::fprintf(stderr, "varnek-encode: cannot convert the input's audio to S16\n");
                return false;
            }
        }
        if (f->best_effort_timestamp != AV_NOPTS_VALUE && !Place(f->best_effort_timestamp)) return false;
        return Convert(const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
    }

    bool Flush() { return !swr_ || Convert(nullptr, 0); }
    double end_ms() const { return static_cast<double>(pushed_) * 1000.0 / rate_; }
    // After an interrupt: silence up to ms, where the pictures end.
    bool PadTo(double ms) {
        const int64_t missing = std::llround(ms * rate_ / 1000.0) - pushed_;
        return missing <= 0 || PushSilence(missing);
    }
    bool full() const { return limit_ >= 0 && pushed_ >= limit_; }

private:
    // Where the frame starting at ts belongs against where the sound
    // pushed so far ends.
    bool Place(int64_t ts) {
        const int64_t due = av_rescale_q(ts, tb_, AVRational{1, rate_}) - start_ms_ * rate_ / 1000;
        const int64_t at = pushed_ + swr_get_delay(swr_.get(), rate_) - skip_;
        const int64_t off = due - at;
        const int64_t tolerance = rate_ / 200;  // 5 ms: time stamps of a millisecond grid jitter by one
        if (off > int64_t{rate_} * kMaxGapSeconds) {
            if (!jump_warned_)
                enc_.Warn("the audio time stamps jump ahead by " + std::to_string(off / rate_) +
                          " s; taken for a discontinuity, not filled");
            jump_warned_ = true;
            return true;
        }
        if (off > tolerance) return PushSilence(off);
        if (off < -tolerance) skip_ += -off;
        return true;
    }

    bool PushSilence(int64_t samples) {
        std::vector<uint8_t> zero(static_cast<size_t>(rate_ / 10) * channels_ * 2);
        while (samples > 0) {
            const int n = static_cast<int>(samples < rate_ / 10 ? samples : rate_ / 10);
            if (!Emit(zero.data(), n)) return false;
            samples -= n;
        }
        return true;
    }

    bool Convert(const uint8_t** in, int count) {
        const int room = swr_get_out_samples(swr_.get(), count);
        if (room <= 0) return true;
        buf_.resize(static_cast<size_t>(room) * channels_ * 2);
        uint8_t* out = buf_.data();
        const int n = swr_convert(swr_.get(), &out, room, in, count);
        if (n < 0) {
            std::fprintf(stderr, "varnek-encode: audio conversion failed: %s\n", AvError(n).c_str());
            return false;
        }
        return Emit(buf_.data(), n);
    }

    bool Emit(uint8_t* data, int samples) {
        if (skip_ > 0) {
            const int n = static_cast<int>(skip_ < samples ? skip_ : samples);
            skip_ -= n;
            data += static_cast<size_t>(n) * channels_ * 2;
            samples -= n;
        }
        if (limit_ >= 0 && pushed_ + samples > limit_) samples = static_cast<int>(limit_ - pushed_);
        if (samples <= 0) return true;
        pushed_ += samples;
        return enc_.PushPcm(track_, data, samples * channels_ * 2);
    }

    static constexpr int kMaxGapSeconds = 60;

    Encoder& enc_;
    int track_;
    int channels_, rate_;
    int64_t limit_;
    AVRational tb_;
    int64_t start_ms_;
    int64_t pushed_ = 0;  // samples handed to the library, silence included
    int64_t skip_ = 0;    // samples still to cut from what comes next
    bool jump_warned_ = false;
    SwrPtr swr_;
    std::vector<uint8_t> buf_;
};

// Sends packet (or the end, for null) to dec and hands every frame on;
// false once the feed takes no more (a failed push or the time limit).
template <typename Feed>
bool Decode(AVCodecContext* dec, const AVPacket* packet, AVFrame* frame, Feed& feed) {
    int err = avcodec_send_packet(dec, packet);
    if (err < 0 && err != AVERROR_EOF) return true;  // a damaged packet; go on with the next
    while ((err = avcodec_receive_frame(dec, frame)) >= 0) {
        const bool ok = feed.Push(frame);
        av_frame_unref(frame);
        if (!ok) return false;
    }
    return true;
}

// The source's turn in degrees clockwise (0, 90, 180, 270) from its
// display matrix, or its older "rotate" tag.
int RotationOf(const AVStream* st) {
    size_t size = 0;
    const uint8_t* m = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
    double cw = 0;
    if (m && size >= 9 * sizeof(int32_t)) {
        const double ccw = av_display_rotation_get(reinterpret_cast<const int32_t*>(m));
        if (std::isfinite(ccw)) cw = -ccw;
    } else if (const AVDictionaryEntry* e = av_dict_get(st->metadata, "rotate", nullptr, 0)) {
        cw = std::atof(e->value);
    }
    long quarter = std::lround(cw / 90.0) % 4;
    if (quarter < 0) quarter += 4;
    return static_cast<int>(quarter * 90);
}

const char* Tag(const AVStream* st, const char* key) {
    const AVDictionaryEntry* e = av_dict_get(st->metadata, key, nullptr, 0);
    return e && *e->value && std::strcmp(e->value, "und") != 0 ? e->value : nullptr;
}

// "stream 3 (subtitle, subrip, language fra, title 'Notes')"
std::string StreamName(const AVStream* st) {
    const char* kind = av_get_media_type_string(st->codecpar->codec_type);
    std::string text = "stream " + std::to_string(st->index) + " (" + (kind ? kind : "unknown");
    if (st->codecpar->codec_id != AV_CODEC_ID_NONE) text += std::string(", ") + avcodec_get_name(st->codecpar->codec_id);
    if (const char* f = Tag(st, "filename")) text += std::string(", ") + f;
    if (const char* l = Tag(st, "language")) text += std::string(", language ") + l;
    if (const char* t = Tag(st, "title")) text += std::string(", title '") + t + "'";
    return text + ")";
}

// The summary's account of what the file does not get of the input: every
// stream not converted, with why, and the tags of those converted that the
// output container has no place for. dropped: a medium's stream the
// container cannot hold, said already.
std::string LeftOut(const AVFormatContext* in, int vi, const std::vector<int>& audio, int dropped_v, int dropped_a,
                    bool one_audio, const Options& o, const std::string& container_name) {
    const auto taken = [&](int index) { return std::find(audio.begin(), audio.end(), index) != audio.end(); };
    std::string streams;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVStream* st = in->streams[i];
        const int index = static_cast<int>(i);
        if (index == vi || taken(index) || index == dropped_v || index == dropped_a) continue;
        const AVCodecParameters* par = st->codecpar;
        std::string why;
        switch (par->codec_type) {
            case AVMEDIA_TYPE_VIDEO:
                why = st->disposition & AV_DISPOSITION_ATTACHED_PIC ? "a cover picture, which the library does not write"
                      : o.no_video                                   ? "as --no-video asks"
                      : vi >= 0 ? "the converter takes one video stream, stream " + std::to_string(vi)
                                : "no video is written";
                break;
            case AVMEDIA_TYPE_AUDIO:
                why = o.no_audio          ? "as --no-audio asks"
                      : o.audio_track     ? "as --audio-track " + std::to_string(*o.audio_track) + " asks"
                      : dropped_a >= 0    ? "no audio is written"
                      : one_audio         ? "the " + container_name + " container holds one audio stream"
                      : !audio.empty()    ? "the library writes at most 8 audio tracks"
                                          : "no audio is written";
                break;
            case AVMEDIA_TYPE_SUBTITLE: why = "the library writes no subtitles"; break;
            case AVMEDIA_TYPE_DATA:
                why = par->codec_tag == MKTAG('t', 'm', 'c', 'd') ? "a timecode track, which the library does not write"
                                                                  : "the library writes no data streams";
                break;
            case AVMEDIA_TYPE_ATTACHMENT: why = "the library writes no attachments"; break;
            default: why = "a kind of stream the library does not write"; break;
        }
        streams += (streams.empty() ? "" : "; ") + StreamName(st) + ": " + why;
    }
    std::string text = streams.empty() ? "" : "Left out: " + streams + ".";
    // Titles and languages go to the file where the container has a place
    // for them (Matroska, WebM and Ogg both; MP4 and MOV the language;
    // MPEG-TS the audio's language): what it has none for is said.
    const std::string& muxer = container_name;
    const bool keeps_titles = muxer == "matroska" || muxer == "webm" || muxer == "ogg";
    const bool keeps_languages = keeps_titles || muxer == "mp4" || muxer == "mov" || muxer == "ipod" ||
                                 muxer == "3gp" || muxer == "3g2" || muxer == "mpegts";
    std::vector<std::pair<int, std::string>> named;  // a stream and how the text names it
    if (vi >= 0) named.emplace_back(vi, "the video's");
    for (size_t k = 0; k < audio.size(); ++k)
        named.emplace_back(audio[k], audio.size() == 1 ? "the audio's" : "audio track " + std::to_string(k + 1) + "'s");
    std::string tags;
    for (const auto& m : named) {
        const AVStream* st = in->streams[m.first];
        const bool video = m.first == vi;
        const char* language = keeps_languages && !(video && muxer == "mpegts") ? nullptr : Tag(st, "language");
        const char* title = keeps_titles ? nullptr : Tag(st, "title");
        if (!language && !title) continue;
        tags += std::string(tags.empty() ? "" : ", ") + m.second + " " +
                (language ? std::string("language ") + language : "") + (language && title ? " and " : "") +
                (title ? std::string("title '") + title + "'" : "");
    }
    if (!tags.empty()) {
        if (!text.empty()) text += " ";
        text += "Not kept: " + tags + "; the " + muxer + " container has no place for them.";
    }
    return text;
}

// The input's audio streams the run takes, in their order: the one
// --audio-track names, or every one up to the library's eight tracks.
// False with *error when --audio-track names none.
bool ChooseAudio(const AVFormatContext* in, const Options& o, std::vector<int>* out, std::string* error) {
    out->clear();
    if (o.no_audio) return true;
    std::vector<int> all;
    for (unsigned i = 0; i < in->nb_streams; ++i)
        if (in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) all.push_back(static_cast<int>(i));
    if (o.audio_track) {
        const size_t n = static_cast<size_t>(*o.audio_track);
        if (n > all.size()) {
            *error = "has " + std::to_string(all.size()) + " audio stream" + (all.size() == 1 ? "" : "s") +
                     "; --audio-track " + std::to_string(n) + " names none";
            return false;
        }
        out->push_back(all[n - 1]);
        return true;
    }
    for (size_t k = 0; k < all.size() && k < kMaxTracks; ++k) out->push_back(all[k]);
    return true;
}

// One audio stream of the input on its way to a track.
struct AudioIn {
    int index = -1;  // the input's stream
    AVStream* st = nullptr;
    int track = 0;
    CodecPtr dec;
    std::unique_ptr<PcmFeed> pcm;
    bool open = true;
};

}  // namespace

int RunFile(const Options& o, const Container& container) {
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) {
        std::fprintf(stderr, "varnek-encode: out of memory\n");
        return kExitFailed;
    }
    // A read that waits for more input (a pipe, a network source) gives up
    // once a signal came.
    raw->interrupt_callback.callback = [](void*) { return g_interrupts.load() > 0 ? 1 : 0; };
    int err = avformat_open_input(&raw, o.input.c_str(), nullptr, nullptr);
    if (err < 0) {
        std::fprintf(stderr, "varnek-encode: cannot open input '%s': %s\n", o.input.c_str(), AvError(err).c_str());
        return kExitFailed;
    }
    InputPtr in(raw);
    if ((err = avformat_find_stream_info(in.get(), nullptr)) < 0) {
        std::fprintf(stderr, "varnek-encode: cannot read the streams of '%s': %s\n", o.input.c_str(),
                     AvError(err).c_str());
        return kExitFailed;
    }
    int vi = o.no_video ? -1 : av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    std::vector<int> audio;
    std::string why;
    if (!ChooseAudio(in.get(), o, &audio, &why)) {
        std::fprintf(stderr, "varnek-encode: '%s' %s\n", o.input.c_str(), why.c_str());
        return kExitFailed;
    }
    if (vi < 0 && audio.empty()) {
        std::fprintf(stderr, "varnek-encode: '%s' has no %s stream\n", o.input.c_str(),
                     o.no_video   ? "audio"
                     : o.no_audio ? "video"
                                  : "video or audio");
        return kExitFailed;
    }
    SourceInfo s;
    // A medium the container cannot hold is left out, as a muxer's own
    // defaults would (an .mp3 from a film is its sound).
    int dropped_v = -1, dropped_a = -1;
    if (!o.target && vi >= 0 && !container.holds_video) {
        dropped_v = vi;
        vi = -1;
        s.left_out = std::string("No video: the ") + container.name + " container holds none.";
    }
    if (!o.target && !audio.empty() && !container.holds_audio) {
        dropped_a = audio[0];
        audio.clear();
        s.left_out = std::string("No audio: the ") + container.name + " container holds none.";
    }
    if (vi < 0 && audio.empty()) {
        std::fprintf(stderr, "varnek-encode: nothing to write: the %s container cannot hold what '%s' has\n",
                     container.name.c_str(), o.input.c_str());
        return kExitFailed;
    }
    // A muxer of one audio stream (MP3, WAV, FLAC, FLV) gets the first.
    bool one_audio = false;
    if (audio.size() > 1 && !o.target) {
        const AVCodecParameters* first = in->streams[audio[0]]->codecpar;
        const AVCodec* encoder = o.acodec ? ResolveEncoder(*o.acodec, AVMEDIA_TYPE_AUDIO)
                                 : container.audio_encoder.empty()
                                     ? nullptr
                                     : avcodec_find_encoder_by_name(container.audio_encoder.c_str());
        const AVCodecID codec = o.copy ? first->codec_id : encoder ? encoder->id : AV_CODEC_ID_NONE;
        if (!HoldsSeveralAudioStreams(container.format, codec, first->sample_rate,
                                      std::min(first->ch_layout.nb_channels, 2))) {
            one_audio = true;
            audio.resize(1);
        }
    }
    AVStream* vst = vi >= 0 ? in->streams[vi] : nullptr;
    const std::string left_out = LeftOut(in.get(), vi, audio, dropped_v, dropped_a, one_audio, o, container.name);
    if (!left_out.empty()) s.left_out += (s.left_out.empty() ? "" : " ") + left_out;

    // The audio inputs by the input's stream index, for the packets.
    std::vector<AudioIn> ains(audio.size());
    std::vector<AudioIn*> ain_of(in->nb_streams, nullptr);
    for (size_t k = 0; k < audio.size(); ++k) {
        ains[k].index = audio[k];
        ains[k].st = in->streams[audio[k]];
        ains[k].track = static_cast<int>(k);
        ain_of[static_cast<size_t>(audio[k])] = &ains[k];
    }

    s.video = vst != nullptr;
    s.audio = !ains.empty();
    static const char* const kTagKeys[kMetadataItems] = {"title", "artist", "copyright",  "comment",
                                                          "album", "genre",  "description"};
    for (int i = 0; i < kMetadataItems; ++i)
        if (const AVDictionaryEntry* e = av_dict_get(in->metadata, kTagKeys[i], nullptr, 0)) s.tags[i] = e->value;
    if (vst) {
        if (const char* v = Tag(vst, "title")) s.video_title = v;
        if (const char* v = Tag(vst, "language")) s.video_language = v;
    }
    for (const AudioIn& a : ains) {
        AudioSource t;
        if (const char* v = Tag(a.st, "title")) t.title = v;
        if (const char* v = Tag(a.st, "language")) t.language = v;
        s.tracks.push_back(t);
    }

    Encoder enc(o, container);
    CodecPtr vdec;
    int rotate_cw = 0;
    if (o.copy) {
        s.video_stream = vst;
        for (size_t k = 0; k < ains.size(); ++k) {
            s.tracks[k].stream = ains[k].st;
            // The library creates the video stream first, then the tracks in order.
            s.tracks[k].stream_index = static_cast<int>(k) + (vst ? 1 : 0);
        }
    } else {
        if (vst && !OpenDecoder(vst, &vdec, &why)) {
            std::fprintf(stderr, "varnek-encode: '%s', video: %s\n", o.input.c_str(), why.c_str());
            return kExitFailed;
        }
        for (AudioIn& a : ains) {
            if (!OpenDecoder(a.st, &a.dec, &why)) {
                std::fprintf(stderr, "varnek-encode: '%s', audio stream %d: %s\n", o.input.c_str(), a.index,
                             why.c_str());
                return kExitFailed;
            }
        }
        if (vst) {
            if (vdec->width <= 0 || vdec->height <= 0) {
                std::fprintf(stderr, "varnek-encode: '%s': the video has no picture size\n", o.input.c_str());
                return kExitFailed;
            }
            const int turn = RotationOf(vst);
            if (turn && o.autorotate) {
                rotate_cw = turn;
            } else if (turn) {
                enc.Warn("the source asks to turn its pictures by " + std::to_string(turn) +
                         " degrees; with --no-autorotate they stay as stored, and the library has no call that "
                         "carries the display matrix into an encoded stream");
            }
            const bool turned = rotate_cw == 90 || rotate_cw == 270;
            s.width = turned ? vdec->height : vdec->width;
            s.height = turned ? vdec->width : vdec->height;
            int code = ImageCode(vdec->pix_fmt, vdec->width, vdec->height);
            if (rotate_cw) {
                // Turned as I420 or as 32-bit pixels; the 4:2:0 sources stay 4:2:0.
                const bool yuv420 = code == VARNEK_IMAGE_NV12 || code == VARNEK_IMAGE_NV21 ||
                                    code == VARNEK_IMAGE_YUV420P;
                code = yuv420 && s.width % 2 == 0 && s.height % 2 == 0 ? VARNEK_IMAGE_YUV420P
                       : code == VARNEK_IMAGE_RGBA                       ? VARNEK_IMAGE_RGBA
                                                                         : VARNEK_IMAGE_BGRA;
            }
            s.image_code = code ? code : VARNEK_IMAGE_BGRA;
            const AVRational rate = av_guess_frame_rate(in.get(), vst, nullptr);
            s.fps = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 25.0;
            const AVRational sar = av_guess_sample_aspect_ratio(in.get(), vst, nullptr);
            double shown = static_cast<double>(vdec->width) / vdec->height;
            if (sar.num > 0 && sar.den > 0) shown *= av_q2d(sar);
            s.display_aspect = turned ? 1.0 / shown : shown;
        }
        for (size_t k = 0; k < ains.size(); ++k) {
            const int ch = ains[k].dec->ch_layout.nb_channels;
            // The noise suppressor takes two or six host channels (a mono
            // source is pushed as two and encoded as one); the library takes
            // up to eight and maps them by layout.
            s.tracks[k].channels = o.ns ? (ch == 6 ? 6 : 2) : std::min(std::max(ch, 1), 8);
            s.tracks[k].source_channels = ch;
            s.tracks[k].rate = ains[k].dec->sample_rate;
        }
    }
    std::string audio_codecs;
    for (const AudioIn& a : ains)
        audio_codecs += (audio_codecs.empty() ? "" : ", ") + std::string(avcodec_get_name(a.st->codecpar->codec_id));
    char text[768];
    std::snprintf(text, sizeof text, "'%s' (%s%s%s%s%s%s)%s", o.input.c_str(),
                  vst ? avcodec_get_name(vst->codecpar->codec_id) : "", vst && !ains.empty() ? " and " : "",
                  audio_codecs.c_str(), vdec ? ", pushed as " : "",
                  vdec ? av_get_pix_fmt_name(PixelFormatOf(s.image_code)) : "",
                  rotate_cw == 90 ? ", turned 90 degrees clockwise" : rotate_cw == 180 ? ", turned 180 degrees"
                  : rotate_cw == 270                                   ? ", turned 90 degrees anticlockwise"
                                                                       : "",
                  o.copy ? ", packets copied" : "");
    s.description = text;

    if (!enc.Start(s)) return kExitFailed;
    // s on a terminal saves a replay; a conversion is not paused.
    PauseKeys keys(false, o.replay_seconds > 0);

    // Times count from the start of the video (without one, of the earliest
    // track), and the sound is placed on the same clock: silence before
    // audio that starts later, its head cut off when it starts earlier (an
    // encoder delay, for one).
    auto start_of = [](const AVStream* st) {
        return st && st->start_time != AV_NOPTS_VALUE ? av_rescale_q(st->start_time, st->time_base, AVRational{1, 1000})
                                                      : 0;
    };
    int64_t start_ms = 0;
    if (vst) {
        start_ms = start_of(vst);
    } else {
        start_ms = start_of(ains[0].st);
        for (const AudioIn& a : ains) start_ms = std::min(start_ms, start_of(a.st));
    }
    const int64_t limit_ms = o.duration_given ? std::llround(o.duration * 1000.0) : -1;
    std::unique_ptr<PictureFeed> pictures;
    if (vdec) {
        PictureFeed::Setup ps;
        ps.width = s.width;
        ps.height = s.height;
        ps.code = s.image_code;
        ps.rotate_cw = rotate_cw;
        ps.time_base = vst->time_base;
        ps.start_ms = start_ms;
        ps.out_fps = enc.output_fps();
        ps.source_fps = s.fps;
        ps.limit_ms = limit_ms;
        pictures = std::make_unique<PictureFeed>(enc, ps);
    }
    for (size_t k = 0; k < ains.size(); ++k) {
        if (!ains[k].dec) continue;
        const AudioSource& t = s.tracks[k];
        ains[k].pcm = std::make_unique<PcmFeed>(enc, ains[k].track, t.channels, t.rate,
                                                o.duration_given ? std::llround(o.duration * t.rate) : -1,
                                                ains[k].st->time_base, start_ms);
    }

    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    bool video_open = vst != nullptr;
    const auto audio_open = [&] {
        return std::any_of(ains.begin(), ains.end(), [](const AudioIn& a) { return a.open; });
    };
    auto last_progress = std::chrono::steady_clock::now();
    while ((video_open || audio_open()) && !enc.ShouldQuit()) {
        err = av_read_frame(in.get(), packet.get());
        if (err < 0) break;  // end of file (or a read error: what came so far is kept)
        AVPacket* p = packet.get();
        AudioIn* a = p->stream_index >= 0 && static_cast<size_t>(p->stream_index) < ain_of.size()
                         ? ain_of[static_cast<size_t>(p->stream_index)]
                         : nullptr;
        if (p->stream_index == vi && video_open) {
            const double at =
                p->pts != AV_NOPTS_VALUE
                    ? (p->pts - (vst->start_time != AV_NOPTS_VALUE ? vst->start_time : 0)) * av_q2d(vst->time_base)
                    : 0.0;
            if (o.copy) {
                if (limit_ms >= 0 && at * 1000.0 >= limit_ms)
                    video_open = false;
                else if (!enc.PushVideoPacket(p, at))
                    break;
            } else {
                if (!Decode(vdec.get(), p, frame.get(), *pictures)) {
                    if (enc.failed()) break;
                    video_open = false;
                }
            }
        } else if (a && a->open) {
            const AVStream* ast = a->st;
            const double at =
                p->pts != AV_NOPTS_VALUE
                    ? (p->pts - (ast->start_time != AV_NOPTS_VALUE ? ast->start_time : 0)) * av_q2d(ast->time_base)
                    : 0.0;
            if (o.copy) {
                if (limit_ms >= 0 && at * 1000.0 >= limit_ms) {
                    a->open = false;
                } else {
                    p->stream_index = s.tracks[static_cast<size_t>(a->track)].stream_index;
                    if (!enc.PushAudioPacket(a->track, p, at)) break;
                }
            } else {
                if (!Decode(a->dec.get(), p, frame.get(), *a->pcm) && enc.failed()) break;
                if (a->pcm->full()) a->open = false;
            }
        }
        av_packet_unref(p);  // a packet the library took is blank by now
        const auto now = std::chrono::steady_clock::now();
        if (now - last_progress > std::chrono::milliseconds(100)) {
            last_progress = now;
            enc.ShowProgress();
        }
    }
    av_packet_unref(packet.get());
    if (g_interrupts.load() > 0 && pictures && !ains.empty() && ains[0].pcm && !enc.failed()) {
        // Every medium ends together: the source interleaves its sound ahead
        // of or behind its pictures, and the latest picture still waits for
        // the next one to say how long it lasts.
        double sound_end = 0;
        for (const AudioIn& a : ains) sound_end = std::max(sound_end, a.pcm->end_ms());
        if (pictures->ExtendTo(sound_end))
            for (AudioIn& a : ains)
                if (!a.pcm->PadTo(pictures->end_ms())) break;
    }
    if (!enc.ShouldQuit()) {
        if (vdec) {
            if (video_open) Decode(vdec.get(), nullptr, frame.get(), *pictures);
            if (!enc.ShouldQuit()) pictures->Finish();
        }
        for (AudioIn& a : ains)
            if (a.dec && a.open && !enc.failed() && Decode(a.dec.get(), nullptr, frame.get(), *a.pcm)) a.pcm->Flush();
    }

    const bool ok = enc.Finish();
    enc.PrintSummary();
    if (!ok) return kExitFailed;
    return g_interrupts.load() > 0 ? kExitInterrupted : kExitOk;
}

}  // namespace varnek_encode
