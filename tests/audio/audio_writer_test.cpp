// The audio writer: pacing, the clock, FLV with PCM, and a failed write.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "audio/audio_writer.h"
#include "instance/encoder_instance.h"
#include "base/result.h"
#include "mux/packet_queue.h"
#include "platform/debug_output.h"
#include "setup/setup.h"
#include "support/audio_file.h"
#include "support/audio_run.h"
#include "support/audio_signal.h"
#include "support/lone_stage.h"
#include "support/log_env.h"
#include "support/media_reader.h"

namespace varnek::test {
namespace {

TEST(AudioWriterPacing, WaitsOnlyWhileLeadingByMoreThanASecond) {
    struct Case {
        const char* what;
        int has_video;
        int64_t audio_us, video_us;
        int video_eos, stop, running;
        bool waits;
    };
    const Case cases[] = {
        {"lead of exactly 1 s", 1, 3000000, 2000000, 0, 0, 1, false},
        {"lead of 1 s + 1 us", 1, 3000001, 2000000, 0, 0, 1, true},
        {"behind", 1, 1000000, 5000000, 0, 0, 1, false},
        {"video ended", 1, 9000000, 0, 1, 0, 1, false},
        {"stopped", 1, 9000000, 0, 0, 1, 1, false},
        {"failed", 1, 9000000, 0, 0, 0, 0, false},
        {"no video", 0, 9000000, 0, 0, 0, 1, false},
    };
    for (const Case& c : cases) {
        LoneStages stages;
        stages.snapshot.has_video = c.has_video;
        stages.output.Streams().SetClock(StreamId::kAudio, c.audio_us);
        stages.output.Streams().SetClock(StreamId::kVideo, c.video_us);
        stages.video.run.eos = c.video_eos;
        stages.stop = c.stop;
        stages.running = c.running;
        EXPECT_EQ(stages.output.Streams().MustPace(StreamId::kAudio), c.waits) << c.what;
    }
}

// FLV carries PCM: the blocks are written, every byte pushed is taken.
TEST(AudioWriter, PcmIntoFlv) {
    AudioJob job;
    job.path = OutputPath("pcm.flv");
    job.codec = "pcm_s16le";
    int64_t bytes_read = 0;
    const AudioJobResult r =
        RunAudioJob(job, [&](EncoderInstance* inst) { bytes_read = inst->audio->BytesReadForTests(); });
    ASSERT_EQ(r.encode, VARNEK_OK);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(bytes_read, 88200 * 4);
    const DecodedAudio a = DecodeAudio(job.path);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.codec, "pcm_s16le");
    EXPECT_EQ(a.samples(), 88200);
    EXPECT_NEAR(MeasureTone(a.planes[0], 44100).freq_hz, 1000.0, 2.0);
}

// Every packet the writer hands over carries a duration; the AAC clock ends
// within a frame or two of the end of the audio.
TEST(AudioWriter, PacketsCarryDurationsAndTheClockFollowsThem) {
    AudioJob job;
    job.path = OutputPath("durations.mp4");
    int64_t clock_us = 0;
    const AudioJobResult r = RunAudioJob(job, [&](EncoderInstance* inst) { clock_us = inst->output.Streams().Clock(StreamId::kAudio); });
    ASSERT_TRUE(r.done);
    EXPECT_NEAR(static_cast<double>(clock_us), 2000000.0, 2 * 1024 * 1e6 / 44100);
    const DecodedAudio a = DecodeAudio(job.path);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_GT(a.packets, 80);
    EXPECT_EQ(a.packets_without_duration, 0);
}

// An encoder that refuses a frame ends the writer as a failure: traced,
// `running` cleared so that the host's next push says so, the writer done.
// Before, the refused PCM was dropped and the file silently lacked it. A
// drained encoder refuses every further frame.
TEST(AudioWriter, RefusedFrameEndsTheWriterVisibly) {
    std::mutex traces_mutex;
    std::vector<std::string> traces;
    SetDebugOutputSinkForTesting([&](const char* text) {
        std::lock_guard<std::mutex> lock(traces_mutex);
        traces.emplace_back(text);
    });
    AudioJob job;
    job.path = OutputPath("refused.mp4");
    VarnekHandle h = ConfigureAudio(job);
    ASSERT_EQ(apiEncoderEncode(h), VARNEK_OK);
    EncoderInstance* inst = FromHandle(h);
    AVCodecContext* ctx = inst->output.Encoder(inst->output.Stream(AVMEDIA_TYPE_AUDIO)->index)->ctx.get();
    ASSERT_EQ(avcodec_send_frame(ctx, nullptr), 0);

    std::vector<uint8_t> pcm = MakeTone(job.src_fmt, 2, 44100, 1.0, 1000, 0.5);
    int32_t rc = VARNEK_OK;
    // Bounded: the writer takes its first frame within the first blocks.
    for (int round = 0; round < 100 && rc == VARNEK_OK; ++round) {
        for (size_t off = 0; off < pcm.size() && rc == VARNEK_OK; off += 4096) {
            AudioBufferDesc d{pcm.data() + off, static_cast<int32_t>(std::min<size_t>(4096, pcm.size() - off))};
            rc = apiEncoderPushAudio(h, &d);
        }
    }
    EXPECT_EQ(rc, Fail(2630, kNotRunning));
    EXPECT_EQ(inst->running, 0);
    EXPECT_TRUE(WaitDone(h));
    apiEncoderClose(h);
    SetDebugOutputSinkForTesting(nullptr);
    std::lock_guard<std::mutex> lock(traces_mutex);
    EXPECT_EQ(
        std::count_if(traces.begin(), traces.end(),
                      [](const std::string& t) { return t.rfind("ThreadWriteAudio encode failed! ret:", 0) == 0; }),
        1);
}

// Stream copy: the packets in the audio queue reach the file as they are.
TEST(AudioWriter, CopiesQueuedPackets) {
    AudioJob source;
    source.path = OutputPath("copy_source.mp4");
    ASSERT_TRUE(RunAudioJob(source).done);
    AVFormatContext* in = nullptr;
    ASSERT_GE(avformat_open_input(&in, source.path.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(in, nullptr), 0);
    AVStream* src = in->streams[0];

    const std::string path = OutputPath("copy.mkv");
    VarnekHandle h = apiEncoderCreate();
    apiEncoderSetOutputPath(h, path.c_str());
    apiEncoderSetAudioCodec(h, "copy");
    apiEncoderSetAudioOrgStream(h, src);
    ASSERT_EQ(apiEncoderEncode(h), VARNEK_OK);
    EncoderInstance* inst = FromHandle(h);
    AVStream* out = FindStreamByType(inst->output.ctx(), AVMEDIA_TYPE_AUDIO);
    ASSERT_NE(out, nullptr);
    PacketPtr pkt(av_packet_alloc());
    int queued = 0;
    while (av_read_frame(in, pkt.get()) >= 0) {
        av_packet_rescale_ts(pkt.get(), src->time_base, out->time_base);
        pkt->stream_index = out->index;
        ASSERT_EQ(inst->audio->QueueForTests(pkt.get()), kOk);
        av_packet_unref(pkt.get());
        ++queued;
    }
    avformat_close_input(&in);
    apiEncodePushAudioTrailer(h);
    EXPECT_TRUE(WaitDone(h));
    EXPECT_EQ(inst->audio->QueuedForTests(), 0);
    apiEncoderClose(h);

    const DecodedAudio a = DecodeAudio(path);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.codec, "aac");
    EXPECT_EQ(a.packets, queued);
    EXPECT_NEAR(static_cast<double>(a.samples()), 88200.0, 2048.0);
    EXPECT_NEAR(MeasureTone(a.planes[0], 44100).freq_hz, 1000.0, 2.0);
}

// Stops the run if it has not finished within a minute, so that two stages
// waiting for each other fail the test instead of holding the suite.
class HangGuard {
public:
    explicit HangGuard(VarnekHandle h)
        : thread_([this, h] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!cv_.wait_for(lock, std::chrono::seconds(60), [this] { return finished_; })) {
                  stopped_ = true;
                  apiEncoderStop(h);
              }
          }) {}
    ~HangGuard() { Finish(); }
    // Whether the guard had to stop the run.
    bool Finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        return stopped_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool finished_ = false, stopped_ = false;
    std::thread thread_;
};

