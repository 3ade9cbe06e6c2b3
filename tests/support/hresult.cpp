/*
 * Turns a result code into text for failure messages: eight hexadecimal digits, then a known name
 * or the Win32 error inside it.
 */
#include "tests/support/hresult.h"

#include <cstdio>

#include "tests/support/last_error.h"

namespace kivtest {

std::string DescribeHResult(HRESULT hr) {
  struct Name {
    HRESULT code;
    const char* name;
  };
  static const Name names[] = {
      {S_OK, "S_OK"},
      {S_FALSE, "S_FALSE"},
      {E_POINTER, "E_POINTER"},
      {E_INVALIDARG, "E_INVALIDARG"},
      {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
      {E_ACCESSDENIED, "E_ACCESSDENIED"},
      {E_ABORT, "E_ABORT"},
      {E_NOINTERFACE, "E_NOINTERFACE"},
      {E_FAIL, "E_FAIL"},
      {CLASS_E_NOAGGREGATION, "CLASS_E_NOAGGREGATION"},
      {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE"},
  };
  char buf[64];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  std::string text(buf);
  // Named codes come first, so E_ACCESSDENIED (0x80070005) shows its own name though it also
  // matches the Win32 test below.
  for (const Name& n : names) {
    if (n.code == hr) return text + " (" + n.name + ")";
  }
  // The upper half 0x8007 marks a wrapped Win32 error: 0x80070002 is described as error 2.
  if ((static_cast<unsigned>(hr) & 0xFFFF0000u) == 0x80070000u) {
    text += " (Win32 error " + DescribeWin32Error(static_cast<unsigned>(hr) & 0xFFFFu) + ")";
  }
  return text;
}

}  // namespace kivtest
