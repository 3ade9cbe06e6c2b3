#pragma once
// Assertions on result codes that print the code in hexadecimal with its name.
#include <string>

#include "gtest/gtest.h"
#include "platform/types.h"

namespace kivtest {

std::string DescribeHResult(HRESULT hr);

inline ::testing::AssertionResult HrEq(const char* expectedExpr, const char* actualExpr,
                                       HRESULT expected, HRESULT actual) {
  if (expected == actual) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << actualExpr << " is " << DescribeHResult(actual) << ", expected " << expectedExpr
         << " = " << DescribeHResult(expected);
}

}  // namespace kivtest

#define EXPECT_HR(expected, actual) EXPECT_PRED_FORMAT2(::kivtest::HrEq, expected, actual)
#define ASSERT_HR(expected, actual) ASSERT_PRED_FORMAT2(::kivtest::HrEq, expected, actual)
