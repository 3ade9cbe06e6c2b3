// Prints the calendar and zone conversions of a fixed set of inputs, one line each, so that the
// output of the POSIX back end can be compared with that of the real calls under wine.
//   kiv_calendar_diff calendar   DATE <-> SYSTEMTIME over the whole supported range
//   kiv_calendar_diff zone       the rules of the zone in TZ and conversions over its
//                                transition months
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/calendar.h"
#include "platform/time_zone.h"

namespace {

std::string out;

void Hex(uint64_t v, int digits) {
  for (int k = digits - 1; k >= 0; --k) out += "0123456789abcdef"[(v >> (4 * k)) & 15];
}
void Num(long long v) { out += std::to_string(v); }
void Sp() { out += ' '; }

void Bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  Hex(b, 16);
}

void Fields(const SYSTEMTIME& st) {
  const WORD f[] = {st.wYear, st.wMonth, st.wDayOfWeek, st.wDay,
                    st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
  for (WORD w : f) {
    Sp();
    Num(w);
  }
}

void Flush() {
  std::fwrite(out.data(), 1, out.size(), stdout);
  out.clear();
}

struct Random {  // splitmix64
  uint64_t s;
  uint64_t Next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double Unit() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }
  int64_t Below(int64_t n) { return static_cast<int64_t>(Next() % static_cast<uint64_t>(n)); }
};

constexpr double kLow = -657435.0;  // just outside the range at both ends
constexpr double kHigh = 2958466.0;

void OneDate(double d) {
  Bits(d);
  SYSTEMTIME st{};
  if (!plat::VariantTimeToSystemTime(d, &st)) {
    out += " fail\n";
    return;
  }
  Fields(st);
  DATE back = 0;
  out += plat::SystemTimeToVariantTime(&st, &back) ? " = " : " fail ";
  Bits(back);
  out += '\n';
}

// A DATE whose time of day lies `offset` seconds from the half second after second `k`.
double NearHalf(int64_t day, int64_t k, double offset) {
  const double frac = (static_cast<double>(k) + 0.5 + offset) / 86400.0;
  return day >= 0 ? static_cast<double>(day) + frac : static_cast<double>(day) - frac;
}

// Far enough from a half second that the exact decision is not a matter of rounding in the
// conversion's own arithmetic (the reference decides within about a microsecond of it by its
// own floating steps), and not in the last half second of a day: there the reference reports
// the weekday of the day before the carry, and 10000-01-01 for the last half second of the
// range, which this system rejects (its fields do not convert back).
bool Compared(double d) {
  const double frac = std::fabs(d - std::trunc(d)) * 86400.0;
  return std::fabs(frac - std::floor(frac) - 0.5) > 2e-6 && frac < 86399.5 - 2e-6;
}

void Calendar() {
  Random r{20120506};
  int count = 0;
  while (count < 150000) {  // uniform over the range and a little beyond
    const double d = kLow + r.Unit() * (kHigh - kLow);
    if (!Compared(d)) continue;
    OneDate(d);
    ++count;
  }
  const double offsets[] = {-1e-3, -1e-4, -2.5e-5, 2.5e-5, 1e-4, 1e-3, 0.4, -0.4};
  for (int i = 0; i < 40000; ++i) {  // near half seconds
    const int64_t day = -657434 + r.Below(2958465 + 657434 + 1);
    const double d = NearHalf(day, r.Below(86400), offsets[i % 8]);
    if (Compared(d)) OneDate(d);
  }
  for (int i = 0; i < 10000; ++i) OneDate(-3.0 + 6.0 * r.Unit());  // around day 0
  for (int i = 0; i < 2000; ++i) {  // the first and last seconds of the range, and beyond
    const double edge[] = {2958465.0 + (86399.0 + r.Unit()) / 86400.0,
                           -657434.0 - (86399.0 + r.Unit()) / 86400.0,
                           -657434.0 - r.Unit() / 86400.0, 2958465.0 + r.Unit() / 86400.0,
                           -657435.0 - r.Unit() / 86400.0, 2958466.0 + r.Unit() / 86400.0};
    for (double d : edge) {
      if (Compared(d)) OneDate(d);
    }
  }
  for (int m = 1; m < 256; m += 2) {  // exact half seconds: m/256 of a day is 337.5 * m s
    OneDate(41035.0 + m / 256.0);
    OneDate(-41035.0 - m / 256.0);
  }
  const double edges[] = {0.0, -0.0, 1.0, -1.0, -1.25, -0.75, 0.5, -0.5, 1e-300, -1e-300,
                          -657434.0, -657434.5, -657435.0, 2958465.0, 2958465.5, 2958466.0,
                          2958465.999988, 2958465.99999, 2958465.999994, -657434.999994,
                          INFINITY, -INFINITY, 1e18, -1e18};
  for (double d : edges) OneDate(d);
  Flush();
}

void Rule(const char* name, const SYSTEMTIME& st) {
  out += name;
  Fields(st);
  out += '\n';
}

void Zone() {
  TIME_ZONE_INFORMATION tz{};
  const DWORD id = plat::GetTimeZoneInformation(&tz);
  out += "zone ";
  out += id == TIME_ZONE_ID_INVALID ? "invalid" : id == TIME_ZONE_ID_UNKNOWN ? "no-dst" : "dst";
  out += " bias ";
  Num(tz.Bias);
  out += " standard ";
  Num(tz.StandardBias);
  out += " daylight ";
  Num(tz.DaylightBias);
  out += '\n';
  Rule("standard-date", tz.StandardDate);
  Rule("daylight-date", tz.DaylightDate);
  const WORD years[] = {1600, 1601, 1987, 2007, 2024, 2025, 2038, 2100, 9999};
  WORD months[2] = {3, 10};
  if (tz.StandardDate.wMonth != 0 && tz.DaylightDate.wMonth != 0) {
    months[0] = tz.DaylightDate.wMonth;
    months[1] = tz.StandardDate.wMonth;
  }
  const WORD minutes[][3] = {{0, 0, 0}, {29, 59, 500}, {59, 59, 999}};
  for (WORD year : years) {
    for (WORD month : months) {
      for (WORD day = 1; day <= 31; ++day) {
        for (WORD hour = 0; hour < 24; ++hour) {
          for (const auto& m : minutes) {
            SYSTEMTIME in{year, month, 0, day, hour, m[0], m[1], m[2]};
            SYSTEMTIME res{};
            Fields(in);
            out += " utc";
            if (plat::TzSpecificLocalTimeToSystemTime(&tz, &in, &res)) {
              Fields(res);
            } else {
              out += " fail";
            }
            out += " local";
            if (plat::SystemTimeToTzSpecificLocalTime(&tz, &in, &res)) {
              Fields(res);
            } else {
              out += " fail";
            }
            out += '\n';
          }
        }
      }
      Flush();
    }
  }
  Flush();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "calendar") == 0) {
    Calendar();
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "zone") == 0) {
    Zone();
    return 0;
  }
  std::fprintf(stderr, "usage: kiv_calendar_diff calendar|zone\n");
  return 2;
}
