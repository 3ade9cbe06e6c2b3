// Several instances sharing one data file: in one process (each data manager is an instance of
// its own, its worker owning the save mutex for it) and with real child processes.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault.h"
#include "platform/object_security.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "tests/persistence/store_files.h"
#include "tests/support/child_process.h"
#include "tests/support/named_waits.h"

namespace {

using kiv::CKivUidTsbDataMgr;
using kivtest::kT1;
using kivtest::kT2;
using Clock = std::chrono::steady_clock;

const std::u16string kSaveMutexName = u"Global\\KivUidTsbData_Mut_Save";

class ProtocolTest : public kivtest::StoreFolderTest {
 protected:
  static uint64_t Add(CKivUidTsbDataMgr& s, const std::u16string& name) {
    uint64_t id = 0;
    EXPECT_HR(S_OK, s.AddUid(1, name, kT1, kT2, &id)) << plat::Utf16ToUtf8(name);
    return id;
  }
  // Polls FindUid until it finds the name; the time it took, or -1 after `limitMs`.
  static long FindWithin(CKivUidTsbDataMgr& s, const std::u16string& name, uint64_t expected,
                         long limitMs) {
    const auto start = Clock::now();
    for (;;) {
      uint64_t id = 0;
      const long ms = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
      if (s.FindUid(1, name, kT1, &id) == S_OK && id == expected) return ms;
      if (ms > limitMs) return -1;
      plat::Sleep(5);
    }
  }
  // name -> id of every live record in the data file, loaded by a fresh instance; fails the
  // test when two records share an identifier.
  std::map<std::u16string, uint64_t> FileRecords() {
    auto s = Open();
    std::vector<uint64_t> ids;
    s->GetUidList(&ids);
    std::map<std::u16string, uint64_t> out;
    std::set<uint64_t> seen;
    for (uint64_t id : ids) {
      EXPECT_TRUE(seen.insert(id).second) << "identifier " << id << " twice";
      std::u16string name;
      int32_t kind = 0;
      s->GetUidInfo(id, &kind, &name, nullptr, nullptr);
      EXPECT_TRUE(out.emplace(name, id).second) << plat::Utf16ToUtf8(name) << " twice";
    }
    return out;
  }
};

// A lone instance's add waits in memory; the second instance's first load makes it save.
TEST_F(ProtocolTest, ASecondInstanceSeesWhatTheFirstHeldUnsaved) {
  auto a = Open();
  const uint64_t x = Add(*a, u"x");
  EXPECT_FALSE(Exists(DataPath()));
  auto b = Open();
  EXPECT_GE(FindWithin(*b, u"x", x, 0), 0);
  EXPECT_EQ(2, b->LiveInstances());
  // Two live instances: each change is saved before its operation returns.
  const uint64_t y = Add(*b, u"y");
  EXPECT_EQ(x + 1, y);
  EXPECT_EQ(2u, FileRecords().size());
  EXPECT_GE(FindWithin(*a, u"y", y, 2000), 0);
}

// Adds that alternate between two instances, and from several threads of each at once, never
// share an identifier, and every one of them is in the file.
TEST_F(ProtocolTest, AddsOfSeveralInstancesNeverShareAnIdentifier) {
  auto a = Open();
  auto b = Open();
  std::map<std::u16string, uint64_t> given;
  for (int i = 0; i < 20; ++i) {
    const std::u16string na = u"a" + plat::Utf8ToUtf16(std::to_string(i));
    const std::u16string nb = u"b" + plat::Utf8ToUtf16(std::to_string(i));
    given[na] = Add(*a, na);
    given[nb] = Add(*b, nb);
  }
  std::vector<std::thread> threads;
  std::vector<std::map<std::u16string, uint64_t>> perThread(6);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      CKivUidTsbDataMgr& s = t % 2 == 0 ? *a : *b;
      for (int i = 0; i < 25; ++i) {
        // The shared names are added by every thread: one record, one identifier, for all.
        const std::string name = i % 5 == 0 ? "shared" + std::to_string(i)
                                            : "t" + std::to_string(t) + "-" + std::to_string(i);
        uint64_t id = 0;
        const HRESULT hr = s.AddUid(1, plat::Utf8ToUtf16(name), kT1, kT2, &id);
        EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;
        perThread[t][plat::Utf8ToUtf16(name)] = id;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& m : perThread) {
    for (const auto& [name, id] : m) {
      const auto [it, fresh] = given.emplace(name, id);
      EXPECT_EQ(it->second, id) << plat::Utf16ToUtf8(name);
    }
  }
  a.reset();
  b.reset();
  EXPECT_EQ(given, FileRecords());
}

// The first request for the save mutex is lost (its pulse fails, as a pulse that finds the
// holder busy is lost): the waiter asks again and gets the mutex all the same.
TEST_F(ProtocolTest, ALostRequestDoesNotLeaveTheWaiterWaiting) {
  auto a = Open();
  const uint64_t x = Add(*a, u"x");  // alone: a's worker holds the save mutex
  auto b = Open();
  plat::fault::ScopedFault lost("PulseEvent", ERROR_INVALID_HANDLE, 0, 1);
  EXPECT_GE(FindWithin(*b, u"x", x, 2000), 0);
  EXPECT_EQ(1u, lost.Fired());
}

// The notice of a change is lost (its pulse fails): the other instance sees the change all
// the same, within the time its stamp check takes.
TEST_F(ProtocolTest, ALostChangeNoticeIsMadeUpFor) {
  auto a = Open();
  auto b = Open();
  EXPECT_EQ(0u, b->GetUidCount());
  EXPECT_EQ(0u, a->GetUidCount());
  uint64_t x = 0;
  {
    plat::fault::ScopedFault lost("PulseEvent", ERROR_INVALID_HANDLE, 0, 1);
    x = Add(*a, u"x");
    EXPECT_EQ(1u, lost.Fired());
  }
  const long ms = FindWithin(*b, u"x", x, 2000);
  EXPECT_GE(ms, 0);
  EXPECT_LE(ms, 1000);
}

// When the live count cannot be told (the semaphore's wait fails), a change is saved before
// its operation returns, as with other instances live: an instance that took itself for
// alone would keep it unsaved, and the others, told of nothing, would not see it.
TEST_F(ProtocolTest, AChangeIsSavedWhenTheLiveCountCannotBeTold) {
  auto a = Open();
  auto b = Open();
  EXPECT_EQ(0u, b->GetUidCount());
  const uint64_t first = Add(*a, u"first");
  EXPECT_GE(FindWithin(*b, u"first", first, 2000), 0);  // b has the file: a let it go
  EXPECT_HR(S_FALSE, a->DeleteUid(first + 100, false));    // a holds it again, saving nothing
  uint64_t x = 0;
  {
    plat::fault::ScopedFault waits("WaitForSingleObject", ERROR_INVALID_HANDLE, 0, 0);
    x = Add(*a, u"x");
    EXPECT_GE(waits.Fired(), 1u);
  }
  EXPECT_EQ(File({Line(first, u"first"), Line(x, u"x")}), Bytes(DataPath()));
  EXPECT_GE(FindWithin(*b, u"x", x, 2000), 0);
}

// Instances waiting for the save mutex are served in the order they began to wait: each keeps
// its place among the mutex's waiters while its requests to the holder are repeated. This
// thread holds the mutex (and answers no request); the instances ask for it one after another,
// each once the worker before it is blocked in its wait, and their adds get their identifiers
// in that order once the mutex is let go.
TEST_F(ProtocolTest, WaitersForTheSaveMutexAreServedInTheOrderTheyCame) {
  constexpr int kWaiters = 5;
  std::vector<std::unique_ptr<CKivUidTsbDataMgr>> instances;
  for (int i = 0; i < kWaiters; ++i) {
    instances.push_back(Open());
    EXPECT_EQ(0u, instances.back()->GetUidCount());  // loaded: every instance counts as live
  }
  HANDLE mutex = plat::CreateMutexW(nullptr, FALSE, kSaveMutexName.c_str());
  ASSERT_NE(nullptr, mutex);
  ASSERT_EQ(WAIT_OBJECT_0, plat::WaitForSingleObject(mutex, 0));
  std::vector<uint64_t> ids(kWaiters, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      const std::u16string name = u"w" + plat::Utf8ToUtf16(std::to_string(i));
      EXPECT_HR(S_OK, instances[i]->AddUid(1, name, kT1, kT2, &ids[i]));
    });
    EXPECT_TRUE(kivtest::AwaitBlockedOn(kSaveMutexName, static_cast<uint32_t>(i + 1)));
  }
  EXPECT_TRUE(plat::ReleaseMutex(mutex));
  for (auto& t : threads) t.join();
  plat::CloseHandle(mutex);
  for (int i = 0; i < kWaiters; ++i) EXPECT_EQ(static_cast<uint64_t>(i + 1), ids[i]) << i;
  instances.clear();
  EXPECT_EQ(static_cast<size_t>(kWaiters), FileRecords().size());
}

