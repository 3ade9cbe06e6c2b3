/*
 * Checks the reading of numbers from UTF-16 text and the writing of padded digits. Each table row
 * goes through both the 64-bit and the 32-bit reader, since they differ once a magnitude exceeds
 * 32 bits.
 */
#include "platform/wide_number.h"

#include <string>

#include "gtest/gtest.h"

namespace {

TEST(WideNumber, ReadsUnsignedWithBaseZero) {
  struct Case {
    std::u16string text;
    uint64_t value64;
    uint32_t value32;
  };
  // Reading stops at the first character that is no digit of the base: "08" is octal, so it gives
  // 0. A minus sign negates modulo the width, but a magnitude that is too large gives the maximum
  // instead.
  const Case cases[] = {
      {u"0x000000000000002a", 42, 42},
      {u"0X2A", 42, 42},
      {u" \t+42z", 42, 42},
      {u"052", 42, 42},  // octal
      {u"08", 0, 0},
      {u"0x", 0, 0},
      {u"", 0, 0},
      {u"junk", 0, 0},
      {u"-1", UINT64_MAX, UINT32_MAX},
      {u"0xffffffff", 0xffffffffu, 0xffffffffu},
      {u"0x80000000", 0x80000000u, 0x80000000u},
      {u"0x100000000", 0x100000000u, UINT32_MAX},           // too large for 32 bits
      {u"-0x100000000", 0xffffffff00000000u, UINT32_MAX},  // magnitude too large: maximum
      {u"0xffffffffffffffff", UINT64_MAX, UINT32_MAX},
      {u"18446744073709551615", UINT64_MAX, UINT32_MAX},
      {u"18446744073709551616", UINT64_MAX, UINT32_MAX},
      {u"99999999999999999999999", UINT64_MAX, UINT32_MAX},
      {u"\u00a0" u"7", 7, 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value64, plat::WideToUInt64(c.text)) << std::string(c.text.begin(), c.text.end());
    EXPECT_EQ(c.value32, plat::WideToUInt32(c.text)) << std::string(c.text.begin(), c.text.end());
  }
  EXPECT_EQ(12, plat::WideToInt32(u" 12x"));
  EXPECT_EQ(-5, plat::WideToInt32(u"-5"));
  EXPECT_EQ(0, plat::WideToInt32(u"x5"));
}

TEST(WideNumber, WritesFixedWidth) {
  char16_t buf[32];
  // The writer's return value is the number of characters written, which sets the string's length;
  // no terminator is needed.
  EXPECT_EQ(u"000000000000002a", std::u16string(buf, plat::WriteHex(buf, 42, 16)));
  EXPECT_EQ(u"ffffffffffffffff", std::u16string(buf, plat::WriteHex(buf, UINT64_MAX, 16)));
  EXPECT_EQ(u"ffffffff", std::u16string(buf, plat::WriteHex(buf, 0xffffffffu, 8)));
  EXPECT_EQ(u"0000000000000042", std::u16string(buf, plat::WriteDecimal(buf, 42, 16)));
  // The width is a minimum: all 20 digits are written although 16 were asked for.
  EXPECT_EQ(u"18446744073709551615", std::u16string(buf, plat::WriteDecimal(buf, UINT64_MAX, 16)));
  EXPECT_EQ(u"0", std::u16string(buf, plat::WriteDecimal(buf, 0, 1)));
}

}  // namespace
