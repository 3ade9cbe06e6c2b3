#pragma once
// Numbers in UTF-16 text, the same on both back ends (no C library text functions).
#include <cstdint>
#include <string_view>

namespace plat {

// The white space that numbers and date-time texts pass over: tab, LF, VT, FF, CR, space,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
inline bool IsWideSpace(char16_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// An unsigned number read with base 0: leading white space, an optional sign (a minus negates
// modulo 2^64, or 2^32), then "0x"/"0X" for hexadecimal, a leading 0 for octal, else decimal;
// the digits end at the first character that is not one. No digits give 0; a magnitude above
// the type's maximum gives the maximum, whatever the sign.
uint64_t WideToUInt64(std::u16string_view text);
uint32_t WideToUInt32(std::u16string_view text);

// A decimal integer prefix: leading white space, an optional sign, decimal digits; no digits
// give 0. The magnitude saturates at INT32_MAX (INT32_MIN with a minus).
int32_t WideToInt32(std::u16string_view text);

// The forms a whole-text number may take. None has white space or a sign.
enum class NumberForm {
  kDecimal,            // decimal digits only; leading zeros are decimal
  kDecimalOrHex,       // "0x"/"0X" and hexadecimal digits, else decimal digits
  kDecimalHexOrOctal,  // as kDecimalOrHex, but a 0 followed by more digits is octal
};

// The strict reading of a number: true, with `value`, when all of `text` is one number of
// `form` no larger than `max`. False, `value` unchanged, for empty text, a "0x" without digits,
// any unit that is not a digit of the number's base, or a value above `max`.
bool ParseWholeNumber(std::u16string_view text, NumberForm form, uint64_t max, uint64_t& value);

// Fixed-width output into `out`, which has room for the result; each returns the end.
// Lower-case hexadecimal, at least `width` digits with leading zeros.
char16_t* WriteHex(char16_t* out, uint64_t value, int width);
// Decimal, at least `width` digits with leading zeros.
char16_t* WriteDecimal(char16_t* out, uint64_t value, int width);

}  // namespace plat