// A stop ends the worker's wait for the save mutex: the change that waited for it fails with
// E_ABORT at once (not when the wait would have run out), and so does every later request.
TEST_F(ProtocolTest, AStopEndsTheWaitForTheSaveMutex) {
  auto s = Open();
  EXPECT_EQ(0u, s->GetUidCount());
  HANDLE mutex = plat::CreateMutexW(nullptr, FALSE, kSaveMutexName.c_str());
  ASSERT_NE(nullptr, mutex);
  ASSERT_EQ(WAIT_OBJECT_0, plat::WaitForSingleObject(mutex, 0));
  std::atomic<HRESULT> waited{S_OK};
  std::thread change([&] {
    uint64_t id = 0;
    waited.store(s->AddUid(1, u"x", kT1, kT2, &id));
  });
  EXPECT_TRUE(kivtest::AwaitBlockedOn(kSaveMutexName, 1));
  const auto stopped = Clock::now();
  EXPECT_TRUE(s->RequestStop());
  change.join();
  EXPECT_HR(E_ABORT, waited.load());
  // Well within the wait's own bound (20 s).
  EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(10));
  uint64_t id = 0;
  EXPECT_HR(E_ABORT, s->AddUid(1, u"y", kT1, kT2, &id));
  s.reset();
  EXPECT_TRUE(plat::ReleaseMutex(mutex));
  plat::CloseHandle(mutex);
  EXPECT_TRUE(FileRecords().empty());
}

