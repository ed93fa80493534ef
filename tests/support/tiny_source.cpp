/*
 * Encodes a synthetic moving picture and a stereo tone with libavcodec, muxes them into a short
 * file, and opens such a file again for demuxing. Each stream has one Encoder whose position,
 * counted in its codec's time base, sets both the content and the time stamp of the next frame.
 * Writing opens the encoders before the header, repeatedly feeds the stream that is behind, and
 * drains each encoder before the trailer.
 */
#include "support/tiny_source.h"

#include <cmath>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace varnek::test {

namespace {

// Owns the codec context and the one reused frame; st belongs to the format context. next and end
// count pictures for video and samples for audio, so they can be compared across streams only
// through the time bases.
struct Encoder {
    AVStream* st = nullptr;
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
    int64_t next = 0, end = 0;
    bool drained = false;
    ~Encoder() {
        av_frame_free(&frame);
        avcodec_free_context(&ctx);
    }
};

// On false the Encoder may be half set up; its destructor and the format context's owner release
// what exists.
bool Open(AVFormatContext* oc, const char* name, const TinySource& s, Encoder* e) {
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (!codec) return false;
    e->st = avformat_new_stream(oc, nullptr);
    e->ctx = avcodec_alloc_context3(codec);
    e->frame = av_frame_alloc();
    if (!e->st || !e->ctx || !e->frame) return false;
    AVCodecContext* c = e->ctx;
    AVDictionary* opts = nullptr;
    if (codec->type == AVMEDIA_TYPE_VIDEO) {
        c->width = s.width;
        c->height = s.height;
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        c->time_base = AVRational{1, s.fps};
        c->framerate = AVRational{s.fps, 1};
        c->gop_size = 10;
        c->max_b_frames = s.max_b_frames;
        c->bit_rate = 200000;
        if (codec->id == AV_CODEC_ID_H264) {
            av_dict_set(&opts, "preset", "ultrafast", 0);
            if (s.max_b_frames > 0) av_dict_set(&opts, "x264-params", "bframes=2", 0);
        }
        e->end = s.frames;
    } else {
        c->sample_rate = s.sample_rate;
        c->ch_layout = AV_CHANNEL_LAYOUT_STEREO;
        c->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
        c->time_base = AVRational{1, s.sample_rate};
        c->bit_rate = 64000;
        // 25 pictures at 25 fps and 44100 Hz give 44100 samples. Blocks are sent whole, so with
        // 1024 a block the tone runs to 44 blocks, 45056 samples.
        e->end = int64_t{s.frames} * s.sample_rate / s.fps;
    }
    // Has to be set before the codec opens: such containers keep the codec headers in the file
    // header, not in the packets.
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_dict_set(&opts, "threads", "1", 0);
    const int opened = avcodec_open2(c, codec, &opts);
    // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed on success
    // and failure alike.
    av_dict_free(&opts);
    if (opened < 0 || avcodec_parameters_from_context(e->st->codecpar, c) < 0) return false;
    e->st->time_base = c->time_base;
    AVFrame* f = e->frame;
    if (codec->type == AVMEDIA_TYPE_VIDEO) {
        f->format = c->pix_fmt;
        f->width = c->width;
        f->height = c->height;
    } else {
        f->format = c->sample_fmt;
        f->sample_rate = c->sample_rate;
        // A frame_size of 0 means the codec takes blocks of any length.
        f->nb_samples = c->frame_size > 0 ? c->frame_size : 1024;
        if (av_channel_layout_copy(&f->ch_layout, &c->ch_layout) < 0) return false;
    }
    return av_frame_get_buffer(f, 0) >= 0;
}

void Fill(Encoder* e) {
    AVFrame* f = e->frame;
    const int64_t n = e->next;
    if (e->ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
        for (int p = 0; p < 3; ++p) {
            // Chroma planes are half size, rounded up: a width of 5 gives 3.
            const int w = p ? (f->width + 1) / 2 : f->width, h = p ? (f->height + 1) / 2 : f->height;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) f->data[p][y * f->linesize[p] + x] = uint8_t(x * 3 + y + n * 5 + p * 60);
        }
        return;
    }
    const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(f->format));
    const int channels = f->ch_layout.nb_channels;
    for (int i = 0; i < f->nb_samples; ++i)
        for (int c = 0; c < channels; ++c) {
            // The phase comes from the absolute sample number n + i, so the tone runs on without a
            // click between blocks.
            const double v = 0.3 * std::sin(2 * M_PI * (440.0 + 220 * c) * double(n + i) / f->sample_rate);
            // Interleaved stereo puts sample 2 of channel 1 at 2 * 2 + 1 = 5; planar keeps it at 2
            // in its own plane.
            const int at = planar ? i : i * channels + c;
            uint8_t* plane = f->extended_data[planar ? c : 0];
            switch (f->format) {
            case AV_SAMPLE_FMT_FLTP:
            case AV_SAMPLE_FMT_FLT: reinterpret_cast<float*>(plane)[at] = float(v); break;
            case AV_SAMPLE_FMT_S16P:
            case AV_SAMPLE_FMT_S16: reinterpret_cast<int16_t*>(plane)[at] = int16_t(v * 32767); break;
            case AV_SAMPLE_FMT_S32P:
            case AV_SAMPLE_FMT_S32: reinterpret_cast<int32_t*>(plane)[at] = int32_t(v * 2147483647.0); break;
            default: break;
            }
        }
}

