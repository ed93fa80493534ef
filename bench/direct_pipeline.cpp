/*
 * Converts and encodes pictures one at a time, timing the whole job from the first allocation to
 * the last free. RunDirectPipeline opens the encoder before copying its parameters to the stream,
 * and writes the header before any packet. Each picture then goes through one reused frame to
 * Drain, which writes whatever packets come out. A last call with a null frame empties the encoder
 * before the trailer.
 */
#include "direct_pipeline.h"

#include <libyuv.h>

#include <chrono>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

namespace {

// Returns 0 when the encoder wants more input or is fully drained; other negative codes go back to
// the caller and end its loop.
int Drain(AVCodecContext* ctx, AVFormatContext* oc, AVStream* st, AVFrame* frame, AVPacket* pkt) {
    int ret = avcodec_send_frame(ctx, frame);
    if (ret < 0) return ret;
    for (;;) {
        ret = avcodec_receive_packet(ctx, pkt);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
        if (ret < 0) return ret;
        // One tick is one picture here. It has to be set before the rescale, so that it is
        // converted along with the time stamps.
        if (pkt->duration <= 0) pkt->duration = 1;
        pkt->stream_index = st->index;
        av_packet_rescale_ts(pkt, ctx->time_base, st->time_base);
        ret = av_interleaved_write_frame(oc, pkt);
        if (ret < 0) return ret;
    }
}

}  // namespace

double RunDirectPipeline(const DirectSettings& s, const std::vector<std::vector<uint8_t>>& frames, int count,
                         const std::string& path) {
    const auto t0 = std::chrono::steady_clock::now();
    AVFormatContext* oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, nullptr, path.c_str()) < 0) return -1;
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    AVStream* st = avformat_new_stream(oc, nullptr);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = s.width;
    ctx->height = s.height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = AVRational{1, s.fps};
    ctx->framerate = AVRational{s.fps, 1};
    ctx->bit_rate = s.bit_rate;
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* opts = nullptr;
    // avcodec_open2 takes out the entries it recognises and leaves the others in the dictionary,
    // which is freed either way.
    for (const auto& [k, v] : s.x264_options) av_dict_set(&opts, k.c_str(), v.c_str(), 0);
    int ret = avcodec_open2(ctx, codec, &opts);
    av_dict_free(&opts);
    if (ret < 0) return -2;
    avcodec_parameters_from_context(st->codecpar, ctx);
    st->time_base = ctx->time_base;
    if (avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) return -3;
    if (avformat_write_header(oc, nullptr) < 0) return -4;

    AVFrame* frame = av_frame_alloc();
    frame->format = ctx->pix_fmt;
    frame->width = s.width;
    frame->height = s.height;
    av_frame_get_buffer(frame, 0);
    AVPacket* pkt = av_packet_alloc();
    for (int i = 0; i < count && ret >= 0; ++i) {
        // The encoder may still refer to the last picture's buffer; this gives the frame a new one
        // in that case, so the conversion does not overwrite it.
        av_frame_make_writable(frame);
        const auto& bgra = frames[i % frames.size()];
        // libyuv names ARGB by the little-endian word, which is B, G, R, A in memory.
        libyuv::ARGBToI420(bgra.data(), s.width * 4, frame->data[0], frame->linesize[0], frame->data[1],
                           frame->linesize[1], frame->data[2], frame->linesize[2], s.width, s.height);
        frame->pts = i;
        ret = Drain(ctx, oc, st, frame, pkt);
    }
    if (ret >= 0) ret = Drain(ctx, oc, st, nullptr, pkt);
    av_write_trailer(oc);
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    avio_closep(&oc->pb);
    avformat_free_context(oc);
    // Each stage has its own negative result, -1 to -5, so no failure can pass for a time.
    if (ret < 0) return -5;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