// Runs `change` on a thread of its own and returns once its request is queued to the worker:
// the change's third wait has begun (the first takes the request slot, the second is the post's
// look at the worker thread, the third the wait for the answer; nothing else of the process
// waits that way meanwhile).
std::thread StartQueued(std::function<void()> change) {
  plat::fault::ScopedFault watch("WaitForSingleObject", ERROR_INVALID_HANDLE, UINT64_MAX, 1);
  std::thread t(std::move(change));
  const auto start = Clock::now();
  while (watch.Seen() < 3 && Clock::now() - start < std::chrono::seconds(10)) plat::Sleep(1);
  EXPECT_GE(watch.Seen(), 3u);
  return t;
}

// Takes the save mutex from this thread (the returned handle holds it), then makes a change of
// `s` give up at once on its wait for the worker's answer, its request left with the worker,
// which is blocked in its wait for the mutex. No change is made.
HANDLE HoldTheMutexAndGiveUpOnAChange(CKivUidTsbDataMgr& s) {
  HANDLE mutex = plat::CreateMutexW(nullptr, FALSE, kSaveMutexName.c_str());
  EXPECT_NE(nullptr, mutex);
  EXPECT_EQ(WAIT_OBJECT_0, plat::WaitForSingleObject(mutex, 0));
  uint64_t id = 0;
  {
    // The first wait on this path takes the request slot, the second is PostItem's look at
    // the worker thread; the third is the wait for the answer.
    plat::fault::ScopedFault fails("WaitForSingleObject", ERROR_INVALID_HANDLE, 2, 1);
    EXPECT_HR(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE), s.AddUid(1, u"x", kT1, kT2, &id));
    EXPECT_EQ(1u, fails.Fired());
  }
  EXPECT_TRUE(kivtest::AwaitBlockedOn(kSaveMutexName, 1));
  return mutex;
}

