// KvTimeRange lives beside KvTimestamp; this header exists so that users can
// include the type by its own name.
#pragma once

#include "platform/calyxon/KvTimestamp.h"
