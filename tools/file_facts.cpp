/*
 * Opens a media file with libavformat and measures it from its packets, without decoding. The
 * stream headers give codecs, sizes, rates and tags; one pass over the packets then counts them
 * and widens a Span per measured stream, and the Spans are turned into seconds at the end. The
 * video figures come from the one stream libavformat ranks best, while each audio stream gets its
 * own entry.
 */
#include "file_facts.h"

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace varnek_encode {

namespace {

// The FFmpeg calls take the address of a pointer in order to null it; here that is the deleter's
// own copy.
struct InputDeleter {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// First and last time of one stream's packets, in its time base.
struct Span {
    // Starts inverted, so a stream without timed packets gives 0 seconds. With a time base of
    // 1/48000, first -1024 and end 48000 give 1.0 second, as counting starts at 0.
    int64_t first = INT64_MAX, end = INT64_MIN;
    // An encoder's priming before time 0 is not played.
    double Seconds(AVRational tb) const {
        const int64_t from = first < 0 ? 0 : first;
        return end > from ? (end - from) * av_q2d(tb) : 0.0;
    }
};

}  // namespace

// Both failure returns come before *f is written. Counts are added to what *f holds, so pass a
// fresh one.
bool ReadFileFacts(const std::string& path, FileFacts* f) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return false;
    std::unique_ptr<AVFormatContext, InputDeleter> in(raw);
    if (avformat_find_stream_info(in.get(), nullptr) < 0) return false;
    f->container = in->iformat->name;
    const int vi = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (vi >= 0) {
        const AVStream* st = in->streams[vi];
        f->video = true;
        f->video_codec = avcodec_get_name(st->codecpar->codec_id);
        f->width = st->codecpar->width;
        f->height = st->codecpar->height;
        // The average rate wins; the fallback serves files that state none.
        const AVRational r = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
        f->fps = r.num > 0 && r.den > 0 ? av_q2d(r) : 0.0;
    }
    // Each audio stream's place in f->audio, by stream index (-1: none).
    std::vector<int> track_of(in->nb_streams, -1);
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVCodecParameters* par = in->streams[i]->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        track_of[i] = static_cast<int>(f->audio.size());
        AudioFacts a;
        a.codec = avcodec_get_name(par->codec_id);
        a.rate = par->sample_rate;
        a.channels = par->ch_layout.nb_channels;
        const AVDictionary* tags = in->streams[i]->metadata;
        if (const AVDictionaryEntry* e = av_dict_get(tags, "title", nullptr, 0)) a.title = e->value;
        // "und" is the code for an undetermined language, so it counts as absent.
        if (const AVDictionaryEntry* e = av_dict_get(tags, "language", nullptr, 0))
            if (std::string(e->value) != "und") a.language = e->value;
        f->audio.push_back(a);
    }
    Span video;
    std::vector<Span> audio(f->audio.size());
    std::unique_ptr<AVPacket, PacketDeleter> p(av_packet_alloc());
    // A read error ends the loop just as the end of the file does, and what was counted up to
    // there is kept.
    while (p && av_read_frame(in.get(), p.get()) >= 0) {
        const bool known = p->stream_index >= 0 && p->stream_index < static_cast<int>(track_of.size());
        const int track = known ? track_of[static_cast<size_t>(p->stream_index)] : -1;
        const bool is_video = p->stream_index == vi;
        // A packet with neither time still counts below but leaves the span alone.
        const int64_t t = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
        if ((is_video || track >= 0) && t != AV_NOPTS_VALUE) {
            Span& s = is_video ? video : audio[static_cast<size_t>(track)];
            // Packets come in decoding order, so with reordered pictures the earliest and latest
            // times need not be in the first and last packet.
            if (t < s.first) s.first = t;
            if (t + p->duration > s.end) s.end = t + p->duration;
        }
        if (is_video) ++f->video_frames;
        if (track >= 0) ++f->audio[static_cast<size_t>(track)].packets;
        av_packet_unref(p.get());
    }
    // 250 packets at 25 fps make 10 seconds; the span serves only when no rate is known.
    if (vi >= 0) {
        // The library writes a constant rate; some muxers keep no packet
        // durations or shift the times by the reordering delay.
        f->video_seconds = f->fps > 0 ? f->video_frames / f->fps : video.Seconds(in->streams[vi]->time_base);
    }
    for (unsigned i = 0; i < in->nb_streams; ++i)
        if (track_of[i] >= 0)
            f->audio[static_cast<size_t>(track_of[i])].seconds = audio[static_cast<size_t>(track_of[i])].Seconds(
                in->streams[i]->time_base);
    return true;
}

}  // namespace varnek_encode
