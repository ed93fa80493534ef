// The audio side of an encoding: host PCM or copied packets in, audio
// packets out to the output file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "audio/noise_suppression.h"
#include "audio/pcm_clamp.h"
#include "audio/pcm_fifo.h"
#include "config/encoder_config.h"
#include "base/ffmpeg.h"
#include "base/run_report.h"
#include "mux/packet_queue.h"
#include "output/output_file.h"
#include "output/timeline.h"
#include "base/run_signal.h"

namespace varnek {

// Where the audio side stands; each mark is set once and never cleared, and
// both answer through the exports (the trailer, apiEncodeIsDone, the push
// answers). Each is a RunMark: setting it wakes whoever waits for it.
struct AudioRunState {
    explicit AudioRunState(Notifier& changes) : eos(changes), done(changes) {}
    RunMark eos;   // the host marked the end of its audio
    RunMark done;  // the audio writer has ended
};

// Channel layout the library uses for a channel count: FFmpeg's default for
// 1..8 except 6, which is 5.1 with side channels where the codec has them;
// stereo for any other count.
AVChannelLayout LayoutForChannels(int channels, AVCodecID codec = AV_CODEC_ID_NONE);

// Thread ownership
//   host audio thread  PushAudio(), PushAudioPacket() -> ns, swr, resample_data and the carry alone;
//                                                        pcm and audio_queue take their own locks
//   any host thread    EndAudioInput(),               -> once the track's last push has returned: the
//                      QueueAudioSilence()               same as a push, then run.eos
//   audio writer       ThreadWriteAudio()             -> the encoder, audio_in_buf, audio_bytes_read and
//                                                        samples_sent alone; pcm's lock across a level
//                                                        test and its read; output.Write() locks
//   any thread         run marks, counts              -> atomics
//   any thread         report                         -> guards itself, never across a write
//   waits              writer for PCM or packets      -> on its entry's input signal: the pushes, the
//                                                        marks, and for a PCM encoder the video side's
//                                                        queue and ring growing
//                      writer held by the pacing      -> on its entry's pace signal (StreamTable::Pace)
//                      PCM push for room              -> on its entry's room signal: this writer's and
//                                                        the video side's takes, this writer coming to
//                                                        lead, the marks, a new frame rate
//                      PCM push after a resume        -> on the timeline's own condition variable
//                                                        (Timeline::TakePcm), for the first picture
//   start and close    Open*(), StartWriter(),        -> host thread; Join() once the run's stop is set,
//                      Join(), Release()                 Release() once every thread has ended
//   any host thread    WriterPending()                -> audio_thread, unguarded: only once the start
//                                                        that makes it has returned; run.done (atomic)
// Crosses to the other streams only through output.Streams(): the video side
// reads this entry's PCM level, clock and end mark; this side reads the video
// entry's queue and ring counts and its end mark there. The entry points into
// this state, so every thread that reads the table ends before the state goes.
//
// AudioState is what the stage's own code (src/audio/) works on, and the
// tests that take the stage alone; everyone else holds an AudioPipeline,
// which keeps its state private and offers the operations below.
struct AudioState {
    // `cfg` is the configuration of audio track `track` (TrackConfig() of
    // the snapshot); the track's entry of the stream table is its own.
    AudioState(const EncoderConfig& cfg, const EncoderConfig& live, OutputFile& output, RunMark& stop,
               RunMark& running, RunReport& report, int track = 0)
        : cfg(cfg), live(live), output(output), stop(stop), running(running), report(report), run(output.Changes()),
          track_(track), id_(AudioTrackId(track)) {
        pcm.SetChanges(&output.Streams().Puts(id_));
        OutputStream& entry = output.Streams().At(id_);
        entry.type = AVMEDIA_TYPE_AUDIO;
        entry.medium = Medium::kAudio;
        entry.wanted = &cfg.has_audio;
        entry.eos = &run.eos;
        output.Streams().SetQueue(id_, &audio_queue);
        entry.unencoded = [this] { return pcm.Level(); };
        output.Streams().SetRun(&stop, &running);
    }
    AudioState(const AudioState&) = delete;
    AudioState& operator=(const AudioState&) = delete;
    // Joins the writer if it still runs (the run's stop must be set by then)
    // and releases the rest.
    ~AudioState();

    // What the start makes: the resampler's output buffer in sample frames,
    // the PCM FIFO's first room and the writer's read buffer in bytes.
    static constexpr int32_t kResampleMaxSamples = 576000;
    static constexpr size_t kFifoBytes = 5760000;
    static constexpr int32_t kWriterBufferBytes = 1152000;

    // Host thread, inside the encode start, from cfg (the snapshot): the
    // writer's queue; the resampler when the host's format differs from the
    // encoder's, its output buffer and the PCM FIFO (again when the encoder
    // chose other formats); the writer's read buffer; the writer's thread.
    // kOk or a failure value (VARNEK_ERR_THREAD_START told through the
    // report).
    void OpenQueue() { PacketQueueInit(&audio_queue); }
    int32_t OpenResampler();
    int32_t OpenWriterBuffer();
    int32_t StartWriter();

    // Close, once the run's stop is set: the writer (what is queued is
    // discarded, not written).
    void Join();
    // Close, once every thread of the run is joined: the buffers, the
    // resampler and the suppressor.
    void Release();
    // A writer was started and has not ended yet.
    bool WriterPending() const { return audio_thread.joinable() && run.done != 1; }

    // Its track number, its entry of the stream table.
    int Track() const { return track_; }
    StreamId Id() const { return id_; }
    // Host thread, when the start adds the track's stream to the container.
    void SetStreamIndex(int index) { stream_index_ = index; }
    int StreamIndex() const { return stream_index_; }
    // The track's stream in the container, or null. An output built by hand
    // that never named one gives track 0 the first audio stream.
    AVStream* Stream() const;
    // The same once the header that fixes its time base is written.
    AVStream* StreamAfterHeader() const { return output.HeaderWritten() ? Stream() : nullptr; }

