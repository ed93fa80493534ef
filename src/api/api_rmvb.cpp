// The RealMedia parameter setter.
#include "api/answer.h"
#include "api/handle_registry.h"
#include "config/setters.h"
#include "instance/encoder_instance.h"
#include "base/result.h"
#include "rmvb/rmvb_path.h"
#include "varnek/varnek.h"

using namespace varnek;

extern "C" {

int32_t apiEncoderSetRmvbEncodeParam(VarnekHandle handle, RmvbEncodeParam param) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_RMVB_PARAM_HANDLE;
    return Answered(handle, __func__, [&](EncoderInstance* inst) {
        // The pushes pace by its rate: after the start it stays, as with apiEncoderSetFps.
        if (inst->start_attempted != 0 && param.video_fps != inst->config.fps.get())
            return RateChangeAfterStart(inst->config, param.video_fps);
        return RmvbSetParam(&inst->rmvb_param, &inst->config, param);
    });
}

}  // extern "C"
