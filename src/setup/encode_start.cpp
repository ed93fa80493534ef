// The encode start: stages, header, worker threads.
#include <cstdio>
#include <memory>

#include "base/result.h"
#include "config/track_copy.h"
#include "log/debug_log.h"
#include "log/traces.h"
#include "output/live_output.h"
#include "rmvb/rmvb_path.h"
#include "setup/setup.h"

namespace varnek {

namespace {

void Checkpoint(int line) { DebugLogf(trace::kEncodeStep, line); }

// The VCD/DVD presets keep their pack size and mux rate with the codec
// options; they belong to the muxer and reach it here.
AVDictionary* MuxerOptions(const EncoderInstance* inst) {
    AVDictionary* opts = nullptr;
    const AVOutputFormat* ofmt = inst->output.ctx()->oformat;
    const AVDictionaryEntry* e = av_dict_get(inst->snapshot.codec_opts.get(), "packetsize", nullptr, 0);
    if (e) av_dict_set(&opts, "packetsize", e->value, 0);
    e = av_dict_get(inst->snapshot.codec_opts.get(), "muxrate", nullptr, 0);
    if (e && ofmt->priv_class &&
        av_opt_find(const_cast<AVClass**>(&ofmt->priv_class), "muxrate", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ))
        av_dict_set(&opts, "muxrate", e->value, 0);
    return opts;
}

int32_t WriteHeader(EncoderInstance* inst) {
    AVDictionary* opts = MuxerOptions(inst);
    inst->output.SetCrashSafe(inst->snapshot.crash_safe_ms);
    inst->output.SetFastStart(inst->snapshot.fast_start == 1);
    inst->output.SetReplayBuffer(inst->snapshot.replay_seconds, int64_t{inst->snapshot.replay_max_mb} << 20);
    Checkpoint(2252);
    int av_error = 0;
    const int32_t r = inst->output.WriteHeader(&opts, &av_error);
    av_dict_free(&opts);
    Checkpoint(2256);
    if (r != kOk)
        return inst->report.last_error.Fail("apiEncoderEncode", r,
                                            inst->output.ReplaceFailed()
                                                ? "output file, replacing the one at the path, rename"
                                                : "avformat_write_header",
                                            av_error);
    return kOk;
}

// Once the header fixed the streams' time bases, before any writer runs.
int32_t StartLiveOutputs(EncoderInstance* inst) {
    const EncoderConfig& c = inst->snapshot;
    for (int i = 0; i < c.live_count && i < kMaxLiveOutputs; ++i) {
        auto live = std::make_unique<LiveOutput>(i, c.live_urls[i], c.live_reconnect_s, &inst->report.last_error);
        std::string why;
        const int32_t r = live->Prepare(inst->output.ctx(), &why);
        if (r != kOk) {
            inst->report.last_error.Record("apiEncoderEncode", r, 0, "%s", why.c_str());
            return r;
        }
        inst->output.AddLiveOutput(std::move(live));
    }
    inst->output.MarkLiveFixed();
    for (const auto& live : inst->output.Live()) {
        const int32_t r = live->Start();
        if (r != kOk) return inst->report.last_error.Fail("apiEncoderEncode", r, "live output thread, std::thread");
    }
    return kOk;
}

}  // namespace

int32_t StartWorkerThreads(EncoderInstance* inst) {
    // Each stage starts its own threads; a failure returns at once;
    // everything a thread reads is complete by now. A writer that did not
    // start is taken back from the output's count.
    const bool video = inst->snapshot.has_video == 1, audio = inst->snapshot.has_audio == 1;
    int32_t tracks = 0;
    for (int k = 1; k < kMaxAudioTracks; ++k) tracks += inst->Track(k) ? 1 : 0;
    inst->output.AddWriters((video ? 1 : 0) + (audio ? 1 : 0) + tracks);
    if (video) {
        Checkpoint(2265);
        int32_t r = inst->video->StartWriter();
        if (r <= 0) {
            inst->output.AddWriters(-(1 + (audio ? 1 : 0) + tracks));
            return r;
        }
        Checkpoint(2270);
        if (inst->snapshot.push_mode == 1) {
            Checkpoint(2275);
            // Without a ring (video stream copy) there is nothing to encode.
            if (inst->snapshot.push_mode == 1 && inst->video->HasPictureRing()) {
                r = inst->video->StartEncodeThread();
                if (r <= 0) {
                    inst->output.AddWriters(-((audio ? 1 : 0) + tracks));
                    return r;
                }
            }
            Checkpoint(2280);
        }
    }
    Checkpoint(2286);
    if (audio) {
        const int32_t r = inst->audio->StartWriter();
        if (r != kOk) {
            inst->output.AddWriters(-(1 + tracks));
            return r;
        }
    }
    for (int k = 1; k < kMaxAudioTracks; ++k) {
        AudioPipeline* ap = inst->Track(k);
        if (!ap) continue;
        const int32_t r = ap->StartWriter();
        if (r != kOk) {
            inst->output.AddWriters(-tracks);
            return r;
        }
        --tracks;
    }
    return kOk;
}

namespace {

// The RealMedia output instead of the FFmpeg one: the audio side is prepared
// for the component's format, the component then writes the file itself.
int32_t StartRealMedia(EncoderInstance* inst) {
    if (inst->snapshot.has_audio) {
        const int32_t source = CheckAudioSource(inst->snapshot);
        if (source != kOk) return source;
        RmvbAudioFormat(&inst->snapshot);
        const int32_t r = SetupResampler(inst);
        if (r < 0) return r;
    }
    std::unique_ptr<OutputSink> sink;
    const int32_t r = StartRmvbSink(inst->rmvb_param.get(), inst->snapshot, *inst->video, *inst->audio, &sink);
    if (r != kOk) return r;
    inst->UseSink(std::move(sink));
    return kOk;
}

// The stages of the start in their order.
int32_t RunStart(EncoderInstance* inst) {
    // From here on the stages read the snapshot; setters still answer, but
    // reach only what is read on every push.
    inst->snapshot = inst->config;
    if (inst->snapshot.output_path[0] == '\0' && (inst->snapshot.replay_seconds > 0 || inst->snapshot.live_count > 0)) {
        // Into the replay buffer or the live outputs only: the name picks the
        // container and its codecs, no file is opened; nothing is written to
        // recover.
        inst->snapshot.buffer_only = 1;
        snprintf(inst->snapshot.output_path, sizeof inst->snapshot.output_path, "%s", kBufferOnlyName);
        inst->snapshot.crash_safe_ms = 0;
    }
    const bool tracks = inst->FillTrackSnapshots() > 0;
    inst->video->MarkStarted();
    Checkpoint(2219);
    inst->running = 1;
    // Tracks beside track 0 go into an FFmpeg output, beside track 0's audio.
    if (tracks && (inst->snapshot.has_audio != 1 || RmvbPathTaken(inst->rmvb_param.get(), inst->snapshot)))
        return inst->report.last_error.Fail("apiEncoderEncode", VARNEK_ERR_AUDIO_TRACKS_OUTPUT,
                                            inst->snapshot.has_audio != 1 ? "no track 0" : "RealMedia output");
    int mixed = 0;
    if (CheckTrackKinds(inst->snapshot, &mixed) != kOk) {
        inst->report.last_error.Record("apiEncoderEncode", VARNEK_ERR_AUDIO_TRACKS_MIXED, 0, "audio track %d %s track 0",
                                       mixed,
                                       inst->snapshot.audio_copy == 1 ? "encoded beside a copied" : "copied beside an encoded");
        return VARNEK_ERR_AUDIO_TRACKS_MIXED;
    }
    if (RmvbPathTaken(inst->rmvb_param.get(), inst->snapshot)) {
        if (inst->snapshot.live_count > 0)
            return inst->report.last_error.Fail("apiEncoderEncode", VARNEK_ERR_LIVE_PROTOCOL,
                                                "live outputs with the RealMedia output");
        const int32_t r = StartRealMedia(inst);
        if (r == kOk) inst->report.stats.Started(inst->snapshot.has_video == 1, inst->snapshot.has_audio == 1);
        return r;
    }
    Checkpoint(2231);
    int32_t r = InitEncodeContext(inst);
    if (r <= 0) return r;
    Checkpoint(2236);
    r = InitOutputFile(inst);
    if (r <= 0) return r;
    Checkpoint(2243);
    r = OpenCodec(inst);
    if (r <= 0) return r;
    Checkpoint(2249);
    av_dump_format(inst->output.ctx(), 0, inst->output.ctx()->url, 1);
    r = WriteHeader(inst);
    if (r <= 0) return r;
    r = StartLiveOutputs(inst);
    if (r <= 0) return r;
    // Before the threads, whose ends the statistics wait for.
    int32_t audio_writers = inst->snapshot.has_audio == 1 ? 1 : 0;
    for (int k = 1; k < kMaxAudioTracks; ++k) audio_writers += inst->Track(k) ? 1 : 0;
    inst->report.stats.Started(inst->snapshot.has_video == 1, inst->snapshot.has_audio == 1, audio_writers);
    r = StartWorkerThreads(inst);
    if (r <= 0) return r;
    Checkpoint(2292);
    DebugLog(trace::kEncodeOut);
    return kOk;
}

}  // namespace

int32_t EncodeStart(EncoderInstance* inst) {
    if (!ClaimStart(inst)) return VARNEK_ERR_ALREADY_STARTED;
    // Ended however the start answers, or the calls it holds off would
    // answer "not running" for good. A stop or a trailer that came while it
    // ran left its part to it: ended first, so that either the call or this
    // sees the other.
    struct Ended {
        EncoderInstance* inst;
        ~Ended() {
            EndStart(inst);
            CarryOutDeferredEnds(inst);
        }
    } ended{inst};
    LastError& errors = inst->report.last_error;
    const uint64_t before = LastError::RecordsOnThisThread();
    int32_t r = VARNEK_ERR_START_INTERNAL;
    try {
        r = RunStart(inst);
    } catch (...) {}
    if (r < 1) {
        // A failed start leaves nothing running: every push then answers as
        // before a start, and threads already started end.
        inst->running = 0;
        inst->output.RemoveCreatedFile();
        if (LastError::RecordsOnThisThread() == before) errors.RecordResult("apiEncoderEncode", r);
        errors.MarkRunEnded();
        inst->report.stats.Failed();
    }
    // The documented answer for a missing audio encoder; the last error
    // names it.
    return r == VARNEK_ERR_NO_AUDIO_ENCODER ? 0 : r;
}

}  // namespace varnek
