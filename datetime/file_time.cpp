#include "datetime/file_time.h"

#include <cmath>

#include "datetime/day_count.h"
#include "platform/calendar.h"

namespace kiv {
namespace {

constexpr int32_t kFirstDay = -657434;  // 0100-01-01
constexpr int32_t kLastDay = 2958465;   // 9999-12-31
constexpr uint32_t kMillisecondsPerDay = 86'400'000;

struct MillisecondTable {
  double value[1000];
  constexpr MillisecondTable() : value() {
    for (int n = 0; n < 1000; ++n) value[n] = n / 1e3 / 60.0 / 60.0 / 24.0;
  }
};
constexpr MillisecondTable kMillisecondDays;

}  // namespace

double MillisecondDays(uint32_t n) { return kMillisecondDays.value[n]; }

bool MillisecondOf(DATE d, MillisecondTime& t) {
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

DATE DateOfMillisecond(const MillisecondTime& t) {
  const DATE b = plat::VariantTimeOfDaySecond(t.day, t.millisecond / 1000);
  // Parse: date(count(b) + fraction + shift), the shift of "Z" being 0.
  return DateOfDayCount(DayCount(b) + kMillisecondDays.value[t.millisecond % 1000] + 0.0);
}

bool FileTime(DATE d, DATE& kept) {
  MillisecondTime t;
  if (!MillisecondOf(d, t)) return false;
  // 1899-12-30T00:00:00.000 reads back as 0.0, no time. The last half second before it reads
  // back as a DATE within half a second below 0.0 (the continuous count is not turned back
  // there), which names the first half second after it.
  if ((t.day == 0 && t.millisecond == 0) || (t.day == -1 && t.millisecond >= 86'399'500)) {
    return false;
  }
  kept = DateOfMillisecond(t);
  return true;
}

}  // namespace kiv
