// The video side of an encoding: host pictures or copied packets in, video
// packets out to the output file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "config/encoder_config.h"
#include "base/ffmpeg.h"
#include "base/run_report.h"
#include "mux/packet_queue.h"
#include "output/output_file.h"
#include "output/timeline.h"
#include "base/run_signal.h"
#include "video/picture_ring.h"

namespace varnek {

// Where the video side stands. Each mark is set once and never cleared; the
// readers test eos before the counts it covers, so that what was stored
// before it is seen. eos and done answer through the exports (the trailer,
// apiEncodeIsDone, the push answers).
// Each is a RunMark: setting it wakes whoever waits for it.
struct VideoRunState {
    explicit VideoRunState(Notifier& changes) : eos(changes), flushed(changes), done(changes) {}
    bool started = false;  // set by the encode start, before any push can see it
    RunMark eos;           // the host marked the end of its video
    // 1 once every packet the video encoder will give is queued (drained, or
    // nothing to drain): the video writer ends only after that.
    RunMark flushed;
    RunMark done;  // the video writer has ended
};

// Thread ownership
//   host video thread  Push(), PushPacket()             -> push mode 0: converter, pictures and encoder
//                                                          under video_encoder_mutex; push mode 1:
//                                                          picture_ring's producer, copies into a slot
//                                                          without its lock (4-byte and 4:2:0 input on a
//                                                          fast path: converts or scales into it)
//   any host thread    End(), StopInput()               -> push mode 0: the drain under video_encoder_mutex;
//                                                          push mode 1: marks picture_ring, which wakes the
//                                                          encode thread
//   encode thread      ThreadEncodeVideo()              -> push mode 1: picture_ring's consumer, waits on it;
//                                                          alone on the converter, pictures and encoder;
//                                                          lends slots in the output's format to the encoder
//   video writer       ThreadWriteVideo()               -> video_queue's consumer; output.Write() locks
//   any thread         frames_pushed, run marks, counts -> atomics; video_queue and picture_ring lock inside
//   any thread         report                           -> guards itself, never across a write
//   waits              writer for packets               -> on the entry's input signal: queue puts, marks
//                      writer held by the pacing        -> on the entry's pace signal (StreamTable::Pace)
//                      the pushes' waits for the writer -> on the entry's room signal: queue takes, the
//                                                          audio writers' PCM takes, this writer coming
//                                                          to lead, the marks, a new frame rate
//                      encode thread, push mode 1's     -> on picture_ring's own condition variables,
//                      wait for a buffer                   which its end mark and Stop() wake
//   start and close    Open*(), Start*(), Join(),       -> host thread; Join() once the run's stop is set,
//                      Release*()                          the releases once every thread has ended
// Crosses to the other streams only through output.Streams(): the audio side
// reads this entry's queue and ring counts and end mark for its back-pressure
// and pacing (so the ring is released only after every thread is joined);
// this side reads the audio entry's clock, end mark and PCM level there.
//
// VideoState is what the stage's own code (src/video/) works on, and the
// tests and benches that take the stage alone; everyone else holds a
// VideoPipeline, which keeps its state private and offers the operations
// below.
struct VideoState {
    VideoState(EncoderConfig& cfg, const EncoderConfig& live, OutputFile& output, RunMark& stop, RunMark& running,
               RunReport& report)
        : cfg(cfg), live(live), output(output), stop(stop), running(running), report(report), run(output.Changes()) {
        OutputStream& entry = output.Streams().At(StreamId::kVideo);
        entry.type = AVMEDIA_TYPE_VIDEO;
        entry.medium = Medium::kVideo;
        entry.wanted = &cfg.has_video;
        entry.eos = &run.eos;
        output.Streams().SetQueue(StreamId::kVideo, &video_queue);
        entry.unencoded = [this] { return picture_ring ? int64_t{picture_ring->Count()} : int64_t{-1}; };
        output.Streams().SetRun(&stop, &running);
    }
    VideoState(const VideoState&) = delete;
    VideoState& operator=(const VideoState&) = delete;
    // Stops the ring, joins what still runs (the run's stop must be set by
    // then) and releases the rest, in the close's order.
    ~VideoState();

    // Host thread, inside the encode start, from cfg (the snapshot): the
    // encoder's picture in the output format and size, unless one exists;
    // then the ring of push mode 1 for the configured input. 1 or a
    // failure value; a failure leaves nothing half made.
    int32_t OpenEncodeFrame();
    int32_t OpenPictureRing();
    // The writer's thread, then (push mode 1 with a ring) the encode
    // thread; 1 or VARNEK_ERR_THREAD_START, told through the report.
    int32_t StartWriter();
    int32_t StartEncodeThread();

    // Close, once the run's stop is set: the encode thread, then the writer
    // (what is queued is discarded, not written).
    void Join();
    // Close, once every thread of the run is joined (the audio side reads the
    // ring's count until its writer ends): the ring, then with ReleaseRest()
    // after the encoders are freed, the pictures and the scaler.
    void ReleaseRing() { picture_ring.reset(); }
    void ReleaseRest();
    // A writer was started and has not ended yet.
    bool WriterPending() const { return video_thread.joinable() && run.done != 1; }

    // The snapshot; the converter alone changes the source size in it when
    // the host's pictures change theirs.
    EncoderConfig& cfg;
    const EncoderConfig& live;  // the setters' copy: only the frame rate is read from it, on every push
    OutputFile& output;
    RunMark& stop;                         // the instance's: apiEncoderStop
    RunMark& running;                      // the instance's: 0 once a stage failed
    RunReport& report;                     // the instance's: counters and the last error
    Timeline* timeline = nullptr;          // the instance's pause state; null: never paused

