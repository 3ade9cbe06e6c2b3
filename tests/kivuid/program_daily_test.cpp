// The kivuid program in daily use, run as a child process over the machine's store: the rescue
// path over a damaged line, messages of register, --version and --root, and the interrupt
// signals that end any command within a second.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kivuid/command.h"
#include "kivuid/connect.h"
#include "kivuid/data_files.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "tests/kivuid/cli_fixture.h"
#include "tests/kivuid/program_run.h"
#include "tests/support/child_process.h"
#include "tests/support/named_waits.h"

#if !defined(_WIN32)
#include <signal.h>
#endif

namespace {

using kivtest::ProgramResult;
using kivtest::RunKivuidProgram;

class ProgramDailyTest : public kivtest::CliTest {};

std::vector<std::u16string> With(const std::vector<std::u16string>& first,
                                 std::vector<std::u16string> rest) {
  rest.insert(rest.begin(), first.begin(), first.end());
  return rest;
}

std::vector<unsigned long long> ListedIds(const std::string& out) {
  std::vector<unsigned long long> ids;
  size_t at = out.find('\n');
  while (at != std::string::npos && at + 1 < out.size()) {
    ids.push_back(std::stoull(out.substr(at + 1)));
    at = out.find('\n', at + 1);
  }
  return ids;
}

// A line that the interface cannot read (here one that reads as id 0) is named on the error
// stream; export and list go on over it and end with status 1; list prints ascending ids.
TEST_F(ProgramDailyTest, ExportAndListGoOnOverADamagedLine) {
  ProgramResult r = RunKivuidProgram({u"register"}, Dir());
  ASSERT_EQ(0, r.status) << r.out << r.err;
  const std::u16string file = kiv::cli::MachineDataFolder() + kiv::cli::kDataFileName;
  std::string before;
  const HRESULT present = kiv::cli::ReadWholeFile(file, before);
  ASSERT_TRUE(SUCCEEDED(present));
  // The machine's store as it was, for the tests after this one, whatever happens here. A
  // store that had no data file gets none back, and no backup either: a backup without a data
  // file is brought back as the data file by the next load.
  struct Restore {
    const std::u16string& file;
    const std::string& bytes;
    bool present;
    ~Restore() {
      if (present) {
        EXPECT_TRUE(kivtest::WriteBytes(file, bytes));
        return;
      }
      for (const std::u16string& name : {file, file + u".bak", file + u".new"}) {
        EXPECT_TRUE(plat::DeleteFileW(name.c_str()) ||
                    plat::GetLastError() == ERROR_FILE_NOT_FOUND);
      }
    }
  } restore{file, before, present == S_OK};
  r = RunKivuidProgram({u"add", u"7", u"before the damage", u"2012-05-06T07:08:09Z"}, Dir());
  ASSERT_EQ(0, r.status) << r.err;
  std::string sound;
  ASSERT_EQ(S_OK, kiv::cli::ReadWholeFile(file, sound));
  ASSERT_TRUE(kivtest::WriteBytes(file, sound + kivtest::Utf16Bytes(u"junk\r\n", false)));
  r = RunKivuidProgram({u"add", u"7", u"after the damage", u"2012-05-06T07:08:09Z"}, Dir());
  ASSERT_EQ(0, r.status) << r.err;

  r = RunKivuidProgram({u"export"}, Dir());
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.out.find("\tbefore the damage\t")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\tafter the damage\t")) << r.out;
  EXPECT_EQ("kivuid export: cannot read record 0: E_INVALIDARG (0x80070057): an argument is out "
            "of its range\n",
            r.err);
  r = RunKivuidProgram({u"list", u"--long"}, Dir());
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.out.find("\tlive\t7\tafter the damage\t")) << r.out;
  EXPECT_NE(std::string::npos, r.err.find("cannot read record 0: E_INVALIDARG")) << r.err;
  r = RunKivuidProgram({u"list"}, Dir());
  EXPECT_EQ(0, r.status) << r.err;
  const std::vector<unsigned long long> ids = ListedIds(r.out);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << r.out;
  EXPECT_EQ(0u, ids.empty() ? 1u : ids.front()) << r.out;
}

