#pragma once
// UTF-16 text at the seam. The logic speaks char16_t; the Windows calls take wchar_t of the
// same size and layout; the POSIX calls take UTF-8.
#include <string>
#include <string_view>

namespace plat {

// Unpaired surrogates become U+FFFD; the conversion never fails.
std::string Utf16ToUtf8(std::u16string_view text);
// Each byte of an invalid sequence becomes U+FFFD; the conversion never fails.
std::u16string Utf8ToUtf16(std::string_view text);
// Whether the bytes are well-formed UTF-8 (no overlong form, surrogate or value above U+10FFFF),
// which Utf8ToUtf16 converts without a U+FFFD of its own.
bool IsUtf8(std::string_view bytes);

// ASCII case folding, the same in every locale: A to Z become a to z, every other unit stays.
// The comparison of registry names, script keywords, drive letters and record keys.
constexpr char16_t FoldAscii(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + (u'a' - u'A')) : c;
}
std::u16string FoldAscii(std::u16string_view text);
// Equal after FoldAscii, unit by unit.
bool EqualIgnoringAsciiCase(std::u16string_view a, std::u16string_view b);

}  // namespace plat
