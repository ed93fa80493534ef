/*
 * Reads a media file back through FFmpeg: container and stream facts, raw packets, or the decoded
 * frames of one stream. Each reader opens the file anew through one helper and closes it on
 * return, so results hold their own copies or references and outlive the input. Failure shows as
 * false or an empty list, and only ReadMediaInfo can hand back an error text.
 */
#include "support/media_reader.h"

#include <strings.h>
#include <sys/stat.h>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace varnek::test {

namespace {

struct InputDeleter {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputDeleter>;

std::map<std::string, std::string> ToMap(const AVDictionary* d) {
    std::map<std::string, std::string> m;
    // The empty key with AV_DICT_IGNORE_SUFFIX matches each entry, and passing the previous one
    // back moves on. Of equal keys the last value stays.
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX))) m[e->key] = e->value;
    return m;
}

InputPtr Open(const std::string& path, std::string* error) {
    AVFormatContext* raw = nullptr;
    int r = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (r < 0) {
        if (error) {
            char buf[128];
            av_strerror(r, buf, sizeof buf);
            *error = "open: " + std::string(buf);
        }
        return nullptr;
    }
    // From here the deleter closes the input, also when the probe below fails; a failed open
    // leaves nothing to close.
    InputPtr in(raw);
    r = avformat_find_stream_info(in.get(), nullptr);
    if (r < 0) {
        if (error) *error = "find_stream_info failed";
        return nullptr;
    }
    return in;
}

}  // namespace

// The result points into streams, so it is good only while this object lives and streams is
// unchanged; null means no stream of that type.
const StreamInfo* MediaInfo::First(AVMediaType type) const {
    for (const auto& s : streams)
        if (s.type == type) return &s;
    return nullptr;
}

// Case is ignored because a muxer may store a key in another case, as Matroska does with upper
// case.
const std::string* MediaInfo::Tag(const std::string& key) const {
    for (const auto& kv : metadata)
        if (strcasecmp(kv.first.c_str(), key.c_str()) == 0) return &kv.second;
    return nullptr;
}

bool ReadMediaInfo(const std::string& path, MediaInfo* info, std::string* error) {
    // info is replaced only after the open has succeeded, so a failure leaves the caller's old
    // contents alone.
    InputPtr in = Open(path, error);
    if (!in) return false;
    *info = MediaInfo();
    info->format = in->iformat->name;
    info->metadata = ToMap(in->metadata);
    info->duration_us = in->duration;
    info->packet_size = static_cast<int>(in->packet_size);
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVStream* st = in->streams[i];
        const AVCodecParameters* par = st->codecpar;
        StreamInfo s;
        s.index = st->index;
        s.type = par->codec_type;
        s.codec = avcodec_get_name(par->codec_id);
        s.codec_tag = par->codec_tag;
        s.bit_rate = par->bit_rate;
        s.width = par->width;
        s.height = par->height;
        s.avg_frame_rate = st->avg_frame_rate;
        s.r_frame_rate = st->r_frame_rate;
        s.time_base = st->time_base;
        s.sample_aspect_ratio = par->sample_aspect_ratio;
        s.sample_rate = par->sample_rate;
        s.channels = par->ch_layout.nb_channels;
        s.extradata_size = par->extradata_size;
        s.disposition = st->disposition;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
            // format is a plain int that means a pixel or a sample format depending on the stream
            // type. An unknown one has a null name, which must not be assigned to a std::string.
            if (const char* n = av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format))) s.pix_fmt = n;
        } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            if (const char* n = av_get_sample_fmt_name(static_cast<AVSampleFormat>(par->format))) s.sample_fmt = n;
        }
        s.metadata = ToMap(st->metadata);
        info->streams.push_back(std::move(s));
    }
    return true;
}

std::vector<PacketPtr> ReadAllPackets(const std::string& path) {
    std::vector<PacketPtr> out;
    InputPtr in = Open(path, nullptr);
    if (!in) return out;
    for (;;) {
        PacketPtr pkt(av_packet_alloc());
        if (!pkt || av_read_frame(in.get(), pkt.get()) < 0) break;
        out.push_back(std::move(pkt));
    }
    return out;
}

std::vector<FramePtr> DecodeStream(const std::string& path, int stream_index) {
    std::vector<FramePtr> frames;
    InputPtr in = Open(path, nullptr);
    if (!in || stream_index < 0 || stream_index >= static_cast<int>(in->nb_streams)) return frames;
    const AVCodecParameters* par = in->streams[stream_index]->codecpar;
    const AVCodec* dec = avcodec_find_decoder(par->codec_id);
    if (!dec) return frames;
    CodecContextPtr ctx(avcodec_alloc_context3(dec));
    if (!ctx || avcodec_parameters_to_context(ctx.get(), par) < 0) return frames;
    ctx->pkt_timebase = in->streams[stream_index]->time_base;
    if (avcodec_open2(ctx.get(), dec, nullptr) < 0) return frames;

    auto receive_all = [&]() {
        for (;;) {
            FramePtr f(av_frame_alloc());
            if (!f || avcodec_receive_frame(ctx.get(), f.get()) < 0) return;
            frames.push_back(std::move(f));
        }
    };
    PacketPtr pkt(av_packet_alloc());
    while (pkt && av_read_frame(in.get(), pkt.get()) >= 0) {
        // Frames are taken after each accepted packet until the decoder wants more input, so the
        // next send is not turned down because output is waiting.
        if (pkt->stream_index == stream_index && avcodec_send_packet(ctx.get(), pkt.get()) >= 0) receive_all();
        av_packet_unref(pkt.get());
    }
    // Flushes frames held back for reordering; without it the last pictures of a stream with
    // B-frames would be missing.
    avcodec_send_packet(ctx.get(), nullptr);
    receive_all();
    return frames;
}

// -1 keeps a file that cannot be examined apart from an empty one, which gives 0.
int64_t FileSize(const std::string& path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 ? static_cast<int64_t>(sb.st_size) : -1;
}

}  // namespace varnek::test
