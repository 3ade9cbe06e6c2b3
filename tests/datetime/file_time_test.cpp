// The time that the data file keeps: FileTime against the text that the writer makes and the
// load reads, over a sweep of days and times of day, for times made the ways clients make them.
// Run on both back ends (on Windows the load's calendar arithmetic is the system's).
#include "datetime/file_time.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "datetime/day_count.h"
#include "datetime/xml_date_time.h"
#include "gtest/gtest.h"
#include "persistence/record_line.h"
#include "platform/calendar.h"
#include "platform/text.h"

namespace {

using kiv::CXmlDateTime;

constexpr int32_t kFirstDay = -657434;  // 0100-01-01
constexpr int32_t kLastDay = 2958465;   // 9999-12-31

// What the file gives back for d: the writer's text, read as the load reads it. Empty text:
// the column is empty and reads as 0.0.
struct Loaded {
  std::u16string text;
  DATE value = 0.0;
};
Loaded Load(DATE d) {
  Loaded l;
  CXmlDateTime t;
  t.SetDate(d, false);
  t.Format(l.text, false, true, true);
  CXmlDateTime back;
  if (!l.text.empty() && back.Parse(std::u16string_view(l.text), false)) l.value = back.Date();
  return l;
}

uint64_t Bits(DATE d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// The ways clients make a DATE of a day and a millisecond of it (the integer part counts days
// from 1899-12-30, the fraction counts forward from midnight also before it).
enum class Made { calendar, seconds, milliseconds, ticks };
DATE MakeDate(Made how, int32_t day, uint32_t ms, double subMs = 0.0) {
  const double sign = day >= 0 ? 1.0 : -1.0;
  const uint32_t s = ms / 1000;
  switch (how) {
    case Made::calendar: {  // the calendar call, then the millisecond's fraction on top
      SYSTEMTIME st{};
      plat::VariantTimeToSystemTime(static_cast<double>(day), &st);
      st.wHour = static_cast<WORD>(s / 3600);
      st.wMinute = static_cast<WORD>(s / 60 % 60);
      st.wSecond = static_cast<WORD>(s % 60);
      DATE v = 0.0;
      plat::SystemTimeToVariantTime(&st, &v);
      return kiv::DateOfDayCount(kiv::DayCount(v) + (ms % 1000 + subMs) / 86400000.0);
    }
    case Made::seconds:  // days + seconds / 86400, the milliseconds in the seconds
      return day + sign * ((s + (ms % 1000 + subMs) / 1000.0) / 86400.0);
    case Made::milliseconds:  // days + milliseconds / 86400000
      return day + sign * ((ms + subMs) / 86400000.0);
    case Made::ticks:  // whole milliseconds since the origin, divided once (the frameworks' way)
    default: {
      const double whole = static_cast<double>(day) * 86400000.0;
      return (whole + sign * (ms + subMs)) / 86400000.0;
    }
  }
}

// Each time: FileTime gives the load's value bit for bit, keeps it (idempotent), and the kept
// value writes the same text and has the time's own millisecond (the key index hashes a
// lookup's time by that millisecond, a record's by its kept time's). `intended`: the
// millisecond the client meant, when it is known.
void CheckOne(DATE d, const kiv::MillisecondTime* intended, int& failures) {
  const Loaded l = Load(d);
  DATE kept = -1.0;
  const bool keeps = kiv::FileTime(d, kept);
  // The half second before the origin reads back to itself here, but the file's line rules
  // read it as one after the origin, so the file keeps no time there.
  kiv::MillisecondTime m;
  const bool sliver = kiv::MillisecondOf(d, m) && m.day == -1 && m.millisecond >= 86'399'500;
  const bool loadKeeps =
      !sliver && !l.text.empty() && l.value != 0.0 && Load(l.value).text == l.text;
  if (keeps != loadKeeps || (keeps && Bits(kept) != Bits(l.value))) {
    if (++failures < 20) {
      ADD_FAILURE() << std::hexfloat << d << " text " << plat::Utf16ToUtf8(l.text) << " load "
                    << l.value << " FileTime " << keeps << " " << kept;
    }
    return;
  }
  if (!keeps) return;
  DATE again = -1.0;
  kiv::MillisecondTime t, back;
  if (!kiv::FileTime(kept, again) || Bits(again) != Bits(kept) || !kiv::MillisecondOf(d, t) ||
      !kiv::MillisecondOf(kept, back) || t.day != back.day || t.millisecond != back.millisecond ||
      (intended && (t.day != intended->day || t.millisecond != intended->millisecond))) {
    if (++failures < 20) {
      ADD_FAILURE() << std::hexfloat << d << " kept " << kept << " again " << again << std::dec
                    << " ms " << t.day << "/" << t.millisecond << " kept's " << back.day << "/"
                    << back.millisecond << " meant "
                    << (intended ? std::to_string(intended->day) + "/" +
                                       std::to_string(intended->millisecond)
                                 : std::string("-"));
    }
  }
}

uint64_t Next(uint64_t& s) {
  s = s * 6364136223846793005ull + 1442695040888963407ull;
  return s >> 11;
}

// Days: every day near the ends of the range and near the origin, and a stride through the
// rest; times of day: the edges of the second, minute and day, and random milliseconds, each
// made the four ways and with a random offset below 0.44 ms (a DATE near the
// ends of the range is exact to 0.04 ms).
TEST(FileTime, IsTheLoadsValueOverASweepOfDaysAndTimes) {
  std::vector<int32_t> days;
  for (int32_t d = kFirstDay; d < kFirstDay + 800; ++d) days.push_back(d);
  for (int32_t d = -800; d < 800; ++d) days.push_back(d);
  for (int32_t d = kLastDay - 800; d <= kLastDay; ++d) days.push_back(d);
  for (int32_t d = kFirstDay; d <= kLastDay; d += 97) days.push_back(d);
  const uint32_t edges[] = {0,        1,        499,        500,        501,       999,
                            1000,     59'999,   60'000,     3'599'999,  43'200'000, 86'399'000,
                            86'399'499, 86'399'500, 86'399'998, 86'399'999};
  uint64_t seed = 19;
  int failures = 0;
  size_t checked = 0;
  for (const int32_t day : days) {
    std::vector<uint32_t> times(std::begin(edges), std::end(edges));
    for (int k = 0; k < 4; ++k) times.push_back(static_cast<uint32_t>(Next(seed) % 86'400'000));
    for (const uint32_t ms : times) {
      const kiv::MillisecondTime intended{day, ms};
      const double offset = static_cast<double>(Next(seed) % 1000) / 2300.0;  // below 0.44 ms
      for (Made how : {Made::calendar, Made::seconds, Made::milliseconds, Made::ticks}) {
        CheckOne(MakeDate(how, day, ms), &intended, failures);
        ++checked;
      }
      CheckOne(MakeDate(Made::milliseconds, day, ms, offset), &intended, failures);
      CheckOne(MakeDate(Made::milliseconds, day, ms, -offset), nullptr, failures);  // may be the ms before
      checked += 2;
    }
    ASSERT_LT(failures, 20) << "after " << checked << " times";
  }
  EXPECT_EQ(0, failures);
  EXPECT_GT(checked, 1'000'000u);
}

// Any double at all, and any value near the range's ends: FileTime is the load's value or
// refuses what the load cannot give back.
TEST(FileTime, IsTheLoadsValueForArbitraryDoubles) {
  uint64_t seed = 22;
  int failures = 0;
  for (int i = 0; i < 200'000; ++i) {
    DATE d;
    switch (i % 4) {
      case 0: {
        const uint64_t bits = Next(seed) << 11 ^ Next(seed);
        std::memcpy(&d, &bits, sizeof d);
        break;
      }
      case 1: d = -657436.0 + static_cast<double>(Next(seed)) / 9007199254740992.0 * 3615904.0; break;
      case 2: d = 2958465.99 + static_cast<double>(Next(seed)) / 9007199254740992.0 * 0.02; break;
      default: d = -657434.99 + static_cast<double>(Next(seed)) / 9007199254740992.0 * 1.98; break;
    }
    CheckOne(d, nullptr, failures);
  }
  EXPECT_EQ(0, failures);
}

// The first and last milliseconds are kept; a time that rounds past them, or to the origin
// (whose text reads as no time), or into the half second before it, is not.
TEST(FileTime, KeepsTheRangeAndRefusesWhatTheFileCannotHold) {
  DATE kept = 0.0;
  ASSERT_TRUE(kiv::FileTime(-657434.0, kept));
  EXPECT_EQ(u"0100-01-01T00:00:00.000Z", Load(kept).text);
  const DATE last = MakeDate(Made::calendar, kLastDay, 86'399'999);
  ASSERT_TRUE(kiv::FileTime(last, kept));
  EXPECT_EQ(u"9999-12-31T23:59:59.999Z", Load(kept).text);
  ASSERT_TRUE(kiv::FileTime(MakeDate(Made::calendar, kLastDay, 86'399'600), kept));
  EXPECT_EQ(u"9999-12-31T23:59:59.600Z", Load(kept).text);
  ASSERT_TRUE(kiv::FileTime(MakeDate(Made::calendar, -1, 86'399'499), kept));
  EXPECT_EQ(u"1899-12-29T23:59:59.499Z", Load(kept).text);
  ASSERT_TRUE(kiv::FileTime(-1.25, kept));
  EXPECT_EQ(-1.25, kept);
  ASSERT_TRUE(kiv::FileTime(1e-6, kept));  // 1899-12-30T00:00:00.086
  EXPECT_EQ(u"1899-12-30T00:00:00.086Z", Load(kept).text);

  const DATE refused[] = {std::nan(""), INFINITY, -INFINITY, 1e300, -1e300,
                          -657435.0,                                       // 0099-12-31
                          MakeDate(Made::milliseconds, kLastDay, 86'399'999, 0.6),
                          2958466.0,
                          0.0, -0.0, 1e-10, -1e-10,                        // the origin
                          MakeDate(Made::milliseconds, -1, 86'399'999, 0.6),
                          // the half second before the origin: the line rules read it back
                          // as one after it
                          MakeDate(Made::ticks, -1, 86'399'500),
                          MakeDate(Made::ticks, -1, 86'399'999)};
  for (DATE d : refused) {
    DATE k = 7.0;
    EXPECT_FALSE(kiv::FileTime(d, k)) << d;
    EXPECT_EQ(7.0, k);
  }
}

// The whole line: what the store keeps is what a save and a load of the record give back.
TEST(FileTime, IsWhatARecordLineGivesBack) {
  uint64_t seed = 5;
  for (int i = 0; i < 20'000; ++i) {
    const auto day = static_cast<int32_t>(kFirstDay + static_cast<int64_t>(Next(seed) % 3615900));
    const DATE d = MakeDate(Made::seconds, day, static_cast<uint32_t>(Next(seed) % 86'400'000),
                            static_cast<double>(Next(seed) % 1000) / 1000.0);
    DATE kept = 0.0;
    if (!kiv::FileTime(d, kept)) continue;
    kiv::UidRecord r;
    r.id = 1;
    r.name = u"n";
    r.time1 = d;
    r.time2 = kept;
    std::u16string line;
    ASSERT_TRUE(kiv::WriteRecordLine(r, line));
    const kiv::UidRecord back = kiv::ReadRecordLine(kiv::SplitLines(line).front());
    ASSERT_EQ(Bits(kept), Bits(back.time1)) << d;
    ASSERT_EQ(Bits(kept), Bits(back.time2)) << d;
  }
}

}  // namespace
