/*
 * Makes short recordings through the public interface and reads files back to measure what they
 * hold. RecordTake encodes generated pictures and sound and notes the state of the output.
 * ReadRecording decodes the best video and the best audio stream in one pass, counting errors
 * instead of stopping at them, so a damaged file still yields whatever decodes. TopLevelBoxes
 * walks the MP4 box headers without libavformat, and IsRegularMp4 judges its list. Decoder errors
 * are counted in a plain global, so calls of ReadRecording must not overlap.
 */
#include "support/recording_check.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/ffmpeg.h"
#include "support/audio_run.h"
#include "varnek/varnek.h"

namespace varnek::test {

namespace {

struct InputCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};

// av_log's callback is process-wide: decoder errors are counted while a
// recording is read back; everything goes on to the default output too.
int g_decoder_errors = 0;

void CountDecoderErrors(void* avcl, int level, const char* fmt, va_list vl) {
    // More severe levels have lower numbers, so fatal and panic messages count as well. Messages
    // without a context cannot be attributed and are only forwarded.
    if (avcl && level <= AV_LOG_ERROR) {
        // An object passed to av_log has a pointer to its AVClass as its first member, hence the
        // double indirection.
        const AVClass* cls = *static_cast<AVClass**>(avcl);
        // A class may work out its category per object; that callback takes precedence over the
        // fixed field.
        const AVClassCategory cat = cls && cls->get_category ? cls->get_category(avcl) : cls ? cls->category
                                                                                               : AV_CLASS_CATEGORY_NA;
        if (cat == AV_CLASS_CATEGORY_DECODER) ++g_decoder_errors;
    }
    av_log_default_callback(avcl, level, fmt, vl);
}

struct Decoder {
    int index = -1;
    CodecContextPtr ctx;
};

// False covers a missing stream, a missing decoder and a failed open alike; the caller then treats
// the recording as lacking that type.
bool OpenDecoder(AVFormatContext* in, AVMediaType type, Decoder* d) {
    d->index = av_find_best_stream(in, type, -1, -1, nullptr, 0);
    if (d->index < 0) return false;
    const AVCodecParameters* par = in->streams[d->index]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) return false;
    d->ctx.reset(avcodec_alloc_context3(codec));
    if (!d->ctx || avcodec_parameters_to_context(d->ctx.get(), par) < 0) return false;
    d->ctx->pkt_timebase = in->streams[d->index]->time_base;
    return avcodec_open2(d->ctx.get(), codec, nullptr) >= 0;
}

void TakeFrame(Recording* r, const Decoder& d, AVFrame* f, AVRational tb) {
    if (d.ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
        r->frames.push_back(FrameToYuv420(f));
        const int64_t ts = f->best_effort_timestamp;
        // An unset stamp is stored as 0 rather than left out, so frame_times stays parallel to
        // frames.
        r->frame_times.push_back(ts == AV_NOPTS_VALUE ? 0 : ts * av_q2d(tb));
        return;
    }
    const int planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(f->format));
    const int planes = planar ? f->ch_layout.nb_channels : 1;
    // Bytes per plane: 1024 stereo samples take 4096 bytes in each of two planes as planar float,
    // and 4096 in the one plane of interleaved S16. The size comes from nb_samples because
    // linesize may include padding.
    const int bytes = f->nb_samples * av_get_bytes_per_sample(static_cast<AVSampleFormat>(f->format)) *
                      (planar ? 1 : f->ch_layout.nb_channels);
    if (r->audio_planes.size() < static_cast<size_t>(planes)) r->audio_planes.resize(planes);
    for (int p = 0; p < planes; ++p) r->audio_planes[p].insert(r->audio_planes[p].end(), f->extended_data[p],
                                                                f->extended_data[p] + bytes);
    r->samples += f->nb_samples;
    r->sample_rate = f->sample_rate;
}

void Drain(Recording* r, Decoder& d, AVFrame* f, AVRational tb) {
    for (;;) {
        const int got = avcodec_receive_frame(d.ctx.get(), f);
        // These two are the normal ends: the decoder wants another packet, or is fully flushed.
        // Any other error is counted once and ends this round; the next packet tries again.
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
        if (got < 0) {
            ++r->decode_errors;
            return;
        }
        TakeFrame(r, d, f, tb);
        av_frame_unref(f);
    }
}

}  // namespace

