/*
 * Drives the store's operations through their argument checks, state changes and result codes,
 * mostly on a ScriptedStore whose Refresh and Commit results the test sets and whose calls it
 * counts. The tests rely on one path through an operation: check the arguments, refresh with no
 * lock held, change the table under tableLock, then commit. An unchanged refreshCalls therefore
 * shows a refusal before the refresh, and an unchanged commitCalls shows that nothing was sent to
 * be saved. Setting commitResult to a failure keeps a change unsaved, which is how the dirty and
 * append states are brought about. The concurrency test uses the plain CUidStore instead.
 */
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "datetime/file_time.h"
#include "gtest/gtest.h"
#include "platform/fault.h"
#include "tests/store/scripted_store.h"
#include "tests/support/hresult.h"

namespace {

using kivtest::ScriptedStore;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Put into an output before a call, so that an expected 0 proves the call cleared it and did not
// merely leave it alone.
constexpr uint64_t kJunk = 0xDEADBEEFull;

// Live and deleted records as the store counts them. A purged record is in neither count, so the
// two need not add up to the number of records in the table.
struct Counters {
  uint64_t live, deleted;
};
// Reads both counters under a single hold of tableLock, so they describe the same state of the
// table.
Counters CountersOf(ScriptedStore& s) {
  plat::CriticalSectionLock lock(s.tableLock);
  return {s.liveCount, s.deletedCount};
}
bool Dirty(ScriptedStore& s) {
  plat::CriticalSectionLock lock(s.tableLock);
  return s.dirty;
}
// Adds a record that must be new and must be saved: an existing key (S_FALSE) or a failing
// commitResult fails the test here. time2 is fixed at 2.0, a value that the GetUidInfo and
// UpdateUid tests compare against.
uint64_t Add(ScriptedStore& s, int32_t kind, std::u16string_view name, DATE t1 = 1.0) {
  uint64_t id = 0;
  EXPECT_HR(S_OK, s.AddUid(kind, name, t1, 2.0, &id));
  return id;
}

// ---- AddUid ----

TEST(AddUid, HandsOutIdentifiersFromOneAndFindsExistingKeys) {
  ScriptedStore s;
  EXPECT_EQ(1u, Add(s, 1, u"a"));
  EXPECT_EQ(2u, Add(s, 1, u"b"));
  uint64_t id = kJunk;
  EXPECT_HR(S_FALSE, s.AddUid(1, u"a", 1.0, 99.0, &id));  // time2 is not part of the key
  EXPECT_EQ(1u, id);
  EXPECT_EQ(3u, Add(s, 1, u"a", 1.5));                    // another time1 is another record
  EXPECT_EQ(4u, Add(s, 0, u"a"));                         // kind 0 is accepted
  EXPECT_EQ(5u, Add(s, -7, u"a"));
  EXPECT_EQ(5u, s.GetUidCount());
  EXPECT_EQ(5, s.commitCalls);  // once per added record, never for a found one
}

// Lookup by key skips deleted records, so the second add finds no match and takes the next
// identifier, 2, instead of reviving record 1.
TEST(AddUid, AfterTheMatchingRecordWasDeletedAddsANewRecord) {
  ScriptedStore s;
  const uint64_t first = Add(s, 3, u"x");
  ASSERT_HR(S_OK, s.DeleteUid(first, false));
  EXPECT_EQ(first + 1, Add(s, 3, u"x"));
}

TEST(AddUid, RejectsBadArgumentsBeforeAnythingElse) {
  struct Case {
    const char* what;
    std::u16string name;
    DATE t1, t2;
  };
  const Case cases[] = {
      {"empty name", u"", 1.0, 1.0},     {"time1 0.0", u"n", 0.0, 1.0},
      {"time1 -0.0", u"n", -0.0, 1.0},   {"time2 0.0", u"n", 1.0, 0.0},
      {"tab in name", u"a\tb", 1.0, 1.0}, {"CR LF in name", u"a\r\nb", 1.0, 1.0},
      {"CR LF ending the name", u"a\r\n", 1.0, 1.0},
  };
  // Each case gets a fresh store, so zero refreshes and zero live records can be checked directly
  // after the one refused call.
  for (const Case& c : cases) {
    ScriptedStore s;
    uint64_t id = kJunk;
    EXPECT_HR(E_INVALIDARG, s.AddUid(1, c.name, c.t1, c.t2, &id)) << c.what;
    EXPECT_EQ(0u, id) << c.what;
    EXPECT_EQ(0, s.refreshCalls) << c.what;
    EXPECT_EQ(0u, CountersOf(s).live) << c.what;
  }
  // The name and both times are bad here as well, so getting E_POINTER and not E_INVALIDARG fixes
  // the order of the checks.
  ScriptedStore s;
  EXPECT_HR(E_POINTER, s.AddUid(1, u"", 0.0, 0.0, nullptr));  // the pointer is checked first
}

// A lone CR or LF is what a loaded line may carry in its name: it can be added and updated.
TEST(AddUid, TakesALoneCarriageReturnOrLineFeed) {
  // The update passes the values the record already has. S_FALSE then means "no change" and not a
  // refusal, which would be E_INVALIDARG, and the identifier is still given back.
  ScriptedStore s;
  for (const std::u16string name : {u"a\r", u"\nb", u"a\rb\nc", u"\n\r"}) {
    uint64_t id = 0;
    EXPECT_HR(S_OK, s.AddUid(1, name, 1.0, 1.0, &id));
    uint64_t same = 0;
    EXPECT_HR(S_FALSE, s.UpdateUid(id, 1, name, 1.0, &same));
    EXPECT_EQ(id, same);
  }
  EXPECT_EQ(4u, CountersOf(s).live);
}

// The name check reads four code units at a time: a tab, or a CR LF pair, at every position
// of names of 1 to 13 units (a pair across two words included), among units just above and far
// above the ones it looks for, gives the answer of the plain search.
TEST(IsStorableName, FindsATabOrCrLfAtEveryPosition) {
  // Besides the refused tab and CR LF, these are near misses that must pass: a lone or doubled CR,
  // a lone LF, the pair in reverse order, and 0x0B 0x0C, the two values between LF (0x0A) and CR
  // (0x0D).
  const std::u16string inserts[] = {u"\t", u"\r\n", u"\r", u"\n", u"\r\r", u"\n\r", u"\x0b\x0c"};
  // 0x0E is one above CR, while 0x8000 and 0xFFFF have their top bit set. Such units would expose
  // a borrow or carry that spills from one 16-bit lane into the next when four are tested at once.
  const char16_t fills[] = {u'a', u'\x0e', u'\x8000', u'\xffff'};
  int refused = 0;
  for (const char16_t fill : fills) {
    for (size_t length = 1; length <= 13; ++length) {
      for (const std::u16string& insert : inserts) {
        // The bound keeps the name at its intended length, since the insert replaces units and
        // never runs past the end. A two-unit insert is skipped for length 1, because 0 + 2 <= 1
        // is false.
        for (size_t at = 0; at + insert.size() <= length; ++at) {
          std::u16string name(length, fill);
          name.replace(at, insert.size(), insert);
          const bool plain = name.find(u'\t') == std::u16string::npos &&
                             name.find(u"\r\n") == std::u16string::npos;
          EXPECT_EQ(plain, kiv::IsStorableName(name)) << length << " " << at;
          refused += plain ? 0 : 1;
        }
      }
      EXPECT_TRUE(kiv::IsStorableName(std::u16string(length, fill)));
    }
  }
  // Guards the loops themselves: had no name been refused, the comparisons above would have
  // covered only the accepting answer.
  EXPECT_GT(refused, 0);
}

// Loading a record raises lastId to its identifier, here the highest possible one, so the next add
// has no number left. The refusal must come before the table changes: still one live record, and
// nothing marked dirty.
TEST(AddUid, RefusesWhenNoIdentifierIsLeft) {
  ScriptedStore s;
  s.Load(UINT64_MAX, 1, u"top", 1.0, 1.0);
  uint64_t id = kJunk;
  EXPECT_HR(kiv::kNoIdentifierLeft, s.AddUid(1, u"next", 1.0, 1.0, &id));
  EXPECT_EQ(0u, id);
  EXPECT_EQ(1u, CountersOf(s).live);
  EXPECT_FALSE(Dirty(s));
  EXPECT_HR(S_FALSE, s.AddUid(1, u"top", 1.0, 1.0, &id));  // finding still works
  EXPECT_EQ(UINT64_MAX, id);
}

// An earlier change that is not saved yet ends the append run: the add that follows it must
// not start a new one, or an append save would leave the earlier change out of the file.
TEST(AddUid, AfterAnUnsavedChangeDoesNotStartAnAppendRun) {
  ScriptedStore s;
  // This add is saved, so the table is clean when the delete below fails to save. The dirty flag
  // that the second add meets therefore comes from the delete alone.
  const uint64_t first = Add(s, 1, u"a");
  s.commitResult = E_FAIL;
  EXPECT_HR(E_FAIL, s.DeleteUid(first, false));
  uint64_t id = 0;
  EXPECT_HR(E_FAIL, s.AddUid(1, u"b", 1.0, 1.0, &id));
  plat::CriticalSectionLock lock(s.tableLock);
  EXPECT_TRUE(s.dirty);
  EXPECT_FALSE(s.appendPending);
}

// A failed save does not undo the add. The caller gets the error code together with identifier 2,
// and the record stays in the table with dirty set, so a later commit can still write it.
TEST(AddUid, SetsTheAppendStateAndKeepsTheRecordWhenTheCommitFails) {
  ScriptedStore s;
  Add(s, 1, u"first");
  s.commitResult = HRESULT_FROM_WIN32(ERROR_DISK_FULL);
  uint64_t id = 0;
  EXPECT_HR(HRESULT_FROM_WIN32(ERROR_DISK_FULL), s.AddUid(1, u"second", 1.0, 1.0, &id));
  EXPECT_EQ(2u, id);
  plat::CriticalSectionLock lock(s.tableLock);
  EXPECT_EQ(2u, s.Count());
  EXPECT_EQ(2u, s.liveCount);
  EXPECT_TRUE(s.dirty);
  EXPECT_TRUE(s.appendPending);
  // appendIndex is the position where the unsaved run begins: "first" is at position 0 and already
  // saved, "second" is at position 1.
  EXPECT_EQ(1u, s.appendIndex);
  EXPECT_EQ(1u, s.appendCount);  // the first add was saved: the run starts with the second
}

// The identifier is taken before memory is asked for and is not given back on failure. lastId is
// already 1 when the allocation fails, so the same add repeated afterwards gets 2. AddUids behaves
// differently: it restores lastId when it fails.
TEST(AddUid, OutOfMemoryLeavesLastIdRaisedAndAddsNothing) {
  ScriptedStore s;
  uint64_t id = kJunk;
  {
    // The fault lasts only for this scope, so the add at the end of the test can allocate again.
    // Fired() shows that the error came from the injected failure.
    plat::fault::ScopedFault fault("AllocateMemory", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_HR(E_OUTOFMEMORY, s.AddUid(1, u"a", 1.0, 1.0, &id));
    EXPECT_EQ(1u, fault.Fired());
  }
  EXPECT_EQ(0u, id);
  EXPECT_EQ(0u, s.GetUidCount());
  EXPECT_FALSE(Dirty(s));
  EXPECT_EQ(0, s.commitCalls);
  EXPECT_EQ(2u, Add(s, 1, u"a"));
}

// ---- Refresh and Commit results ----

TEST(StoreOperations, AFailingRefreshEndsEveryOperationButTheCountsWithItsCode) {
  // The record is added while Refresh still succeeds. From then on every listed operation must
  // stop at the refresh, leaving the record's name, the counts and the number of commits as this
  // add left them.
  ScriptedStore s;
  const uint64_t id = Add(s, 1, u"a");
  s.refreshResult = HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
  const HRESULT code = s.refreshResult;
  uint64_t out = 0;
  int32_t flag = 0;
  std::vector<uint64_t> list;
  const uint64_t ids[] = {id};
  EXPECT_HR(code, s.AddUid(1, u"b", 1.0, 1.0, &out));
  EXPECT_HR(code, s.FindUid(1, u"a", 1.0, &out));
  EXPECT_EQ(0u, out);
  EXPECT_HR(code, s.GetUidInfo(id, &flag, nullptr, nullptr, nullptr));
  EXPECT_HR(code, s.GetUidList(&list));
  EXPECT_HR(code, s.GetDeletedUidList(&list));
  EXPECT_HR(code, s.IsUidDeleted(id, &flag));
  EXPECT_HR(code, s.DeleteUid(id, true));
  EXPECT_HR(code, s.DeleteUids(ids, true));
  EXPECT_HR(code, s.UpdateUid(id, 2, u"c", 1.0, &out));
  EXPECT_HR(code, s.SetUidState(id, 1, 1));
  EXPECT_HR(code, s.Flush());
  EXPECT_EQ(1u, s.GetUidCount());  // the counts report what is in memory
  EXPECT_EQ(0u, s.GetDeletedUidCount());
  // The one commit belongs to the add at the start. None of the failing calls reached Commit,
  // Flush included.
  EXPECT_EQ(1, s.commitCalls);
  EXPECT_EQ(u"a", s.Get(id).name);
}

// A caller of AddUid or SetUidState reads S_FALSE as "found" or "no change", so a success code of
// Commit must not leak through those results. The value 2 stands for any such code.
TEST(StoreOperations, ASuccessCodeOtherThanSOkFromCommitBecomesSOk) {
  ScriptedStore s;
  s.commitResult = static_cast<HRESULT>(2);
  uint64_t id = 0;
  EXPECT_HR(S_OK, s.AddUid(1, u"a", 1.0, 1.0, &id));
  EXPECT_HR(S_OK, s.SetUidState(id, 1, 1));
  EXPECT_HR(static_cast<HRESULT>(2), s.Flush());  // Flush passes the result on unchanged
}

// Uses CUidStore itself, whose own Commit treats a change as saved: the dirty flag and the append
// run are cleared after the add, although no file is involved.
TEST(StoreOperations, DefaultCommitKeepsTheTableInMemory) {
  kiv::CUidStore s;
  uint64_t id = 0;
  ASSERT_HR(S_OK, s.AddUid(1, u"a", 1.0, 1.0, &id));
  plat::CriticalSectionLock lock(s.tableLock);
  EXPECT_FALSE(s.dirty);
  EXPECT_FALSE(s.appendPending);
  EXPECT_EQ(0u, s.appendCount);
}

// ---- FindUid, GetUidInfo, IsUidDeleted ----

TEST(FindUid, FindsLiveRecordsByExactKey) {
  ScriptedStore s;
  const uint64_t id = Add(s, 4, u"Name");
  uint64_t out = kJunk;
  EXPECT_HR(E_POINTER, s.FindUid(4, u"Name", 1.0, nullptr));
  EXPECT_HR(S_OK, s.FindUid(4, u"Name", 1.0, &out));
  EXPECT_EQ(id, out);
  // FindUid does not check names as AddUid does. An empty name or one with a tab is simply not
  // found, giving S_FALSE and a zeroed output, as does a name in another letter case.
  for (auto name : {u"name", u"", u"Na\tme"}) {
    out = kJunk;
    EXPECT_HR(S_FALSE, s.FindUid(4, name, 1.0, &out));
    EXPECT_EQ(0u, out);
  }
  EXPECT_HR(S_FALSE, s.FindUid(4, u"Name", 0.0, &out));
  ASSERT_HR(S_OK, s.DeleteUid(id, false));
  EXPECT_HR(S_FALSE, s.FindUid(4, u"Name", 1.0, &out));
}

// ---- times: what the data file keeps ----

// A client's time is brought to the millisecond the file keeps before anything: another time in
// the same millisecond finds the record, GetUidInfo gives the kept time, which finds it too.
TEST(RecordTimes, AreTheTimesTheFileKeeps) {
  ScriptedStore s;
  const DATE client = 41035.0 + (7 * 3600 + 8 * 60 + 9) / 86400.0;  // 07:08:09, days + s/86400
  // 0.4 ms after a whole second rounds back to that second, so this is a different DATE with the
  // same kept time. A full millisecond more, as in the last lookup of this test, no longer
  // matches.
  const DATE sameMs = client + 0.4 / 86400000.0;
  uint64_t id = 0, out = 0;
  ASSERT_HR(S_OK, s.AddUid(3, u"k", client, client + 0.7 / 86400.0, &id));
  DATE t1 = 0.0, t2 = 0.0;
  ASSERT_HR(S_OK, s.GetUidInfo(id, nullptr, nullptr, &t1, &t2));
  DATE kept1 = 0.0, kept2 = 0.0;
  // The expected values come from FileTime, so the exact comparisons below ask whether AddUid
  // stored what that conversion gives for each time.
  ASSERT_TRUE(kiv::FileTime(client, kept1));
  ASSERT_TRUE(kiv::FileTime(client + 0.7 / 86400.0, kept2));
  EXPECT_EQ(kept1, t1);
  EXPECT_EQ(kept2, t2);
  EXPECT_NE(client, t1);  // the arithmetic's value is not the calendar's
  for (DATE t : {client, sameMs, t1}) {
    EXPECT_HR(S_OK, s.FindUid(3, u"k", t, &out));
    EXPECT_EQ(id, out);
    // The 1.0 given for time2 differs from the stored value on purpose: only kind, name and time1
    // decide whether the record is found.
    EXPECT_HR(S_FALSE, s.AddUid(3, u"k", t, 1.0, &out));
    EXPECT_EQ(id, out);
    EXPECT_HR(S_FALSE, s.UpdateUid(id, 3, u"k", t, &out));  // the same time: no change
  }
  EXPECT_HR(S_FALSE, s.FindUid(3, u"k", client + 1.0 / 86400000.0, &out));  // the next ms
  EXPECT_EQ(1u, s.GetUidCount());
}

// Times that the file cannot keep: E_INVALIDARG from AddUid (either time), FindUid and
// UpdateUid, before the refresh, nothing changed. 0.0 keeps its meanings.
TEST(RecordTimes, ATimeTheFileCannotKeepIsRefusedWithNothingChanged) {
  // The last millisecond of day 2958465, the highest time that can be kept. Adding 0.6 ms more, as
  // in the list below, gives 86399999.6, which rounds to 86400000, the midnight of day 2958466.
  const DATE lastMs = 2958465.0 + 86399999 / 86400000.0;
  // 1e-10 of a day is about 0.009 ms, so it rounds to 0.0, the value that means "no time". It is
  // refused rather than silently taking on that meaning.
  const DATE refused[] = {kNaN, INFINITY, -INFINITY, 1e300, -657435.0, 2958466.0,
                          2958465.0 + 86399999.6 / 86400000.0,  // rounds past the last day
                          1e-10, -1e-10};                        // the origin: "no time"
  ScriptedStore s;
  const uint64_t id = Add(s, 1, u"a", 5.0);
  // Taken after the setup add, so that the comparison after the loop shows every refused time
  // being turned away before the refresh.
  const int refreshes = s.refreshCalls;
  for (DATE t : refused) {
    uint64_t out = kJunk;
    EXPECT_HR(E_INVALIDARG, s.AddUid(1, u"b", t, 1.0, &out)) << t;
    EXPECT_EQ(0u, out);
    EXPECT_HR(E_INVALIDARG, s.AddUid(1, u"b", 1.0, t, &out)) << t;
    out = kJunk;
    EXPECT_HR(E_INVALIDARG, s.FindUid(1, u"a", t, &out)) << t;
    EXPECT_EQ(0u, out);
    EXPECT_HR(E_INVALIDARG, s.UpdateUid(id, 1, u"a", t, &out)) << t;
  }
  EXPECT_EQ(refreshes, s.refreshCalls);
  EXPECT_EQ(1u, s.GetUidCount());
  EXPECT_EQ(5.0, s.Get(id).time1);
  // The last millisecond and 9999-12-31T23:59:59.600 are kept.
  uint64_t last = 0;
  EXPECT_HR(S_OK, s.AddUid(1, u"last", lastMs, 2958465.0 + 0.6 / 86400 + 86399 / 86400.0, &last));
  // 0.0: refused by AddUid, looked for by FindUid, "leave alone" for UpdateUid.
  uint64_t out = 0;
  EXPECT_HR(E_INVALIDARG, s.AddUid(1, u"z", 0.0, 1.0, &out));
  EXPECT_HR(S_FALSE, s.FindUid(1, u"a", 0.0, &out));
  EXPECT_HR(S_OK, s.UpdateUid(id, 2, u"a", 0.0, &out));
  EXPECT_EQ(5.0, s.Get(id).time1);
}

// Each output may be null on its own, but a call with all four null asks for nothing and gets
// E_POINTER. When the identifier is unknown, the outputs that are present are cleared to 0, empty
// and 0.0, so a caller does not read stale values.
TEST(GetUidInfo, FillsThePresentOutputsAndClearsThemWhenNotFound) {
  ScriptedStore s;
  s.Load(5, 9, u"", 0.0, 3.5);  // an empty name and no first time can come from a file
  const uint64_t id = Add(s, -2, u"named", 4.25);
  int32_t kind = 77;
  std::u16string name = u"junk";
  DATE t1 = 9, t2 = 9;
  EXPECT_HR(E_POINTER, s.GetUidInfo(id, nullptr, nullptr, nullptr, nullptr));
  EXPECT_HR(S_OK, s.GetUidInfo(id, &kind, &name, &t1, &t2));
  EXPECT_EQ(-2, kind);
  EXPECT_EQ(u"named", name);
  EXPECT_EQ(4.25, t1);
  EXPECT_EQ(2.0, t2);
  EXPECT_HR(S_OK, s.GetUidInfo(5, nullptr, &name, nullptr, &t2));
  EXPECT_EQ(u"", name);
  EXPECT_EQ(3.5, t2);
  // The outputs hold real results at this point, so they are filled with junk again to make the
  // clearing visible.
  kind = 77, name = u"junk", t1 = t2 = 9;
  EXPECT_HR(S_FALSE, s.GetUidInfo(999, &kind, &name, &t1, &t2));
  EXPECT_EQ(0, kind);
  EXPECT_EQ(u"", name);
  EXPECT_EQ(0.0, t1);
  EXPECT_EQ(0.0, t2);
}

// Purging marks the record and leaves it in the table, so a lookup by identifier still reaches it
// with its name intact. It also counts as deleted.
TEST(GetUidInfo, PurgedRecordsAreReportedUntilTheNextLoad) {
  ScriptedStore s;
  const uint64_t id = Add(s, 1, u"gone");
  ASSERT_HR(S_OK, s.DeleteUid(id, true));
  std::u16string name;
  EXPECT_HR(S_OK, s.GetUidInfo(id, nullptr, &name, nullptr, nullptr));
  EXPECT_EQ(u"gone", name);
  int32_t deleted = 0;
  EXPECT_HR(S_OK, s.IsUidDeleted(id, &deleted));
  EXPECT_EQ(1, deleted);
}

TEST(IsUidDeleted, ChecksArgumentsAndReportsTheFlag) {
  ScriptedStore s;
  const uint64_t id = Add(s, 1, u"a");
  int32_t deleted = 5;
  EXPECT_HR(E_POINTER, s.IsUidDeleted(id, nullptr));
  // Identifier 0 is refused before the refresh, but the output has already been cleared by then.
  EXPECT_HR(E_INVALIDARG, s.IsUidDeleted(0, &deleted));
  EXPECT_EQ(0, deleted);
  EXPECT_EQ(0, s.refreshCalls - 1);  // only the AddUid refreshed
  deleted = 5;
  EXPECT_HR(S_FALSE, s.IsUidDeleted(id + 1, &deleted));
  EXPECT_EQ(0, deleted);
  EXPECT_HR(S_OK, s.IsUidDeleted(id, &deleted));
  EXPECT_EQ(0, deleted);
  ASSERT_HR(S_OK, s.SetUidState(id, 1, 1));
  EXPECT_HR(S_OK, s.IsUidDeleted(id, &deleted));
  EXPECT_EQ(1, deleted);
}

// ---- Lists ----

TEST(UidLists, ListInTableOrderAndRecountTheirCounter) {
  // Of the records 1 to 5, number 2 is deleted and number 4 purged. The live list is then 1, 3, 5
  // and the deleted list is 2, while 4 appears in neither. The 42 already in the vector must be
  // gone, as a list replaces the old contents.
  ScriptedStore s;
  for (int i = 0; i < 5; ++i) Add(s, 1, std::u16string(1, u'a' + i));
  ASSERT_HR(S_OK, s.DeleteUid(2, false));
  ASSERT_HR(S_OK, s.DeleteUid(4, true));
  std::vector<uint64_t> list = {42};
  EXPECT_HR(S_OK, s.GetUidList(&list));
  EXPECT_EQ((std::vector<uint64_t>{1, 3, 5}), list);
  EXPECT_HR(S_OK, s.GetDeletedUidList(&list));
  EXPECT_EQ((std::vector<uint64_t>{2}), list);
  {
    plat::CriticalSectionLock lock(s.tableLock);
    s.liveCount = 1000;  // a wrong counter sizes the array only; the list recounts it
    s.deletedCount = 0;
  }
  EXPECT_HR(S_OK, s.GetUidList(&list));
  EXPECT_EQ(3u, list.size());
  EXPECT_HR(S_OK, s.GetDeletedUidList(&list));
  EXPECT_EQ(1u, list.size());
  // Each list call repaired its own counter: GetUidList brought 1000 back to 3, and
  // GetDeletedUidList brought 0 back to 1.
  EXPECT_EQ(3u, CountersOf(s).live);
  EXPECT_EQ(1u, CountersOf(s).deleted);
  EXPECT_HR(E_POINTER, s.GetUidList(nullptr));
}

TEST(UidLists, EmptyListsGiveSFalseAndZeroTheCounter) {
  ScriptedStore s;
  std::vector<uint64_t> list = {1, 2};
  EXPECT_HR(S_FALSE, s.GetUidList(&list));
  EXPECT_TRUE(list.empty());
  Add(s, 1, u"a");
  // Purged, not merely deleted, so that both lists are empty while the table still holds a record.
  // The wrong live counter set next must come back as 0 even though there is nothing to list.
  ASSERT_HR(S_OK, s.DeleteUid(1, true));
  {
    plat::CriticalSectionLock lock(s.tableLock);
    s.liveCount = 3;
  }
  EXPECT_HR(S_FALSE, s.GetUidList(&list));
  EXPECT_HR(S_FALSE, s.GetDeletedUidList(&list));
  EXPECT_EQ(0u, CountersOf(s).live);
}

// ---- DeleteUid, DeleteUids ----

TEST(DeleteUid, MovesRecordsThroughTheirStates) {
  // One step from a starting state: the result, whether the step reaches Commit, and the counters
  // afterwards. Repeating a state the record already has gives S_OK without a commit, and purging
  // a deleted record lowers the deleted count from 1 to 0.
  struct Case {
    const char* what;
    int start;  // 0 live, 1 deleted, 2 purged
    bool purge;
    HRESULT result;
    bool commits;
    Counters after;
  };
  const Case cases[] = {
      {"live, delete", 0, false, S_OK, true, {0, 1}},
      {"live, purge", 0, true, S_OK, true, {0, 0}},
      {"deleted, delete again", 1, false, S_OK, false, {0, 1}},
      {"deleted, purge", 1, true, S_OK, true, {0, 0}},
      {"purged, purge again", 2, true, S_OK, false, {0, 0}},
  };
  for (const Case& c : cases) {
    ScriptedStore s;
    const uint64_t id = Add(s, 1, u"a");
    if (c.start >= 1) {
      // The second argument is the purge flag, so start 1 deletes the record and start 2 purges
      // it.
      ASSERT_HR(S_OK, s.DeleteUid(id, c.start == 2));
    }
    // Read after the setup, so that only a commit by the call under test counts.
    const int commitsBefore = s.commitCalls;
    EXPECT_HR(c.result, s.DeleteUid(id, c.purge)) << c.what;
    EXPECT_EQ(c.commits, s.commitCalls > commitsBefore) << c.what;
    EXPECT_EQ(c.after.live, CountersOf(s).live) << c.what;
    EXPECT_EQ(c.after.deleted, CountersOf(s).deleted) << c.what;
    const kiv::UidRecord r = s.Get(id);
    EXPECT_TRUE(r.deleted) << c.what;
    EXPECT_EQ(c.purge || c.start == 2, r.purged) << c.what;
  }
}

TEST(DeleteUid, UnknownIdentifierGivesSFalseUnlessAnEarlierChangeIsUnsaved) {
  ScriptedStore s;
  EXPECT_HR(E_INVALIDARG, s.DeleteUid(0, false));
  EXPECT_EQ(0, s.refreshCalls);
  EXPECT_HR(S_FALSE, s.DeleteUid(12, false));
  EXPECT_EQ(0, s.commitCalls);
  // The failed add leaves the table dirty. Deleting the unknown identifier 12 changes nothing
  // itself, but it still commits because of that flag, and so answers S_OK where a clean table
  // gave S_FALSE.
  s.commitResult = E_FAIL;
  uint64_t id = 0;
  EXPECT_HR(E_FAIL, s.AddUid(1, u"a", 1.0, 1.0, &id));
  s.commitResult = S_OK;
  EXPECT_HR(S_OK, s.DeleteUid(12, false));  // retries the failed save
  EXPECT_FALSE(Dirty(s));
}

TEST(DeleteUid, ClearsAppendPendingSoTheNextSaveRewritesTheFile) {
  ScriptedStore s;
  s.commitResult = E_FAIL;  // keep the changes unsaved
  uint64_t a = 0, b = 0;
  // Neither add is saved, so an append run is pending when the delete arrives. The delete must end
  // that run yet keep dirty set, or the change would be forgotten.
  s.AddUid(1, u"a", 1.0, 1.0, &a);
  s.AddUid(1, u"b", 1.0, 1.0, &b);
  EXPECT_HR(E_FAIL, s.DeleteUid(a, false));
  plat::CriticalSectionLock lock(s.tableLock);
  EXPECT_FALSE(s.appendPending);
  EXPECT_TRUE(s.dirty);
}

TEST(DeleteUids, AppliesTheListInOrderAndIgnoresUnknownsAndRepeats) {
  ScriptedStore s;
  for (int i = 0; i < 4; ++i) Add(s, 1, std::u16string(1, u'a' + i));
  EXPECT_HR(E_INVALIDARG, s.DeleteUids({}, false));
  // Inside a list, 0 is just another unknown identifier and is passed over, whereas DeleteUid
  // refuses it with E_INVALIDARG. Only an empty list is refused here.
  const uint64_t unknown[] = {100, 0, 101};
  const int commits = s.commitCalls;
  EXPECT_HR(S_FALSE, s.DeleteUids(unknown, true));
  EXPECT_EQ(commits, s.commitCalls);
  // The first 2 and the 3 take effect, while the repeated 2, the 99 and the 0 do nothing. Four
  // live records become two live and two deleted.
  const uint64_t list[] = {2, 2, 99, 3, 0};
  EXPECT_HR(S_OK, s.DeleteUids(list, false));
  EXPECT_EQ(2u, CountersOf(s).live);
  EXPECT_EQ(2u, CountersOf(s).deleted);
  const uint64_t again[] = {2, 3};
  // Differs from DeleteUid, which answers S_OK for a record that is already deleted: a list that
  // changes nothing gives S_FALSE.
  EXPECT_HR(S_FALSE, s.DeleteUids(again, false));  // already deleted: nothing to do
  EXPECT_HR(S_OK, s.DeleteUids(again, true));
  EXPECT_EQ(0u, CountersOf(s).deleted);
  EXPECT_HR(S_FALSE, s.DeleteUids(again, true));  // purged records are skipped
}

// ---- UpdateUid ----

TEST(UpdateUid, ChecksArgumentsInOrder) {
  ScriptedStore s;
  const uint64_t id = Add(s, 1, u"a");
  uint64_t out = kJunk;
  // A null output is E_INVALIDARG here, while AddUid and FindUid answer E_POINTER.
  EXPECT_HR(E_INVALIDARG, s.UpdateUid(id, 2, u"b", 1.0, nullptr));
  // Kind 0 is refused by UpdateUid although AddUid accepts it. The names fail the same rules as in
  // AddUid: empty, a tab, or a CR LF pair anywhere.
  for (auto [kind, name] : {std::pair{0, u"b"}, {2, u""}, {2, u"b\t"}, {2, u"\r\n"}, {2, u"x\r\ny"}}) {
    out = kJunk;
    EXPECT_HR(E_INVALIDARG, s.UpdateUid(id, kind, name, 1.0, &out));
    EXPECT_EQ(0u, out);
  }
  EXPECT_EQ(1, s.refreshCalls);
  out = kJunk;
  EXPECT_HR(S_FALSE, s.UpdateUid(id + 1, 2, u"b", 1.0, &out));
  EXPECT_EQ(0u, out);
}

// An update gives S_OK and commits only if at least one value changes. The name comparison treats
// "Name" and "NAME" as the same and then keeps the stored spelling, even when the kind changes in
// the same call, whereas lookup by key is case-sensitive.
TEST(UpdateUid, ChangesOnlyWhatDiffers) {
  struct Case {
    const char* what;
    int32_t kind;
    std::u16string name;
    DATE t1;
    HRESULT result;
    int32_t kindAfter;
    std::u16string nameAfter;
    DATE t1After;
  };
  // 4e-9 of a day is about 0.35 ms, which rounds back to the stored time and so counts as no
  // change. One whole millisecond does count.
  const Case cases[] = {
      {"same values", 5, u"Name", 1.0, S_FALSE, 5, u"Name", 1.0},
      {"letter case only", 5, u"NAME", 1.0, S_FALSE, 5, u"Name", 1.0},
      {"time 0.0 keeps time1", 6, u"Other", 0.0, S_OK, 6, u"Other", 1.0},
      {"kind only", 6, u"name", 1.0, S_OK, 6, u"Name", 1.0},
      {"time only", 5, u"Name", 2.0, S_OK, 5, u"Name", 2.0},
      {"a time in the same millisecond", 5, u"Name", 1.0 + 4e-9, S_FALSE, 5, u"Name", 1.0},
      {"the next millisecond", 5, u"Name", 1.0 + 1.0 / 86400000, S_OK, 5, u"Name",
       1.0 + 1e-3 / 60 / 60 / 24},
      {"non-ASCII case differs", 5, u"N\u00c4me", 1.0, S_OK, 5, u"N\u00c4me", 1.0},
  };
  for (const Case& c : cases) {
    ScriptedStore s;
    const uint64_t id = Add(s, 5, u"Name", 1.0);
    const int commits = s.commitCalls;
    uint64_t out = 0;
    EXPECT_HR(c.result, s.UpdateUid(id, c.kind, c.name, c.t1, &out)) << c.what;
    EXPECT_EQ(id, out) << c.what;
    EXPECT_EQ(c.result == S_OK, s.commitCalls > commits) << c.what;
    const kiv::UidRecord r = s.Get(id);
    EXPECT_EQ(c.kindAfter, r.kind) << c.what;
    EXPECT_EQ(c.nameAfter, r.name) << c.what;
    EXPECT_EQ(c.t1After, r.time1) << c.what;
    EXPECT_EQ(2.0, r.time2) << c.what;
  }
}

TEST(UpdateUid, MovesTheRecordToItsNewKeyAndMayCollide) {
  ScriptedStore s;
  const uint64_t a = Add(s, 1, u"a");
  const uint64_t b = Add(s, 1, u"b");
  uint64_t out = 0;
  // Both records now have the key of "a", with time1 left at 1.0 by the 0.0. Lookup gives the
  // smaller identifier while that record is live, and the other one once it is deleted.
  ASSERT_HR(S_OK, s.UpdateUid(b, 1, u"a", 0.0, &out));  // no check against existing keys
  EXPECT_HR(S_FALSE, s.FindUid(1, u"b", 1.0, &out));
  EXPECT_HR(S_OK, s.FindUid(1, u"a", 1.0, &out));
  EXPECT_EQ(a, out);
  ASSERT_HR(S_OK, s.DeleteUid(a, false));
  EXPECT_HR(S_OK, s.FindUid(1, u"a", 1.0, &out));
  EXPECT_EQ(b, out);
  ASSERT_HR(S_OK, s.UpdateUid(a, 9, u"z", 0.0, &out));  // a deleted record can be updated
  // Updating a deleted record changes its values but does not bring it back, so its new key is
  // still not found.
  EXPECT_HR(S_FALSE, s.FindUid(9, u"z", 1.0, &out));
}

// ---- SetUidState, Flush ----

TEST(SetUidState, SetsAndClearsTheDeletedFlagWithBitZero) {
  // The second argument is a mask and the third the new state, and only bit 0 of each matters.
  // 0xFE therefore asks for live, because its bit 0 is clear, and 0x11 under mask 0xFF asks for
  // deleted. An identifier of 0 or a mask of 0 ends the call before the refresh.
  ScriptedStore s;
  const uint64_t id = Add(s, 1, u"a");
  EXPECT_HR(E_INVALIDARG, s.SetUidState(0, 1, 1));
  EXPECT_HR(S_FALSE, s.SetUidState(id, 0, 1));
  EXPECT_EQ(1, s.refreshCalls);  // neither refreshed
  EXPECT_HR(S_FALSE, s.SetUidState(id + 5, 1, 1));
  EXPECT_HR(S_FALSE, s.SetUidState(id, 2, 1));     // only bit 0 of the mask counts
  EXPECT_HR(S_FALSE, s.SetUidState(id, 1, 0xFE));  // already live
  EXPECT_HR(S_OK, s.SetUidState(id, 0xFF, 0x11));
  EXPECT_EQ(0u, CountersOf(s).live);
  EXPECT_EQ(1u, CountersOf(s).deleted);
  uint64_t out = 0;
  EXPECT_HR(S_FALSE, s.FindUid(1, u"a", 1.0, &out));
  EXPECT_HR(S_FALSE, s.SetUidState(id, 1, 1));
  EXPECT_HR(S_OK, s.SetUidState(id, 1, 0));  // brought back to live
  EXPECT_EQ(1u, CountersOf(s).live);
  EXPECT_HR(S_OK, s.FindUid(1, u"a", 1.0, &out));
  ASSERT_HR(S_OK, s.DeleteUid(id, true));
  EXPECT_HR(S_FALSE, s.SetUidState(id, 1, 0));  // purged records stay purged
}

// Flush has to mark the table dirty itself: the scripted Commit answers S_FALSE for a clean table,
// yet S_OK is expected here with nothing changed. When the commit fails, that mark stays, so the
// save is still owed.
TEST(Flush, CommitsWithNotifyAllEvenWithNothingChanged) {
  ScriptedStore s;
  EXPECT_HR(S_OK, s.Flush());
  EXPECT_EQ(1, s.commitCalls);
  EXPECT_TRUE(s.lastNotifyAll);
  s.commitResult = E_ACCESSDENIED;
  EXPECT_HR(E_ACCESSDENIED, s.Flush());
  EXPECT_TRUE(Dirty(s));
}

// ---- Threads ----

TEST(StoreOperations, ConcurrentAddsOfTheSameKeysAddEachRecordOnce) {
  // ScriptedStore would not do here: its Refresh counts calls in a plain int with no lock held,
  // which would be a data race between these threads.
  kiv::CUidStore s;
  constexpr int kThreads = 8, kKeys = 200;
  std::vector<std::vector<uint64_t>> seen(kThreads, std::vector<uint64_t>(kKeys));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        // Each thread starts 37 keys after the one before, wrapping at 200, so thread 1 begins at
        // key 37 and thread 7 at key 59. All of them visit every key, but in shifted order, so
        // which thread adds a given key varies.
        const int key = (k + t * 37) % kKeys;
        // The letter repeats every 26 keys, so time1 is what keeps the keys apart: keys 0 and 26
        // are both "keyA", with times 1.0 and 27.0. Each thread writes only to its own row of
        // seen, which needs no lock.
        s.AddUid(1, u"key" + std::u16string(1, u'A' + key % 26), 1.0 + key, 1.0,
                 &seen[t][key]);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(uint64_t{kKeys}, s.GetUidCount());
  // Whichever thread added a key, the others must have been given the same identifier for it.
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[0], seen[t]);
}

}  // namespace