// A change whose wait for the worker's answer fails gives up at once, its request still with
// the worker (blocked in its wait for the save mutex); the next change queues its request
// behind it. A stop then ends that change with E_ABORT at once, although the worker ends
// without taking its request; no change is made.
TEST_F(ProtocolTest, AStopEndsARequestQueuedBehindOneGivenUpOn) {
  auto s = Open();
  EXPECT_EQ(0u, s->GetUidCount());
  HANDLE mutex = HoldTheMutexAndGiveUpOnAChange(*s);
  ASSERT_NE(nullptr, mutex);
  std::atomic<HRESULT> second{S_OK};
  std::thread change = StartQueued([&] {
    uint64_t y = 0;
    second.store(s->AddUid(1, u"y", kT1, kT2, &y));
  });
  const auto stopped = Clock::now();
  EXPECT_TRUE(s->RequestStop());
  change.join();
  EXPECT_HR(E_ABORT, second.load());
  // Well within the request's own bound (40 s).
  EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(5));
  s.reset();
  EXPECT_TRUE(plat::ReleaseMutex(mutex));
  plat::CloseHandle(mutex);
  EXPECT_TRUE(FileRecords().empty());
}

// The answer to a request given up on comes after the next request was posted: it is a
// failure (the load under the mutex fails), the next one's a success, and the next change
// gets its own answer, not the late one.
TEST_F(ProtocolTest, ALateAnswerIsNotTakenForTheNextRequests) {
  Add(*Open(), u"a");
  auto s = Open();
  EXPECT_EQ(1u, s->GetUidCount());
  HANDLE mutex = HoldTheMutexAndGiveUpOnAChange(*s);
  ASSERT_NE(nullptr, mutex);
  std::atomic<HRESULT> second{E_FAIL};
  uint64_t y = 0;
  std::thread change = StartQueued([&] { second.store(s->AddUid(1, u"y", kT1, kT2, &y)); });
  {
    plat::fault::ScopedFault unreadable("CreateFileW", ERROR_ACCESS_DENIED, 0, 1);
    EXPECT_TRUE(plat::ReleaseMutex(mutex));
    change.join();
    EXPECT_EQ(1u, unreadable.Fired());
  }
  EXPECT_HR(S_OK, second.load());
  EXPECT_EQ(2u, y);
  s.reset();
  plat::CloseHandle(mutex);
  EXPECT_EQ((std::map<std::u16string, uint64_t>{{u"a", 1}, {u"y", 2}}), FileRecords());
}

// As above, but the worker ends on its own (its wait fails) with the second request still
// queued: that change ends at once with the result a request to an ended worker gets, and the
// hold the worker took for the first request is let go on its way out.
TEST_F(ProtocolTest, AWorkerThatEndsWithARequestQueuedEndsThatRequest) {
  auto s = Open();
  EXPECT_EQ(0u, s->GetUidCount());
  HANDLE mutex = HoldTheMutexAndGiveUpOnAChange(*s);
  ASSERT_NE(nullptr, mutex);
  std::atomic<HRESULT> second{S_OK};
  std::thread change = StartQueued([&] {
    uint64_t y = 0;
    second.store(s->AddUid(1, u"y", kT1, kT2, &y));
  });
  const auto released = Clock::now();
  {
    // The worker's wait after it answered the first request fails: it ends.
    plat::fault::ScopedFault ends("WaitForMultipleObjects", ERROR_INVALID_HANDLE, 0, 0);
    EXPECT_TRUE(plat::ReleaseMutex(mutex));
    change.join();
    EXPECT_GE(ends.Fired(), 1u);
  }
  EXPECT_HR(HRESULT_FROM_WIN32(ERROR_INVALID_THREAD_ID), second.load());
  EXPECT_LT(Clock::now() - released, std::chrono::seconds(5));
  // The mutex came back with the worker's end: another instance gets it at once.
  auto other = Open();
  EXPECT_EQ(0u, other->GetUidCount());
  other.reset();
  s.reset();
  plat::CloseHandle(mutex);
  EXPECT_TRUE(FileRecords().empty());
}

