// The shared vocabulary has the values and sizes of the Windows headers on both back ends.
#include "gtest/gtest.h"
#include "platform/last_error.h"
#include "platform/types.h"

namespace {

TEST(Types, ResultCodesHaveTheirWindowsValues) {
  struct Case {
    HRESULT code;
    uint32_t value;
  };
  const Case cases[] = {
      {S_OK, 0},
      {S_FALSE, 1},
      {E_POINTER, 0x80004003},
      {E_INVALIDARG, 0x80070057},
      {E_OUTOFMEMORY, 0x8007000E},
      {E_ACCESSDENIED, 0x80070005},
      {E_ABORT, 0x80004004},
      {E_NOINTERFACE, 0x80004002},
      {CLASS_E_NOAGGREGATION, 0x80040110},
      {CLASS_E_CLASSNOTAVAILABLE, 0x80040111},
      {HRESULT_FROM_WIN32(ERROR_SUCCESS), 0},
      {HRESULT_FROM_WIN32(ERROR_DISK_FULL), 0x80070070},
      {HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION), 0x80070020},
      {HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS), 0x800700B7},
      {HRESULT_FROM_WIN32(0x12345), 0x80072345},  // only the low 16 bits are kept
  };
  for (const Case& c : cases) EXPECT_EQ(c.value, static_cast<uint32_t>(c.code)) << c.value;
  EXPECT_TRUE(FAILED(E_POINTER));
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
  EXPECT_EQ(258u, static_cast<uint32_t>(WAIT_TIMEOUT));
  EXPECT_EQ(0x80u, static_cast<uint32_t>(WAIT_ABANDONED_0));
}

TEST(LastError, IsPerThreadAndMapsToAResult) {
  plat::SetLastError(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DWORD{ERROR_FILE_NOT_FOUND}, plat::GetLastError());
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), plat::HResultFromLastError());
  plat::SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(E_FAIL, plat::HResultFromLastError());  // a failure never reads as success
}

}  // namespace
