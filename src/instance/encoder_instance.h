// The record behind a handle: one per encoder instance.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_pipeline.h"
#include "base/ffmpeg.h"
#include "base/run_report.h"
#include "config/encoder_config.h"
#include "instance/output_sink.h"
#include "instance/pipeline_sink.h"
#include "output/output_file.h"
#include "output/timeline.h"
#include "varnek/varnek.h"
#include "video/video_pipeline.h"

namespace varnek {

// EncoderInstance::start_attempted.
constexpr int32_t kStartNotAttempted = 0;
constexpr int32_t kStartUnderWay = 1;
constexpr int32_t kStartEnded = 2;

// The record behind a handle: the configuration, the output file, the
// two pipelines, which hold references to the first three and never to the
// record itself, and the output the exports feed.
//
// Thread ownership
//   configuring thread    config, rmvb_param, MakeTrack()   -> the setters' own, read by the start; the
//                                                              run reads only the frame rate from config,
//                                                              an atomic (LiveRate)
//   start (apiEncoderEncode) snapshot, track snapshots,     -> between ClaimStart() and EndStart(); the
//                         UseSink(), what the stages build     pushes, polls and stops of other threads
//                                                              meanwhile answer as before a start
//                                                              (OutsideTheStart)
//   any host thread       start_attempted, calls_before_start, -> atomics; sink is published by the start
//                         sink, stop, running                  (release) and read with acquire
//   any host thread       report, timeline                  -> each guards itself
//   close                 the destructor                    -> once no call holds the handle
struct EncoderInstance {
    EncoderInstance();
    // Stops and joins both pipelines before either goes: each reads the
    // other's counts through the output's stream table while it runs.
    ~EncoderInstance();
    EncoderInstance(const EncoderInstance&) = delete;
    EncoderInstance& operator=(const EncoderInstance&) = delete;

    // Written by the setters and presets (host's configuring thread).
    EncoderConfig config;
    // Copied from config by the encode start and completed by its stages;
    // what every stage reads afterwards.
    EncoderConfig snapshot;

    OutputFile output;
    char extension[64] = "";

    // Observable through the exports: apiEncoderStop sets stop; running is
    // set by the start and cleared by whichever stage fails.
    // Either wakes every wait of the run when set.
    RunMark stop{output.Changes()};
    RunMark running{output.Changes()};

    // What apiEncoderGetStats and apiEncoderGetLastError read; before the
    // pipelines, which hold a reference to it.
    RunReport report;

    // Pause and resume: any host thread; both pipelines consult it.
    Timeline timeline;

    std::unique_ptr<VideoPipeline> video;
    std::unique_ptr<AudioPipeline> audio;  // audio track 0

    // Audio tracks 1..7 the host added (entry 0 stays null: track 0 is
    // `audio` and reads `snapshot`). Each pipeline is made when its track is
    // added, on the configuring thread, with the configuration it will read;
    // the encode start fills that (TrackConfig of the snapshot) before any
    // thread of the run. Both stay until the instance goes.
    std::array<std::unique_ptr<EncoderConfig>, kMaxAudioTracks> track_snapshots;
    std::array<std::unique_ptr<AudioPipeline>, kMaxAudioTracks> tracks;
    // Null for a track that is not there.
    AudioPipeline* Track(int track) const {
        if (track == 0) return audio.get();
        return track > 0 && track < kMaxAudioTracks ? tracks[track].get() : nullptr;
    }
    // The configuration the track's stages read and the start completes.
    EncoderConfig& TrackSnapshot(int track) { return track == 0 ? snapshot : *track_snapshots[track]; }
    // Configuring thread, when config.tracks[track] was added: its pipeline.
    void MakeTrack(int track);
    // Host thread, inside the encode start: each track's configuration from
    // the snapshot. The number of tracks beside track 0.
    int FillTrackSnapshots();

