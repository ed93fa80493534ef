// The RealMedia parameter setter.
#include "api/answer.h"
#include "instance/encoder_instance.h"
#include "base/result.h"
#include "rmvb/rmvb_path.h"
#include "varnek/varnek.h"

using namespace varnek;

extern "C" {

int32_t apiEncoderSetRmvbEncodeParam(VarnekHandle handle, RmvbEncodeParam param) {
    if (!handle) return Fail(413, kInvalid);
    return Answered(handle, __func__, [&](EncoderInstance* inst) { return RmvbSetParam(inst, param); });
}

}  // extern "C"