TEST_F(ProgramDailyTest, RegisterOfAFileThatIsNoLibrarySaysSo) {
  ASSERT_TRUE(kivtest::WriteBytes(P(u"notes.txt"), "just text\n"));
  const ProgramResult r = RunKivuidProgram({u"register", P(u"notes.txt")}, Dir());
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(0u, r.err.find("kivuid register: cannot load " + plat::Utf16ToUtf8(P(u"notes.txt")) +
                           ": it is not a shared library of this system"))
      << r.err;
}

TEST_F(ProgramDailyTest, VersionAndRoot) {
  ProgramResult r = RunKivuidProgram({u"--version"}, Dir());
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(0u, r.out.find("kivuid 1.0.0\nlibrary ")) << r.out;
#if defined(_WIN32)
  r = RunKivuidProgram({u"--root", Dir(), u"where"}, Dir());
  EXPECT_EQ(2, r.status);
  EXPECT_NE(std::string::npos, r.err.find("on POSIX builds only")) << r.err;
#else
  // --root is KIV_PLATFORM_ROOT as a flag: the data folder is below the root given.
  const std::string root = plat::Utf16ToUtf8(plat::HostPath(P(u"machine")));
  r = RunKivuidProgram({u"--root", plat::Utf8ToUtf16(root), u"where"}, Dir());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("folder\t\t" + root + "/drives/c/ProgramData/")) << r.out;
#endif
}

// backup copies the data file as saved, ids and states kept, and keeps an existing file
// unless forced.
TEST_F(ProgramDailyTest, BackupCopiesTheSavedDataFile) {
  ProgramResult r = RunKivuidProgram({u"register"}, Dir());
  ASSERT_EQ(0, r.status) << r.out << r.err;
  r = RunKivuidProgram({u"count"}, Dir());
  ASSERT_EQ(0, r.status) << r.err;
  unsigned long long live = 0, deleted = 0;
  ASSERT_EQ(2, std::sscanf(r.out.c_str(), "live\tdeleted\n%llu\t%llu\n", &live, &deleted));
  r = RunKivuidProgram({u"backup", P(u"copy.dat")}, Dir());
  EXPECT_EQ(0, r.status) << r.err;
  std::string copy, file;
  ASSERT_EQ(S_OK, kiv::cli::ReadWholeFile(P(u"copy.dat"), copy));
  const HRESULT present =
      kiv::cli::ReadWholeFile(kiv::cli::MachineDataFolder() + kiv::cli::kDataFileName, file);
  EXPECT_EQ(present == S_OK ? file : std::string("\xFF\xFE", 2), copy);
  EXPECT_NE(std::string::npos,
            r.out.find("\t" + std::to_string(live) + "\t" + std::to_string(deleted) + "\t0\n"))
      << r.out;
  r = RunKivuidProgram({u"backup", P(u"copy.dat")}, Dir());
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("it exists (--force writes over it)")) << r.err;
  r = RunKivuidProgram({u"backup", u"--force", P(u"copy.dat")}, Dir());
  EXPECT_EQ(0, r.status) << r.err;
  r = RunKivuidProgram({u"check", P(u"copy.dat")}, Dir());
  EXPECT_NE(std::string::npos, r.out.find("\nproblems\t\t\t0\n")) << r.out;
}

