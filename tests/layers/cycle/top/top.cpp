// Above both, outside the cycle: not named with it.
#include "high/high.h"
