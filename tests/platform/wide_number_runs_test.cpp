// Runs of digits on both sides of the lengths that cannot overflow 64 bits (16 hexadecimal, 19
// decimal, 21 octal digits): leading zeros keep small values, and overflow saturates.
#include <string>

#include "gtest/gtest.h"
#include "platform/wide_number.h"

namespace {

TEST(WideNumber, ReadsLongRunsOfDigits) {
  struct Case {
    std::u16string text;
    uint64_t value64;
    uint32_t value32;
  };
  const Case cases[] = {
      {u"0x" + std::u16string(15, u'0') + u"2a", 42, 42},  // 17 digits
      {u"0x" + std::u16string(30, u'0') + u"1", 1, 1},
      {u"0xfffffffffffffffff", UINT64_MAX, UINT32_MAX},    // 17 digits, too large
      {u"0x10000000000000000", UINT64_MAX, UINT32_MAX},
      {u"-0x0ffffffffffffffff", 1, UINT32_MAX},            // 17 digits with a leading zero
      {u"9999999999999999999", 9999999999999999999u, UINT32_MAX},  // 19 digits
      {u"00000000000000000000042", 042, 042},              // octal, 23 digits
      {u"0" + std::u16string(20, u'0') + u"37777777777", 037777777777u, 037777777777u},
      {u"1777777777777777777777", UINT64_MAX, UINT32_MAX},  // 22 decimal digits
      {u"01777777777777777777777", UINT64_MAX, UINT32_MAX},  // 2^64 - 1 in 22 octal digits
      {u"02000000000000000000000", UINT64_MAX, UINT32_MAX},  // 2^64
      {u"4294967296", 4294967296u, UINT32_MAX},
      {u"-4294967295", 0xffffffff00000001u, 1},
      {u"-4294967296", 0xffffffff00000000u, UINT32_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value64, plat::WideToUInt64(c.text)) << std::string(c.text.begin(), c.text.end());
    EXPECT_EQ(c.value32, plat::WideToUInt32(c.text)) << std::string(c.text.begin(), c.text.end());
  }
}

}  // namespace