#if !defined(_WIN32)
// A backup restored into another machine's empty store, and backed up there again, is the
// same file byte for byte: ids, states, purged gaps and times kept.
TEST_F(ProgramDailyTest, BackupAndRestoreBackupRoundTrip) {
  const std::vector<std::u16string> first = {u"--root", plat::HostPath(P(u"first"))};
  const std::vector<std::u16string> second = {u"--root", plat::HostPath(P(u"second"))};
  for (const auto* root : {&first, &second}) {
    ASSERT_EQ(0, RunKivuidProgram(With(*root, {u"-q", u"register"}), Dir()).status);
  }
  // Files by their host paths: each program has a machine root (and so a C:) of its own.
  auto host = [&](const char16_t* name) { return plat::HostPath(P(name)); };
  ASSERT_TRUE(kivtest::WriteBytes(P(u"in.tsv"), "kind\tname\ttime1\tstate\n"
                                                "1\ta\t2012-05-06T07:08:09.125Z\tlive\n"
                                                "2\tb\t2012-05-06T07:08:09Z\tdeleted\n"
                                                "3\tc\t2012-05-06T07:08:09Z\tlive\n"
                                                "4\td\t2012-05-06T07:08:09Z\tlive\n"));
  ProgramResult r = RunKivuidProgram(With(first, {u"-q", u"import", host(u"in.tsv")}), Dir());
  ASSERT_EQ(0, r.status) << r.err;
  ASSERT_EQ(0, RunKivuidProgram(With(first, {u"-q", u"delete", u"--purge", u"3"}), Dir()).status);
  r = RunKivuidProgram(With(first, {u"backup", host(u"one.dat")}), Dir());
  ASSERT_EQ(0, r.status) << r.err;
  r = RunKivuidProgram(With(second, {u"restore-backup", host(u"one.dat")}), Dir());
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("records\tlive\tdeleted\tids\n3\t2\t1\tkept\n", r.out);
  r = RunKivuidProgram(With(second, {u"backup", host(u"two.dat")}), Dir());
  ASSERT_EQ(0, r.status) << r.err;
  std::string one, two;
  ASSERT_EQ(S_OK, kiv::cli::ReadWholeFile(P(u"one.dat"), one));
  ASSERT_EQ(S_OK, kiv::cli::ReadWholeFile(P(u"two.dat"), two));
  EXPECT_TRUE(one == two) << "the second machine's backup differs from the first's";
}

