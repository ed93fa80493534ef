// The RealMedia parameter setter.
#include "instance/encoder_instance.h"
#include "instance/result.h"
#include "rmvb/rmvb_path.h"
#include "varnek/varnek.h"

using namespace varnek;

extern "C" {

int32_t apiEncoderSetRmvbEncodeParam(VarnekHandle handle, RmvbEncodeParam param) {
    if (!handle) return Fail(413, kInvalid);
    return RmvbSetParam(FromHandle(handle), param);
}

}  // extern "C"
