// An instance's end and the damage it finds: the final save that fails is reported through the
// system's log with the changes lost and leaves no new file behind; a final save slower than
// the stop's wait is waited for; a data file removed from outside beside its backup is put
// back from the backup, and no save deletes or replaces the backup.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/event_log.h"
#include "platform/fault.h"
#include "platform/text.h"
#include "tests/persistence/store_files.h"

#if !defined(_WIN32)
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#endif

namespace {

using kiv::CKivUidTsbDataMgr;
using kivtest::kT1;
using kivtest::kT2;

// The entries that reach the system's log while it lives.
class LogEntries {
 public:
  struct Entry {
    WORD type;
    std::string text;
  };
  LogEntries() { plat::SetEventLogTap(&LogEntries::Take, this); }
  ~LogEntries() { plat::SetEventLogTap(nullptr, nullptr); }
  std::vector<Entry> Seen() {
    std::lock_guard<std::mutex> guard(lock_);
    return seen_;
  }

 private:
  static void Take(void* context, const char16_t* /*source*/, WORD type, const char16_t* text) {
    auto* self = static_cast<LogEntries*>(context);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->seen_.push_back({type, plat::Utf16ToUtf8(text)});
  }
  std::mutex lock_;
  std::vector<Entry> seen_;
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class TeardownTest : public kivtest::StoreFolderTest {
 protected:
  static uint64_t Add(CKivUidTsbDataMgr& s, const std::u16string& name) {
    uint64_t id = 0;
    EXPECT_HR(S_OK, s.AddUid(1, name, kT1, kT2, &id)) << plat::Utf16ToUtf8(name);
    return id;
  }
};

// A lone instance keeps its changes unsaved until its end; the final save fails (every write
// refused as on a full disk). Nobody is left to return the failure to: it reaches the system's
// log with the number of changes lost, and neither the partial new file nor the data file's
// copy is left behind. Both paths of a save: one added record (a copy with a line appended)
// and several changes (the whole file).
TEST_F(TeardownTest, AFailedFinalSaveIsLoggedWithTheChangesLostAndLeavesNoNewFile) {
  const std::string stored = File({Line(1, u"a")});
  for (int changes : {1, 3}) {
    SCOPED_TRACE(changes);
    Put(DataPath(), stored);
    LogEntries log;
    {
      auto s = Open();
      for (int i = 0; i < changes; ++i) Add(*s, u"n" + plat::Utf8ToUtf16(std::to_string(i)));
      plat::fault::ScopedFault full("WriteFile", ERROR_DISK_FULL, 0, 0);
      s.reset();
    }
    EXPECT_FALSE(Exists(NewPath()));
    EXPECT_EQ(stored, Bytes(DataPath()));
    const auto seen = log.Seen();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(EVENTLOG_ERROR_TYPE, seen[0].type);
    EXPECT_TRUE(Contains(seen[0].text, std::to_string(changes) + " changes")) << seen[0].text;
    // The text names the failure: HRESULT_FROM_WIN32(ERROR_DISK_FULL).
    EXPECT_TRUE(Contains(seen[0].text, "0x80070070")) << seen[0].text;
  }
}

// A final save slower than the stop's wait (here 1 ms, against a save that flushes a file) is
// waited for, never cut short: on Windows the worker was terminated inside the save, holding
// tableLock, and the teardown then waited for that lock for ever.
CKivUidTsbDataMgr::Limits QuickStop() {
  CKivUidTsbDataMgr::Limits limits;
  limits.stopTimeoutMs = 1;
  return limits;
}

TEST_F(TeardownTest, AFinalSaveSlowerThanTheStopsWaitIsWaitedFor) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      CKivUidTsbDataMgr s(Folder(), QuickStop());
      for (int i = 0; i < 2000; ++i) {
        Add(s, u"r" + plat::Utf8ToUtf16(std::to_string(round) + "-" + std::to_string(i)));
      }
    }
    EXPECT_EQ(2000u * (round + 1), Open()->GetUidCount());
  }
}

// Three records saved one by one, then the data file removed from outside: the folder holds
// the backup (the save before the last, two records) and nothing else. That is damage, not an
// empty store: the next instance puts the backup back as the data file and says so in the
// system's log; its add goes on after the backup's records, and the save keeps a backup.
TEST_F(TeardownTest, ADataFileRemovedBesideItsBackupIsPutBackFromIt) {
  {
    auto s = Open();
    for (const char16_t* name : {u"a", u"b", u"c"}) {
      Add(*s, name);
      ASSERT_HR(S_OK, s->Flush());
    }
  }
  ASSERT_TRUE(plat::DeleteFileW(DataPath().c_str()));
  const std::string two = Bytes(BackupPath());
  LogEntries log;
  {
    auto s = Open();
    EXPECT_EQ(3u, Add(*s, u"d"));
  }
  EXPECT_EQ(File({Line(1, u"a"), Line(2, u"b"), Line(3, u"d")}), Bytes(DataPath()));
  EXPECT_EQ(two, Bytes(BackupPath()));
  const auto seen = log.Seen();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(EVENTLOG_WARNING_TYPE, seen[0].type);
  EXPECT_TRUE(Contains(seen[0].text, "backup")) << seen[0].text;
}

