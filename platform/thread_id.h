#pragma once
#include "platform/types.h"

namespace plat {

// The calling thread's identifier: unique among the live threads of the machine, never 0.
DWORD GetCurrentThreadId();

}  // namespace plat
