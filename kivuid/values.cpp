#include "kivuid/values.h"

#include "datetime/file_time.h"
#include "datetime/xml_date_time.h"
#include "platform/time_zone.h"
#include "platform/wide_number.h"

namespace kiv::cli {

namespace {

// All of `text` as an unsigned number: decimal, or hexadecimal after "0x"/"0X". False for no
// digits, any other character or a value above `max`.
bool ParseUnsigned(std::u16string_view text, uint64_t max, uint64_t& value) {
  return plat::ParseWholeNumber(text, plat::NumberForm::kDecimalOrHex, max, value);
}

// Whether a text without a zone, a local time, is one that the zone's rules convert: Parse
// takes one they cannot convert (before 1601 in a zone with daylight rules) as UTC, which
// keeps it the zone's offset from the time given. True for a text with a zone, and when the
// rules cannot be read at all (such a local time is UTC by the store's own rule).
bool LocalTimeConverts(std::u16string_view text) {
  size_t end = 19;
  if (end < text.size() && text[end] == u'.') {
    ++end;
    while (end < text.size() && text[end] >= u'0' && text[end] <= u'9') ++end;
  }
  if (end != text.size()) return true;
  CXmlDateTime fields;  // the text's fields and fraction as they read, not converted
  if (!fields.Parse(std::u16string(text) + u"Z", /*ignoreZone=*/false)) return true;
  TIME_ZONE_INFORMATION tz{};
  if (plat::GetTimeZoneInformation(&tz) == TIME_ZONE_ID_INVALID) return true;
  return fields.LocalToUtc();
}

}  // namespace

bool ParseId(std::u16string_view text, uint64_t& id) {
  uint64_t v = 0;
  if (!ParseUnsigned(text, UINT64_MAX, v) || v == 0) return false;
  id = v;
  return true;
}

bool ParseKind(std::u16string_view text, int32_t& kind) {
  uint64_t v = 0;
  if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
    if (!ParseUnsigned(text, UINT32_MAX, v)) return false;
    kind = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
  }
  const bool negative = !text.empty() && text[0] == u'-';
  if (negative) text.remove_prefix(1);
  if (!text.empty() && (text[0] == u'+' || text[0] == u'-')) return false;
  // The negative range reaches one further, so -2147483648 is accepted; the negation below is done
  // in 64 bits because that magnitude does not fit an int32_t.
  if (!ParseUnsigned(text, negative ? 2147483648u : 2147483647u, v)) return false;
  kind = negative ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
  return true;
}

bool ParseTime(std::u16string_view text, DATE now, DATE& time, std::u16string* refusal) {
  DATE parsed = now;
  if (text != u"now") {
    // The shape first: Parse itself passes over white space around the text.
    CXmlDateTime t;
    if (text.size() < 19 || text.front() == u' ' || text.back() == u' ' ||
        !t.Parse(text, /*ignoreZone=*/false) || t.Date() == 0.0) {
      if (refusal) {
        *refusal = u"is not a date-time (YYYY-MM-DDThh:mm:ss[.mmm] with Z, +hh:mm or nothing "
                   u"for local time, or now)";
      }
      return false;
    }
    parsed = t.Date();
    if (!LocalTimeConverts(text)) {
      if (refusal) {
        *refusal = u"is a local time that the machine's time-zone rules cannot convert (they "
                   u"convert from 1601-01-01T00:00:00Z on; give the time with Z or +hh:mm)";
      }
      return false;
    }
  }
  DATE kept = 0.0;
  if (!FileTime(parsed, kept)) {
    if (refusal) {
      *refusal = u"is a time that the data file cannot keep (it keeps milliseconds from "
                 u"0100-01-01T00:00:00.000Z to 9999-12-31T23:59:59.999Z, except "
                 u"1899-12-29T23:59:59.500Z to 1899-12-30T00:00:00.000Z, which it reads back as "
                 u"no time or as another time)";
    }
    return false;
  }
  time = kept;
  return true;
}

std::u16string DecimalText(uint64_t value) {
  // The largest value has 20 digits. They are filled in from the end, and the do loop gives "0"
  // for zero.
  char16_t buf[24];
  char16_t* end = buf + 24;
  char16_t* p = end;
  do {
    *--p = static_cast<char16_t>(u'0' + value % 10);
    value /= 10;
  } while (value != 0);
  return std::u16string(p, end);
}

std::u16string KindText(int32_t kind) {
  if (kind >= 0) return DecimalText(static_cast<uint64_t>(kind));
  std::u16string text(1, u'-');
  text += DecimalText(static_cast<uint64_t>(-static_cast<int64_t>(kind)));
  return text;
}

std::u16string TimeText(DATE time, bool local) {
  if (time == 0.0) return std::u16string();
  CXmlDateTime t;
  t.SetDate(time, /*isLocal=*/false);
  std::u16string out;
  t.Format(out, local, /*withZone=*/true, /*withMilliseconds=*/true);
  // A time whose local time lies past the range (9999-12-31's last hours east of UTC) has no
  // local text: it is written in UTC, never as the empty column that reads as no time.
  if (out.empty() && local) t.Format(out, false, /*withZone=*/true, /*withMilliseconds=*/true);
  return out;
}

}  // namespace kiv::cli
