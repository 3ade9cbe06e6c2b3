#pragma once
// The time that the data file keeps. The file writes a time as the text of one millisecond
// (YYYY-MM-DDThh:mm:ss.mmmZ) and a load reads that text back as one DATE; a record's time is
// that DATE, in every process, before and after any save and load. The store brings every time
// argument to it with FileTime, so two times in the same millisecond are one key.
//
// A DATE names a day, its integer part toward zero (1899-12-30 is day 0, earlier days are
// negative), and a time of day, the magnitude of its fraction counted forward from midnight.
// MillisecondOf rounds that time of day to the nearest millisecond (a half up), carrying into
// the next day. DateOfMillisecond gives, bit for bit, what CXmlDateTime::Parse gives for the
// millisecond's text: the same calendar arithmetic (the DATE of the whole second's fields, then
// the millisecond's day fraction added on the continuous day count), with no text made or read.
#include <cmath>
#include <cstdint>

#include "datetime/day_count.h"
#include "platform/calendar.h"
#include "platform/types.h"

namespace kiv {

struct MillisecondTime {
  int32_t day = 0;           // -657434 (0100-01-01) .. 2958465 (9999-12-31)
  uint32_t millisecond = 0;  // of the day, 0 .. 86'399'999
};

// False for NaN, infinities and a time whose millisecond lies outside 0100-01-01T00:00:00.000
// .. 9999-12-31T23:59:59.999.
inline bool MillisecondOf(DATE d, MillisecondTime& t);

// The DATE that a load of the millisecond's text gives. `t` must be in the range above.
inline DATE DateOfMillisecond(const MillisecondTime& t);

// The DATE that the data file keeps for `d`: DateOfMillisecond(MillisecondOf(d)). False for a
// time that the file cannot keep: the cases of MillisecondOf, and a time in the first
// millisecond of 1899-12-30, whose text reads back as 0.0, which the file means as no time,
// and one in the half second before it (1899-12-29T23:59:59.500 .. .999): a reader that counts
// the half second below 0.0 as continuous, as the file's line rules do, reads its text back as
// a time after 1899-12-30's midnight.
inline bool FileTime(DATE d, DATE& kept);
// FileTime in two steps: KeptMillisecondOf gives MillisecondOf(d) when the file can keep d
// (false otherwise, as FileTime), and FileTime(d) is then DateOfMillisecond of it; it is the
// kept time's millisecond too. A caller can check a time, and work with its millisecond (the
// key index hashes it), before it computes the kept DATE.
inline bool KeptMillisecondOf(DATE d, MillisecondTime& t);
// The DATE that a load of the writer's text of `d` gives, whether or not the file keeps it as a
// time: DateOfMillisecond(MillisecondOf(d)), and 0.0 (no time) for a time that has no text
// (NaN, outside the range). 1899-12-30's first millisecond gives 0.0 as well.
inline DATE WrittenTime(DATE d);
// Whether a record that holds `held` has the key time `kept` (a time as FileTime gives it, or
// 0.0, no time): equal, or `held` is a time the file keeps as `kept`. A record loaded from a
// line this system never writes (a zone offset, more than three fraction digits) holds its
// text's exact value, which the next whole save writes, and every process then reads, as its
// millisecond: it is that millisecond's key from the start, so no process gives the key a
// second record. A held time that the save writes as no time (1899-12-30's first millisecond,
// which reads back as 0.0, or a time outside the file's range, written as an empty column) is
// the key of 0.0; a NaN is the key of nothing.
inline bool IsKeyTime(DATE held, DATE kept);

// The day fraction of n milliseconds (0..999), n / 1000 / 60 / 60 / 24 with each division's
// rounding, as Parse computes the fraction of any count of digits.
struct MillisecondDayTable {
  double value[1000];
  constexpr MillisecondDayTable() : value() {
    for (int n = 0; n < 1000; ++n) value[n] = n / 1e3 / 60.0 / 60.0 / 24.0;
  }
};
inline constexpr MillisecondDayTable kMillisecondDays;

// ---- inline: AddUid and FindUid compute it for every time argument ----

namespace file_time {
constexpr int32_t kFirstDay = -657434;  // 0100-01-01
constexpr int32_t kLastDay = 2958465;   // 9999-12-31
constexpr uint32_t kMillisecondsPerDay = 86'400'000;
}  // namespace file_time

inline bool MillisecondOf(DATE d, MillisecondTime& t) {
  using namespace file_time;
  // Also false for NaN; within these bounds the integer part fits and is exact.
  if (!(d > kFirstDay - 1.0 && d < kLastDay + 1.0)) return false;
  int32_t day = static_cast<int32_t>(d);  // toward zero
  // Exact: the integer part taken off. The product is within 2e-8 ms of the exact one.
  const double ms = std::fabs(d - static_cast<double>(day)) * kMillisecondsPerDay;
  auto millisecond = static_cast<uint32_t>(ms + 0.5);  // nearest, a half up: ms >= 0
  if (millisecond >= kMillisecondsPerDay) {  // rounded into the next day
    millisecond -= kMillisecondsPerDay;
    ++day;
  }
  if (day < kFirstDay || day > kLastDay) return false;
  t.day = day;
  t.millisecond = millisecond;
  return true;
}

inline DATE DateOfMillisecond(const MillisecondTime& t) {
  const DATE b = plat::VariantTimeOfDaySecond(t.day, t.millisecond / 1000);
  const double fraction = kMillisecondDays.value[t.millisecond % 1000];
  // From the origin on, the count is the DATE itself (no turn either way), and adding the
  // shift's 0.0 to a sum that is not -0.0 changes no bit: the same value, one addition.
  if (b >= 0.0) return b + fraction;
  // Parse: date(count(b) + fraction + shift), the shift of "Z" being 0.
  return DateOfDayCount(DayCount(b) + fraction + 0.0);
}

inline bool KeptMillisecondOf(DATE d, MillisecondTime& t) {
  MillisecondTime m;
  if (!MillisecondOf(d, m)) return false;
  // 1899-12-30T00:00:00.000 reads back as 0.0, no time. The last half second before it is read
  // by the file's line rules as the first half second after it (see FileTime).
  if ((m.day == 0 && m.millisecond == 0) || (m.day == -1 && m.millisecond >= 86'399'500)) {
    return false;
  }
  t = m;
  return true;
}

inline bool FileTime(DATE d, DATE& kept) {
  MillisecondTime t;
  if (!KeptMillisecondOf(d, t)) return false;
  kept = DateOfMillisecond(t);
  return true;
}

inline DATE WrittenTime(DATE d) {
  MillisecondTime m;
  return MillisecondOf(d, m) ? DateOfMillisecond(m) : 0.0;
}

inline bool IsKeyTime(DATE held, DATE kept) {
  // The time a save writes `held` as, and every process then reads: a time outside the range
  // and 1899-12-30's first millisecond read back as 0.0, no time; one of the half second
  // before that reads back as itself, which is no key time (FileTime refuses it).
  return held == kept || (!std::isnan(held) && WrittenTime(held) == kept);
}

}  // namespace kiv
