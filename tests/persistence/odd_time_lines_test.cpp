// Lines that the writer never writes (a zone offset, more or fewer than three fraction digits,
// a time off the millisecond, the half second before 1899-12-30, the ends of the range) load
// as their text gives, and every lookup of a client's time agrees with those loaded times: it
// finds the first live record whose time the file keeps as the time it keeps for the client's
// time (the writer writes a loaded time as its millisecond), in an instance that loaded the
// file, after adds through it, and in a new instance that loads what it saved; so no key gets a
// second live record. Run on both back ends (on Windows the load's calendar arithmetic is the
// system's).
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "datetime/file_time.h"
#include "platform/text.h"
#include "tests/persistence/client_times.h"
#include "tests/persistence/store_files.h"

namespace {

using kiv::CKivUidTsbDataMgr;

struct OddLine {
  const char16_t* text;  // time1's column
  DATE client;           // a client's time of about the same instant
};

// 2012-05-06T07:08:09.123 and its neighbours; 1899-12-29 and 1899-12-30 (day -1 and day 0);
// the first and last days.
const OddLine kLines[] = {
    {u"2012-05-06T07:08:09.123Z", kivtest::Ticks(41035, 25'689'123.0)},
    {u"2012-05-06T09:08:09.123+02:00", kivtest::Ticks(41035, 25'689'123.0)},
    {u"2012-05-06T01:38:09.123-05:30", kivtest::Ticks(41035, 25'689'123.0)},
    {u"2012-05-06T07:08:09.1230Z", kivtest::Ticks(41035, 25'689'123.0)},
    {u"2012-05-06T07:08:09.12349Z", kivtest::Ticks(41035, 25'689'123.0)},
    {u"2012-05-06T07:08:09.1235Z", kivtest::Ticks(41035, 25'689'124.0)},
    {u"2012-05-06T07:08:09.9999Z", kivtest::Ticks(41035, 25'690'000.0)},
    {u"2012-05-06T07:08:09Z", kivtest::DaysAndSeconds(41035, 25'689.0)},
    {u"2012-05-06T07:08:09.5Z", kivtest::Ticks(41035, 25'689'500.0)},
    {u"2012-05-06T07:08:09.000001Z", kivtest::DaysAndSeconds(41035, 25'689.0)},
    {u"1899-12-29T12:00:00.000Z", -1.5},
    {u"1899-12-29T12:00:00.0004Z", -1.5},
    {u"1899-12-30T01:00:00.000+02:00", kivtest::DaysAndSeconds(-1, 82'800.0)},
    {u"1899-12-29T23:00:00.000Z", kivtest::DaysAndSeconds(-1, 82'800.0)},
    {u"1899-12-29T02:20:00.000+02:20", -1.0},  // the offset does not cancel to the bit
    {u"1899-12-29T23:59:59.499Z", kivtest::Ticks(-1, 86'399'499.0)},
    {u"1899-12-29T23:59:59.4996Z", kivtest::Ticks(-1, 86'399'500.0)},  // written as .500
    {u"1899-12-29T23:59:59.500Z", kivtest::Ticks(-1, 86'399'500.0)},
    {u"1899-12-29T23:59:59.700Z", kivtest::Ticks(-1, 86'399'700.0)},
    {u"1899-12-30T00:00:00.300Z", 0.3 / 86'400.0},
    {u"1899-12-30T00:00:00.000Z", 0.0},  // no time
    {u"1899-12-29T18:30:00.000-05:30", 0.0},  // the same instant, a rounding below it
    {u"1899-12-30T00:00:00.001Z", kivtest::Ticks(0, 1.0)},
    {u"1899-12-30T12:00:00.000Z", -0.5},  // day 0 in the negative encoding
    {u"0100-01-01T00:00:00.000Z", -657434.0},
    {u"0100-01-01T00:00:00.0006Z", kivtest::Ticks(-657434, 1.0)},
    {u"9999-12-31T23:59:59.999Z", kivtest::Ticks(2958465, 86'399'999.0)},
    {u"9999-12-31T23:59:59.9996Z", kivtest::Ticks(2958465, 86'399'999.0)},
    {u"", 0.0},
};

class OddTimeLinesTest : public kivtest::StoreFolderTest {
 protected:
  static std::string Text(size_t line) { return plat::Utf16ToUtf8(kLines[line].text); }
  // A line of record `id` whose time1 column is `time1`.
  static std::u16string OddTimeLine(uint64_t id, int32_t kind, const std::u16string& name,
                                    const std::u16string& time1) {
    kiv::UidRecord r;
    r.id = id;
    r.kind = kind;
    r.name.assign(name);
    r.time1 = 1.0;
    r.time2 = 2.0;
    std::u16string text;
    EXPECT_TRUE(kiv::WriteRecordLine(r, text));
    const std::u16string one = u"1899-12-31T00:00:00.000Z";
    text.replace(text.find(one), one.size(), time1);
    return text;
  }

  struct Held {
    uint64_t id;
    int32_t kind;
    std::u16string name;
    DATE time1;
    bool deleted;
  };
  // Every record of an instance, in identifier order (the files here keep that order).
  static std::vector<Held> Table(CKivUidTsbDataMgr& s, uint64_t lastId) {
    std::vector<Held> held;
    for (uint64_t id = 1; id <= lastId; ++id) {
      Held h{id, 0, {}, 0.0, false};
      DATE time2 = 0.0;
      if (s.GetUidInfo(id, &h.kind, &h.name, &h.time1, &time2) != S_OK) continue;
      int32_t deleted = 0;
      EXPECT_HR(S_OK, s.IsUidDeleted(id, &deleted));
      h.deleted = deleted != 0;
      held.push_back(h);
    }
    return held;
  }
  // What FindUid must give for the key, from the held times.
  static std::pair<HRESULT, uint64_t> Expected(const std::vector<Held>& held, int32_t kind,
                                               const std::u16string& name, DATE t) {
    DATE kept = 0.0;
    if (t != 0.0 && !kiv::FileTime(t, kept)) return {E_INVALIDARG, 0};
    for (const Held& h : held) {
      if (!h.deleted && h.kind == kind && h.name == name && kiv::IsKeyTime(h.time1, kept)) {
        return {S_OK, h.id};
      }
    }
    return {S_FALSE, 0};
  }
  // Each key of the table, with the record's own time, the client's, and a time an ulp away.
  static void CheckFinds(CKivUidTsbDataMgr& s, const std::vector<Held>& held, const char* when) {
    int found = 0;
    for (const Held& h : held) {
      const size_t line = h.name[0] - u'a';
      const DATE client = line < std::size(kLines) ? kLines[line].client : h.time1;
      for (const DATE t : {h.time1, client, std::nextafter(h.time1, 1e9), -h.time1}) {
        const auto want = Expected(held, h.kind, h.name, t);
        uint64_t id = 7;
        EXPECT_HR(want.first, s.FindUid(h.kind, h.name, t, &id))
            << when << " id " << h.id << " t " << std::hexfloat << t;
        EXPECT_EQ(want.second, id) << when << " id " << h.id << " t " << std::hexfloat << t;
        found += want.first == S_OK ? 1 : 0;
      }
    }
    EXPECT_GT(found, 20) << when;
  }
  // No two live records of one key: (kind, name, the time the file keeps for time1).
  static void ExpectOneRecordPerKey(const std::vector<Held>& held, const char* when) {
    for (size_t i = 0; i < held.size(); ++i) {
      for (size_t j = i + 1; j < held.size(); ++j) {
        const Held& a = held[i];
        const Held& b = held[j];
        if (a.deleted || b.deleted || a.kind != b.kind || a.name != b.name) continue;
        DATE ka = a.time1, kb = b.time1;
        const bool keptA = kiv::FileTime(a.time1, ka), keptB = kiv::FileTime(b.time1, kb);
        EXPECT_FALSE(keptA && keptB && ka == kb)
            << when << ": records " << a.id << " and " << b.id << " share a key";
      }
    }
  }
};

TEST_F(OddTimeLinesTest, LookupsAgreeWithTheTimesTheLinesLoadAs) {
  // Each odd time twice: a name of its own (the letter of its line), once deleted and once
  // live under a second kind, so that a deleted record is passed over.
  std::vector<std::u16string> lines;
  uint64_t id = 0;
  for (size_t i = 0; i < std::size(kLines); ++i) {
    const std::u16string name(1, static_cast<char16_t>(u'a' + i));
    lines.push_back(OddTimeLine(++id, 1, name, kLines[i].text));
    lines.push_back(OddTimeLine(++id, 2, name, kLines[i].text));
    if (i % 3 == 0) lines.back().insert(0, u"D");
  }
  Put(DataPath(), File(lines));

  uint64_t lastId = id;
  {
    auto s = Open();
    ASSERT_HR(S_FALSE, s->Load());
    std::vector<Held> held = Table(*s, lastId);
    ASSERT_EQ(2 * std::size(kLines), held.size());
    CheckFinds(*s, held, "as loaded");
    // A client adds each key with its own time: found when a loaded record has the time the
    // file keeps for it, added otherwise.
    for (size_t i = 0; i < std::size(kLines); ++i) {
      const std::u16string name(1, static_cast<char16_t>(u'a' + i));
      for (const int32_t kind : {1, 2}) {
        const DATE t = kLines[i].client;
        const auto want = Expected(held, kind, name, t);
        uint64_t got = 0;
        const HRESULT hr = s->AddUid(kind, name, t, 2.0, &got);
        if (want.first == E_INVALIDARG || t == 0.0) {
          EXPECT_HR(E_INVALIDARG, hr) << Text(i);
          continue;
        }
        EXPECT_HR(want.first == S_OK ? S_FALSE : S_OK, hr) << Text(i) << " kind " << kind;
        if (want.first == S_OK) {
          EXPECT_EQ(want.second, got) << Text(i);
        }
        if (got > lastId) lastId = got;
      }
      held = Table(*s, lastId);
    }
    CheckFinds(*s, held, "after the adds");
    ExpectOneRecordPerKey(held, "after the adds");
    // A full rewrite too: a deletion is not an append.
    EXPECT_HR(S_OK, s->DeleteUid(1, false));
    EXPECT_HR(S_OK, s->Flush());
  }
  auto fresh = Open();
  ASSERT_HR(S_FALSE, fresh->Load());
  CheckFinds(*fresh, Table(*fresh, lastId), "after a new load");
  ExpectOneRecordPerKey(Table(*fresh, lastId), "after a new load");
}

// Every loaded time keeps its instant, within the millisecond the writer writes, through whole
// saves and new loads; a time of the half second before 1899-12-30 stays one of 1899-12-29.
// After a whole save the saver holds the time that a new load of its file gives, bit for bit.
TEST_F(OddTimeLinesTest, ALoadedTimeKeepsItsInstantThroughSaves) {
  // The instant a DATE names, in continuous days (before 1899-12-30 the integer part is the day
  // toward zero and the fraction's magnitude the time of day).
  auto Instant = [](DATE d) { return d >= 0.0 ? d : 2.0 * std::ceil(d) - d; };
  constexpr int kRounds = 3;
  std::vector<std::u16string> lines;
  for (size_t i = 0; i < std::size(kLines); ++i) {
    lines.push_back(OddTimeLine(i + 1, 1, std::u16string(1, u'a' + i), kLines[i].text));
  }
  const uint64_t spare = std::size(kLines) + 1;  // one deleted in each round: a whole rewrite
  for (int round = 0; round < kRounds; ++round) {
    lines.push_back(OddTimeLine(spare + round, 9, u"spare" + std::u16string(1, u'0' + round),
                                u"2012-05-06T07:08:09.123Z"));
  }
  Put(DataPath(), File(lines));
  std::vector<DATE> loaded(std::size(kLines));
  std::vector<DATE> saverHeld(std::size(kLines));  // what the last saver held after its save
  for (int round = 0; round < kRounds; ++round) {
    auto s = Open();
    ASSERT_HR(S_FALSE, s->Load());
    for (size_t i = 0; i < std::size(kLines); ++i) {
      DATE time1 = 7.0;
      ASSERT_HR(S_OK, s->GetUidInfo(i + 1, nullptr, nullptr, &time1, nullptr));
      if (round == 0) loaded[i] = time1;
      // A time that a save writes as no time reads back as 0.0 after the first save.
      const DATE want = round > 0 && kiv::IsKeyTime(loaded[i], 0.0) ? 0.0 : kLines[i].client;
      EXPECT_NEAR(Instant(want), Instant(time1), 0.001 / 86'400.0)
          << Text(i) << " in round " << round << ": " << std::hexfloat << time1;
      // The saver holds, and returns, what this load of its file gives: the same time.
      if (round > 0) {
        EXPECT_EQ(saverHeld[i], time1) << Text(i) << " in round " << round << ": saver "
                                       << std::hexfloat << saverHeld[i] << ", load " << time1;
      }
    }
    EXPECT_HR(S_OK, s->DeleteUid(spare + round, false));
    EXPECT_HR(S_OK, s->Flush());
    for (size_t i = 0; i < std::size(kLines); ++i) {
      ASSERT_HR(S_OK, s->GetUidInfo(i + 1, nullptr, nullptr, &saverHeld[i], nullptr));
    }
  }
}

// A loaded time that the writer writes as no time: one whose millisecond is 1899-12-30's first
// (written as that millisecond, which reads back as 0.0), and one past the last millisecond
// (written with an empty column). After a whole save every process holds 0.0 for it, so the
// instance that loaded the line finds it as the no-time key too, before and after the save.
TEST_F(OddTimeLinesTest, ATimeTheFileKeepsAsNoTimeIsTheNoTimeKey) {
  const char16_t* const texts[] = {u"1899-12-30T00:00:00.0004Z", u"1899-12-29T23:59:59.9996Z",
                                   u"9999-12-31T23:59:59.9996Z"};
  std::vector<std::u16string> lines;
  uint64_t id = 0;
  for (size_t i = 0; i < std::size(texts); ++i) {
    lines.push_back(OddTimeLine(++id, 1, std::u16string(1, u'a' + i), texts[i]));
  }
  lines.push_back(OddTimeLine(++id, 1, u"z", u"2012-05-06T07:08:09.123Z"));
  Put(DataPath(), File(lines));
  auto FindNoTime = [](CKivUidTsbDataMgr& s, size_t i) {
    uint64_t got = 0;
    const HRESULT hr = s.FindUid(1, std::u16string(1, u'a' + i), 0.0, &got);
    return std::make_pair(hr, got);
  };
  auto s = Open();
  ASSERT_HR(S_FALSE, s->Load());
  for (size_t i = 0; i < std::size(texts); ++i) {
    DATE time1 = 0.0;
    ASSERT_HR(S_OK, s->GetUidInfo(i + 1, nullptr, nullptr, &time1, nullptr));
    EXPECT_NE(0.0, time1) << plat::Utf16ToUtf8(texts[i]);
    EXPECT_EQ(std::make_pair(S_OK, uint64_t{i + 1}), FindNoTime(*s, i))
        << plat::Utf16ToUtf8(texts[i]) << " as loaded";
  }
  EXPECT_HR(S_OK, s->DeleteUid(id, false));  // a whole rewrite
  EXPECT_HR(S_OK, s->Flush());
  auto fresh = Open();
  ASSERT_HR(S_FALSE, fresh->Load());
  for (size_t i = 0; i < std::size(texts); ++i) {
    DATE time1 = 1.0;
    ASSERT_HR(S_OK, fresh->GetUidInfo(i + 1, nullptr, nullptr, &time1, nullptr));
    EXPECT_EQ(0.0, time1) << plat::Utf16ToUtf8(texts[i]) << " after the save";
    EXPECT_EQ(std::make_pair(S_OK, uint64_t{i + 1}), FindNoTime(*fresh, i))
        << plat::Utf16ToUtf8(texts[i]) << " after a new load";
    EXPECT_EQ(FindNoTime(*fresh, i), FindNoTime(*s, i))
        << plat::Utf16ToUtf8(texts[i]) << " in the instance that saved";
  }
}

}  // namespace

// Odd lines that another program appends to a file an instance holds come in by a reload of
// the added lines alone; the instance's next whole save then brings them to their written
// times as a whole load's would be: it holds, and finds, what a new load of its file gives.
TEST_F(OddTimeLinesTest, OddLinesAReloadTakesAreBroughtToTheirWrittenTimesToo) {
  const uint64_t first = 1;
  Put(DataPath(), File({Line(first, u"first")}));
  auto s = Open();
  ASSERT_HR(S_FALSE, s->Load());
  std::vector<std::u16string> lines;
  for (size_t i = 0; i < std::size(kLines); ++i) {
    lines.push_back(OddTimeLine(i + 2, 1, std::u16string(1, u'a' + i), kLines[i].text));
    lines.back().replace(lines.back().rfind(u"1900-01-01T00:00:00.000Z"), 24, kLines[i].text);
  }
  {
    auto other = Open();  // takes the file from s, which then reloads it
    ASSERT_HR(S_FALSE, other->Load());
    const std::string bytes = File(lines);
    Put(DataPath(), Bytes(DataPath()) + bytes.substr(2));
  }
  const auto before = s->Loads();
  ASSERT_HR(S_FALSE, s->Load());
  ASSERT_EQ(before.appended + 1, s->Loads().appended);
  const uint64_t lastId = std::size(kLines) + 1;
  EXPECT_HR(S_OK, s->DeleteUid(first, false));  // a whole rewrite
  EXPECT_HR(S_OK, s->Flush());
  auto fresh = Open();
  ASSERT_HR(S_FALSE, fresh->Load());
  for (uint64_t id = 2; id <= lastId; ++id) {
    DATE saver[2] = {}, load[2] = {};
    ASSERT_HR(S_OK, s->GetUidInfo(id, nullptr, nullptr, &saver[0], &saver[1]));
    ASSERT_HR(S_OK, fresh->GetUidInfo(id, nullptr, nullptr, &load[0], &load[1]));
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(0, std::memcmp(&saver[k], &load[k], sizeof(DATE)))
          << Text(id - 2) << " time" << k + 1 << ": saver " << std::hexfloat << saver[k]
          << ", load " << load[k];
    }
  }
  const std::vector<Held> held = Table(*fresh, lastId);
  CheckFinds(*fresh, held, "after a new load");
  CheckFinds(*s, held, "in the instance that saved");
}

// A column of the writer's length with its point and Z but leading white space, which Parse
// trims: "     1899-12-29T23:.0:0Z" is a local time (no zone). In a zone without daylight rules
// (the _no_dst run) its DATE differs in the last bit from what the text of its millisecond
// reads back as; the load marks it odd, so the saver too then holds what a new load gives.
TEST_F(OddTimeLinesTest, ALocalTimeAtTheWritersLengthIsBroughtToItsWrittenTime) {
  const char16_t* const texts[] = {u"     1899-12-28T12:.0:0Z", u"     1899-12-29T23:.0:0Z",
                                   u"     2012-05-06T07:.0:9Z"};
  std::vector<std::u16string> lines;
  for (size_t i = 0; i < std::size(texts); ++i) {
    lines.push_back(OddTimeLine(i + 1, 1, std::u16string(1, u'a' + i), texts[i]));
  }
  const uint64_t last = std::size(texts) + 1;
  lines.push_back(OddTimeLine(last, 1, u"z", u"2012-05-06T07:08:09.123Z"));
  Put(DataPath(), File(lines));
  auto s = Open();
  ASSERT_HR(S_FALSE, s->Load());
  EXPECT_HR(S_OK, s->DeleteUid(last, false));  // a whole rewrite
  EXPECT_HR(S_OK, s->Flush());
  auto fresh = Open();
  ASSERT_HR(S_FALSE, fresh->Load());
  for (size_t i = 0; i < std::size(texts); ++i) {
    DATE saver = 0.0, load = 0.0;
    ASSERT_HR(S_OK, s->GetUidInfo(i + 1, nullptr, nullptr, &saver, nullptr));
    ASSERT_HR(S_OK, fresh->GetUidInfo(i + 1, nullptr, nullptr, &load, nullptr));
    EXPECT_EQ(0, std::memcmp(&saver, &load, sizeof(DATE)))
        << plat::Utf16ToUtf8(texts[i]) << ": saver " << std::hexfloat << saver << ", load "
        << load;
    // Both find it by the time they hold.
    const std::u16string name(1, u'a' + i);
    const auto want = Expected(Table(*fresh, last), 1, name, load);
    EXPECT_HR(S_OK, want.first) << plat::Utf16ToUtf8(texts[i]);
    for (CKivUidTsbDataMgr* instance : {s.get(), fresh.get()}) {
      uint64_t id = 0;
      EXPECT_HR(want.first, instance->FindUid(1, name, load, &id)) << plat::Utf16ToUtf8(texts[i]);
      EXPECT_EQ(want.second, id) << plat::Utf16ToUtf8(texts[i]);
    }
  }
}

// Odd records changed before the whole save that brings them to their written times: renamed
// (time1 kept), given a client's time, deleted and undeleted, purged. The saver then holds
// and finds what a new load of its file gives.
TEST_F(OddTimeLinesTest, ChangedOddRecordsAreBroughtToTheirWrittenTimes) {
  std::vector<std::u16string> lines;
  uint64_t id = 0;
  for (size_t i = 0; i < std::size(kLines); ++i) {
    const std::u16string name(1, static_cast<char16_t>(u'a' + i));
    for (const int32_t kind : {1, 2, 3, 4}) {
      lines.push_back(OddTimeLine(++id, kind, name, kLines[i].text));
    }
  }
  Put(DataPath(), File(lines));
  const uint64_t lastId = id;
  auto s = Open();
  ASSERT_HR(S_FALSE, s->Load());
  for (uint64_t r = 1; r <= lastId; ++r) {
    const size_t i = (r - 1) / 4;
    const std::u16string name(1, static_cast<char16_t>(u'a' + i));
    uint64_t got = 0;
    switch ((r - 1) % 4) {
      case 0:  // a kind of its own, the loaded time kept
        EXPECT_HR(S_OK, s->UpdateUid(r, 5, name, 0.0, &got)) << Text(i);
        break;
      case 1:  // the client's time, where the file can keep it
        if (DATE kept = 0.0; kiv::FileTime(kLines[i].client, kept)) {
          EXPECT_TRUE(SUCCEEDED(s->UpdateUid(r, 2, name, kLines[i].client, &got))) << Text(i);
        }
        break;
      case 2:  // deleted and live again
        EXPECT_HR(S_OK, s->DeleteUid(r, false));
        EXPECT_HR(S_OK, s->SetUidState(r, 1, 0));
        break;
      default:
        EXPECT_HR(S_OK, s->DeleteUid(r, i % 2 == 0));
        break;
    }
  }
  EXPECT_HR(S_OK, s->Flush());
  auto fresh = Open();
  ASSERT_HR(S_FALSE, fresh->Load());
  // The saver still reports its purged records (until its next load); the others match.
  const std::vector<Held> saver = Table(*s, lastId), load = Table(*fresh, lastId);
  size_t k = 0;
  for (const Held& h : saver) {
    if (k == load.size() || load[k].id != h.id) continue;
    EXPECT_EQ(0, std::memcmp(&load[k].time1, &h.time1, sizeof(DATE)))
        << "id " << h.id << ": saver " << std::hexfloat << h.time1 << ", load " << load[k].time1;
    ++k;
  }
  EXPECT_EQ(load.size(), k);
  CheckFinds(*fresh, load, "after a new load");
  CheckFinds(*s, load, "in the instance that saved");
}
