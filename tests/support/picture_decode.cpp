/*
 * Decodes the best video stream of a file into planar 4:2:0 pictures with their time stamps.
 * Packets of that stream go to the decoder one at a time, and finished frames are taken out after
 * each, so pts and frames grow in step. When the file, its stream or its decoder cannot be opened,
 * the result comes back with opened false and no frames.
 */
#include "support/picture_decode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace varnek::test {

// Rounds to the nearest millisecond: 3000 in a 1/90000 time base is 33.3 ms and gives 33. Throws
// when i is out of range.
int64_t DecodedVideo::PtsMs(size_t i) const { return av_rescale_q(pts.at(i), time_base, AVRational{1, 1000}); }

DecodedVideo DecodeVideoFile(const std::string& path) {
    DecodedVideo out;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
    AVCodecContext* dec = nullptr;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const int index = avformat_find_stream_info(fmt, nullptr) < 0
                          ? -1
                          : av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodec* codec = index < 0 ? nullptr : avcodec_find_decoder(fmt->streams[index]->codecpar->codec_id);
    if (codec) {
        dec = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(dec, fmt->streams[index]->codecpar);
        dec->thread_count = 1;
    }
    if (dec && avcodec_open2(dec, codec, nullptr) == 0) {
        out.opened = true;
        out.codec = codec->name;
        out.time_base = fmt->streams[index]->time_base;
        auto receive = [&] {
            while (avcodec_receive_frame(dec, frame) == 0) {
                out.pts.push_back(frame->best_effort_timestamp);
                out.frames.push_back(FrameToYuv420(frame));
                av_frame_unref(frame);
            }
        };
        while (av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == index) {
                avcodec_send_packet(dec, pkt);
                receive();
            }
            av_packet_unref(pkt);
        }
        // The null packet starts draining: frames held back for reordering come out only now.
        avcodec_send_packet(dec, nullptr);
        receive();
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    return out;
}

}  // namespace varnek::test
