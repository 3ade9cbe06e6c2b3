// What an instance refuses, and how long it may keep a caller waiting: without all four named
// objects it changes nothing; a data folder that cannot be made ready refuses changes as it
// refuses loads; a stopped holder of the save mutex holds every call up for no longer than the
// bound, however many threads call at once, and no read answers from a table it could not
// bring up to date.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "tests/persistence/store_files.h"
#include "tests/support/child_process.h"

#if !defined(_WIN32)
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/root.h"
#endif

namespace {

using kiv::CKivUidTsbDataMgr;
using kivtest::kT1;
using kivtest::kT2;
using Clock = std::chrono::steady_clock;

constexpr HRESULT kAccessDenied = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
constexpr HRESULT kTimeout = HRESULT_FROM_WIN32(ERROR_TIMEOUT);

long MsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// An instance whose waits for the save mutex end after `waitMs` instead of 20 s.
CKivUidTsbDataMgr::Limits WaitsOf(DWORD waitMs) {
  CKivUidTsbDataMgr::Limits limits;
  limits.saveMutexWaitMs = waitMs;
  return limits;
}

class RefusalTest : public kivtest::StoreFolderTest {
 protected:
  void Store(const std::u16string& name) {
    auto s = Open();
    uint64_t id = 0;
    ASSERT_HR(S_OK, s->AddUid(1, name, kT1, kT2, &id));
  }
};

// Each of the four named objects missing in turn (the creation refused, as for an account that
// may not reach them): every change and Flush fail with the creation's error and the file stays
// as it was; reads go on from the file.
TEST_F(RefusalTest, AnInstanceWithoutAllFourNamedObjectsChangesNothing) {
  Store(u"stored");
  const std::string before = Bytes(DataPath());
  struct Case {
    const char* call;
    uint64_t skip;
    const char* object;
  };
  const Case cases[] = {{"CreateSemaphoreW", 0, "live-instance semaphore"},
                        {"CreateMutexW", 0, "save mutex"},
                        {"CreateEventW", 0, "changed event"},
                        {"CreateEventW", 1, "require-changed event"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    std::unique_ptr<CKivUidTsbDataMgr> s;
    {
      plat::fault::ScopedFault refused(c.call, ERROR_ACCESS_DENIED, c.skip, 1);
      s = Open();
      ASSERT_EQ(1u, refused.Fired());
    }
    uint64_t id = 0;
    EXPECT_HR(S_OK, s->FindUid(1, u"stored", kT1, &id));
    EXPECT_EQ(1u, id);
    uint64_t count = 9;
    EXPECT_HR(S_OK, s->GetUidCount(&count));
    EXPECT_EQ(1u, count);
    EXPECT_HR(kAccessDenied, s->AddUid(1, u"new", kT1, kT2, &id));
    EXPECT_EQ(0u, id);
    EXPECT_HR(kAccessDenied, s->UpdateUid(1, 2, u"renamed", kT1, &id));
    EXPECT_HR(kAccessDenied, s->DeleteUid(1, true));
    EXPECT_HR(kAccessDenied, s->Flush());
    s.reset();
    EXPECT_EQ(before, Bytes(DataPath()));
  }
  // Without the save mutex nothing is renamed: a backup that would have to be put back as the
  // data file makes the load fail instead of giving an empty table.
  ASSERT_TRUE(plat::MoveFileW(DataPath().c_str(), BackupPath().c_str()));
  {
    std::unique_ptr<CKivUidTsbDataMgr> s;
    {
      plat::fault::ScopedFault refused("CreateMutexW", ERROR_ACCESS_DENIED, 0, 1);
      s = Open();
    }
    uint64_t id = 9;
    EXPECT_HR(kAccessDenied, s->FindUid(1, u"stored", kT1, &id));
    EXPECT_EQ(0u, id);
  }
  EXPECT_FALSE(Exists(DataPath()));
  EXPECT_EQ(before, Bytes(BackupPath()));
}

// A holder of the save mutex that is stopped (SIGSTOP; suspended on Windows) while it keeps an
// unsaved add: four threads of another instance that add at once each fail with ERROR_TIMEOUT
// within the bound (not one bound after the other), and a count then fails the same way
// instead of answering from a table that was never loaded. Once the holder goes on, the
// records come through.
TEST_F(RefusalTest, AStoppedHolderHoldsEveryCallUpForTheBoundAtMost) {
  HANDLE ready = plat::CreateSemaphoreW(nullptr, 0, 10, u"KivTestStoreStopped");
  ASSERT_NE(nullptr, ready);
  kivtest::ChildProcess child({"hold", plat::Utf16ToUtf8(Folder()), "held", "KivTestStoreStopped"},
                              "store_child");
  ASSERT_TRUE(child.Started());
  ASSERT_EQ(WAIT_OBJECT_0, plat::WaitForSingleObject(ready, 20000));
  plat::CloseHandle(ready);
  if (!child.Suspend()) GTEST_SKIP() << "this system cannot stop a child process";
  constexpr DWORD kBoundMs = 1000;
  // The answer may come a little after the bound (the worker's reply, the scheduler); a call
  // queued behind another would take a whole bound more.
  constexpr long kLateMs = 900;
  {
    CKivUidTsbDataMgr s(Folder(), WaitsOf(kBoundMs));
    std::vector<std::thread> threads;
    std::vector<HRESULT> results(4, S_OK);
    std::vector<long> took(4, 0);
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        const auto start = Clock::now();
        uint64_t id = 0;
        results[t] = s.AddUid(1, plat::Utf8ToUtf16("t" + std::to_string(t)), kT1, kT2, &id);
        took[t] = MsSince(start);
      });
    }
    for (auto& t : threads) t.join();
    for (int t = 0; t < 4; ++t) {
      EXPECT_HR(kTimeout, results[t]) << "thread " << t;
      EXPECT_LT(took[t], static_cast<long>(kBoundMs) + kLateMs) << "thread " << t;
    }
    const auto start = Clock::now();
    uint64_t count = 9;
    EXPECT_HR(kTimeout, s.GetUidCount(&count));
    EXPECT_EQ(0u, count);
    EXPECT_LT(MsSince(start), static_cast<long>(kBoundMs) + kLateMs);
    uint64_t id = 0;
    EXPECT_HR(kTimeout, s.FindUid(1, u"held", kT1, &id));
    ASSERT_TRUE(child.Resume());
    // The holder, going on, saves for the next request.
    EXPECT_HR(S_OK, s.FindUid(1, u"held", kT1, &id));
    EXPECT_EQ(1u, id);
    EXPECT_HR(S_OK, s.AddUid(1, u"after", kT1, kT2, &id));
    EXPECT_EQ(2u, id);
  }
  child.Kill();
}

