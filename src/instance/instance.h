// Creation and release of an instance.
#pragma once

#include "instance/encoder_instance.h"

namespace varnek {

EncoderInstance* CreateInstance();
// Teardown in its fixed order; the record is gone afterwards. Always 1.
int32_t CloseInstance(EncoderInstance* inst);

}  // namespace varnek
