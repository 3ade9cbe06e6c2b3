// Zone rules from the system's zone database: the POSIX zone text that closes a zone file
// (or TZ itself when it is such a text) gives the rules that the zone applies from now on.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/fault.h"
#include "platform/last_error.h"
#include "platform/posix/civil.h"
#include "platform/time_zone.h"

namespace plat {
namespace {

constexpr int64_t kMsPerDay = 86'400'000;

// ---- POSIX zone text: std offset [dst [offset] [,start[/time],end[/time]]] ----

struct Rule {
  int month = 0, week = 0, weekday = 0;  // Mm.w.d
  int64_t seconds = 7200;                // time of day, local
};

struct Zone {
  std::string stdName = "UTC", dstName;
  int64_t stdOffset = 0, dstOffset = 0;  // seconds west of UTC
  bool hasDst = false;
  Rule start, end;
};

class Scanner {
 public:
  explicit Scanner(const std::string& s) : s_(s) {}
  bool AtEnd() const { return i_ >= s_.size(); }
  char Peek() const { return AtEnd() ? '\0' : s_[i_]; }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++i_;
    return true;
  }
  bool Name(std::string& out) {
    out.clear();
    if (Take('<')) {
      while (!AtEnd() && Peek() != '>') out += s_[i_++];
      return Take('>') && !out.empty();
    }
    while (!AtEnd() && ((Peek() >= 'A' && Peek() <= 'Z') || (Peek() >= 'a' && Peek() <= 'z'))) {
      out += s_[i_++];
    }
    return out.size() >= 3;
  }
  bool Number(int64_t& out, int maxDigits) {
    int digits = 0;
    out = 0;
    while (Peek() >= '0' && Peek() <= '9' && digits < maxDigits) {
      out = out * 10 + (s_[i_++] - '0');
      ++digits;
    }
    return digits > 0;
  }
  // [+-]hh[:mm[:ss]] in seconds.
  bool Time(int64_t& out) {
    int64_t sign = 1;
    if (Take('-')) {
      sign = -1;
    } else {
      Take('+');
    }
    int64_t h = 0, m = 0, sec = 0;
    if (!Number(h, 3)) return false;
    if (Take(':')) {
      if (!Number(m, 2)) return false;
      if (Take(':') && !Number(sec, 2)) return false;
    }
    out = sign * (h * 3600 + m * 60 + sec);
    return true;
  }
  // Only the Mm.w.d form has a counterpart in the day-of-week rules.
  bool DateRule(Rule& r, bool& representable) {
    int64_t v = 0;
    if (Take('M')) {
      int64_t w = 0, d = 0;
      if (!Number(v, 2) || !Take('.') || !Number(w, 1) || !Take('.') || !Number(d, 1)) return false;
      r.month = static_cast<int>(v);
      r.week = static_cast<int>(w);
      r.weekday = static_cast<int>(d);
      if (r.month < 1 || r.month > 12 || r.week < 1 || r.week > 5 || r.weekday > 6) return false;
    } else {
      Take('J');
      if (!Number(v, 3)) return false;
      representable = false;
    }
    r.seconds = 7200;
    if (Take('/') && !Time(r.seconds)) return false;
    if (r.seconds < 0 || r.seconds >= 86400) representable = false;
    return true;
  }

