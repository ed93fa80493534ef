// Output format codes and the VCD/DVD presets. Host's configuring thread only.
#pragma once

#include <cstdint>

#include "config/encoder_config.h"

namespace varnek {

// Applies "pal-vcd", "ntsc-vcd", "pal-dvd" or "ntsc-dvd"; any other text
// changes nothing. Always 1.
int32_t SetTargetPreset(EncoderConfig* cfg, const char* target);

// PSP muxer for 256..335, a preset for 2304/2305/2308/2309, else nothing.
// Always 1.
int32_t SetOutputFormat(EncoderConfig* cfg, int32_t code);

}  // namespace varnek
