// Seconds of 44100 Hz stereo S16 audio pushed, converted and encoded to AAC
// per second of CPU: the library against a minimal direct libswresample ->
// AAC -> mp4 pipeline, in the same run on the same PCM.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "audio/pcm_clamp.h"
#include "base/ffmpeg.h"
#include "varnek/varnek.h"

namespace {

// Synthetic PCM is made once, outside the timing, and each round encodes it first through
// hand-wired libav calls and then through the library, each run timed from setup to teardown. The
// lowest CPU time of each side is kept, since other load on the machine mostly adds to a reading.
// The float range pass is timed last, because its cost is printed as a share of the library's best
// CPU time per second of audio.
constexpr int kRate = 44100;
constexpr int kChannels = 2;
constexpr int kBitRate = 128000;
// 1024 sample frames of 4 bytes, about 23 ms. Both pipelines cut the PCM at this size, so they get
// the same blocks.
constexpr size_t kBlockBytes = 4096;

// Counts every thread of the process, so encoding done on worker threads is included, while time
// spent asleep is not.
double CpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// A tone with some noise, so that the encoder has real work.
std::vector<uint8_t> MakePcm(double seconds) {
    const size_t n = static_cast<size_t>(seconds * kRate);
    std::vector<int16_t> s(n * kChannels);
    uint32_t seed = 12345;
    for (size_t i = 0; i < n; ++i) {
        for (int c = 0; c < kChannels; ++c) {
            seed = seed * 1664525u + 1013904223u;
            // The top 16 bits of the generator, 0 to 65535, map to -1 up to just under 1. The
            // fixed seed gives the same PCM on every run.
            const double noise = (static_cast<int>(seed >> 16) - 32768) / 32768.0;
            // The left channel is 440 Hz and the right 660 Hz. The peak is at most 0.45, about
            // 14745 after scaling, so the cast to int16_t cannot overflow.
            const double v = 0.4 * std::sin(2 * M_PI * (440.0 + 220 * c) * i / kRate) + 0.05 * noise;
            s[i * kChannels + c] = static_cast<int16_t>(std::lround(v * 32767));
        }
    }
    std::vector<uint8_t> out(s.size() * 2);
    std::memcpy(out.data(), s.data(), out.size());
    return out;
}

// The first failed call clears ok, which stops the pushing and skips the wait, but the end mark
// and the close still run so that the handle is released.
bool RunLibrary(const std::vector<uint8_t>& pcm, const std::string& path) {
    VarnekHandle h = apiEncoderCreate();
    apiEncoderSetOutputPath(h, path.c_str());
    apiEncoderSetAudioSrcContext2(h, kChannels, kRate, AV_SAMPLE_FMT_S16);
    apiEncoderSetAudioEncodeContext(h, kChannels, kRate);
    apiEncoderSetAudioCodec(h, "aac");
    // Passed in kbit/s (128), where the codec context in RunDirect takes bit/s.
    apiEncoderSetAudioBitrate(h, kBitRate / 1000);
    bool ok = apiEncoderEncode(h) == VARNEK_OK;
    for (size_t off = 0; ok && off < pcm.size(); off += kBlockBytes) {
        // The last block may be short: 5000 bytes go as 4096 and then 904.
        AudioBufferDesc d{const_cast<uint8_t*>(pcm.data()) + off,
                          static_cast<int32_t>(std::min(kBlockBytes, pcm.size() - off))};
        ok = apiEncoderPushAudio(h, &d) == VARNEK_OK;
    }
    apiEncodePushAudioTrailer(h);
    while (ok && apiEncodeIsDone(h) != 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    apiEncoderClose(h);
    return ok;
}

// Sends one frame and writes whatever packets are ready, which may be none, as the encoder holds
// frames back. A null frame starts the drain. The muxer takes over each packet's reference and
// leaves pkt blank, so one packet serves the whole run.
bool WriteAll(AVCodecContext* ctx, AVFormatContext* oc, AVStream* st, AVFrame* frame, AVPacket* pkt) {
    if (avcodec_send_frame(ctx, frame) < 0) return false;
    while (avcodec_receive_packet(ctx, pkt) >= 0) {
        // The muxer may replace the stream's time base when it writes the header, so stamps
        // counted in samples must be converted.
        av_packet_rescale_ts(pkt, ctx->time_base, st->time_base);
        pkt->stream_index = st->index;
        if (av_interleaved_write_frame(oc, pkt) < 0) return false;
    }
    return true;
}

bool RunDirect(const std::vector<uint8_t>& pcm, const std::string& path) {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    AVFormatContext* oc = nullptr;
    avformat_alloc_output_context2(&oc, nullptr, nullptr, path.c_str());
    AVStream* st = avformat_new_stream(oc, nullptr);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = kRate;
    ctx->ch_layout = AV_CHANNEL_LAYOUT_STEREO;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->bit_rate = kBitRate;
    ctx->time_base = AVRational{1, kRate};
    // Must be set before avcodec_open2, which then puts the codec configuration in extradata,
    // where mp4 needs it, instead of in the stream.
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(ctx, codec, nullptr) < 0) return false;
    // Copied only after the open, which fills in the extradata.
    avcodec_parameters_from_context(st->codecpar, ctx);
    st->time_base = ctx->time_base;
    avio_open2(&oc->pb, path.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr);
    if (avformat_write_header(oc, nullptr) < 0) return false;

    SwrContext* swr = nullptr;
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    // Rate and layout are equal on both sides, so only the sample format changes, from interleaved
    // S16 to planar float, and the sample count stays the same.
    swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_FLTP, kRate, &stereo, AV_SAMPLE_FMT_S16, kRate, 0, nullptr);
    swr_init(swr);
    AVAudioFifo* fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, kChannels, 8192);
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    uint8_t** conv = nullptr;
    int linesize = 0;
    av_samples_alloc_array_and_samples(&conv, &linesize, kChannels, 8192, AV_SAMPLE_FMT_FLTP, 0);
    int64_t pts = 0;
    bool ok = true;
    // Encodes from the fifo while it holds at least min_samples: frame_size during the run, so
    // that only whole frames go out, and 1 at the end for the short remainder.
    auto encode_frames = [&](int min_samples) {
        while (ok && av_audio_fifo_size(fifo) >= min_samples && av_audio_fifo_size(fifo) > 0) {
            const int n = std::min(av_audio_fifo_size(fifo), ctx->frame_size);
            frame->nb_samples = n;
            frame->format = ctx->sample_fmt;
            av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
            frame->sample_rate = kRate;
            // Allocates from the sample count, format and layout set above. They are set again for
            // each frame because av_frame_unref clears them.
            av_frame_get_buffer(frame, 0);
            av_audio_fifo_read(fifo, reinterpret_cast<void**>(frame->data), n);
            // With a time base of 1/44100 the stamp is the count of samples already sent: 0, 1024,
            // 2048 for frames of 1024.
            frame->pts = pts;
            pts += n;
            ok = WriteAll(ctx, oc, st, frame, pkt);
            av_frame_unref(frame);
        }
    };
    for (size_t off = 0; ok && off < pcm.size(); off += kBlockBytes) {
        const uint8_t* in = pcm.data() + off;
        // Sample frames, not bytes: 2 channels of 2 bytes each, so a full block gives 1024, well
        // inside the 8192 that conv holds.
        const int n = static_cast<int>(std::min(kBlockBytes, pcm.size() - off) / 4);
        const int got = swr_convert(swr, conv, 8192, &in, n);
        av_audio_fifo_write(fifo, reinterpret_cast<void**>(conv), got);
        encode_frames(ctx->frame_size);
    }
    encode_frames(1);
    // Drains the encoder after the remainder and before the trailer, as mp4 writes its index there
    // and no packet can follow.
    if (ok) ok = WriteAll(ctx, oc, st, nullptr, pkt);
    av_write_trailer(oc);
    avio_closep(&oc->pb);
    // The sample planes share one allocation at conv[0], and the pointer array is a second one,
    // freed after it.
    av_freep(&conv[0]);
    av_freep(&conv);
    av_audio_fifo_free(fifo);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    swr_free(&swr);
    avcodec_free_context(&ctx);
    avformat_free_context(oc);
    return ok;
}