// An instance whose data file must stay below `limitBytes` instead of 4 GiB.
CKivUidTsbDataMgr::Limits FileLimitOf(uint64_t limitBytes) {
  CKivUidTsbDataMgr::Limits limits;
  limits.fileLimitBytes = limitBytes;
  return limits;
}

// Adds until the data file could reach its limit (here four longest lines instead of 4 GiB):
// the add that could is refused with ERROR_FILE_TOO_LARGE and changes nothing, and so is an
// update; deletions and purges, which make room, and Flush still go through; the file stays
// below the limit and loads. A name longer than the maximum is an argument error.
TEST_F(RefusalTest, AChangeThatCouldMakeTheFileUnloadableIsRefused) {
  constexpr HRESULT kTooLarge = HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
  const uint64_t limit = 2 + 4 * CKivUidTsbDataMgr::kMaxLineBytes;
  uint64_t added = 0;
  {
    CKivUidTsbDataMgr s(Folder(), FileLimitOf(limit));
    uint64_t id = 0;
    HRESULT hr = S_OK;
    for (int i = 0; i < 100000 && hr == S_OK; ++i) {
      hr = s.AddUid(1, u"record-" + plat::Utf8ToUtf16(std::to_string(i)), kT1, kT2, &id);
      if (hr == S_OK) ++added;
    }
    ASSERT_HR(kTooLarge, hr);
    EXPECT_EQ(0u, id);
    EXPECT_GT(added, 100u);
    uint64_t count = 0;
    EXPECT_HR(S_OK, s.GetUidCount(&count));
    EXPECT_EQ(added, count);
    EXPECT_HR(kTooLarge, s.UpdateUid(1, 1, u"renamed", kT1, &id));
    EXPECT_HR(S_OK, s.Flush());
    EXPECT_LT(Bytes(DataPath()).size(), limit);
    EXPECT_HR(S_OK, s.DeleteUid(1, false));
    // Purging a few hundred records makes room for more lines again.
    for (uint64_t purged = 2; purged < 400; ++purged) EXPECT_HR(S_OK, s.DeleteUid(purged, true));
    EXPECT_HR(S_OK, s.Flush());
    EXPECT_HR(S_OK, s.AddUid(1, u"after", kT1, kT2, &id));
    EXPECT_EQ(added + 1, id);
  }
  EXPECT_LT(Bytes(DataPath()).size(), limit);
  auto s = Open();
  uint64_t count = 0;
  EXPECT_HR(S_OK, s->GetUidCount(&count));
  EXPECT_EQ(added + 1 - 399, count);

  uint64_t id = 0;
  EXPECT_HR(E_INVALIDARG,
            s->AddUid(1, std::u16string(kiv::kMaxNameChars + 1, u'n'), kT1, kT2, &id));
  EXPECT_HR(E_INVALIDARG,
            s->UpdateUid(added + 1, 1, std::u16string(kiv::kMaxNameChars + 1, u'n'), kT1, &id));
  EXPECT_HR(S_OK, s->AddUid(1, std::u16string(kiv::kMaxNameChars, u'n'), kT1, kT2, &id));
}

