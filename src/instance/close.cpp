#include "instance/instance.h"

#include "audio/noise_suppression.h"
#include "base/result.h"
#include "log/debug_log.h"
#include "log/traces.h"
#include "video/video_ingest.h"

namespace varnek {

namespace {

void JoinIfStarted(std::thread& t) {
    if (t.joinable()) t.join();
}

// Queued packets are discarded, not written; the writer is joined before the
// queue it reads is destroyed.
void EndQueueAndWriter(PacketQueue* queue, std::thread& writer) {
    if (queue->ready) PacketQueueFlush(queue);
    JoinIfStarted(writer);
    if (queue->ready) PacketQueueDestroy(queue);
}

// Without crash safety the trailer is written here, so that the answer is
// the only place a host learns whether the file could be completed.
int32_t CloseOutput(EncoderInstance* inst) {
    inst->output.Finish();
    const int32_t outcome = inst->output.Outcome();
    inst->output.Release();
    return outcome;
}

}  // namespace

void WakeCallsForClose(EncoderInstance* inst) {
    inst->stop = 1;
    StopVideoInput(inst->video.get());
}

int32_t CloseInstance(EncoderInstance* inst) {
    DebugLog(trace::kCloseIn);
    inst->stop = 1;
    StopVideoInput(inst->video.get());
    inst->Sink().Close();

    if (inst->snapshot.has_video == 1) {
        if (inst->snapshot.push_mode == 1) JoinIfStarted(inst->video->encode_thread);
        EndQueueAndWriter(&inst->video->video_queue, inst->video->video_thread);
    }
    if (inst->snapshot.has_audio == 1) EndQueueAndWriter(&inst->audio->audio_queue, inst->audio->audio_thread);
    // No thread is left running into the teardown, whatever the flags say now.
    JoinIfStarted(inst->video->encode_thread);
    JoinIfStarted(inst->video->video_thread);
    JoinIfStarted(inst->audio->audio_thread);
    // Only now: the audio writer and pushes read the ring's count for their
    // back-pressure until they end.
    inst->video->picture_ring.reset();

    const int32_t result = CloseOutput(inst);

    inst->video->enc_frame.Reset();
    inst->video->src_frame.Reset();
    inst->video->sws_ctx.reset();
    inst->audio->audio_in_buf.reset();
    inst->audio->resample_data.Reset();
    inst->audio->swr.reset();

    inst->audio->ns.reset();

    delete inst;
    SetLogCloseFlag(true);
    DebugLog(trace::kCloseOut);
    return result;
}

}  // namespace varnek
