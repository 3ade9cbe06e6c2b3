#include "platform/calendar.h"

#include "platform/win/windows_support.h"

namespace plat {

int VariantTimeToSystemTime(DATE vtime, SYSTEMTIME* systemTime) {
  return ::VariantTimeToSystemTime(vtime, systemTime);
}

int SystemTimeToVariantTime(const SYSTEMTIME* systemTime, DATE* vtime) {
  // The Windows call takes a non-const pointer, so it gets a copy.
  SYSTEMTIME copy = *systemTime;
  return ::SystemTimeToVariantTime(&copy, vtime);
}

DATE VariantTimeOfDaySecond(int32_t day, uint32_t second) {
  // The fields of the whole day (exact: no time to round), then the system's own conversion.
  SYSTEMTIME st{};
  DATE v = 0.0;
  if (!::VariantTimeToSystemTime(static_cast<double>(day), &st)) return 0.0;
  st.wHour = static_cast<WORD>(second / 3600);
  st.wMinute = static_cast<WORD>(second / 60 % 60);
  st.wSecond = static_cast<WORD>(second % 60);
  st.wMilliseconds = 0;
  if (!::SystemTimeToVariantTime(&st, &v)) return 0.0;
  return v;
}

}  // namespace plat
