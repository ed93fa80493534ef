// Converts a media file: demuxes and decodes it with FFmpeg and pushes the
// pictures and PCM, or (--copy) pushes the demuxed packets themselves.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "encoder.h"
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

// Decoded pictures in the form the library is told to expect: packed
// planes, the configured size and format.
class PictureFeed {
public:
    PictureFeed(Encoder& enc, int width, int height, int code, AVRational time_base, int64_t start_ms, int64_t limit_ms)
        : enc_(enc),
          w_(width),
          h_(height),
          code_(code),
          fmt_(PixelFormatOf(code)),
          tb_(time_base),
          start_ms_(start_ms),
          limit_ms_(limit_ms) {
        buf_.resize(static_cast<size_t>(av_image_get_buffer_size(fmt_, w_, h_, 1)));
    }

    // False when the push failed or the time limit is reached.
    bool Push(const AVFrame* f) {
        int64_t ts = f->best_effort_timestamp;
        int64_t ms = ts == AV_NOPTS_VALUE ? last_ms_ + 1 : av_rescale_q(ts, tb_, AVRational{1, 1000}) - start_ms_;
        if (ms < 0) ms = 0;
        if (limit_ms_ >= 0 && ms >= limit_ms_) return false;
        last_ms_ = ms;
        const int size = static_cast<int>(buf_.size());
        if (f->format == fmt_ && f->width == w_ && f->height == h_) {
            av_image_copy_to_buffer(buf_.data(), size, f->data, f->linesize, fmt_, w_, h_, 1);
        } else {
            sws_.reset(sws_getCachedContext(sws_.release(), f->width, f->height, static_cast<AVPixelFormat>(f->format),
                                            w_, h_, fmt_, SWS_BICUBIC, nullptr, nullptr, nullptr));
            if (!sws_) {
                std::fprintf(stderr, "varnek-encode: cannot convert %s pictures\n",
                             av_get_pix_fmt_name(static_cast<AVPixelFormat>(f->format)));
                return false;
            }
            uint8_t* planes[4];
            int lines[4];
            av_image_fill_arrays(planes, lines, buf_.data(), fmt_, w_, h_, 1);
            sws_scale(sws_.get(), f->data, f->linesize, 0, f->height, planes, lines);
        }
        const int stride = (fmt_ == AV_PIX_FMT_BGRA || fmt_ == AV_PIX_FMT_RGBA) ? w_ * 4 : w_;
        return enc_.PushPicture(buf_.data(), size, w_, h_, stride, code_, ms);
    }

private:
    Encoder& enc_;
    int w_, h_, code_;
    AVPixelFormat fmt_;
    AVRational tb_;
    int64_t start_ms_, limit_ms_;
    int64_t last_ms_ = -1;
    std::vector<uint8_t> buf_;
    SwsPtr sws_;
};

// Decoded sound as interleaved S16 at the source's own rate.
class PcmFeed {
public:
    PcmFeed(Encoder& enc, int channels, int rate, int64_t limit_samples)
        : enc_(enc), channels_(channels), rate_(rate), limit_(limit_samples) {}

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
        return Convert(const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
    }

    // Silence, for an audio stream that starts after the video.
    bool PushSilence(int64_t samples) {
        std::vector<uint8_t> zero(static_cast<size_t>(rate_ / 10) * channels_ * 2);
        while (samples > 0) {
            const int n = static_cast<int>(samples < rate_ / 10 ? samples : rate_ / 10);
            if (!Emit(zero.data(), n)) return false;
            samples -= n;
        }
        return true;
    }

    // Leaves out the next samples of the decoded sound.
    void Skip(int64_t samples) { skip_ = samples; }

    bool Flush() { return !swr_ || Convert(nullptr, 0); }
    bool full() const { return limit_ >= 0 && pushed_ >= limit_; }

private:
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
        return enc_.PushPcm(data, samples * channels_ * 2);
    }

    Encoder& enc_;
    int channels_, rate_;
    int64_t limit_;
    int64_t pushed_ = 0;
    int64_t skip_ = 0;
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

}  // namespace

