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

TEST(Text, FoldsOnlyAsciiLetters) {
  struct Case {
    std::u16string a, b;
    bool equal;
  };
  const Case cases[] = {
      {u"", u"", true},
      {u"ForceRemove", u"forceremove", true},
      {u"USER", u"user", true},
      {u"user", u"users", false},
      {u"@[`{", u"@[`{", true},            // the neighbours of A..Z and a..z stay
      {u"@", u"`", false},                 // 0x40 and 0x60 are not one letter's two cases
      {u"[", u"{", false},
      {u"\u00C9", u"\u00E9", false},       // no folding beyond ASCII
      {u"K", u"\u212A", false},            // nor the Kelvin sign onto K
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.equal, plat::EqualIgnoringAsciiCase(c.a, c.b)) << plat::Utf16ToUtf8(c.a);
  }
  EXPECT_EQ(u"abc@z[\u00C9", plat::FoldAscii(u"AbC@Z[\u00C9"));
  static_assert(plat::FoldAscii(u'Z') == u'z' && plat::FoldAscii(u'z') == u'z');
}

}  // namespace