    const EncoderConfig& cfg;   // the snapshot
    const EncoderConfig& live;  // the setters' copy: only the frame rate is read from it, on every push
    OutputFile& output;
    RunMark& stop;                         // the instance's: apiEncoderStop
    RunMark& running;                      // the instance's: 0 once a stage failed
    RunReport& report;                     // the instance's: counters and the last error
    Timeline* timeline = nullptr;          // the instance's pause state; null: never paused

    // Host audio thread
    PcmClamp clamp;  // float and double host PCM, before everything else
    std::unique_ptr<NoiseSuppressor> ns = std::make_unique<NoiseSuppressor>();
    SwrPtr swr;
    SampleBuffer resample_data;
    int32_t resample_linesize = 0;
    int32_t resample_max_samples = 0;
    // Sample frames into and out of swr, so the end mark can cut its flush to
    // the length the pushed input stands for.
    int64_t resampled_in = 0;
    int64_t resampled_out = 0;
    // The bytes of a sample frame a push ended inside, which lead the
    // track's next push: always fewer than one frame (8 channels of double).
    uint8_t pcm_carry[64] = {};
    int32_t pcm_carry_bytes = 0;

    PcmFifo pcm;
    PacketQueue audio_queue;  // stream copy

    // Audio writer thread
    int32_t audio_in_buf_size = 0;
    AvBufferPtr<uint8_t> audio_in_buf;
    int64_t audio_bytes_read = 0;
    int64_t samples_sent = 0;  // the audio timeline: pts of the next frame, in samples
    std::thread audio_thread;

    AudioRunState run;

private:
    const int track_;
    const StreamId id_;
    int stream_index_ = -1;  // set by the start before any thread of the run
};

// The audio stage (one per track) as the instance, the start, the close and
// the outputs see it. The threads and their locks are those of AudioState
// above.
class AudioPipeline {
public:
    AudioPipeline(const EncoderConfig& cfg, const EncoderConfig& live, OutputFile& output, RunMark& stop,
                  RunMark& running, RunReport& report, int track = 0)
        : s_(cfg, live, output, stop, running, report, track) {}
    AudioPipeline(const AudioPipeline&) = delete;
    AudioPipeline& operator=(const AudioPipeline&) = delete;

    // Instance, once, before any start: the pause state every stage consults.
    void SetTimeline(Timeline* timeline) { s_.timeline = timeline; }

    // Start (host thread, in this order; see AudioState).
    void OpenQueue() { s_.OpenQueue(); }
    int32_t OpenResampler() { return s_.OpenResampler(); }
    int32_t OpenWriterBuffer() { return s_.OpenWriterBuffer(); }
    void SetStreamIndex(int index) { s_.SetStreamIndex(index); }
    int32_t StartWriter() { return s_.StartWriter(); }

    // The host's input (audio/audio_ingest.h, audio/audio_packet_input.h).
    int32_t Push(const AudioBufferDesc* pcm);
    int32_t PushPacket(AVPacket* packet);
    int32_t End();
    // The end mark without a flush, for a run whose input ends elsewhere.
    void MarkEnd() { s_.run.eos = 1; }
    // Before End(), for a recording of nothing (audio/audio_ingest.h).
    bool TakesPcm() const;
    int32_t QueueSilence();

    // Close (see AudioState).
    void Join() { s_.Join(); }
    void Release() { s_.Release(); }

    // What the exports, the start, the outputs and the tests read.
    int Track() const { return s_.Track(); }
    StreamId Id() const { return s_.Id(); }
    int StreamIndex() const { return s_.StreamIndex(); }
    AVStream* Stream() const { return s_.Stream(); }
    const EncoderConfig& Config() const { return s_.cfg; }
    const RunReport& Report() const { return s_.report; }
    bool WriterStarted() const { return s_.audio_thread.joinable(); }
    bool WriterPending() const { return s_.WriterPending(); }
    bool Ended() const { return s_.run.eos == 1; }
    bool Done() const { return s_.run.done == 1; }
    bool QueueReady() const { return s_.audio_queue.ready; }
    // Bytes waiting in the PCM FIFO's first plane; it locks inside.
    int64_t FifoLevel() const { return s_.pcm.Level(); }

    // For tests: what the start made and the writer counted, read once the
    // threads that write them are quiet.
    struct Made {
        SwrContext* resampler;  // null when the host's format is the encoder's
        uint8_t** resample_data;
        int32_t resample_linesize;
        int32_t resample_max_samples;
        int32_t writer_buffer_size;
        const uint8_t* writer_buffer;
    };
    Made MadeForTests() const {
        return Made{s_.swr.get(),          s_.resample_data.data,    s_.resample_linesize,
                    s_.resample_max_samples, s_.audio_in_buf_size, s_.audio_in_buf.get()};
    }
    int64_t BytesReadForTests() const { return s_.audio_bytes_read; }
    // For tests: the PCM FIFO itself (it locks inside; its planes do not)
    // and the suppressor.
    PcmFifo& FifoForTests() { return s_.pcm; }
    NoiseSuppressor* SuppressorForTests() const { return s_.ns.get(); }
    // For tests: a packet for the writer, as a copied packet's push queues
    // it; the queue's answer. And the packets still queued.
    int32_t QueueForTests(AVPacket* packet) { return PacketQueuePut(&s_.audio_queue, packet); }
    int32_t QueuedForTests() const { return s_.audio_queue.nb_packets.load(); }

private:
    AudioState s_;
};

}  // namespace varnek