// A PCM encoder waits for as much as it took last time; a push held back by
// a fuller FIFO than that would never get it. One large block makes the
// writer take a whole input buffer (1152000 bytes, more than the 882000 at
// which the push waits), then small blocks follow. The stop is only there to
// end a hang: a stopped writer leaves samples out of the file.
TEST(AudioWriter, PcmTakesWhatAWaitingPushLeavesIt) {
    AudioJob job;
    job.path = OutputPath("pcm_bigblock.mkv");
    job.codec = "pcm_s16le";
    VarnekHandle h = ConfigureAudio(job);
    ASSERT_EQ(apiEncoderEncode(h), VARNEK_OK);
    ASSERT_EQ(FromHandle(h)->audio->MadeForTests().resampler, nullptr);

    HangGuard guard(h);

    const std::vector<uint8_t> pcm = MakeTone(AV_SAMPLE_FMT_S16, 2, 44100, 13.0, 1000, 0.5);
    const size_t big = 7 * 44100 * 4;
    AudioBufferDesc first{const_cast<uint8_t*>(pcm.data()), static_cast<int32_t>(big)};
    EXPECT_EQ(apiEncoderPushAudio(h, &first), VARNEK_OK);
    for (size_t off = big; off < pcm.size(); off += 4096) {
        AudioBufferDesc d{const_cast<uint8_t*>(pcm.data()) + off,
                          static_cast<int32_t>(std::min<size_t>(4096, pcm.size() - off))};
        ASSERT_EQ(apiEncoderPushAudio(h, &d), VARNEK_OK);
    }
    apiEncodePushAudioTrailer(h);
    EXPECT_TRUE(WaitDone(h));
    EXPECT_FALSE(guard.Finish()) << "push and writer waited for each other";
    apiEncoderClose(h);

    const DecodedAudio a = DecodeAudio(job.path);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.samples(), static_cast<int64_t>(pcm.size() / 4));
}