// An instance whose worker could not be started still reads: its load waits for the save mutex
// on the calling thread, asking the holder meanwhile, and sees what another instance held
// unsaved. Its changes fail, as no worker can hold the mutex for them.
TEST_F(ProtocolTest, AnInstanceWhoseWorkerCouldNotStartStillReads) {
  auto a = Open();
  const uint64_t x = Add(*a, u"x");  // alone: a's worker holds the save mutex, x unsaved
  std::unique_ptr<CKivUidTsbDataMgr> b;
  {
    plat::fault::ScopedFault noThread("_beginthreadex", ERROR_NOT_ENOUGH_MEMORY);
    b = Open();
    EXPECT_EQ(1u, noThread.Fired());
  }
  uint64_t id = 0;
  EXPECT_HR(S_OK, b->FindUid(1, u"x", kT1, &id));
  EXPECT_EQ(x, id);
  EXPECT_HR(HRESULT_FROM_WIN32(ERROR_INVALID_THREAD_ID), b->AddUid(1, u"y", kT1, kT2, &id));
  b.reset();
  a.reset();
  EXPECT_EQ((std::map<std::u16string, uint64_t>{{u"x", x}}), FileRecords());
}

// Real processes: instances queue for the save mutex behind a process that holds it; one of
// them is killed while it waits, then the holder is killed. The others get the mutex in the
// order they came, the one killed holds nobody up, and their adds are in the file.
TEST_F(ProtocolTest, KillsOfAWaiterAndOfTheHolderHoldUpNoneOfTheOthers) {
  auto p = Open();
  EXPECT_EQ(0u, p->GetUidCount());
  HANDLE ready = plat::CreateSemaphoreW(nullptr, 0, 10, u"KivTestStoreQueue");
  ASSERT_NE(nullptr, ready);
  kivtest::ChildProcess holder({"hold", plat::Utf16ToUtf8(kSaveMutexName), "KivTestStoreQueue"});
  ASSERT_TRUE(holder.Started());
  ASSERT_EQ(WAIT_OBJECT_0, plat::WaitForSingleObject(ready, 20000));
  plat::CloseHandle(ready);
  constexpr int kChildren = 3;
  constexpr int kVictim = 1;
  std::vector<std::unique_ptr<kivtest::ChildProcess>> children;
  for (int c = 0; c < kChildren; ++c) {
    const std::string n = std::to_string(c);
    children.push_back(std::make_unique<kivtest::ChildProcess>(
        std::vector<std::string>{"add", plat::Utf16ToUtf8(Folder()), "w" + n, "1", "0",
                                 plat::Utf16ToUtf8(P(u"result" + plat::Utf8ToUtf16(n)))},
        "store_child"));
    ASSERT_TRUE(children.back()->Started());
    ASSERT_TRUE(kivtest::AwaitBlockedOn(kSaveMutexName, static_cast<uint32_t>(c + 1)));
  }
  uint64_t mine = 0;
  std::thread add([&] { EXPECT_HR(S_OK, p->AddUid(1, u"p", kT1, kT2, &mine)); });
  ASSERT_TRUE(kivtest::AwaitBlockedOn(kSaveMutexName, kChildren + 1));
  children[kVictim]->Kill();
  holder.Kill();
  add.join();
  for (int c = 0; c < kChildren; ++c) {
    if (c != kVictim) {
      EXPECT_EQ(0, children[c]->Wait(60000)) << c;
    }
  }
  p.reset();
  EXPECT_EQ((std::map<std::u16string, uint64_t>{{u"w0-0", 1}, {u"w2-0", 2}, {u"p", 3}}),
            FileRecords());
  EXPECT_EQ(3u, mine);
}

// Client threads of one instance changing and loading while another instance changes the file
// (so that the first reloads) never wait for each other for good.
TEST_F(ProtocolTest, ThreadsOfOneInstanceDoNotWaitForEachOther) {
  auto a = Open();
  auto b = Open();
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const std::u16string name = plat::Utf8ToUtf16("t" + std::to_string(t) + "-" + std::to_string(i));
        uint64_t id = 0;
        a->AddUid(1, name, kT1, kT2, &id);
        a->FindUid(1, u"b-" + plat::Utf8ToUtf16(std::to_string(i)), kT1, &id);
        if (i % 7 == 0) a->DeleteUid(id, i % 2 == 0);
        if (i % 11 == 0) a->Flush();
      }
      ++done;
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 60; ++i) Add(*b, u"b-" + plat::Utf8ToUtf16(std::to_string(i)));
    ++done;
  });
  const auto start = Clock::now();
  while (done.load() < 5 && Clock::now() - start < std::chrono::seconds(60)) plat::Sleep(10);
  if (done.load() < 5) {
    ADD_FAILURE() << "threads still waiting after 60 s";
    std::_Exit(3);  // their waits cannot be undone from here
  }
  for (auto& t : threads) t.join();
  a.reset();
  b.reset();
  EXPECT_GE(FileRecords().size(), 60u);
}