int RunFile(const Options& o) {
    AVFormatContext* raw = nullptr;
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
    const int vi = o.no_video ? -1 : av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int ai = o.no_audio ? -1 : av_find_best_stream(in.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (vi < 0 && ai < 0) {
        std::fprintf(stderr, "varnek-encode: '%s' has no %s stream\n", o.input.c_str(),
                     o.no_video   ? "audio"
                     : o.no_audio ? "video"
                                  : "video or audio");
        return kExitFailed;
    }
    AVStream* vst = vi >= 0 ? in->streams[vi] : nullptr;
    AVStream* ast = ai >= 0 ? in->streams[ai] : nullptr;

    SourceInfo s;
    s.video = vst != nullptr;
    s.audio = ast != nullptr;
    CodecPtr vdec, adec;
    std::string why;
    if (o.copy) {
        s.video_stream = vst;
        s.audio_stream = ast;
        s.audio_stream_index = vst ? 1 : 0;  // the library creates the video stream first
    } else {
        if (vst && !OpenDecoder(vst, &vdec, &why)) {
            std::fprintf(stderr, "varnek-encode: '%s', video: %s\n", o.input.c_str(), why.c_str());
            return kExitFailed;
        }
        if (ast && !OpenDecoder(ast, &adec, &why)) {
            std::fprintf(stderr, "varnek-encode: '%s', audio: %s\n", o.input.c_str(), why.c_str());
            return kExitFailed;
        }
        if (vst) {
            s.width = vdec->width;
            s.height = vdec->height;
            const int code = ImageCode(vdec->pix_fmt, s.width, s.height);
            s.image_code = code ? code : VARNEK_IMAGE_BGRA;
            const AVRational rate = av_guess_frame_rate(in.get(), vst, nullptr);
            s.fps = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 25.0;
            if (s.width <= 0 || s.height <= 0) {
                std::fprintf(stderr, "varnek-encode: '%s': the video has no picture size\n", o.input.c_str());
                return kExitFailed;
            }
        }
        if (ast) {
            const int ch = adec->ch_layout.nb_channels;
            s.channels = ch == 1 ? 1 : ch == 6 ? 6 : 2;
            s.rate = adec->sample_rate;
        }
    }
    char text[512];
    std::snprintf(text, sizeof text, "'%s' (%s%s%s%s%s)%s", o.input.c_str(),
                  vst ? avcodec_get_name(vst->codecpar->codec_id) : "", vst && ast ? " and " : "",
                  ast ? avcodec_get_name(ast->codecpar->codec_id) : "", vdec ? ", pushed as " : "",
                  vdec ? av_get_pix_fmt_name(PixelFormatOf(s.image_code)) : "", o.copy ? ", packets copied" : "");
    s.description = text;

    Encoder enc(o);
    if (!enc.Start(s)) return kExitFailed;

    // Capture times count from the start of the video, and the sound is
    // shifted to match: silence before audio that starts later, its head cut
    // off when it starts earlier (an encoder delay, for one).
    auto start_of = [](const AVStream* st) {
        return st && st->start_time != AV_NOPTS_VALUE ? av_rescale_q(st->start_time, st->time_base, AVRational{1, 1000})
                                                      : 0;
    };
    const int64_t start_ms = vst ? start_of(vst) : start_of(ast);
    const int64_t audio_offset_ms = ast && vst ? start_of(ast) - start_ms : 0;
    const int64_t limit_ms = o.duration_given ? static_cast<int64_t>(o.duration * 1000.0) : -1;
    std::unique_ptr<PictureFeed> pictures;
    std::unique_ptr<PcmFeed> pcm;
    if (vdec)
        pictures =
            std::make_unique<PictureFeed>(enc, s.width, s.height, s.image_code, vst->time_base, start_ms, limit_ms);
    if (adec)
        pcm = std::make_unique<PcmFeed>(enc, s.channels, s.rate,
                                        o.duration_given ? static_cast<int64_t>(o.duration * s.rate) : -1);

    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    bool video_open = vst != nullptr, audio_open = ast != nullptr;
    bool first_audio = true;
    auto last_progress = std::chrono::steady_clock::now();
    while ((video_open || audio_open) && !enc.ShouldQuit()) {
        if (g_interrupts.load() > 0) break;
        err = av_read_frame(in.get(), packet.get());
        if (err < 0) break;  // end of file (or a read error: what came so far is kept)
        AVPacket* p = packet.get();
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
        } else if (p->stream_index == ai && audio_open) {
            const double at =
                p->pts != AV_NOPTS_VALUE
                    ? (p->pts - (ast->start_time != AV_NOPTS_VALUE ? ast->start_time : 0)) * av_q2d(ast->time_base)
                    : 0.0;
            if (o.copy) {
                if (limit_ms >= 0 && at * 1000.0 >= limit_ms) {
                    audio_open = false;
                } else {
                    p->stream_index = s.audio_stream_index;
                    if (!enc.PushAudioPacket(p, at)) break;
                }
            } else {
                if (first_audio) {
                    first_audio = false;
                    if (audio_offset_ms > 0 && audio_offset_ms < 10000 &&
                        !pcm->PushSilence(audio_offset_ms * s.rate / 1000))
                        break;
                    if (audio_offset_ms < 0) pcm->Skip(-audio_offset_ms * s.rate / 1000);
                }
                if (!Decode(adec.get(), p, frame.get(), *pcm) && enc.failed()) break;
                if (pcm->full()) audio_open = false;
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
    if (!enc.ShouldQuit() && g_interrupts.load() == 0) {
        if (vdec && video_open) Decode(vdec.get(), nullptr, frame.get(), *pictures);
        if (adec && audio_open && !enc.failed() && Decode(adec.get(), nullptr, frame.get(), *pcm)) pcm->Flush();
    }
    if (g_interrupts.load() > 0) enc.StopNow();

    const bool ok = enc.Finish();
    enc.PrintSummary();
    if (!ok) return kExitFailed;
    return g_interrupts.load() > 0 ? kExitInterrupted : kExitOk;
}

}  // namespace varnek_encode
