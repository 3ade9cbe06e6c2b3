#include "platform/wide_number.h"

namespace plat {
namespace {

int DigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return 99;
}

uint64_t ReadUnsigned(std::u16string_view text, uint64_t max) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && IsWideSpace(text[i])) ++i;
  bool negative = false;
  if (i < n && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  int base = 10;
  if (i < n && text[i] == u'0') {
    base = 8;
    if (i + 2 < n && (text[i + 1] == u'x' || text[i + 1] == u'X') && DigitValue(text[i + 2]) < 16) {
      base = 16;
      i += 2;
    }
  }
  uint64_t value = 0;
  bool overflow = false;
  for (; i < n; ++i) {
    const int d = DigitValue(text[i]);
    if (d >= base) break;
    if (value > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) overflow = true;
    if (!overflow) value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (overflow) return max;
  return negative ? (0 - value) & max : value;
}

}  // namespace

bool IsWideSpace(char16_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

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