#if !defined(_WIN32)

uid_t UnusedId(uid_t from) {
  for (uid_t id = from; id < from + 1000; ++id) {
    if (::getpwuid(id) == nullptr && ::getgrgid(id) == nullptr) return id;
  }
  return 0;
}

// An account outside the machine group gets ERROR_ACCESS_DENIED for every named object. Its
// changes are refused (before, it took "no save mutex" for "nobody else" and saved over a
// flushed change of root's, handing out an identifier twice); it reads root's records from the
// file.
TEST_F(RefusalTest, AnOutsideAccountsChangesAreRefusedAndRootsRecordsStay) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "acting as an outside account needs root (setuid to an unused uid in a "
                    "forked child); run the tests as root to include this case";
  }
  const uid_t outsider = UnusedId(62000);
  ASSERT_NE(0u, outsider);
  // The outsider may reach the machine root's folders, not its named objects.
  ASSERT_EQ(0, ::chmod(plat::posix::MachineRoot().c_str(), 0755));
  // The outsider is a program of its own: a process keeps the named objects it opened.
  auto outsiderFinds = [&](const char* name, uint64_t id) {
    kivtest::ChildProcess child({"as", std::to_string(outsider), "outsider",
                                 plat::Utf16ToUtf8(Folder()), name, std::to_string(id)},
                                "store_child");
    return child.Wait(30000);
  };
  Store(u"root-1");  // root's instance makes the folder ready for every account
  EXPECT_EQ(0, outsiderFinds("root-1", 1));
  {
    auto s = Open();
    uint64_t id = 0;
    EXPECT_HR(S_OK, s->AddUid(1, u"root-2", kT1, kT2, &id));
    EXPECT_EQ(2u, id);
    EXPECT_HR(S_OK, s->Flush());
  }
  EXPECT_EQ(0, outsiderFinds("root-2", 2));
  auto s = Open();
  std::vector<uint64_t> ids;
  ASSERT_HR(S_OK, s->GetUidList(&ids));
  EXPECT_EQ((std::vector<uint64_t>{1, 2}), ids);
  std::u16string name;
  ASSERT_HR(S_OK, s->GetUidInfo(1, nullptr, &name, nullptr, nullptr));
  EXPECT_EQ(u"root-1", name);
}

// A file system without user extended attributes (ramfs) cannot carry the folder's access
// list, so the folder cannot be made ready: a change is refused as a load is (before, the add
// saved while every read failed and the count said 0 with S_OK), and nothing is written there.
TEST_F(RefusalTest, AFolderThatCannotBeMadeReadyRefusesChangesAndReadsAlike) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "mounting a ramfs needs root; run the tests as root to include this case";
  }
  char mountPoint[] = "/tmp/kivramfs.XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(mountPoint));
  if (::mount("kivramfs", mountPoint, "ramfs", 0, nullptr) != 0) {
    const int e = errno;
    ::rmdir(mountPoint);
    GTEST_SKIP() << "cannot mount a ramfs here: " << std::strerror(e);
  }
  struct Unmount {
    const char* point;
    ~Unmount() {
      ::umount2(point, MNT_DETACH);
      ::rmdir(point);
    }
  } const unmount{mountPoint};
  const std::u16string folder = u"Z:" + plat::Utf8ToUtf16(mountPoint) + u"\\data\\";
  {
    CKivUidTsbDataMgr s(folder);
    uint64_t id = 9;
    EXPECT_HR(E_ACCESSDENIED, s.AddUid(1, u"a", kT1, kT2, &id));
    EXPECT_EQ(0u, id);
    uint64_t count = 9;
    EXPECT_HR(E_ACCESSDENIED, s.GetUidCount(&count));
    EXPECT_EQ(0u, count);
    std::vector<uint64_t> ids;
    EXPECT_HR(E_ACCESSDENIED, s.GetUidList(&ids));
    EXPECT_HR(E_ACCESSDENIED, s.Flush());
  }
  struct stat st {};
  EXPECT_NE(0, ::stat((std::string(mountPoint) + "/data/UidTsb.dat").c_str(), &st));
  EXPECT_NE(0, ::stat((std::string(mountPoint) + "/data/UidTsb.dat.new").c_str(), &st));
}

#endif

}  // namespace
