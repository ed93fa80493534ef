#include "rmvb/rmvb_sink.h"

#include "base/result.h"

namespace varnek {

int32_t RmvbSink::PushPicture(const VideoFrameDesc* picture, int64_t microtime) {
    int32_t copies = 0;
    const int32_t paced = video_.Pace(picture, microtime, &copies);
    if (paced != kOk || copies == 0) return paced;
    // The component reads BGRA rows whatever the format code says; the
    // descriptor's byte count must cover them.
    const int64_t w = picture->width, h = picture->height, stride = picture->stride;
    if (w <= 0 || h <= 0 || stride < w * 4 || !picture->data || (h - 1) * stride + w * 4 > picture->size)
        return VARNEK_ERR_RMVB_PICTURE_BYTES;
    int32_t result = kOk;
    for (int32_t i = 0; i < copies && !video_.Stopping(); ++i) {
        result =
            component_->PushVideoRGBData(static_cast<uint32_t>(picture->width), static_cast<uint32_t>(picture->height),
                                         static_cast<uint32_t>(picture->stride), picture->data);
        // The only writer of the count in this output.
        video_.CountPushed();
        // Later copies would fail the same way; the failure is what the host sees.
        if (result != kOk) break;
    }
    return result;
}

int32_t RmvbSink::PushPcm(const AudioBufferDesc* pcm) { return audio_.Push(pcm); }

int32_t RmvbSink::EndVideo() {
    video_.MarkEnd();
    component_->FlushVideo();
    return kOk;
}

int32_t RmvbSink::EndAudio() {
    audio_.MarkEnd();
    component_->FlushAudio();
    return kOk;
}

int32_t RmvbSink::Stop() {
    component_->Stop();
    return kOk;
}

int32_t RmvbSink::IsDone() { return component_->DetectEncodeDone(); }

void RmvbSink::CompleteStats(VarnekStats* stats) {
    if ((stats->state == VARNEK_STATE_RUNNING || stats->state == VARNEK_STATE_FINISHING) &&
        component_->DetectEncodeDone() == 1)
        stats->state = VARNEK_STATE_DONE;
}

}  // namespace varnek
