#pragma once
// CXmlDateTime: one point in time as a DATE with a status, formatted as and parsed from the
// XML-schema date-time text (2012-05-06T07:08:09.000Z).
//
// Format with milliseconds writes the value's own millisecond (the nearest, carrying into the
// second, minute and day: 12:00:00.700 is written 12:00:00.700, 23:59:59.9996 as the next day's
// 00:00:00.000; datetime/file_time.h); without them, the nearest whole second. It writes
// nothing (an empty text) for a value that has no text: status null or invalid, a NaN or a
// value whose time, so rounded, lies outside 0100-01-01 00:00:00 .. 9999-12-31 23:59:59(.999)
// (also when the conversion to local time took it there). Parse never yields such a text's
// value, so the empty column of the data file reads back as "no time".
#include <string>
#include <string_view>

#include "platform/types.h"

namespace kiv {

enum class DateTimeStatus { valid, invalid, null };

class CXmlDateTime {
 public:
  CXmlDateTime() = default;
  virtual ~CXmlDateTime() = default;
  CXmlDateTime(const CXmlDateTime&) = default;
  CXmlDateTime& operator=(const CXmlDateTime&) = default;

  // Stores d, status valid; when isLocal, converts it with LocalToUtc and returns its result.
  bool SetDate(DATE d, bool isLocal);

  // Replaces out with the text of the value (see above for values without a text).
  // (false, true, true) gives the 24 characters YYYY-MM-DDThh:mm:ss.mmmZ.
  void Format(std::u16string& out, bool toLocal, bool withZone, bool withMilliseconds) const;
  // The same text into `out`; returns its length (0 when the value has no text).
  static constexpr size_t kMaxText = 40;
  size_t FormatTo(char16_t (&out)[kMaxText], bool toLocal, bool withZone,
                  bool withMilliseconds) const;

  // True when the text is accepted; the value then holds the time in UTC, status valid. Fields
  // that name no real date-time give 0.0 and true. On false the value is unchanged.
  bool Parse(const char16_t* text, bool ignoreZone);  // NUL-terminated; null gives false
  bool Parse(std::u16string_view text, bool ignoreZone);

  // Convert the value between the machine's local time and UTC with the zone rules read now.
  // False, value unchanged, when the rules cannot be read, the value is not valid or has no
  // calendar fields, or the rule-based conversion fails. Status invalid when the converted
  // fields do not convert back unchanged.
  bool LocalToUtc();
  bool UtcToLocal();

  DATE Date() const { return value; }
  DateTimeStatus Status() const { return status; }
  void SetStatus(DateTimeStatus s) { status = s; }

 private:
  bool ConvertZone(bool toUtc);

  DATE value = 0.0;
  DateTimeStatus status = DateTimeStatus::valid;
};

}  // namespace kiv