double Recording::VideoSeconds() const {
    if (frame_times.empty()) return 0;
    double first = frame_times[0], last = frame_times[0];
    for (double t : frame_times) {
        first = std::min(first, t);
        last = std::max(last, t);
    }
    // The last frame's own display time is added: 25 frames at 25 fps have stamps 0.96 s apart and
    // last 1.0 s.
    return last - first + frame_duration;
}

Recording ReadRecording(const std::string& path) {
    Recording r;
    AVFormatContext* raw = nullptr;
    int ret = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (ret < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE];
        av_strerror(ret, text, sizeof text);
        r.error = text;
        return r;
    }
    std::unique_ptr<AVFormatContext, InputCloser> in(raw);
    if (avformat_find_stream_info(in.get(), nullptr) < 0) {
        r.error = "no stream information";
        return r;
    }
    r.opened = true;
    // Reset after probing, so decoder messages logged by avformat_find_stream_info are not
    // counted, while those from opening the decoders below are.
    g_decoder_errors = 0;
    av_log_set_callback(CountDecoderErrors);
    Decoder video, audio;
    const bool has_video = OpenDecoder(in.get(), AVMEDIA_TYPE_VIDEO, &video);
    const bool has_audio = OpenDecoder(in.get(), AVMEDIA_TYPE_AUDIO, &audio);
    // An average rate with numerator 0 is unknown, and r_frame_rate stands in for it. A rate of
    // 25/1 gives 0.04 s.
    if (has_video) r.frame_duration = 1.0 / av_q2d(in->streams[video.index]->avg_frame_rate.num
                                                       ? in->streams[video.index]->avg_frame_rate
                                                       : in->streams[video.index]->r_frame_rate);
    PacketPtr pkt(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    while (av_read_frame(in.get(), pkt.get()) >= 0) {
        Decoder* d = has_video && pkt->stream_index == video.index   ? &video
                     : has_audio && pkt->stream_index == audio.index ? &audio
                                                                      : nullptr;
        // A packet the demuxer flags as corrupt is counted on its own and kept from the decoder,
        // so it does not show up as a decode error too.
        if (d && (pkt->flags & AV_PKT_FLAG_CORRUPT)) {
            ++r.cut_packets;
        } else if (d) {
            const AVRational tb = in->streams[d->index]->time_base;
            if (avcodec_send_packet(d->ctx.get(), pkt.get()) < 0) ++r.decode_errors;
            Drain(&r, *d, frame.get(), tb);
        }
        av_packet_unref(pkt.get());
    }
    // Flushes both decoders for the frames they still hold; a type for which no context was
    // created is passed over.
    for (Decoder* d : {&video, &audio}) {
        if (!d->ctx) continue;
        const AVRational tb = in->streams[d->index]->time_base;
        avcodec_send_packet(d->ctx.get(), nullptr);
        Drain(&r, *d, frame.get(), tb);
    }
    av_log_set_callback(av_log_default_callback);
    // Added after the flush so that its messages count. The sum mixes failed calls and logged
    // lines, and one bad packet can raise it by more than one: compare it with zero, not with a
    // number of packets.
    r.decode_errors += g_decoder_errors;
    return r;
}

