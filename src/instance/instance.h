// Creation and release of an instance.
#pragma once

#include "instance/encoder_instance.h"

namespace varnek {

EncoderInstance* CreateInstance();
// Close, before it waits for the host's calls in flight: the stop ends every
// wait a push may be in (for room, for the ring, for the writer).
void WakeCallsForClose(EncoderInstance* inst);
// Teardown in its fixed order; the record is gone afterwards. Always 1.
int32_t CloseInstance(EncoderInstance* inst);

}  // namespace varnek
