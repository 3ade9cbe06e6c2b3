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

}  // namespace plat
