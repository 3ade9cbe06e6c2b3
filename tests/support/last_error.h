#pragma once
// Assertions on Win32 error codes (last errors) that print the code with its name, so that a
// failure reads "32 (ERROR_SHARING_VIOLATION)", not a bare number.
#include <string>

#include "gtest/gtest.h"
#include "platform/last_error.h"
#include "platform/types.h"

namespace kivtest {

// "<decimal> (<name>)", or the decimal alone for a code without a known name.
std::string DescribeWin32Error(DWORD error);

::testing::AssertionResult Win32ErrorEq(const char* expectedExpr, const char* actualExpr,
                                        DWORD expected, DWORD actual);

}  // namespace kivtest

// The calling thread's last error is `expected`.
#define EXPECT_LAST_ERROR(expected) \
  EXPECT_PRED_FORMAT2(::kivtest::Win32ErrorEq, DWORD(expected), ::plat::GetLastError())
#define ASSERT_LAST_ERROR(expected) \
  ASSERT_PRED_FORMAT2(::kivtest::Win32ErrorEq, DWORD(expected), ::plat::GetLastError())
// Two error codes are equal.
#define EXPECT_WIN32_ERROR(expected, actual) \
  EXPECT_PRED_FORMAT2(::kivtest::Win32ErrorEq, DWORD(expected), DWORD(actual))
