#include "instance/instance.h"

#include <new>

#include "instance/result.h"

#include "log/debug_log.h"
#include "platform/hw_encoder.h"

namespace varnek {

EncoderInstance* CreateInstance() {
    auto* inst = new (std::nothrow) EncoderInstance();
    if (!inst) return nullptr;
    // FFmpeg 5.1 registers its components at load time; only the network
    // layer still wants an explicit (idempotent) initialisation.
    avformat_network_init();
    register_cuda_codec();
    register_nvenc_codec();
    register_intel_codec();
    SetLogCloseFlag(false);
    return inst;
}

void FailRun(EncoderInstance* inst, const char* where, const char* step, int32_t value, int av_error) {
    inst->last_error.Record(where, value, av_error, "%s", step);
    inst->last_error.MarkRunEnded();
    inst->stats.Failed();
    inst->running = 0;
}

int32_t SetCodecOption(EncoderInstance* inst, const char* key, const char* value) {
    av_dict_set(&inst->codec_opts, key, value, 0);
    return kOk;
}

StreamEncoder* FindStreamEncoder(EncoderInstance* inst, int stream_index) {
    for (auto& se : inst->stream_encoders)
        if (se.stream_index == stream_index) return &se;
    return nullptr;
}

}  // namespace varnek