// POSIX hands the arguments over as bytes: one that is not UTF-8 is a usage error naming it,
// not a name with U+FFFD in it.
TEST_F(ProgramDailyTest, AnArgumentThatIsNotUtf8IsNamed) {
  kivtest::StartedProgram add(std::vector<std::string>{"add", "7", "caf\xE9", "now"}, Dir());
  ASSERT_TRUE(add.Started());
  const ProgramResult r = add.Wait(20000);
  EXPECT_EQ(2, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("kivuid: E_INVALIDARG (0x80070057): an argument is out of its range: argument 3 is "
            "not valid UTF-8\n",
            r.err);
}

#endif

// Output that cannot be written is not a success: a pipe whose reader is gone ends kivuid
// quietly with the status SIGPIPE would give (141), after an import has saved what it did and
// said so; any other write failure (a full disk) is named, with status 1.
TEST_F(ProgramDailyTest, OutputThatCannotBeWrittenIsNotASuccess) {
  ProgramResult r = RunKivuidProgram({u"register"}, Dir());
  ASSERT_EQ(0, r.status) << r.out << r.err;
  ASSERT_TRUE(kivtest::WriteBytes(P(u"in.tsv"), "kind\tname\ttime1\n"
                                                "7\tpiped away\t2012-05-06T07:08:09Z\n"));
  struct Case {
    std::vector<std::u16string> args;
    std::string err;  // the start of the error stream
  };
  const Case cases[] = {
      {{u"list"}, ""},
      {{u"list", u"--long"}, ""},
      {{u"count"}, ""},
      {{u"export"}, ""},
      {{u"import", P(u"in.tsv")}, "kivuid import: 1 lines: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::Utf16ToUtf8(c.args[0]));
    r = kivtest::RunKivuidToClosedPipe(c.args, Dir());
    EXPECT_EQ(141, r.status) << r.err;
    EXPECT_EQ(0u, r.err.find(c.err)) << r.err;
    if (c.err.empty()) {
      EXPECT_EQ("", r.err);
    }
  }
#if !defined(_WIN32)
  for (const char16_t* command : {u"list", u"export"}) {
    r = kivtest::RunKivuidToFullDevice({command}, Dir());
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_NE(std::string::npos,
              r.err.find("the output is incomplete: cannot write standard output: "
                         "ERROR_DISK_FULL"))
        << r.err;
  }
#endif
  // The import saved its record; it is purged again for the tests after this one.
  r = RunKivuidProgram({u"find", u"7", u"piped away", u"2012-05-06T07:08:09Z"}, Dir());
  ASSERT_EQ(0, r.status) << r.err;
  const size_t at = r.out.find('\n') + 1;
  const std::string id = r.out.substr(at, r.out.find('\n', at) - at);
  EXPECT_EQ(0, RunKivuidProgram({u"delete", u"--purge", plat::Utf8ToUtf16(id)}, Dir()).status);
}

#if !defined(_WIN32)
DWORD Since(DWORD start) { return plat::GetTickCount() - start; }

// SIGTERM ends a command within a second, with status 143, also one that waits for the store
// while another process holds the save mutex (SIGINT and watch: below).
TEST_F(ProgramDailyTest, SignalsEndAnyCommandWithinASecond) {
  ProgramResult r = RunKivuidProgram({u"register"}, Dir());
  ASSERT_EQ(0, r.status) << r.out << r.err;
  const std::u16string save = u"Global\\KivUidTsbData_Mut_Save";
  HANDLE ready = plat::CreateSemaphoreW(nullptr, 0, 10, u"KivTestKivuidHold");
  ASSERT_NE(nullptr, ready);
  {
    kivtest::ChildProcess holder({"hold", plat::Utf16ToUtf8(save), "KivTestKivuidHold"});
    ASSERT_TRUE(holder.Started());
    ASSERT_EQ(WAIT_OBJECT_0, plat::WaitForSingleObject(ready, 20000));
    kivtest::StartedProgram count({u"count"}, Dir());
    ASSERT_TRUE(count.Started());
    ASSERT_TRUE(kivtest::AwaitBlockedOn(save, 1));
    const DWORD start = plat::GetTickCount();
    count.Signal(SIGTERM);
    r = count.Wait(5000);
    EXPECT_LT(Since(start), 1500u);
    EXPECT_EQ(143, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("interrupted")) << r.err;
    holder.Kill();
  }
  plat::CloseHandle(ready);
}
#endif

#if !defined(_WIN32)
// restore-backup moves a record up to its id through fillers; beside another live instance
// every filler costs saves. SIGINT among the fillers ends it within a second with status 130,
// and the record is not left behind at a filler's id.
TEST_F(ProgramDailyTest, RestoreBackupInterruptedAmongFillersLeavesNoStrayRecord) {
  ProgramResult r = RunKivuidProgram({u"register"}, Dir());
  ASSERT_EQ(0, r.status) << r.out << r.err;
  const std::u16string file = kiv::cli::MachineDataFolder() + kiv::cli::kDataFileName;
  std::string before;
  const HRESULT present = kiv::cli::ReadWholeFile(file, before);
  ASSERT_TRUE(SUCCEEDED(present));
  struct Restore {
    const std::u16string& file;
    const std::string& bytes;
    bool present;
    ~Restore() {
      EXPECT_TRUE(present ? kivtest::WriteBytes(file, bytes) : plat::DeleteFileW(file.c_str()));
    }
  } restore{file, before, present == S_OK};
  ASSERT_EQ(0, RunKivuidProgram({u"count"}, Dir()).status);  // the data folder is made
  ASSERT_TRUE(kivtest::WriteBytes(file, std::string("\xFF\xFE", 2)));  // an empty table
  auto line = [](const char* hex, const char* decimal, const char* name) {
    return std::string("\t0x") + hex + "\t" + decimal + "\t0x00000001\t" + name +
           "\t2012-05-06T07:08:09.000Z\t2012-05-06T07:08:09.000Z\t\r\n";
  };
  ASSERT_TRUE(kivtest::WriteBytes(
      P(u"gap.dat"),
      "\xFF\xFE" + kivtest::Utf16Bytes(plat::Utf8ToUtf16(
                        line("0000000000000001", "0000000000000001", "first") +
                        line("00000000000f4241", "0000000001000001", "after the gap")),
                    false)));
  {
    kiv::cli::CStoreRef other;  // another live instance, in this process
    ASSERT_EQ(S_OK, kiv::cli::ConnectStore(other.Out()));
    LONG live = -1;
    ASSERT_EQ(S_OK, other->GetUidCount(&live));
    ASSERT_EQ(0, live);
    kivtest::StartedProgram restoring({u"restore-backup", P(u"gap.dat")}, Dir());
    ASSERT_TRUE(restoring.Started());
    // Once the first record is saved the fillers of the second have begun.
    const std::string first = kivtest::Utf16Bytes(u"\tfirst\t", false);
    std::string now;
    for (int i = 0; i < 2000 && now.find(first) == std::string::npos; ++i) {
      plat::Sleep(5);
      kiv::cli::ReadWholeFile(file, now);
    }
    plat::Sleep(100);
    const DWORD start = plat::GetTickCount();
    restoring.Signal(SIGINT);
    r = restoring.Wait(5000);
    EXPECT_LT(Since(start), 1500u);
    EXPECT_EQ(130, r.status) << r.err;
    // It saw the signal among the fillers, rather than being ended while it waited.
    EXPECT_NE(std::string::npos, r.err.find("1 records restored")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("interrupted at record 1000001")) << r.err;
  }
  r = RunKivuidProgram({u"find", u"1", u"after the gap", u"2012-05-06T07:08:09Z"}, Dir());
  EXPECT_EQ(1, r.status) << "a stray record: " << r.out;
  r = RunKivuidProgram({u"count"}, Dir());
  EXPECT_EQ("live\tdeleted\n1\t0\n", r.out);
}
#endif

// watch wakes on the change notice: with an hour between its looks at the file, the add of
// another process is a row at once. (POSIX: in a machine root of its own; Windows: the record
// is purged again; so that the machine's store keeps what the other tests expect.)
TEST_F(ProgramDailyTest, WatchWakesOnTheChangeNotice) {
#if defined(_WIN32)
  const std::vector<std::u16string> root;
  ProgramResult r = kivtest::RunProgramCapturing(
      u"C:\\windows\\system32\\regsvr32.exe",
      {u"/s", kivtest::ToolDirectory() + u"KivUidTsbIf64.dll"}, Dir());
#else
  const std::vector<std::u16string> root = {u"--root", plat::HostPath(P(u"watched"))};
  ProgramResult r = RunKivuidProgram(With(root, {u"register"}), Dir());
#endif
  ASSERT_EQ(0, r.status) << r.err;
  kivtest::StartedProgram watch(With(root, {u"watch", u"--interval", u"3600000"}), Dir());
  ASSERT_TRUE(watch.Started());
  // Its header comes after its first read of the file: the add must come after that read (a
  // change before it is no difference), however slowly the machine starts the program.
  auto await = [&](const char* text) {
    std::string shown;
    for (int i = 0; i < 2000 && shown.find(text) == std::string::npos; ++i) {
      plat::Sleep(5);
      kiv::cli::ReadWholeFile(P(u"started.out"), shown);
    }
  };
  await("change\t");
  r = RunKivuidProgram(With(root, {u"add", u"7", u"watched", u"2012-05-06T07:08:09Z"}), Dir());
  ASSERT_EQ(0, r.status) << r.err;
  await("\twatched\t");
  watch.Stop();
  r = watch.Wait(5000);
  EXPECT_EQ(130, r.status) << r.err;
  EXPECT_EQ(0u, r.out.find("change\tid\tstate\t")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\nadded\t")) << r.out;
  const size_t row = r.out.find("\nadded\t");
  EXPECT_NE(std::string::npos, r.out.find("\twatched\t")) << r.out;
#if defined(_WIN32)
  if (row != std::string::npos) {
    const std::string id = r.out.substr(row + 7, r.out.find('\t', row + 7) - row - 7);
    r = RunKivuidProgram({u"delete", u"--purge", plat::Utf8ToUtf16(id)}, Dir());
    EXPECT_EQ(0, r.status) << r.err;
  }
#else
  (void)row;
#endif
}

}  // namespace