// The pass that keeps float host PCM within [-1, 1] (every float or double
// push takes it): CPU seconds per second of 44100 Hz stereo float, pushed in
// 10 ms blocks, for clean PCM (a read) and for PCM with a loud sample in
// every block (a clamped copy), against a plain copy of the same blocks.
struct ClampCost {
    double clean = 0, loud = 0, copy = 0;  // CPU s per audio s
};

// Times three passes a round over the same block sizes: 0 the clean PCM, 1 the loud PCM, 2 a plain
// memcpy of the clean PCM. Each keeps its lowest time.
ClampCost MeasureClamp(double seconds, int rounds) {
    const size_t samples = static_cast<size_t>(seconds * kRate) * kChannels;
    std::vector<float> clean(samples), loud(samples);
    for (size_t i = 0; i < samples; ++i) clean[i] = loud[i] = 0.5f * std::sin(i * 0.0627f);
    // 441 sample frames of 2 floats, 3528 bytes.
    const size_t block = kRate / 100 * kChannels * sizeof(float);
    // Steps by 882 floats, so the first sample of every block is far out of range.
    for (size_t i = 0; i < samples; i += block / sizeof(float)) loud[i] = 1e8f;
    std::vector<uint8_t> dst(block);
    ClampCost best{1e30, 1e30, 1e30};
    varnek::PcmClamp clamp;
    size_t sink = 0;
    for (int r = 0; r < rounds; ++r) {
        for (int what = 0; what < 3; ++what) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(what == 1 ? loud.data() : clean.data());
            const double t = CpuSeconds();
            for (size_t off = 0; off < samples * sizeof(float); off += block) {
                const size_t n = std::min(block, samples * sizeof(float) - off);
                if (what == 2) {
                    std::memcpy(dst.data(), bytes + off, n);
                    // Reading a byte of each copy into sink, which is tested after the loops,
                    // keeps the memcpy from being optimised away.
                    sink += dst[n / 2];
                } else {
                    sink += clamp.Take(AV_SAMPLE_FMT_FLT, bytes + off, n, false).size;
                }
            }
            double& slot = what == 0 ? best.clean : what == 1 ? best.loud : best.copy;
            slot = std::min(slot, (CpuSeconds() - t) / seconds);
        }
    }
    if (sink == 0) std::fprintf(stderr, "nothing taken\n");
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 120.0;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    av_log_set_level(AV_LOG_ERROR);
    const std::vector<uint8_t> pcm = MakePcm(seconds);
    const std::string lib_path = "/tmp/varnek_audio_bench_lib.mp4";
    const std::string direct_path = "/tmp/varnek_audio_bench_direct.mp4";
    double best_lib = 1e30, best_direct = 1e30;
    for (int r = 0; r < rounds; ++r) {
        double t = CpuSeconds();
        // The comma expression prints the message and then returns 1 as the exit code.
        if (!RunDirect(pcm, direct_path)) return std::fprintf(stderr, "direct pipeline failed\n"), 1;
        best_direct = std::min(best_direct, CpuSeconds() - t);
        t = CpuSeconds();
        if (!RunLibrary(pcm, lib_path)) return std::fprintf(stderr, "library failed\n"), 1;
        best_lib = std::min(best_lib, CpuSeconds() - t);
    }
    std::printf("audio: %.0f s of 44100 Hz stereo S16 -> AAC %d kbit/s in mp4, best of %d\n", seconds,
                kBitRate / 1000, rounds);
    std::printf("  library: %.3f s CPU, %.1f s audio per CPU second\n", best_lib, seconds / best_lib);
    std::printf("  direct : %.3f s CPU, %.1f s audio per CPU second\n", best_direct, seconds / best_direct);
    // Both sides encode the same audio, so the throughput ratio is the inverse of the time ratio:
    // 2.0 s direct against 2.5 s for the library prints 0.800.
    std::printf("  library / direct throughput: %.3f\n", best_direct / best_lib);
    const ClampCost clamp = MeasureClamp(seconds, rounds);
    // Puts the library on the same scale as ClampCost: 1.2 s of CPU for 120 s of audio is 0.01,
    // against which a pass costing 0.0001 prints as 1.00%.
    const double lib_per_audio_s = best_lib / seconds;
    std::printf("float PCM range pass, 44100 Hz stereo float in 10 ms blocks, CPU ms per audio second:\n");
    std::printf("  clean (read only)   : %.3f ms, %.2f%% of the library's S16 -> AAC\n", clamp.clean * 1e3,
                100 * clamp.clean / lib_per_audio_s);
    std::printf("  loud (clamped copy) : %.3f ms, %.2f%% of the library's S16 -> AAC\n", clamp.loud * 1e3,
                100 * clamp.loud / lib_per_audio_s);
    std::printf("  memcpy of the blocks: %.3f ms\n", clamp.copy * 1e3);
    return 0;
}
