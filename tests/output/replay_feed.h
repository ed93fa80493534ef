// Feeding a replay buffer from a source file's packets, as the writers hand
// them over, for the tests of its saves.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/ffmpeg.h"
#include "output/replay_buffer.h"

namespace varnek::test {

// The buffer gets the source's streams, then its first `frames` pictures
// and the sound up to them; every packet when `frames` is below 0. `keep`
// holds the stream table the buffer points to.
inline void FeedReplay(ReplayBuffer& buffer, const std::string& src, int frames, OutputContextPtr* keep) {
    AVFormatContext* raw = nullptr;
    ASSERT_GE(avformat_open_input(&raw, src.c_str(), nullptr, nullptr), 0);
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> in(raw,
                                                                   [](AVFormatContext* c) { avformat_close_input(&c); });
    ASSERT_GE(avformat_find_stream_info(in.get(), nullptr), 0);
    AVFormatContext* out = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&out, nullptr, "matroska", nullptr), 0);
    keep->reset(out);
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        AVStream* st = avformat_new_stream(out, nullptr);
        ASSERT_NE(st, nullptr);
        ASSERT_GE(avcodec_parameters_copy(st->codecpar, in->streams[i]->codecpar), 0);
        st->time_base = in->streams[i]->time_base;
    }
    buffer.Streams(out);
    PacketPtr p(av_packet_alloc());
    if (frames < 0) {
        while (av_read_frame(in.get(), p.get()) >= 0) {
            buffer.Add(p.get());
            av_packet_unref(p.get());
        }
        return;
    }
    const int v = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    ASSERT_GE(v, 0);
    const double end_s = frames / 25.0;
    int pictures = 0;
    int64_t last_audio = AV_NOPTS_VALUE;
    while (av_read_frame(in.get(), p.get()) >= 0) {
        const double t = p->pts * av_q2d(in->streams[p->stream_index]->time_base);
        // The source's sound has a sliver of a packet where its writer's
        // chunks meet, stamped as the next one in milliseconds: a writer
        // gives none such, and MOV refuses it.
        const bool sliver = p->stream_index != v && p->dts == last_audio;
        if (p->stream_index != v) last_audio = p->dts;
        if (p->stream_index == v ? pictures++ < frames : t < end_s && !sliver) buffer.Add(p.get());
        av_packet_unref(p.get());
    }
}

}  // namespace varnek::test