 private:
  const std::string& s_;
  size_t i_ = 0;
};

bool ParseZoneText(const std::string& text, Zone& z) {
  Scanner sc(text);
  Zone out;
  if (!sc.Name(out.stdName) || !sc.Time(out.stdOffset)) return false;
  if (!sc.AtEnd()) {
    if (!sc.Name(out.dstName)) return false;
    out.dstOffset = out.stdOffset - 3600;
    if (!sc.AtEnd() && sc.Peek() != ',' && !sc.Time(out.dstOffset)) return false;
    bool representable = true;
    if (sc.Take(',')) {
      if (!sc.DateRule(out.start, representable) || !sc.Take(',') ||
          !sc.DateRule(out.end, representable)) {
        return false;
      }
    } else {  // the customary default rules
      out.start = Rule{3, 2, 0, 7200};
      out.end = Rule{11, 1, 0, 7200};
    }
    if (!sc.AtEnd()) return false;
    // Rules that the day-of-week form cannot hold leave the zone on standard time.
    out.hasDst = representable && out.start.month != out.end.month;
  }
  z = out;
  return true;
}

bool ReadFile(const std::string& path, std::string& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// The zone text at the end of a zone file of version 2 or later; empty when there is none.
std::string ZoneFileText(const std::string& file) {
  if (file.size() < 44 || file.compare(0, 4, "TZif") != 0 || file[4] < '2') return {};
  if (file.back() != '\n') return {};
  const size_t open = file.rfind('\n', file.size() - 2);
  if (open == std::string::npos) return {};
  return file.substr(open + 1, file.size() - open - 2);
}

bool LoadZone(Zone& z) {
  const char* tz = std::getenv("TZ");
  std::string path;
  std::string name;
  if (tz == nullptr) {
    path = "/etc/localtime";
  } else {
    name = tz;
    if (!name.empty() && name[0] == ':') name.erase(0, 1);
    if (name.empty()) return ParseZoneText("UTC0", z);
    if (name[0] == '/') {
      path = name;
    } else {
      const char* dir = std::getenv("TZDIR");
      path = std::string(dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo") + "/" + name;
    }
  }
  std::string file;
  if (ReadFile(path, file)) {
    const std::string text = ZoneFileText(file);
    if (!text.empty() && ParseZoneText(text, z)) return true;
    // A zone file without rules for the future: its present offset, no daylight saving.
    const time_t now = std::time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr) return false;
    z = Zone{};
    z.stdName = local.tm_zone != nullptr ? local.tm_zone : "";
    z.stdOffset = -static_cast<int64_t>(local.tm_gmtoff);
    return true;
  }
  if (!name.empty() && ParseZoneText(name, z)) return true;
  return ParseZoneText("UTC0", z);  // an unknown zone is UTC, as the C library takes it
}

void CopyName(const std::string& from, WCHAR (&to)[32]) {
  size_t i = 0;
  for (; i < from.size() && i < 31; ++i) to[i] = static_cast<WCHAR>(static_cast<unsigned char>(from[i]));
  for (; i < 32; ++i) to[i] = 0;
}

SYSTEMTIME RuleDate(const Rule& r) {
  SYSTEMTIME st{};
  st.wMonth = static_cast<WORD>(r.month);
  st.wDayOfWeek = static_cast<WORD>(r.weekday);
  st.wDay = static_cast<WORD>(r.week);
  st.wHour = static_cast<WORD>(r.seconds / 3600);
  st.wMinute = static_cast<WORD>(r.seconds / 60 % 60);
  st.wSecond = static_cast<WORD>(r.seconds % 60);
  return st;
}

// ---- conversions on milliseconds counted from day 0 ----

bool ToMs(const SYSTEMTIME& st, int64_t& ms) {
  if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
      st.wDay > posix::DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 ||
      st.wSecond > 59 || st.wMilliseconds > 999) {
    return false;
  }
  ms = posix::DayFromCivil(st.wYear, st.wMonth, st.wDay) * kMsPerDay +
       ((st.wHour * 60 + st.wMinute) * 60 + st.wSecond) * 1000LL + st.wMilliseconds;
  return true;
}

bool FromMs(int64_t ms, SYSTEMTIME& st) {
  int64_t day = ms / kMsPerDay;
  int64_t rest = ms % kMsPerDay;
  if (rest < 0) {
    rest += kMsPerDay;
    --day;
  }
  const posix::Civil c = posix::CivilFromDay(day);
  if (c.year < 1601 || c.year > 30827) return false;
  st.wYear = static_cast<WORD>(c.year);
  st.wMonth = static_cast<WORD>(c.month);
  st.wDayOfWeek = static_cast<WORD>(posix::DayOfWeek(day));
  st.wDay = static_cast<WORD>(c.day);
  st.wHour = static_cast<WORD>(rest / 3'600'000);
  st.wMinute = static_cast<WORD>(rest / 60'000 % 60);
  st.wSecond = static_cast<WORD>(rest / 1000 % 60);
  st.wMilliseconds = static_cast<WORD>(rest % 1000);
  return true;
}

bool HasRules(const TIME_ZONE_INFORMATION& tz) {
  return tz.StandardDate.wMonth != 0 && tz.DaylightDate.wMonth != 0;
}

bool RulesValid(const SYSTEMTIME& r) {
  if (r.wMonth > 12 || r.wHour > 23 || r.wMinute > 59 || r.wSecond > 59 || r.wMilliseconds > 999) {
    return false;
  }
  return r.wYear != 0 ? r.wDay >= 1 && r.wDay <= 31 : r.wDay >= 1 && r.wDay <= 5 && r.wDayOfWeek <= 6;
}

// The local time of a transition in `year`.
int64_t TransitionMs(const SYSTEMTIME& r, int64_t year) {
  int64_t day;
  if (r.wYear != 0) {
    day = posix::DayFromCivil(year, r.wMonth, 1) +
          std::min<int>(r.wDay, posix::DaysInMonth(year, r.wMonth)) - 1;
  } else {
    const int64_t first = posix::DayFromCivil(year, r.wMonth, 1);
    day = first + (r.wDayOfWeek - posix::DayOfWeek(first) + 7) % 7 + (r.wDay - 1) * 7;
    while (day >= first + posix::DaysInMonth(year, r.wMonth)) day -= 7;
  }
  return day * kMsPerDay + ((r.wHour * 60 + r.wMinute) * 60 + r.wSecond) * 1000LL + r.wMilliseconds;
}

int64_t YearOf(int64_t ms) {
  int64_t day = ms / kMsPerDay;
  if (ms % kMsPerDay < 0) --day;
  return posix::CivilFromDay(day).year;
}

// Daylight time when `standardLocal` (the time on standard time) is at or after the daylight
// start and `daylightLocal` (the same instant, or local time, on daylight time) before the
// standard start.
bool IsDaylight(const TIME_ZONE_INFORMATION& tz, int64_t standardLocal, int64_t daylightLocal) {
  const int64_t year = YearOf(standardLocal);
  const bool afterStart = standardLocal >= TransitionMs(tz.DaylightDate, year);
  const bool beforeEnd = daylightLocal < TransitionMs(tz.StandardDate, year);
  return tz.DaylightDate.wMonth < tz.StandardDate.wMonth ? afterStart && beforeEnd
                                                         : afterStart || beforeEnd;
}

bool CurrentZone(TIME_ZONE_INFORMATION& tz) {
  if (GetTimeZoneInformation(&tz) == TIME_ZONE_ID_INVALID) return false;
  return true;
}

}  // namespace

DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* info) {
  if (fault::Fire("GetTimeZoneInformation")) return TIME_ZONE_ID_INVALID;
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  Zone z;
  if (!LoadZone(z)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return TIME_ZONE_ID_INVALID;
  }
  TIME_ZONE_INFORMATION tz{};
  tz.Bias = static_cast<LONG>(z.stdOffset / 60);
  CopyName(z.stdName, tz.StandardName);
  CopyName(z.hasDst ? z.dstName : z.stdName, tz.DaylightName);
  if (z.hasDst) {
    tz.DaylightDate = RuleDate(z.start);
    tz.StandardDate = RuleDate(z.end);
    tz.DaylightBias = static_cast<LONG>((z.dstOffset - z.stdOffset) / 60);
  } else {
    tz.DaylightBias = -60;  // unused without rules; the customary value of such zones
  }
  *info = tz;
  if (!z.hasDst) return TIME_ZONE_ID_UNKNOWN;
  const int64_t now = (static_cast<int64_t>(std::time(nullptr)) + 25569LL * 86400) * 1000;
  const int64_t standard = now - tz.Bias * 60'000LL;
  return IsDaylight(tz, standard, standard - tz.DaylightBias * 60'000LL) ? TIME_ZONE_ID_DAYLIGHT
                                                                          : TIME_ZONE_ID_STANDARD;
}

namespace {

// The steps both conversions share: the zone (the current one when `info` is null), the input
// in milliseconds, the bias that applies to it, and the output. `toUtc` picks the direction.
BOOL ConvertWithZone(const TIME_ZONE_INFORMATION* info, const SYSTEMTIME* in, SYSTEMTIME* out,
                     bool toUtc) {
  TIME_ZONE_INFORMATION current;
  if (info == nullptr) {
    if (!CurrentZone(current)) return FALSE;
    info = &current;
  }
  int64_t ms = 0;
  if (in == nullptr || out == nullptr || !ToMs(*in, ms)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t bias = info->Bias;
  if (HasRules(*info)) {
    if (!RulesValid(info->StandardDate) || !RulesValid(info->DaylightDate)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // Local time is decided on the local clock: as given, or as it would read in each season.
    const int64_t standard = toUtc ? ms : ms - (info->Bias + info->StandardBias) * 60'000LL;
    const int64_t daylight = toUtc ? ms : ms - (info->Bias + info->DaylightBias) * 60'000LL;
    bias += IsDaylight(*info, standard, daylight) ? info->DaylightBias : info->StandardBias;
  }
  SYSTEMTIME result;
  if (!FromMs(toUtc ? ms + bias * 60'000 : ms - bias * 60'000, result)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *out = result;
  return TRUE;
}

}  // namespace

BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* info, const SYSTEMTIME* local,
                                     SYSTEMTIME* universal) {
  if (fault::Fire("TzSpecificLocalTimeToSystemTime")) return FALSE;
  return ConvertWithZone(info, local, universal, /*toUtc=*/true);
}

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* info,
                                     const SYSTEMTIME* universal, SYSTEMTIME* local) {
  if (fault::Fire("SystemTimeToTzSpecificLocalTime")) return FALSE;
  return ConvertWithZone(info, universal, local, /*toUtc=*/false);
}

}  // namespace plat
