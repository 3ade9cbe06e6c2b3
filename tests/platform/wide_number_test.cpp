/*
 * Checks the conversions between UTF-16 text and integers, mostly through tables of inputs and
 * expected values. The lenient readers take a leading number, stop at the first character that
 * does not belong to it and give 0 when there is none. The strict parser takes the whole text or
 * refuses it, and also obeys a form and an upper bound chosen by the caller. The writers fill a
 * caller's buffer and pad with zeros to a minimum width. The tests share no state, so their order
 * does not matter.
 */
#include "platform/wide_number.h"

#include <string>

#include "gtest/gtest.h"

namespace {

// A minus sign negates modulo the width: -1 becomes UINT64_MAX, and -0x100000000 becomes 2^64 -
// 2^32 = 0xffffffff00000000. For 32 bits the magnitude has to fit first, so that same text
// saturates to UINT32_MAX instead of wrapping to 0.
TEST(WideNumber, ReadsUnsignedWithBaseZero) {
  struct Case {
    std::u16string text;
    uint64_t value64;
    uint32_t value32;
  };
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
    // Narrowing unit by unit is enough to label a failure; it is no conversion for text beyond
    // ASCII.
    EXPECT_EQ(c.value64, plat::WideToUInt64(c.text)) << std::string(c.text.begin(), c.text.end());
    EXPECT_EQ(c.value32, plat::WideToUInt32(c.text)) << std::string(c.text.begin(), c.text.end());
  }
  EXPECT_EQ(12, plat::WideToInt32(u" 12x"));
  EXPECT_EQ(-5, plat::WideToInt32(u"-5"));
  EXPECT_EQ(0, plat::WideToInt32(u"x5"));
}

TEST(WideNumber, ParsesAWholeTextAsOneNumberOfItsForm) {
  // No case has 777 as its number, so one sentinel can mark both an expected refusal and an output
  // that was left alone.
  constexpr uint64_t kNo = 777;  // the value left unchanged when the text is refused
  struct Case {
    std::u16string text;
    uint64_t decimal, decimalOrHex, withOctal;  // within UINT64_MAX, kNo: refused
  };
  const Case cases[] = {
      {u"0", 0, 0, 0},
      {u"42", 42, 42, 42},
      {u"007", 7, 7, 7},
      {u"052", 52, 52, 42},
      {u"08", 8, 8, kNo},
      {u"0x2A", kNo, 42, 42},
      {u"0XfF", kNo, 255, 255},
      {u"0x", kNo, kNo, kNo},
      {u"00x1", kNo, kNo, kNo},
      {u"0x+1", kNo, kNo, kNo},
      {u"", kNo, kNo, kNo},
      {u" 1", kNo, kNo, kNo},
      {u"1 ", kNo, kNo, kNo},
      {u"+1", kNo, kNo, kNo},
      {u"-1", kNo, kNo, kNo},
      {u"1a", kNo, kNo, kNo},
      {u"\uFF11", kNo, kNo, kNo},  // a full-width digit is no digit
      {u"18446744073709551615", UINT64_MAX, UINT64_MAX, UINT64_MAX},
      {u"18446744073709551616", kNo, kNo, kNo},
      {u"0xffffffffffffffff", kNo, UINT64_MAX, UINT64_MAX},
      {u"0x10000000000000000", kNo, kNo, kNo},
      {u"01777777777777777777777", kNo, kNo, UINT64_MAX},
  };
  const plat::NumberForm forms[] = {plat::NumberForm::kDecimal, plat::NumberForm::kDecimalOrHex,
                                    plat::NumberForm::kDecimalHexOrOctal};
  for (const Case& c : cases) {
    // The order must match `forms`, because one index selects from both. For 052 the first two
    // entries expect 52, the third 5 * 8 + 2 = 42.
    const uint64_t want[] = {c.decimal, c.decimalOrHex, c.withOctal};
    for (int f = 0; f < 3; ++f) {
      uint64_t value = kNo;
      EXPECT_EQ(want[f] != kNo, plat::ParseWholeNumber(c.text, forms[f], UINT64_MAX, value))
          << std::string(c.text.begin(), c.text.end()) << " form " << f;
      EXPECT_EQ(want[f], value) << std::string(c.text.begin(), c.text.end()) << " form " << f;
    }
  }
  // The bound is the caller's: the largest value passes, one more is refused.
  uint64_t value = 0;
  EXPECT_TRUE(plat::ParseWholeNumber(u"0xFFFFFFFF", plat::NumberForm::kDecimalOrHex, UINT32_MAX,
                                     value));
  EXPECT_EQ(0xFFFFFFFFu, value);
  EXPECT_FALSE(plat::ParseWholeNumber(u"4294967296", plat::NumberForm::kDecimal, UINT32_MAX,
                                      value));
  EXPECT_TRUE(plat::ParseWholeNumber(u"2147483648", plat::NumberForm::kDecimal, 2147483648u,
                                     value));
  EXPECT_FALSE(plat::ParseWholeNumber(u"10", plat::NumberForm::kDecimal, 9, value));
  EXPECT_FALSE(plat::ParseWholeNumber(u"1", plat::NumberForm::kDecimal, 0, value));
  EXPECT_TRUE(plat::ParseWholeNumber(u"0", plat::NumberForm::kDecimal, 0, value));
}

TEST(WideNumber, WritesFixedWidth) {
  // The width is a minimum: UINT64_MAX takes 20 decimal digits though 16 are asked for, so the
  // buffer must have room for the longer text. The write happens while the string's arguments are
  // evaluated, before the string copies from the buffer.
  char16_t buf[32];
  EXPECT_EQ(u"000000000000002a", std::u16string(buf, plat::WriteHex(buf, 42, 16)));
  EXPECT_EQ(u"ffffffffffffffff", std::u16string(buf, plat::WriteHex(buf, UINT64_MAX, 16)));
  EXPECT_EQ(u"ffffffff", std::u16string(buf, plat::WriteHex(buf, 0xffffffffu, 8)));
  EXPECT_EQ(u"0000000000000042", std::u16string(buf, plat::WriteDecimal(buf, 42, 16)));
  EXPECT_EQ(u"18446744073709551615", std::u16string(buf, plat::WriteDecimal(buf, UINT64_MAX, 16)));
  EXPECT_EQ(u"0", std::u16string(buf, plat::WriteDecimal(buf, 0, 1)));
}

}  // namespace