// Real processes: a child adds a record and is killed while its worker holds the save mutex
// for it; the parent gets the mutex (abandoned) at once, and the file loads.
TEST_F(ProtocolTest, AChildKilledWhileHoldingTheSaveMutexHoldsNobodyUp) {
  {
    auto s = Open();
    Add(*s, u"before");
  }
  HANDLE ready = plat::CreateSemaphoreW(nullptr, 0, 10, u"KivTestStoreReady");
  ASSERT_NE(nullptr, ready);
  kivtest::ChildProcess child({"hold", plat::Utf16ToUtf8(Folder()), "held", "KivTestStoreReady"},
                              "store_child");
  ASSERT_TRUE(child.Started());
  ASSERT_EQ(WAIT_OBJECT_0, plat::WaitForSingleObject(ready, 20000));
  child.Kill();
  plat::CloseHandle(ready);
  auto s = Open();
  const auto start = Clock::now();
  uint64_t id = 0;
  EXPECT_HR(S_OK, s->FindUid(1, u"before", kT1, &id));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_HR(S_FALSE, s->FindUid(1, u"held", kT1, &id));  // never saved: the design defers it
  EXPECT_EQ(2u, Add(*s, u"after"));
}

// Real processes: a live child that holds an unsaved add saves it when this process asks for
// the file, and the identifiers go on after it.
TEST_F(ProtocolTest, AChildHoldingAnUnsavedAddSavesItWhenAnotherProcessAsks) {
  HANDLE ready = plat::CreateSemaphoreW(nullptr, 0, 10, u"KivTestStoreAsk");
  ASSERT_NE(nullptr, ready);
  kivtest::ChildProcess child({"hold", plat::Utf16ToUtf8(Folder()), "held", "KivTestStoreAsk"},
                              "store_child");
  ASSERT_TRUE(child.Started());
  ASSERT_EQ(WAIT_OBJECT_0, plat::WaitForSingleObject(ready, 20000));
  plat::CloseHandle(ready);
  EXPECT_FALSE(Exists(DataPath()));
  auto s = Open();
  const auto start = Clock::now();
  uint64_t id = 0;
  EXPECT_HR(S_OK, s->FindUid(1, u"held", kT1, &id));
  EXPECT_EQ(1u, id);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(2u, Add(*s, u"after"));
  child.Kill();
  s.reset();
  EXPECT_EQ((std::map<std::u16string, uint64_t>{{u"held", 1}, {u"after", 2}}), FileRecords());
}

// Real processes: a child's rotation stops between its two renames (no data file; the backup;
// the complete new file) and the child is killed still holding the save mutex. The next
// instance gets the mutex, completes the rotation, and goes on after the child's record.
TEST_F(ProtocolTest, AChildKilledBetweenItsRenamesLeavesARotationThatIsCompleted) {
  {
    auto s = Open();
    Add(*s, u"before");
  }
  HANDLE ready = plat::CreateSemaphoreW(nullptr, 0, 10, u"KivTestStoreCut");
  ASSERT_NE(nullptr, ready);
  kivtest::ChildProcess child({"cut", plat::Utf16ToUtf8(Folder()), "cut", "KivTestStoreCut"},
                              "store_child");
  ASSERT_TRUE(child.Started());
  ASSERT_EQ(WAIT_OBJECT_0, plat::WaitForSingleObject(ready, 20000));
  plat::CloseHandle(ready);
  EXPECT_FALSE(Exists(DataPath()));
  EXPECT_TRUE(Exists(BackupPath()));
  EXPECT_TRUE(Exists(NewPath()));
  child.Kill();
  auto s = Open();
  uint64_t id = 0;
  EXPECT_HR(S_OK, s->FindUid(1, u"cut", kT1, &id));
  EXPECT_EQ(2u, id);
  EXPECT_EQ(3u, Add(*s, u"after"));
  s.reset();
  EXPECT_EQ((std::map<std::u16string, uint64_t>{{u"before", 1}, {u"cut", 2}, {u"after", 3}}),
            FileRecords());
  EXPECT_FALSE(Exists(NewPath()));
}