    // Conversion (host thread in push mode 0, encode thread in push mode 1)
    PackedPicture src_frame;
    SwsPtr sws_ctx;
    // libyuv's scaling: the picture converted at its own size (converting thread).
    std::vector<uint8_t> scale_scratch;
    PackedPicture enc_frame;

    // Stream copy (host video thread)
    int32_t video_copy_mode = 0;  // VideoCopyMode, fixed at the first copied packet
    BsfPtr video_copy_bsf;        // strips in-band headers from copied packets

    // Push mode 1; none for video stream copy. Created by the encode start,
    // released by the close once every thread that reads it has ended (the
    // encode thread, and the audio side's back-pressure test). Shared with
    // the slots the encoder reads in place: an encoder that holds pictures
    // back gives them up only when it is freed, after the close's release.
    std::shared_ptr<PictureRing> picture_ring;
    // The input size at the start (the converter on the encode thread then
    // changes cfg's), and the last picture size a scaler was tried for; both
    // for the host video thread's check before a picture is stored.
    int32_t ring_src_width = 0;
    int32_t ring_src_height = 0;
    int32_t ring_checked_width = 0;
    int32_t ring_checked_height = 0;

    PacketQueue video_queue;
    std::thread video_thread;
    std::thread encode_thread;

    std::atomic<int64_t> frames_pushed{0};  // the video timeline, in frames
    int32_t pacing_late_run = 0;            // the host's video thread only (see PacingCopiesKeptTrue)
    VideoRunState run;
    // Push mode 0: the pushing host thread and the drain of the video end
    // mark (any host thread) take turns on the encoder.
    std::mutex video_encoder_mutex;
};

// The video stage as the instance, the start, the close and the outputs see
// it. The threads and their locks are those of VideoState above.
class VideoPipeline {
public:
    VideoPipeline(EncoderConfig& cfg, const EncoderConfig& live, OutputFile& output, RunMark& stop, RunMark& running,
                  RunReport& report)
        : s_(cfg, live, output, stop, running, report) {}
    VideoPipeline(const VideoPipeline&) = delete;
    VideoPipeline& operator=(const VideoPipeline&) = delete;

    // Instance, once, before any start: the pause state both stages consult.
    void SetTimeline(Timeline* timeline) { s_.timeline = timeline; }

    // Start (host thread, in this order): the writer's queue, the encoder's
    // picture (again after the encoder chose another format:
    // ResetConversion() first), the ring, the threads; MarkStarted() before
    // any push can see the run.
    void OpenQueue() { PacketQueueInit(&s_.video_queue); }
    int32_t OpenEncodeFrame() { return s_.OpenEncodeFrame(); }
    void ResetConversion() {
        s_.enc_frame.Reset();
        s_.sws_ctx.reset();
    }
    int32_t OpenPictureRing() { return s_.OpenPictureRing(); }
    bool HasPictureRing() const { return s_.picture_ring != nullptr; }
    int32_t StartWriter() { return s_.StartWriter(); }
    int32_t StartEncodeThread() { return s_.StartEncodeThread(); }
    void MarkStarted() { s_.run.started = true; }

    // The host's input (video/video_ingest.h, video/packet_input.h).
    int32_t Push(const VideoFrameDesc* picture, int64_t microtime);
    int32_t PushPacket(const AVPacket* packet);
    // The pacing alone, for an output that encodes the pictures itself: how
    // many copies of the picture to hand over, then CountPushed() for each.
    int32_t Pace(const VideoFrameDesc* picture, int64_t microtime, int32_t* copies);
    void CountPushed() { s_.frames_pushed.store(s_.frames_pushed.load() + 1); }
    int32_t End();
    void StopInput();
    // The end mark alone, for an output that drains nothing here.
    void MarkEnd() { s_.run.eos = 1; }

    // Close and the instance (see VideoState).
    void Join() { s_.Join(); }
    void ReleaseRing() { s_.ReleaseRing(); }
    void ReleaseRest() { s_.ReleaseRest(); }

    // What the exports, the outputs and the tests read.
    const EncoderConfig& Config() const { return s_.cfg; }
    bool Stopping() const { return s_.stop != 0; }
    bool WriterStarted() const { return s_.video_thread.joinable(); }
    bool EncodeThreadStarted() const { return s_.encode_thread.joinable(); }
    bool WriterPending() const { return s_.WriterPending(); }
    bool Ended() const { return s_.run.eos == 1; }
    bool Done() const { return s_.run.done == 1; }
    int64_t FramesPushed() const { return s_.frames_pushed.load(); }
    bool QueueReady() const { return s_.video_queue.ready; }
    const PackedPicture& EncoderPicture() const { return s_.enc_frame; }
    // Null before the start and for stream copy; it locks inside.
    PictureRing* Ring() const { return s_.picture_ring.get(); }
    // A packet for the writer, as the encoder hands it on (tests); the
    // queue's answer.
    int32_t Queue(AVPacket* packet) { return PacketQueuePut(&s_.video_queue, packet); }
    // The writer's queue held, as a stalled muxer holds it: the encode
    // thread blocks when it next queues a packet (tests and benches).
    std::unique_lock<std::mutex> HoldQueue() { return std::unique_lock<std::mutex>(s_.video_queue.mutex); }

private:
    VideoState s_;
};

}  // namespace varnek
