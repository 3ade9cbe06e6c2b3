#pragma once
// Times as clients make them, for the cross-process tests of record times: each case a DATE
// made one of the common ways, and `other`, the same millisecond made another way. And the
// times that the data file cannot keep.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/calendar.h"
#include "platform/types.h"

namespace kivtest {

struct ClientTime {
  const char* how;
  DATE time;
  DATE other;
};

// The calendar call's DATE of a date and time (whole seconds).
inline DATE CalendarDate(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s) {
  const SYSTEMTIME st{y, mo, 0, d, h, mi, s, 0};
  DATE v = 0.0;
  plat::SystemTimeToVariantTime(&st, &v);
  return v;
}

// days + seconds / 86400 (the fraction counts forward from midnight before 1899-12-30 too).
inline DATE DaysAndSeconds(int32_t day, double seconds) {
  return day >= 0 ? day + seconds / 86400.0 : day - seconds / 86400.0;
}

// Whole milliseconds since the origin divided once, as the frameworks' conversions do.
inline DATE Ticks(int32_t day, double ms) {
  return (static_cast<double>(day) * 86400000.0 + (day >= 0 ? ms : -ms)) / 86400000.0;
}

inline std::vector<ClientTime> ClientTimes() {
  constexpr int32_t kDay = 41035;         // 2012-05-06
  constexpr double kAt = 7 * 3600 + 8 * 60 + 9;  // 07:08:09
  constexpr int32_t kOld = -36371;        // 1800-06-01
  constexpr double kOldAt = 13 * 3600 + 14 * 60 + 15;
  return {
      {"calendar call", CalendarDate(2012, 5, 6, 7, 8, 9), DaysAndSeconds(kDay, kAt)},
      {"days + seconds / 86400", DaysAndSeconds(kDay, kAt), CalendarDate(2012, 5, 6, 7, 8, 9)},
      {"days + milliseconds / 86400000", kDay + (kAt * 1000 + 123) / 86400000.0,
       Ticks(kDay, kAt * 1000 + 123)},
      {"random sub-millisecond offset", kDay + (kAt * 1000 + 123 + 0.3721) / 86400000.0,
       kDay + (kAt * 1000 + 123 - 0.4188) / 86400000.0},
      {"fraction .499", DaysAndSeconds(kDay, kAt + 0.499), Ticks(kDay, kAt * 1000 + 499)},
      {"fraction .500", DaysAndSeconds(kDay, kAt + 0.5), Ticks(kDay, kAt * 1000 + 500)},
      {"fraction .501", DaysAndSeconds(kDay, kAt + 0.501), Ticks(kDay, kAt * 1000 + 501)},
      {"fraction .999", DaysAndSeconds(kDay, kAt + 0.999), Ticks(kDay, kAt * 1000 + 999)},
      {"fraction .9996, the next second", DaysAndSeconds(kDay, kAt + 0.9996),
       CalendarDate(2012, 5, 6, 7, 8, 10)},
      {"before 1899-12-30, calendar call", CalendarDate(1800, 6, 1, 13, 14, 15),
       DaysAndSeconds(kOld, kOldAt)},
      {"before 1899-12-30, .500", DaysAndSeconds(kOld, kOldAt + 0.5),
       Ticks(kOld, kOldAt * 1000 + 500)},
      {"before 1899-12-30, .999", Ticks(kOld, kOldAt * 1000 + 999),
       DaysAndSeconds(kOld, kOldAt + 0.999)},
      {"1899-12-29T06:00", -1.25, DaysAndSeconds(-1, 6 * 3600)},
      {"first millisecond", -657434.0, CalendarDate(100, 1, 1, 0, 0, 0)},
      {"last millisecond", Ticks(2958465, 86399999.0), DaysAndSeconds(2958465, 86399.999)},
      {"9999-12-31T23:59:59.600", DaysAndSeconds(2958465, 86399.6),
       Ticks(2958465, 86399600.0)},
  };
}

inline std::vector<ClientTime> RefusedTimes() {
  return {
      {"NaN", std::nan(""), 0},
      {"+infinity", INFINITY, 0},
      {"-infinity", -INFINITY, 0},
      {"9999-12-31T23:59:59.9996", DaysAndSeconds(2958465, 86399.9996), 0},
      {"the year 10000", 2958466.5, 0},
      {"0099-12-31", -657435.5, 0},
      {"1e300", 1e300, 0},
      {"the origin's first millisecond", 1e-10, 0},
  };
}

// The next key of the two-process stress: name "s<k % 40>" of kind 9, and the time of client
// case k % 12 (the ordinary ones: not the range's ends) k / 12 days later, made with the case's
// time or its other form at random, for k below 120.
inline void NextStressKey(uint64_t& seed, std::u16string& name, DATE& time) {
  static const std::vector<ClientTime> times = ClientTimes();
  seed = seed * 6364136223846793005ull + 1442695040888963407ull;
  const uint64_t k = (seed >> 33) % 120;
  const ClientTime& c = times[k % 12];
  const DATE base = (seed >> 20) % 2 ? c.time : c.other;
  const double days = static_cast<double>(k / 12);  // whole days keep the time of day
  time = base >= 0 ? base + days : base - days;
  const char16_t text[] = {u's', static_cast<char16_t>(u'0' + k % 40 / 10),
                           static_cast<char16_t>(u'0' + k % 10)};
  name.assign(text, 3);
}

}  // namespace kivtest