    // The RealMedia parameter block as the host last set it; its presence
    // alone makes the start choose that output.
    AvBufferPtr<RmvbEncodeParam> rmvb_param;

    // What the exports feed: the pipelines, until the start chooses another
    // output, which then stays until the close. Any host thread reads it.
    PipelineSink pipeline_sink{*video, *audio, tracks, output};
    std::unique_ptr<OutputSink> chosen_sink;
    std::atomic<OutputSink*> sink{&pipeline_sink};
    OutputSink& Sink() const { return *sink.load(std::memory_order_acquire); }
    // Host thread, inside the encode start, once.
    void UseSink(std::unique_ptr<OutputSink> chosen) {
        chosen_sink = std::move(chosen);
        sink.store(chosen_sink.get(), std::memory_order_release);
    }

    // Set by the first apiEncoderEncode: a second start would rebuild what
    // the first one left attached. The setters of what the pushes read test
    // it from any thread (not 0: a start was attempted).
    std::atomic<int32_t> start_attempted{kStartNotAttempted};
    // Calls of other host threads that passed the start's gate before the
    // start claimed it (OutsideTheStart); the start waits for them.
    std::atomic<int32_t> calls_before_start{0};
    // A trailer that came from another thread while the start ran: 1 until
    // whichever of the trailer and the start's end comes last carries it out.
    std::atomic<int32_t> video_end_deferred{0};
    std::atomic<int32_t> audio_end_deferred{0};
};

// apiEncoderEncode, on its host thread: claims the instance's one start;
// false when another start claimed it first. Waits for the calls of other
// threads that began before the claim: they read state the start is about
// to build.
bool ClaimStart(EncoderInstance* inst);
// apiEncoderEncode, when the start has answered (started or failed): what
// it built is published to every later call.
void EndStart(EncoderInstance* inst);
// apiEncoderEncode, after EndStart: the stop and the end marks that came
// while the start ran.
void CarryOutDeferredEnds(EncoderInstance* inst);

// Any host thread: `call()`, except while the start is under way, when
// `during()` answers instead without reading what the start is building.
// Once the start has ended, one acquire load.
template <class T, class Call, class During>
T GatedByTheStart(EncoderInstance* inst, Call&& call, During&& during) {
    if (inst->start_attempted.load(std::memory_order_acquire) == kStartEnded) return call();
    struct Inside {
        std::atomic<int32_t>& calls;
        ~Inside() { calls.fetch_sub(1); }
    } inside{inst->calls_before_start};
    inside.calls.fetch_add(1);
    // Counted before the second look: either the start's claim sees this
    // call and waits for it, or this call sees the claim.
    if (inst->start_attempted.load() == kStartUnderWay) return during();
    return call();
}

// The export's work, or `during` (its answer as before a start) while the
// start is under way.
template <class T, class Call>
T OutsideTheStart(EncoderInstance* inst, T during, Call&& call) {
    return GatedByTheStart<T>(inst, call, [during] { return during; });
}

// An end mark (`call()`, a trailer), which a start under way must not lose:
// `*deferred` then keeps it, kOk is answered, and the start's end carries it
// out (CarryOutDeferredEnds). Whichever of the two comes last does, once.
template <class Call>
int32_t EndOutsideTheStart(EncoderInstance* inst, std::atomic<int32_t>* deferred, Call&& call) {
    return GatedByTheStart<int32_t>(inst, call, [&]() -> int32_t {
        deferred->store(1);
        // The start may have ended between the look and the mark, and missed it.
        if (inst->start_attempted.load() == kStartEnded && deferred->exchange(0) == 1) return call();
        return kOk;
    });
}

inline EncoderInstance* FromHandle(VarnekHandle h) { return static_cast<EncoderInstance*>(h); }

// Encoder context of the output stream with this index, or null.
StreamEncoder* FindStreamEncoder(EncoderInstance* inst, int stream_index);

}  // namespace varnek
