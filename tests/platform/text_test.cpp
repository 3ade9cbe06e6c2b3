/*
 * Checks conversion between UTF-16 and UTF-8 in both directions with one table, then the
 * replacement of malformed input by U+FFFD.
 */
#include "platform/text.h"

#include "gtest/gtest.h"

namespace {

TEST(Text, ConvertsBetweenUtf16AndUtf8) {
  struct Case {
    std::u16string utf16;
    std::string utf8;
  };
  const Case cases[] = {
      {u"", ""},
      {u"C:\\ProgramData", "C:\\ProgramData"},
      {u"\u00e9\u20ac", "\xC3\xA9\xE2\x82\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.utf8, plat::Utf16ToUtf8(c.utf16));
    EXPECT_EQ(c.utf16, plat::Utf8ToUtf16(c.utf8));
  }
}

TEST(Text, ReplacesWhatCannotBeConverted) {
  // EF BF BD is U+FFFD in UTF-8. The literals are split because "a" would otherwise be read as
  // another digit of the hexadecimal escape.
  EXPECT_EQ("\xEF\xBF\xBD" "a", plat::Utf16ToUtf8(std::u16string(u"\xD800" u"a")));
  EXPECT_EQ(u"\uFFFD" u"a", plat::Utf8ToUtf16("\xC0" "a"));       // overlong lead byte
  EXPECT_EQ(u"\uFFFD\uFFFD", plat::Utf8ToUtf16("\xE2\x82"));       // truncated
  EXPECT_EQ(u"\uFFFD\uFFFD\uFFFD", plat::Utf8ToUtf16("\xED\xA0\x80"));  // encoded surrogate
}

}  // namespace
