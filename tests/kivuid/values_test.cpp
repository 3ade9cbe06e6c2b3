// The texts of identifiers, kinds and times, and the field escapes, where their edges are.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"
#include "kivuid/text_format.h"
#include "kivuid/values.h"
#include "platform/text.h"

namespace {

using namespace kiv::cli;

// Calls the parsers and writers of values and fields directly, with no store or command line.
// Tables pair a text with whether it is accepted and what it gives; other checks write a value and
// read it back. The cases sit at the edges of each range and syntax, where a text must be refused
// rather than cut short or wrapped round.
TEST(ValuesTest, IdentifiersAndKindsAreWholeNumbersWithinTheirRange) {
  struct IdCase {
    const char16_t* text;
    bool ok;
    uint64_t id;
  };
  for (const IdCase& c : std::initializer_list<IdCase>{
           {u"1", true, 1},
           {u"0x2A", true, 42},
           {u"18446744073709551615", true, UINT64_MAX},
           {u"0xffffffffffffffff", true, UINT64_MAX},
           {u"18446744073709551616", false, 0},
           {u"0x10000000000000000", false, 0},
           {u"0", false, 0},
           {u"0x", false, 0},
           {u"", false, 0},
           {u" 1", false, 0},
           {u"1x", false, 0},
           {u"007", true, 7},  // a leading 0 is decimal, not octal
           {u"0X2a", true, 42},
           {u"1a", false, 0},
           {u"00x1", false, 0},
           {u"0x+1", false, 0},
           {u"-1", false, 0}}) {
    uint64_t id = 7;
    EXPECT_EQ(c.ok, ParseId(c.text, id)) << plat::Utf16ToUtf8(c.text);
    // After a refusal the value is not looked at; the test promises nothing about it.
    if (c.ok) {
      EXPECT_EQ(c.id, id);
    }
  }
  struct KindCase {
    const char16_t* text;
    bool ok;
    int32_t kind;
  };
  // Hexadecimal is read as a 32-bit pattern, so 0xffffffff is -1 and 0x80000000 is INT32_MIN,
  // while the same amount in decimal, 2147483648, is out of range.
  for (const KindCase& c : std::initializer_list<KindCase>{
           {u"-2147483648", true, INT32_MIN},
           {u"2147483647", true, INT32_MAX},
           {u"0xffffffff", true, -1},
           {u"0x80000000", true, INT32_MIN},
           {u"0", true, 0},
           {u"2147483648", false, 0},
           {u"-2147483649", false, 0},
           {u"0x100000000", false, 0},
           {u"--1", false, 0},
           {u"+1", false, 0},
           {u"-", false, 0}}) {
    int32_t kind = 7;
    EXPECT_EQ(c.ok, ParseKind(c.text, kind)) << plat::Utf16ToUtf8(c.text);
    if (c.ok) {
      EXPECT_EQ(c.kind, kind);
    }
  }
  // INT32_MIN has no positive counterpart in 32 bits, so its digits cannot be had by negating it
  // as an int32.
  EXPECT_EQ(u"-2147483648", KindText(INT32_MIN));
  EXPECT_EQ(u"18446744073709551615", DecimalText(UINT64_MAX));
}

TEST(ValuesTest, TimesAreTheStoresTextInUtcOrAtAnOffset) {
  DATE t = 0.0;
  ASSERT_TRUE(ParseTime(u"2012-05-06T07:08:09.250Z", 1.0, t));
  EXPECT_EQ(u"2012-05-06T07:08:09.250Z", TimeText(t, false));
  DATE shifted = 0.0;
  ASSERT_TRUE(ParseTime(u"2012-05-06T09:08:09.250+02:00", 1.0, shifted));
  EXPECT_EQ(t, shifted);
  // The second argument is the time that "now" stands for; it comes back unchanged. The word is
  // taken in lower case only.
  ASSERT_TRUE(ParseTime(u"now", 1234.5, t));
  EXPECT_EQ(1234.5, t);
  for (const char16_t* bad : {u"2012-02-30T00:00:00Z", u"2012-05-06", u"2012-05-06T07:08:09X",
                              u" 2012-05-06T07:08:09Z", u"Now"}) {
    EXPECT_FALSE(ParseTime(bad, 1.0, t));
  }
  // Zero has no text: it is written as an empty field.
  EXPECT_EQ(u"", TimeText(0.0, false));
}

TEST(ValuesTest, FieldEscapesReadBackAndRefuseWhatTheyNeverWrite) {
  const std::u16string odd = std::u16string(u"a\\b\tc\rd\ne\x01") + u'\xDC00' + u"\U0001F600";
  std::u16string back;
  // The lone surrogate is written as an escape, while the proper pair after it passes as it is.
  EXPECT_EQ(u"a\\\\b\\tc\\rd\\ne\\u0001\\udc00\U0001F600", EscapeField(odd));
  ASSERT_TRUE(UnescapeField(EscapeField(odd), back));
  EXPECT_EQ(odd, back);
  // In order: nothing after the backslash, an unknown letter, too few digits, and a digit that is
  // not hexadecimal.
  for (const char16_t* bad : {u"\\", u"a\\x", u"\\u12", u"\\u12g4"}) {
    EXPECT_FALSE(UnescapeField(bad, back));
  }
  EXPECT_EQ(u"\"q\\\"\\\\\\u001f\"", JsonString(u"q\"\\\x1f"));
}

TEST(ValuesTest, TabsSplitALineIntoOneFieldMoreThanItHasTabs) {
  using Fields = std::vector<std::u16string_view>;
  EXPECT_EQ((Fields{u""}), SplitTabs(u""));
  EXPECT_EQ((Fields{u"kind", u"name", u"time1"}), SplitTabs(u"kind\tname\ttime1"));
  // Three tabs give four fields; the empty ones at the start and end are kept, so columns stay in
  // step with the header.
  EXPECT_EQ((Fields{u"", u"a", u"", u""}), SplitTabs(u"\ta\t\t"));
  EXPECT_EQ((Fields{u"a b\\t"}), SplitTabs(u"a b\\t"));  // an escaped tab is no tab
}

}  // namespace
