#include "instance/instance.h"
#include "instance/result.h"
#include "log/debug_log.h"
#include "rmvb/rmvb_path.h"

namespace varnek {

int32_t CloseInstance(EncoderInstance* inst) {
    DebugLog("apiEncoderClose IN");
    inst->stop = 1;
    RmvbRelease(inst);
    av_dict_free(&inst->codec_opts);
    delete inst;
    SetLogCloseFlag(true);
    DebugLog("apiEncoderClose OUT");
    return kOk;
}

}  // namespace varnek
