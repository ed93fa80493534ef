/*
 * Reads a media file back through libavformat and libavcodec, either as decoded float samples per
 * channel or as a list of packet times. DecodeAudio and ReadPackets each open the file for
 * themselves through OpenInput, so neither needs the other to have run. Decoding sends the chosen
 * stream's packets to the decoder one by one and gathers the frames with Append, counting packets
 * on the way. Both turn stream ticks into seconds with Seconds, whose NaN for an unset stamp is
 * what StreamSpan skips.
 */
#include "support/audio_file.h"

#include <cmath>
#include <limits>
#include <memory>

#include "base/ffmpeg.h"

namespace varnek::test {

namespace {

struct InputCloser {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;

// A failed avformat_open_input leaves nothing to close. Once it succeeds, `in` owns the context,
// so the second early return closes it too.
InputPtr OpenInput(const std::string& path) {
    AVFormatContext* f = nullptr;
    if (avformat_open_input(&f, path.c_str(), nullptr, nullptr) < 0) return nullptr;
    InputPtr in(f);
    if (avformat_find_stream_info(f, nullptr) < 0) return nullptr;
    return in;
}

// 1024 ticks of 1/44100 give about 0.0232 s. NaN keeps an unset stamp apart from a real time of
// zero.
double Seconds(int64_t ts, AVRational tb) {
    if (ts == AV_NOPTS_VALUE) return std::numeric_limits<double>::quiet_NaN();
    return static_cast<double>(ts) * av_q2d(tb);
}

// out.planes must already hold one vector per channel of the frame; the caller checks the channel
// count first.
void Append(DecodedAudio& out, const AVFrame* f) {
    const auto fmt = static_cast<AVSampleFormat>(f->format);
    const bool planar = av_sample_fmt_is_planar(fmt);
    const int ch = f->ch_layout.nb_channels;
    for (int c = 0; c < ch; ++c) {
        auto& plane = out.planes[c];
        for (int i = 0; i < f->nb_samples; ++i) {
            // In stereo, sample 3 of channel 1 is element 7 of the single interleaved buffer, or
            // element 3 of plane 1 when planar.
            const int idx = planar ? i : i * ch + c;
            const uint8_t* base = f->extended_data[planar ? c : 0];
            float v = 0;
            // The packed equivalent lets one case serve both layouts. Integers are divided by the
            // size of their negative limit, so S16 -32768 becomes -1.0 and 32767 just under 1.0;
            // U8 is centred on 128 first. A format without a case adds zeros, which keeps the
            // sample count.
            switch (av_get_packed_sample_fmt(fmt)) {
                case AV_SAMPLE_FMT_U8: v = (base[idx] - 128) / 128.0f; break;
                case AV_SAMPLE_FMT_S16: v = reinterpret_cast<const int16_t*>(base)[idx] / 32768.0f; break;
                case AV_SAMPLE_FMT_S32: v = reinterpret_cast<const int32_t*>(base)[idx] / 2147483648.0f; break;
                case AV_SAMPLE_FMT_FLT: v = reinterpret_cast<const float*>(base)[idx]; break;
                case AV_SAMPLE_FMT_DBL: v = static_cast<float>(reinterpret_cast<const double*>(base)[idx]); break;
                default: break;
            }
            plane.push_back(v);
        }
    }
}

}  // namespace

DecodedAudio DecodeAudio(const std::string& path, int stream_index) {
    DecodedAudio out;
    InputPtr in = OpenInput(path);
    if (!in) {
        out.error = "cannot open " + path;
        return out;
    }
    const AVCodec* dec = nullptr;
    int si = -1;
    // An explicit index must exist and be audio; otherwise si stays -1 and the check below reports
    // it.
    if (stream_index < 0) {
        si = av_find_best_stream(in.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &dec, 0);
    } else if (stream_index < static_cast<int>(in->nb_streams) &&
               in->streams[stream_index]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
        si = stream_index;
        dec = avcodec_find_decoder(in->streams[si]->codecpar->codec_id);
    }
    if (si < 0 || !dec) {
        out.error = "no audio stream";
        return out;
    }
    AVStream* st = in->streams[si];
    CodecContextPtr ctx(avcodec_alloc_context3(dec));
    avcodec_parameters_to_context(ctx.get(), st->codecpar);
    ctx->pkt_timebase = st->time_base;
    if (avcodec_open2(ctx.get(), dec, nullptr) < 0) {
        out.error = "cannot open decoder";
        return out;
    }
    out.codec = dec->name;
    out.sample_rate = ctx->sample_rate;
    out.channels = ctx->ch_layout.nb_channels;
    char layout[64] = "";
    av_channel_layout_describe(&st->codecpar->ch_layout, layout, sizeof layout);
    out.layout = layout;
    out.frame_size = st->codecpar->frame_size;
    out.planes.resize(out.channels);
    PacketPtr pkt(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    auto drain = [&] {
        while (avcodec_receive_frame(ctx.get(), frame.get()) >= 0) {
            // A frame with another channel count than the opened decoder's is dropped whole, so
            // Append never indexes past the planes and they stay equally long.
            if (frame->ch_layout.nb_channels == out.channels) Append(out, frame.get());
            av_frame_unref(frame.get());
        }
    };
    while (av_read_frame(in.get(), pkt.get()) >= 0) {
        if (pkt->stream_index == si) {
            if (out.packets == 0) out.first_pts_s = Seconds(pkt->pts, st->time_base);
            ++out.packets;
            if (pkt->duration <= 0) ++out.packets_without_duration;
            // Emptying the decoder after every packet leaves it ready to accept the next one.
            avcodec_send_packet(ctx.get(), pkt.get());
            drain();
        }
        av_packet_unref(pkt.get());
    }
    // The null packet starts the flush; frames the decoder still held come out in the last drain.
    avcodec_send_packet(ctx.get(), nullptr);
    drain();
    out.ok = true;
    return out;
}

std::vector<PacketInfo> ReadPackets(const std::string& path) {
    std::vector<PacketInfo> list;
    InputPtr in = OpenInput(path);
    if (!in) return list;
    PacketPtr pkt(av_packet_alloc());
    while (av_read_frame(in.get(), pkt.get()) >= 0) {
        // Each packet is converted with its own stream's time base, which makes times comparable
        // across streams.
        const AVStream* st = in->streams[pkt->stream_index];
        PacketInfo p;
        p.media_type = st->codecpar->codec_type;
        p.stream_index = pkt->stream_index;
        p.dts_s = Seconds(pkt->dts, st->time_base);
        p.pts_s = Seconds(pkt->pts, st->time_base);
        p.duration_s = Seconds(pkt->duration, st->time_base);
        list.push_back(p);
        av_packet_unref(pkt.get());
    }
    return list;
}

double StreamSpan(const std::vector<PacketInfo>& packets, int media_type) {
    // With no matching packet hi stays below lo and the result is -1. Minimum and maximum are used
    // because packets may come out of pts order: 0, 0.08 and 0.04 s, each lasting 0.04 s, span
    // 0.12 s.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const auto& p : packets) {
        if (p.media_type != media_type || std::isnan(p.pts_s)) continue;
        lo = std::min(lo, p.pts_s);
        hi = std::max(hi, p.pts_s + (std::isnan(p.duration_s) ? 0 : p.duration_s));
    }
    return hi >= lo ? hi - lo : -1;
}

}  // namespace varnek::test
