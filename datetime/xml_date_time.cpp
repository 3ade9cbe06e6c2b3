#include "datetime/xml_date_time.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "datetime/day_count.h"
#include "datetime/file_time.h"
#include "platform/calendar.h"
#include "platform/time_zone.h"
#include "platform/wide_number.h"

namespace kiv {
namespace {

// The fields of d, nearest whole second; false for NaN and outside the supported range (where
// the system's own call may still answer: 1899-12-30 for NaN, the year 10000 for the last half
// second).
bool FieldsOf(DATE d, SYSTEMTIME& st) {
  return d > -657435.0 && d < 2958466.0 && plat::VariantTimeToSystemTime(d, &st) != 0 &&
         st.wYear <= 9999;
}

// The fields of a millisecond: its day's date and its time of day down to the millisecond.
bool FieldsOf(const MillisecondTime& t, SYSTEMTIME& st) {
  if (!FieldsOf(static_cast<double>(t.day), st)) return false;
  st.wHour = static_cast<WORD>(t.millisecond / 3'600'000);
  st.wMinute = static_cast<WORD>(t.millisecond / 60'000 % 60);
  st.wSecond = static_cast<WORD>(t.millisecond / 1000 % 60);
  st.wMilliseconds = static_cast<WORD>(t.millisecond % 1000);
  return true;
}

bool SameFields(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour &&
         a.wMinute == b.wMinute && a.wSecond == b.wSecond;
}

bool IsLeapYear(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Fields of a real date and time of day in the supported years, which convert back to
// themselves unchanged (platform/calendar.h), so they need no round trip.
bool AreCalendarFields(const SYSTEMTIME& st) {
  static constexpr unsigned char kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (st.wYear < 100 || st.wYear > 9999 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
      st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59) {
    return false;
  }
  const unsigned last = kDays[st.wMonth - 1] + (st.wMonth == 2 && IsLeapYear(st.wYear) ? 1u : 0u);
  return st.wDay <= last;
}

// The DATE of fields that convert back to themselves unchanged; false for any other fields.
bool DateOfFields(const SYSTEMTIME& st, DATE& d) {
  if (AreCalendarFields(st)) return plat::SystemTimeToVariantTime(&st, &d) != 0;
  SYSTEMTIME back{};
  return plat::SystemTimeToVariantTime(&st, &d) != 0 && FieldsOf(d, back) && SameFields(st, back);
}

char16_t* Digits(char16_t* out, unsigned v, int width) {
  for (int k = width - 1; k >= 0; --k, v /= 10) out[k] = static_cast<char16_t>(u'0' + v % 10);
  return out + width;
}

bool HasRules(const TIME_ZONE_INFORMATION& tz) {
  return tz.StandardDate.wMonth != 0 && tz.DaylightDate.wMonth != 0;
}

constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// The run of decimal digits read as a floating number, divided by 10^k. Digits after the
// 308th are dropped (10^k would exceed the floating range; they are worth less than 1e-308).
double Fraction(std::u16string_view digits) {
  if (digits.size() > 308) digits = digits.substr(0, 308);
  const size_t k = digits.size();
  if (k <= 15) {  // exact integer over an exact power: the same as the decimal reading
    uint64_t n = 0;
    for (char16_t c : digits) n = n * 10 + static_cast<uint64_t>(c - u'0');
    return static_cast<double>(n) / kExactPowers[k];
  }
  char text[320];
  for (size_t i = 0; i < k; ++i) text[i] = static_cast<char>(digits[i]);
  double number = 0.0;
  std::from_chars(text, text + k, number);
  char power[8] = {'1', 'e'};
  const auto end = std::to_chars(power + 2, power + sizeof power, k).ptr;
  double scale = 1.0;
  std::from_chars(power, end, scale);
  return number / scale;
}

// A field: the decimal integer prefix of the piece (all digits, the common case, read here).
int32_t FieldOf(std::u16string_view s, size_t at, size_t width) {
  int32_t v = 0;
  for (size_t i = at; i < at + width; ++i) {
    const char16_t c = s[i];
    if (c < u'0' || c > u'9') return plat::WideToInt32(s.substr(at, width));
    v = v * 10 + (c - u'0');
  }
  return v;
}

std::u16string_view Trim(std::u16string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && plat::IsWideSpace(s[b])) ++b;
  while (e > b && plat::IsWideSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

}  // namespace

bool CXmlDateTime::SetDate(DATE d, bool isLocal) {
  value = d;
  status = DateTimeStatus::valid;
  return isLocal ? LocalToUtc() : true;
}

void CXmlDateTime::Format(std::u16string& out, bool toLocal, bool withZone,
                          bool withMilliseconds) const {
  char16_t buf[kMaxText];
  out.assign(buf, FormatTo(buf, toLocal, withZone, withMilliseconds));
}

size_t CXmlDateTime::FormatTo(char16_t (&buf)[kMaxText], bool toLocal, bool withZone,
                              bool withMilliseconds) const {
  if (status == DateTimeStatus::null) return 0;
  CXmlDateTime v = *this;
  if (toLocal) v.UtcToLocal();
  if (v.status != DateTimeStatus::valid) return 0;
  // With milliseconds: the fields of the value's own millisecond. Without: the nearest second.
  SYSTEMTIME f{};
  MillisecondTime ms;
  if (withMilliseconds) {
    if (!MillisecondOf(v.value, ms) || !FieldsOf(ms, f)) return 0;
  } else if (!FieldsOf(v.value, f)) {
    return 0;
  }
  char16_t* p = Digits(buf, f.wYear, 4);
  *p++ = u'-';
  p = Digits(p, f.wMonth, 2);
  *p++ = u'-';
  p = Digits(p, f.wDay, 2);
  *p++ = u'T';
  p = Digits(p, f.wHour, 2);
  *p++ = u':';
  p = Digits(p, f.wMinute, 2);
  *p++ = u':';
  p = Digits(p, f.wSecond, 2);
  if (withMilliseconds) {
    *p++ = u'.';
    p = Digits(p, ms.millisecond % 1000, 3);
  }
  if (withZone) {
    if (toLocal) {
      const double x = (DayCount(v.value) - DayCount(value)) * 24.0 * 60.0;
      const auto n = static_cast<unsigned>(std::fabs(x) + 0.5);
      *p++ = x < 0 ? u'-' : u'+';
      p = plat::WriteDecimal(p, n / 60 > 9999 ? 9999 : n / 60, 2);  // within the buffer
      *p++ = u':';
      p = Digits(p, n % 60, 2);
    } else {
      *p++ = u'Z';
    }
  }
  return static_cast<size_t>(p - buf);
}

bool CXmlDateTime::Parse(const char16_t* text, bool ignoreZone) {
  if (text == nullptr) return false;
  return Parse(std::u16string_view(text), ignoreZone);
}

bool CXmlDateTime::Parse(std::u16string_view text, bool ignoreZone) {
  const std::u16string_view s = Trim(text);
  if (s.size() < 19 || s[4] != u'-' || s[7] != u'-' || s[10] != u'T' || s[13] != u':' ||
      s[16] != u':') {
    return false;
  }
  const int32_t year = FieldOf(s, 0, 4);
  const int32_t month = FieldOf(s, 5, 2);
  const int32_t day = FieldOf(s, 8, 2);
  const int32_t hour = FieldOf(s, 11, 2);
  const int32_t minute = FieldOf(s, 14, 2);
  const int32_t second = FieldOf(s, 17, 2);
  std::u16string_view rest = s.substr(19);

  double f = 0.0;
  if (!rest.empty() && rest[0] == u'.') {
    rest.remove_prefix(1);
    size_t k = 0;
    while (k < rest.size() && rest[k] >= u'0' && rest[k] <= u'9') ++k;
    if (k == 3) {
      f = kMillisecondDays.value[(rest[0] - u'0') * 100 + (rest[1] - u'0') * 10 + (rest[2] - u'0')];
    } else if (k > 0) {
      f = Fraction(rest.substr(0, k)) / 60.0 / 60.0 / 24.0;
    }
    rest.remove_prefix(k);
  }

  bool local = ignoreZone;
  double shift = 0.0;
  if (!ignoreZone) {
    rest = Trim(rest);
    if (rest.empty()) {
      local = true;
    } else if (rest[0] == u'Z') {
      shift = 0.0;
    } else if (rest.size() == 6 && (rest[0] == u'+' || rest[0] == u'-') && rest[3] == u':') {
      const double hh = plat::WideToInt32(rest.substr(1, 2));
      const double mm = plat::WideToInt32(rest.substr(4, 2));
      const double o = (mm / 60.0 + hh) / 24.0;
      shift = rest[0] == u'+' ? -o : o;
    } else {
      return false;
    }
  }

  SYSTEMTIME st{};
  DATE b = 0.0;
  const bool inWord = year >= 0 && year <= 0xFFFF && month >= 0 && month <= 0xFFFF && day >= 0 &&
                      day <= 0xFFFF && hour >= 0 && minute >= 0 && second >= 0;
  if (inWord) {
    st.wYear = static_cast<WORD>(year);
    st.wMonth = static_cast<WORD>(month);
    st.wDay = static_cast<WORD>(day);
    st.wHour = static_cast<WORD>(hour);
    st.wMinute = static_cast<WORD>(minute);
    st.wSecond = static_cast<WORD>(second);
  }
  if (!inWord || !DateOfFields(st, b)) {
    value = 0.0;
    status = DateTimeStatus::valid;
    return true;
  }
  if (local) {
    CXmlDateTime converted;
    converted.value = b;
    converted.LocalToUtc();
    value = DateOfDayCount(DayCount(converted.value) + f);
  } else {
    value = DateOfDayCount(DayCount(b) + f + shift);
  }
  status = DateTimeStatus::valid;
  return true;
}

bool CXmlDateTime::LocalToUtc() { return ConvertZone(true); }
bool CXmlDateTime::UtcToLocal() { return ConvertZone(false); }

bool CXmlDateTime::ConvertZone(bool toUtc) {
  TIME_ZONE_INFORMATION tz{};
  if (plat::GetTimeZoneInformation(&tz) == TIME_ZONE_ID_INVALID) return false;
  if (!HasRules(tz)) {
    const double bias = tz.Bias / 60.0 / 24.0;
    value = DateOfDayCount(DayCount(value) + (toUtc ? bias : -bias));
    return true;
  }
  if (status != DateTimeStatus::valid) return false;
  // The rules decide on the value's own millisecond, which the conversion carries: the nearest
  // whole second would take the last half second before a change of the clock across it, and
  // convert it with the bias of after the change (an hour off).
  MillisecondTime m;
  SYSTEMTIME l{};
  if (!MillisecondOf(value, m) || !FieldsOf(m, l)) return false;
  SYSTEMTIME u{};
  const BOOL ok = toUtc ? plat::TzSpecificLocalTimeToSystemTime(&tz, &l, &u)
                        : plat::SystemTimeToTzSpecificLocalTime(&tz, &l, &u);
  if (!ok) return false;  // the value stays as it was
  // The part of a millisecond that rounding removed, with its sign.
  const double r = DayCount(value) - DayCount(DateOfMillisecond(m));
  const double ms = kMillisecondDays.value[u.wMilliseconds % 1000];
  DATE converted = 0.0;
  if (DateOfFields(u, converted)) {
    status = DateTimeStatus::valid;
  } else {
    status = DateTimeStatus::invalid;
    if (!plat::SystemTimeToVariantTime(&u, &converted)) converted = 0.0;
  }
  value = DateOfDayCount(DayCount(converted) + ms + r);
  return true;
}

}  // namespace kiv
