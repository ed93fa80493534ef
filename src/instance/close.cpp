#include "instance/instance.h"

#include "audio/noise_suppression.h"
#include "instance/result.h"
#include "log/debug_log.h"
#include "rmvb/rmvb_path.h"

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

void FreeFrameRing(EncoderInstance* inst) {
    if (!inst->frame_ring) return;
    FrameRingFree(inst->frame_ring);
    inst->frame_ring = nullptr;
}

void CloseOutput(EncoderInstance* inst) {
    inst->output.WriteTrailer();
    // Encoders in stream order, before the context their streams live in.
    if (const AVFormatContext* oc = inst->output.ctx()) {
        for (unsigned i = 0; i < oc->nb_streams; ++i) {
            if (StreamEncoder* se = FindStreamEncoder(inst, static_cast<int>(i))) se->ctx.reset();
        }
    }
    inst->stream_encoders.clear();
    inst->output.Release();
}

}  // namespace

int32_t CloseInstance(EncoderInstance* inst) {
    DebugLog("apiEncoderClose IN");
    inst->stop = 1;
    RmvbRelease(inst);

    if (inst->snapshot.has_video == 1) {
        if (inst->snapshot.push_mode == 1 || inst->snapshot.push_mode == 1) {
            JoinIfStarted(inst->encode_thread);
            FreeFrameRing(inst);
        }
        EndQueueAndWriter(&inst->video_queue, inst->video_thread);
    }
    if (inst->snapshot.has_audio == 1) EndQueueAndWriter(&inst->audio_queue, inst->audio_thread);
    // No thread is left running into the teardown, whatever the flags say now.
    JoinIfStarted(inst->encode_thread);
    JoinIfStarted(inst->video_thread);
    JoinIfStarted(inst->audio_thread);
    FreeFrameRing(inst);

    CloseOutput(inst);

    inst->enc_frame.Reset();
    inst->src_frame.Reset();
    inst->sws_ctx.reset();
    inst->audio_in_buf.reset();
    inst->audio_out_buf.reset();
    inst->resample_data.Reset();
    inst->swr.reset();
    inst->ring_in_buf.reset();
    inst->ring_out_buf.reset();

    inst->ns.reset();

    av_freep(&inst->rmvb_param);
    delete inst;
    SetLogCloseFlag(true);
    DebugLog("apiEncoderClose OUT");
    return kOk;
}

}  // namespace varnek
