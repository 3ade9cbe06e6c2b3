#pragma once
// The runner of the table tests: a sequence of calls, each with the result and the last error
// that Windows gives. The same table runs against the real calls under wine and against the
// POSIX layer, so the real calls check the POSIX ones.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace kivtest {

// The expected last error of a step whose last error is not checked. No Win32 error has it.
inline constexpr DWORD kAnyError = 0xFFFFFFFFu;
// The last error set before each call, so that a call that leaves it alone is seen as such.
inline constexpr DWORD kUntouchedError = 0x00C0FFEEu;

// One call: its result reduced to a number (a handle counts as 1 when valid, and so on, as
// the table chooses), the expected number and the expected last error.
struct Step {
  std::string what;
  std::function<uint64_t()> call;
  uint64_t result;
  DWORD error = kAnyError;
};

// Sets the last error to kUntouchedError, makes the call and checks its result and, unless
// kAnyError, its last error; a mismatch fails the test (non-fatally) naming the step.
void RunStep(const Step& step);
// Every step in order.
void RunSteps(const std::vector<Step>& steps);

}  // namespace kivtest