// One frame may yield no packet or several, as encoders hold frames back. Draining sends a null
// frame, after which the encoder takes no more input.
bool Send(AVFormatContext* oc, Encoder* e, bool drain) {
    if (avcodec_send_frame(e->ctx, drain ? nullptr : e->frame) < 0) return false;
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) return false;
    bool ok = true;
    while (ok && avcodec_receive_packet(e->ctx, pkt) == 0) {
        pkt->stream_index = e->st->index;
        if (pkt->duration <= 0 && e->ctx->codec_type == AVMEDIA_TYPE_VIDEO) pkt->duration = 1;
        // Writing the header may have changed the stream's time base: pts 3 at 1/25 becomes 1536
        // at 1/12800.
        av_packet_rescale_ts(pkt, e->ctx->time_base, e->st->time_base);
        ok = av_interleaved_write_frame(oc, pkt) >= 0;
    }
    av_packet_free(&pkt);
    return ok;
}

}  // namespace

bool WriteTinySource(const std::string& path, const TinySource& source) {
    AVFormatContext* oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, nullptr, path.c_str()) < 0) return false;
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> owner(oc, [](AVFormatContext* c) {
        // avformat_free_context does not close pb, so that comes first.
        avio_closep(&c->pb);
        avformat_free_context(c);
    });
    std::vector<std::unique_ptr<Encoder>> encoders;
    for (const char* name : {source.video, source.audio}) {
        if (!name) continue;
        encoders.push_back(std::make_unique<Encoder>());
        if (!Open(oc, name, source, encoders.back().get())) return false;
    }
    // The file is created only once every encoder has opened, and the header needs all streams in
    // place.
    if (avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(oc, nullptr) < 0) return false;
    // The stream that is behind goes next, as a muxer interleaves.
    for (;;) {
        // On a tie the earlier encoder, video, wins. At 25 fps and 44100 Hz, after picture 0 the
        // audio blocks at 0 and 1024 (0.023 s) go before picture 1 (0.04 s), and 2048 (0.046 s)
        // after it.
        Encoder* next = nullptr;
        for (auto& e : encoders)
            if (!e->drained &&
                (!next || av_compare_ts(e->next, e->ctx->time_base, next->next, next->ctx->time_base) < 0))
                next = e.get();
        if (!next) break;
        if (next->next >= next->end) {
            if (!Send(oc, next, true)) return false;
            next->drained = true;
            continue;
        }
        // The encoder may still hold a reference to the last buffer; this gives the frame its own
        // copy before Fill draws over it.
        if (av_frame_make_writable(next->frame) < 0) return false;
        Fill(next);
        next->frame->pts = next->next;
        next->next += next->ctx->codec_type == AVMEDIA_TYPE_VIDEO ? 1 : next->frame->nb_samples;
        if (!Send(oc, next, false)) return false;
    }
    return av_write_trailer(oc) >= 0;
}

// Can be called again: the earlier input is closed first, which ends the life of streams taken
// from it.
bool TinyInput::Open(const std::string& path) {
    avformat_close_input(&ctx_);
    if (avformat_open_input(&ctx_, path.c_str(), nullptr, nullptr) < 0) return false;
    if (avformat_find_stream_info(ctx_, nullptr) < 0) return false;
    video_ = av_find_best_stream(ctx_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    audio_ = av_find_best_stream(ctx_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    // A missing stream comes back as a negative error code; it is folded into the one value -1.
    if (video_ < 0) video_ = -1;
    if (audio_ < 0) audio_ = -1;
    return true;
}

}  // namespace varnek::test
