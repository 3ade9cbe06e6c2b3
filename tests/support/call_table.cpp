/*
 * Makes each call of a table in order and checks its result and last error, carrying on after a
 * mismatch.
 */
#include "tests/support/call_table.h"

#include "gtest/gtest.h"
#include "platform/last_error.h"
#include "tests/support/last_error.h"

namespace kivtest {

void RunStep(const Step& step) {
  plat::SetLastError(kUntouchedError);
  const uint64_t result = step.call();
  // Read before the checks, whose own calls could change it.
  const DWORD error = plat::GetLastError();
  EXPECT_EQ(step.result, result) << step.what;
  if (step.error != kAnyError) {
    EXPECT_WIN32_ERROR(step.error, error) << step.what;
  }
}

void RunSteps(const std::vector<Step>& steps) {
  for (const Step& s : steps) RunStep(s);
}

}  // namespace kivtest