// Real processes adding at once, some of them the same records: every identifier that was
// handed out is unique, and every add of a process that ended normally is in the file.
TEST_F(ProtocolTest, ProcessesAddingAtOnceGetUniqueIdentifiers) {
  constexpr int kChildren = 4;
  constexpr int kCount = 60;
  std::vector<std::unique_ptr<kivtest::ChildProcess>> children;
  for (int c = 0; c < kChildren; ++c) {
    children.push_back(std::make_unique<kivtest::ChildProcess>(
        std::vector<std::string>{"add", plat::Utf16ToUtf8(Folder()), "c" + std::to_string(c),
                                 std::to_string(kCount), "5",
                                 plat::Utf16ToUtf8(P(u"result" + plat::Utf8ToUtf16(std::to_string(c))))},
        "store_child"));
    ASSERT_TRUE(children.back()->Started());
  }
  for (auto& c : children) EXPECT_EQ(0, c->Wait(120000));
  const auto file = FileRecords();
  for (int c = 0; c < kChildren; ++c) {
    const std::string text = Bytes(P(u"result" + plat::Utf8ToUtf16(std::to_string(c))));
    int lines = 0;
    for (size_t pos = 0; pos < text.size();) {
      const size_t tab = text.find('\t', pos), end = text.find('\n', pos);
      ASSERT_NE(std::string::npos, end);
      const std::u16string name = plat::Utf8ToUtf16(text.substr(pos, tab - pos));
      const uint64_t id = std::strtoull(text.substr(tab + 1, end - tab - 1).c_str(), nullptr, 10);
      const auto it = file.find(name);
      ASSERT_NE(file.end(), it) << plat::Utf16ToUtf8(name);
      EXPECT_EQ(it->second, id) << plat::Utf16ToUtf8(name);
      pos = end + 1;
      ++lines;
    }
    EXPECT_EQ(kCount, lines);
  }
  EXPECT_EQ(static_cast<size_t>(kChildren * (kCount - kCount / 3) + 5), file.size());
}

}  // namespace

namespace {

// The named objects' list lets Everyone wait on them and change their state, nothing else: an
// open asking for those rights succeeds; on Windows an open asking for every right is refused
// (POSIX leaves who may use the objects to the machine group of the segment).
TEST_F(ProtocolTest, NamedObjectsGrantWaitingAndChangingStateOnly) {
  auto s = Open();
  EXPECT_EQ(0u, s->GetUidCount());
  const char16_t* events[] = {u"Global\\KivUidTsbData_Evt_Changed",
                              u"Global\\KivUidTsbData_Evt_RequireChanged"};
  for (const char16_t* name : events) {
    HANDLE limited = plat::CreateEventExW(nullptr, name, CREATE_EVENT_MANUAL_RESET,
                                          SYNCHRONIZE | EVENT_MODIFY_STATE);
    ASSERT_NE(nullptr, limited);
    EXPECT_EQ(ERROR_ALREADY_EXISTS, plat::GetLastError());
    EXPECT_TRUE(plat::PulseEvent(limited));
    plat::CloseHandle(limited);
  }
  HANDLE mutex = plat::CreateMutexExW(nullptr, u"Global\\KivUidTsbData_Mut_Save", 0,
                                      SYNCHRONIZE | MUTEX_MODIFY_STATE);
  ASSERT_NE(nullptr, mutex);
  plat::CloseHandle(mutex);
  HANDLE all = plat::CreateEventW(nullptr, TRUE, FALSE, events[0]);
#if defined(_WIN32)
  EXPECT_EQ(nullptr, all);
  EXPECT_EQ(ERROR_ACCESS_DENIED, plat::GetLastError());
#else
  EXPECT_NE(nullptr, all);
#endif
  if (all != nullptr) plat::CloseHandle(all);
}

}  // namespace
