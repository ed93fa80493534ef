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
    if (queue->mutex_ready) PacketQueueFlush(queue);
    JoinIfStarted(writer);
    if (queue->mutex_ready) PacketQueueDestroy(queue);
}

void FreeFrameRing(EncoderInstance* inst) {
    if (!inst->frame_ring) return;
    FrameRingFree(inst->frame_ring);
    inst->frame_ring = nullptr;
}

void CloseOutput(EncoderInstance* inst) {
    AVFormatContext* oc = inst->fmt_ctx;
    if (!oc) {
        inst->stream_encoders.clear();
        return;
    }
    // The muxer accepts a trailer only after a header it wrote. Muxers that
    // open their own files (HLS, DASH, segment) have no pb and still need it.
    if (inst->header_written == 1) av_write_trailer(oc);
    // Encoders in stream order, before the context their streams live in.
    for (unsigned i = 0; i < oc->nb_streams; ++i) {
        if (StreamEncoder* se = FindStreamEncoder(inst, static_cast<int>(i))) se->ctx.reset();
    }
    inst->stream_encoders.clear();
    if (!(oc->oformat->flags & AVFMT_NOFILE) && oc->pb) avio_closep(&oc->pb);
    avformat_free_context(oc);
    inst->fmt_ctx = nullptr;
}

}  // namespace

int32_t CloseInstance(EncoderInstance* inst) {
    DebugLog("apiEncoderClose IN");
    inst->stop = 1;
    RmvbRelease(inst);

    if (inst->has_video == 1) {
        if (inst->push_mode == 1 || inst->active_push_mode == 1) {
            JoinIfStarted(inst->encode_thread);
            FreeFrameRing(inst);
        }
        EndQueueAndWriter(&inst->video_queue, inst->video_thread);
    }
    if (inst->has_audio == 1) EndQueueAndWriter(&inst->audio_queue, inst->audio_thread);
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
    inst->audio_fifo.reset();
    inst->audio_fifo2.reset();
    av_dict_free(&inst->codec_opts);
    inst->ring_in_buf.reset();
    inst->ring_out_buf.reset();
    if (inst->mux_mutex_ready) {
        pthread_mutex_destroy(&inst->mux_mutex);
        inst->mux_mutex_ready = false;
    }

    ReleaseNoiseSuppression(inst);

    av_freep(&inst->rmvb_param);
    delete inst;
    SetLogCloseFlag(true);
    DebugLog("apiEncoderClose OUT");
    return kOk;
}

}  // namespace varnek