// A data file cut to nothing beside its backup (no save writes an empty file: an empty table is
// the byte-order mark alone, and every save is flushed before its rename) is the same damage as
// a removed one, not an empty store: the backup comes back, and no identifier is given again.
TEST_F(TeardownTest, AnEmptyDataFileBesideItsBackupIsPutBackFromIt) {
  const std::string two = File({Line(1, u"a"), Line(2, u"b")});
  Put(DataPath(), "");
  Put(BackupPath(), two);
  LogEntries log;
  {
    auto s = Open();
    EXPECT_EQ(2u, s->GetUidCount());
    EXPECT_EQ(3u, Add(*s, u"c"));
  }
  EXPECT_EQ(File({Line(1, u"a"), Line(2, u"b"), Line(3, u"c")}), Bytes(DataPath()));
  EXPECT_EQ(two, Bytes(BackupPath()));
  ASSERT_EQ(1u, log.Seen().size());
}

// The same removal behind a lone instance that holds unsaved changes: its save puts the backup
// back first and then writes its whole table, so the backup is neither deleted nor replaced by
// anything but the file it held.
TEST_F(TeardownTest, ASaveThatFindsOnlyTheBackupKeepsIt) {
  Put(DataPath(), File({Line(1, u"a"), Line(2, u"b")}));
  Put(BackupPath(), File({Line(1, u"a")}));
  auto s = Open();
  EXPECT_EQ(3u, Add(*s, u"c"));
  ASSERT_TRUE(plat::DeleteFileW(DataPath().c_str()));
  EXPECT_HR(S_OK, s->Flush());
  EXPECT_EQ(File({Line(1, u"a"), Line(2, u"b"), Line(3, u"c")}), Bytes(DataPath()));
  EXPECT_EQ(File({Line(1, u"a")}), Bytes(BackupPath()));
}

#if !defined(_WIN32)

// Unmounts a test's file system and removes its mount point on every way out.
struct Unmount {
  const char* point;
  ~Unmount() {
    ::umount2(point, MNT_DETACH);
    ::rmdir(point);
  }
};

// A real full disk: a small tmpfs holds the data folder, filled up but for a few blocks. A lone
// instance adds records and ends; its final save cannot be written. The failure is logged and
// the file system is left as it was (no partial new file filling it).
TEST_F(TeardownTest, AFinalSaveOnAFullDiskIsLoggedAndLeavesNoNewFile) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "mounting a tmpfs needs root; run the tests as root to include this case";
  }
  char mountPoint[] = "/tmp/kivfull.XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(mountPoint));
  if (::mount("kivfull", mountPoint, "tmpfs", 0, "size=256k") != 0) {
    const int e = errno;
    ::rmdir(mountPoint);
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(e);
  }
  const Unmount unmount{mountPoint};
  const std::u16string folder = u"Z:" + plat::Utf8ToUtf16(mountPoint) + u"\\data\\";
  {
    CKivUidTsbDataMgr s(folder);
    Add(s, u"first");
    ASSERT_HR(S_OK, s.Flush());
  }
  // Fill the disk but for 8 KB.
  const std::string filler = std::string(mountPoint) + "/filler";
  ASSERT_NE(-1, std::system(("dd if=/dev/zero of=" + filler + " bs=4k 2>/dev/null; "
                             "truncate -s -8k " + filler).c_str()));
  const std::string stored = Bytes(folder + u"UidTsb.dat");
  LogEntries log;
  {
    CKivUidTsbDataMgr s(folder);
    for (int i = 0; i < 400; ++i) Add(s, u"n" + plat::Utf8ToUtf16(std::to_string(i)));
  }
  EXPECT_FALSE(Exists(folder + u"UidTsb.dat.new"));
  EXPECT_EQ(stored, Bytes(folder + u"UidTsb.dat"));
  const auto seen = log.Seen();
  ASSERT_EQ(1u, seen.size());
  EXPECT_TRUE(Contains(seen[0].text, "400 changes")) << seen[0].text;
}

// A log daemon that reads nothing (stopped, hung): its socket's queue full. A lone instance's
// final save fails and is reported; the report must not wait for the daemon, or the process
// never gets past the store's end. The child process gets a private mount namespace with a
// /dev/log of its own whose queue is filled first.
TEST_F(TeardownTest, AFullLogSocketDoesNotHoldTheEndUp) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a private /dev/log needs root; run the tests as root to include this case";
  }
  const std::u16string folder = Folder();
  const pid_t child = ::fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("kivlog", "/dev", "tmpfs", 0, "size=64k") != 0) {
      ::_exit(3);
    }
    const int daemon = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::strcpy(at.sun_path, "/dev/log");
    if (daemon < 0 || ::bind(daemon, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) ::_exit(3);
    const int filler = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    if (filler < 0 || ::connect(filler, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) ::_exit(3);
    const std::string entry(200, 'x');
    while (::send(filler, entry.data(), entry.size(), MSG_DONTWAIT) > 0) {
    }
    auto s = std::make_unique<CKivUidTsbDataMgr>(folder);
    uint64_t id = 0;
    if (s->AddUid(1, u"lost", kT1, kT2, &id) != S_OK) ::_exit(4);
    plat::fault::ScopedFault full("WriteFile", ERROR_DISK_FULL, 0, 0);
    s.reset();
    ::_exit(0);
  }
  int status = 0;
  pid_t done = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the store's end waited for the log daemon for 10 s";
  }
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_FALSE(Exists(NewPath()));
}

#endif

}  // namespace
