// Fixture of the layer check: an upward include that closes a cycle.
#pragma once
#include "high/high.h"