// With video, the push waits at half that fill once more than a second of
// video packets waits for the writer, which the PCM writer has to see as
// the queue grows. One host thread: 7 s of PCM (the writer takes 6.5 s at
// once and waits for as much again), 5 s more in small blocks, then the
// pictures. The video writer, held by the pacing a second past the audio
// clock, queues them; only the audio writer can move on, and only if the
// queue's growth wakes it. The guard's stop only ends a hang.
TEST(AudioWriter, PcmTakesWhatAPushHeldByTheVideoLeavesIt) {
    const std::string path = OutputPath("pcm_held_by_video.mkv");
    constexpr int kW = 64, kH = 48, kFps = 25;
    VarnekHandle h = apiEncoderCreate();
    ASSERT_EQ(apiEncoderSetOutputPath(h, path.c_str()), VARNEK_OK);
    ASSERT_EQ(apiEncoderSetImageSize(h, kW, kH), VARNEK_OK);
    ASSERT_EQ(apiEncoderSetImageFormat(h, VARNEK_IMAGE_BGRA), VARNEK_OK);
    ASSERT_EQ(apiEncoderSetFps(h, kFps), VARNEK_OK);
    ASSERT_EQ(apiEncoderSetVideoCodec(h, "mpeg4"), VARNEK_OK);
    ASSERT_EQ(apiEncoderSetAudioSrcContext(h, 2, 44100, 16), VARNEK_OK);
    ASSERT_EQ(apiEncoderSetAudioCodec(h, "pcm_s16le"), VARNEK_OK);
    ASSERT_EQ(apiEncoderEncode(h), VARNEK_OK);

    HangGuard guard(h);

    const std::vector<uint8_t> pcm = MakeTone(AV_SAMPLE_FMT_S16, 2, 44100, 13.0, 1000, 0.5);
    const auto push_pcm = [&](size_t from, size_t to, size_t block) {
        for (size_t off = from; off < to; off += block) {
            AudioBufferDesc d{const_cast<uint8_t*>(pcm.data()) + off, static_cast<int32_t>(std::min(block, to - off))};
            ASSERT_EQ(apiEncoderPushAudio(h, &d), VARNEK_OK);
        }
    };
    const size_t big = 7 * 44100 * 4, twelve = 12 * 44100 * 4;
    push_pcm(0, big, big);
    push_pcm(big, twelve, 4096);
    std::vector<uint8_t> bgra(kW * kH * 4, 0x80);
    VideoFrameDesc d{VARNEK_IMAGE_BGRA, kW, kH, kW * 4, bgra.data(), static_cast<int32_t>(bgra.size())};
    const int frames = 12 * kFps;
    for (int i = 0; i < frames; ++i) ASSERT_EQ(apiEncoderPushVideo(h, &d, int64_t{i} * 1000 / kFps), VARNEK_OK);
    push_pcm(twelve, pcm.size(), 4096);
    apiEncodePushVideoTrailer(h);
    apiEncodePushAudioTrailer(h);
    EXPECT_TRUE(WaitDone(h));
    EXPECT_FALSE(guard.Finish()) << "the pushes, the video writer and the audio writer waited for each other";
    apiEncoderClose(h);

    const DecodedAudio a = DecodeAudio(path);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.samples(), static_cast<int64_t>(pcm.size() / 4));
    MediaInfo info;
    ASSERT_TRUE(ReadMediaInfo(path, &info));
    const StreamInfo* video = info.First(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(static_cast<int>(DecodeStream(path, video->index).size()), frames);
}

