/*
 * Opens a media file with libavformat and collects the codec, format, packet counts and playing
 * time of its best video and audio stream. The format comes from the stream parameters, while
 * counts and times come from reading the packets through to the end.
 */
#include "file_facts.h"

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace varnek_encode {

namespace {

struct InputDeleter {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// First and last time of one stream's packets, in its time base.
struct Span {
    // Starting inverted lets the first packet set both ends, and a stream without packets yields 0
    // seconds.
    int64_t first = INT64_MAX, end = INT64_MIN;
    // An encoder's priming before time 0 is not played.
    double Seconds(AVRational tb) const {
        // With first at -1024 and end at 48000 in units of 1/48000 s, the result is 1.0 s.
        const int64_t from = first < 0 ? 0 : first;
        return end > from ? (end - from) * av_q2d(tb) : 0.0;
    }
};

}  // namespace

// On false nothing has been written to f. The counters are added to, so f should come in fresh.
bool ReadFileFacts(const std::string& path, FileFacts* f) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return false;
    std::unique_ptr<AVFormatContext, InputDeleter> in(raw);
    if (avformat_find_stream_info(in.get(), nullptr) < 0) return false;
    f->container = in->iformat->name;
    // A missing stream gives a negative index, which matches no packet below.
    const int vi = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int ai = av_find_best_stream(in.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (vi >= 0) {
        const AVStream* st = in->streams[vi];
        f->video = true;
        f->video_codec = avcodec_get_name(st->codecpar->codec_id);
        f->width = st->codecpar->width;
        f->height = st->codecpar->height;
        const AVRational r = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
        f->fps = r.num > 0 && r.den > 0 ? av_q2d(r) : 0.0;
    }
    if (ai >= 0) {
        const AVStream* st = in->streams[ai];
        f->audio = true;
        f->audio_codec = avcodec_get_name(st->codecpar->codec_id);
        f->rate = st->codecpar->sample_rate;
        f->channels = st->codecpar->ch_layout.nb_channels;
    }
    Span video, audio;
    std::unique_ptr<AVPacket, PacketDeleter> p(av_packet_alloc());
    while (p && av_read_frame(in.get(), p.get()) >= 0) {
        const bool is_video = p->stream_index == vi, is_audio = p->stream_index == ai;
        const int64_t t = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
        if ((is_video || is_audio) && t != AV_NOPTS_VALUE) {
            Span& s = is_video ? video : audio;
            // Packets arrive in decoding order, so with reordered frames the earliest time need
            // not come first.
            if (t < s.first) s.first = t;
            if (t + p->duration > s.end) s.end = t + p->duration;
        }
        if (is_video) ++f->video_frames;
        if (is_audio) ++f->audio_packets;
        av_packet_unref(p.get());
    }
    // 250 frames at 25 fps make 10 s; the packet times serve only when no rate is known.
    if (vi >= 0) {
        // The library writes a constant rate; some muxers keep no packet
        // durations or shift the times by the reordering delay.
        f->video_seconds = f->fps > 0 ? f->video_frames / f->fps : video.Seconds(in->streams[vi]->time_base);
    }
    if (ai >= 0) f->audio_seconds = audio.Seconds(in->streams[ai]->time_base);
    return true;
}

}  // namespace varnek_encode
