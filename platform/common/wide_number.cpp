#include "platform/wide_number.h"

namespace plat {
namespace {

// The value of a digit in any base up to 16; 99 for a character that is no digit.
constexpr unsigned char kNoDigit = 99;
struct DigitTable {
  unsigned char value[128];
  constexpr DigitTable() : value() {
    for (unsigned char& v : value) v = kNoDigit;
    for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<unsigned char>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) value[c] = static_cast<unsigned char>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) value[c] = static_cast<unsigned char>(c - 'A' + 10);
  }
};
constexpr DigitTable kDigits;

unsigned DigitValue(char16_t c) { return c < 128 ? kDigits.value[c] : kNoDigit; }

uint64_t ReadUnsigned(std::u16string_view text, uint64_t max) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && IsWideSpace(text[i])) ++i;
  bool negative = false;
  if (i < n && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  unsigned base = 10;
  if (i < n && text[i] == u'0') {
    base = 8;
    if (i + 2 < n && (text[i + 1] == u'x' || text[i + 1] == u'X') && DigitValue(text[i + 2]) < 16) {
      base = 16;
      i += 2;
    }
  }
  // A run of up to 16 hexadecimal, 19 decimal or 21 octal digits cannot overflow 64 bits, and
  // the value only grows, so comparing it with max at the end is the overflow check. Longer
  // runs check every step: value * base + d > max is the overflow.
  size_t end = i;
  while (end < n && DigitValue(text[end]) < base) ++end;
  const size_t safe = base == 16 ? 16 : base == 10 ? 19 : 21;
  uint64_t value = 0;
  if (end - i <= safe) {
    // The base as a constant in each loop: a shift or a short multiply per digit.
    if (base == 16) {
      for (; i < end; ++i) value = value << 4 | DigitValue(text[i]);
    } else if (base == 10) {
      for (; i < end; ++i) value = value * 10 + DigitValue(text[i]);
    } else {
      for (; i < end; ++i) value = value << 3 | DigitValue(text[i]);
    }
    if (value > max) return max;
  } else {
    for (; i < end; ++i) {
      uint64_t next = 0;
      if (__builtin_mul_overflow(value, uint64_t{base}, &next) ||
          __builtin_add_overflow(next, uint64_t{DigitValue(text[i])}, &next) || next > max) {
        return max;  // the remaining digits change nothing
      }
      value = next;
    }
  }
  return negative ? (0 - value) & max : value;
}

}  // namespace

uint64_t WideToUInt64(std::u16string_view text) { return ReadUnsigned(text, UINT64_MAX); }

uint32_t WideToUInt32(std::u16string_view text) {
  return static_cast<uint32_t>(ReadUnsigned(text, UINT32_MAX));
}

int32_t WideToInt32(std::u16string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && IsWideSpace(text[i])) ++i;
  bool negative = false;
  if (i < n && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  int64_t value = 0;
  for (; i < n && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    value = value * 10 + (text[i] - u'0');
    if (value > INT32_MAX) value = INT32_MAX + int64_t{negative};
  }
  return static_cast<int32_t>(negative ? -value : value);
}

bool ParseWholeNumber(std::u16string_view text, NumberForm form, uint64_t max, uint64_t& value) {
  unsigned base = 10;
  if (form != NumberForm::kDecimal && text.size() >= 2 && text[0] == u'0') {
    if (text[1] == u'x' || text[1] == u'X') {
      base = 16;
      text.remove_prefix(2);
    } else if (form == NumberForm::kDecimalHexOrOctal) {
      base = 8;
      text.remove_prefix(1);
    }
  }
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char16_t c : text) {
    const unsigned d = DigitValue(c);
    if (d >= base || d > max || v > (max - d) / base) return false;
    v = v * base + d;
  }
  value = v;
  return true;
}

char16_t* WriteHex(char16_t* out, uint64_t value, int width) {
  int digits = 1;
  while (digits < 16 && (value >> (4 * digits)) != 0) ++digits;
  if (digits < width) digits = width;
  for (int k = digits - 1; k >= 0; --k, value >>= 4) {
    out[k] = u"0123456789abcdef"[value & 15];
  }
  return out + digits;
}

char16_t* WriteDecimal(char16_t* out, uint64_t value, int width) {
  char16_t buf[20];
  int n = 0;
  do {
    buf[n++] = static_cast<char16_t>(u'0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int k = n; k < width; ++k) *out++ = u'0';
  while (n > 0) *out++ = buf[--n];
  return out;
}

}  // namespace plat