// A container write that fails ends the writer and the encoding: running is
// cleared, the writer reports done, and later pushes are refused.
TEST(AudioWriter, FailedWriteEndsTheEncoding) {
    varnek::testing::LogTestEnv env;
    env.SetSwitch("1");
    // FLV writes straight through to the file (matroska would hold whole
    // clusters in memory first).
    const std::string path = OutputPath("full.flv");
    std::filesystem::create_symlink("/dev/full", path);
    AudioJob job;
    job.path = path;
    job.codec = "pcm_s16le";
    job.seconds = 4.0;
    int32_t push_after = 0;
    const AudioJobResult r = RunAudioJob(job, [&](EncoderInstance* inst) {
        EXPECT_EQ(inst->running.load(), 0);
        std::vector<uint8_t> pcm(4096);
        AudioBufferDesc d{pcm.data(), 4096};
        push_after = apiEncoderPushAudio(inst, &d);
    });
    ASSERT_EQ(r.encode, VARNEK_OK);
    EXPECT_TRUE(r.done);
    EXPECT_EQ(push_after, static_cast<int32_t>(0xF5B9FFF0u));
    // One failure trace, and the writer's end is traced as on every finish.
    const std::string log = varnek::testing::ReadAllBytes(env.log_path());
    const size_t failed = log.find("success_upload failed! line:2141");
    ASSERT_NE(failed, std::string::npos);
    EXPECT_EQ(log.find("success_upload failed!", failed + 1), std::string::npos);
    EXPECT_NE(log.find("ThreadWriteAudio out", failed), std::string::npos);
}

// A writer whose setup finds a part missing ends the run with the value of
// that part, not only that the setup failed.
TEST(AudioWriter, SetupNamesThePartMissing) {
    struct Case {
        const char* what;
        bool fifo, buffer;
        int32_t value;
    } cases[] = {
        {"no PCM FIFO", false, true, VARNEK_ERR_PCM_FIFO},
        {"no encode buffer", true, false, VARNEK_ERR_AUDIO_ENCODE_BUFFER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoneAudioStage stage;
        stage.running = 1;
        ASSERT_EQ(stage.output.Allocate("flv", OutputPath("setup.flv").c_str()), kOk);
        AVStream* st = avformat_new_stream(stage.output.ctx(), nullptr);
        ASSERT_NE(st, nullptr);
        st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PCM_S16LE);
        ASSERT_NE(codec, nullptr);
        StreamEncoder se;
        se.stream_index = st->index;
        se.ctx.reset(avcodec_alloc_context3(codec));
        se.ctx->sample_fmt = AV_SAMPLE_FMT_S16;
        se.ctx->sample_rate = 44100;
        se.ctx->time_base = AVRational{1, 44100};
        av_channel_layout_default(&se.ctx->ch_layout, 2);
        ASSERT_EQ(avcodec_open2(se.ctx.get(), codec, nullptr), 0);
        stage.output.Encoders().push_back(std::move(se));
        if (c.fifo) {
            ASSERT_TRUE(stage.audio.pcm.Reset(1 << 16));
        }
        if (c.buffer) {
            ASSERT_EQ(stage.audio.OpenWriterBuffer(), kOk);
        }

        ThreadWriteAudio(&stage.audio);
        EXPECT_EQ(stage.running, 0);
        EXPECT_EQ(stage.audio.run.done, 1);
        char value[16];
        snprintf(value, sizeof value, "(0x%08X)", static_cast<uint32_t>(c.value));
        EXPECT_NE(stage.report.last_error.Text().find(value), std::string::npos) << stage.report.last_error.Text();
    }
}

}  // namespace
}  // namespace varnek::test