std::vector<std::string> TopLevelBoxes(const std::string& path) {
    std::vector<std::string> boxes;
    std::ifstream in(path, std::ios::binary);
    in.seekg(0, std::ios::end);
    // For a file that cannot be opened this is -1, so the loop never runs and the list is empty.
    const int64_t end = in.tellg();
    int64_t pos = 0;
    while (pos + 8 <= end) {
        in.seekg(pos);
        unsigned char head[16];
        if (!in.read(reinterpret_cast<char*>(head), 8)) break;
        uint64_t size = (uint64_t(head[0]) << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
        // The name is listed before the size is examined, so a box cut short by the end of the
        // file still appears.
        boxes.emplace_back(reinterpret_cast<char*>(head + 4), 4);
        // A size of 1 means that the real length follows as a 64-bit big-endian number. It too
        // counts from the start of the box, header included.
        if (size == 1) {
            if (!in.read(reinterpret_cast<char*>(head + 8), 8)) break;
            size = 0;
            for (int i = 8; i < 16; ++i) size = (size << 8) | head[i];
        } else if (size == 0) {
            break;  // runs to the end of the file
        }
        // A box cannot be smaller than its 8-byte header; a size of 0 from the 64-bit field would
        // otherwise keep the loop on the same box.
        if (size < 8) break;
        pos += static_cast<int64_t>(size);
    }
    return boxes;
}

::testing::AssertionResult IsRegularMp4(const std::vector<std::string>& boxes) {
    // Regular means one moov, at least one mdat and no moof; the order is not checked. The joined
    // names serve only the failure message.
    std::string list;
    for (const auto& b : boxes) list += b + " ";
    if (std::count(boxes.begin(), boxes.end(), "moof") != 0 || std::count(boxes.begin(), boxes.end(), "moov") != 1 ||
        std::count(boxes.begin(), boxes.end(), "mdat") == 0)
        return ::testing::AssertionFailure() << "boxes: " << list;
    return ::testing::AssertionSuccess();
}

// The checks are EXPECTs, so a failed call is reported and the run still goes on to the close.
TakeResult RecordTake(const std::string& dir, const Take& t) {
    TakeResult out;
    const std::string path = dir + "/" + t.name;
    VarnekHandle h = apiEncoderCreate();
    EXPECT_EQ(apiEncoderSetOutputPath(h, path.c_str()), 1);
    if (t.video) {
        EXPECT_EQ(apiEncoderSetImageSize(h, 96, 64), 1);
        EXPECT_EQ(apiEncoderSetImageFormat(h, VARNEK_IMAGE_BGRA), 1);
        EXPECT_EQ(apiEncoderSetOutputSize(h, 96, 64), 1);
        EXPECT_EQ(apiEncoderSetFps(h, kTakeFps), 1);
        if (t.gop) {
            EXPECT_EQ(apiEncoderGetGopSize(h, t.gop), 1);
        }
    }
    EXPECT_EQ(apiEncoderSetAudioSrcContext(h, 2, kTakeRate, 16), 1);
    if (t.interval_ms) {
        EXPECT_EQ(apiEncoderSetCrashSafe(h, t.interval_ms), 1);
    }
    if (t.fast_start) {
        EXPECT_EQ(apiEncoderSetFastStart(h, 1), 1);
    }
    EXPECT_EQ(apiEncoderEncode(h), 1);
    // Sound for one picture interval, two interleaved channels, so that both streams advance
    // together.
    std::vector<int16_t> pcm(kTakeRate / kTakeFps * 2);
    for (int i = 0; i < kTakeFrames; ++i) {
        if (t.video) {
            std::vector<uint8_t> bgra = BgraPattern(96, 64, i);
            VideoFrameDesc pic{VARNEK_IMAGE_BGRA, 96, 64, 96 * 4, bgra.data(), static_cast<int32_t>(bgra.size())};
            // Multiplying before dividing keeps rounding from adding up: at 30 fps picture 1 would
            // be at 33 ms and picture 3 at exactly 100.
            EXPECT_EQ(apiEncoderPushVideo(h, &pic, int64_t{i} * 1000 / kTakeFps), 1);
        }
        // A repeatable pattern from -8000 to 7999, equal in both channels: picture 0 starts at
        // -8000, picture 1 at 65268 % 16000 - 8000 = -6732.
        for (size_t s = 0; s < pcm.size(); s += 2)
            pcm[s] = pcm[s + 1] = static_cast<int16_t>(((i * 1764 + int(s)) * 37) % 16000 - 8000);
        AudioBufferDesc buf{reinterpret_cast<uint8_t*>(pcm.data()), static_cast<int32_t>(pcm.size() * 2)};
        EXPECT_EQ(apiEncoderPushAudio(h, &buf), 1);
    }
    // A stopped take skips the wait and leaves done, the boxes and the sizes at their initial
    // values.
    if (t.stop) {
        EXPECT_EQ(apiEncoderStop(h), 1);
    } else {
        if (t.video) {
            EXPECT_EQ(apiEncodePushVideoTrailer(h), 1);
        }
        EXPECT_EQ(apiEncodePushAudioTrailer(h), 1);
        out.done = WaitDone(h);
        // Taken before the close, so these values show the file as it stands once the encoder
        // reports it is done.
        out.boxes = TopLevelBoxes(path);
        out.size_at_done = apiEncoderGetFileSize(h);
        VarnekStats stats{};
        stats.size = sizeof stats;
        apiEncoderGetStats(h, &stats);
        out.output_bytes_at_done = stats.output_bytes;
    }
    EXPECT_EQ(apiEncoderClose(h), 1);
    // Listed after the close, so files left beside the recording show up; sorted because directory
    // order is unspecified.
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.dir.push_back(e.path().filename().string());
    std::sort(out.dir.begin(), out.dir.end());
    return out;
}

}  // namespace varnek::test
