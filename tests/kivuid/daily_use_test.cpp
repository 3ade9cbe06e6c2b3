// kivuid in daily use, in-process over a real CKivUidTsb: every change saved before it is
// reported, a second import that finds what the first added, the store's own rule for names,
// messages that name the real cause and the path as typed, and the options every command has.
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kivuid/store_calls.h"
#include "persistence/record_line.h"
#include "platform/console.h"
#include "tests/kivuid/cli_fixture.h"

namespace {

using kivtest::CliResult;

constexpr HRESULT kDiskFull = static_cast<HRESULT>(0x80070070u);  // ERROR_DISK_FULL

// A store whose saves fail while `failSaves` is set, as on a full disk: the change stays in
// memory and Flush gives the save's result.
class CFullDiskStore : public kiv::CUidStore {
 public:
  bool failSaves = false;

 protected:
  HRESULT Commit(bool notifyAll) override {
    if (notifyAll && failSaves && dirty) return kDiskFull;
    return CUidStore::Commit(notifyAll);
  }
};

class DailyUseTest : public kivtest::CliTest {
 protected:
  CFullDiskStore* UseFullDiskStore() {
    auto store = std::make_unique<CFullDiskStore>();
    CFullDiskStore* p = store.get();
    UseStore(std::move(store));
    return p;
  }
};

// Each command that changes the store fails with the save's result, and reports nothing done,
// when its change cannot be saved (import: below).
TEST_F(DailyUseTest, AChangeThatCannotBeSavedIsAFailureNotADoneRow) {
  CFullDiskStore* store = UseFullDiskStore();
  ASSERT_EQ(0, Run({u"add", u"7", u"kept", u"2012-05-06T07:08:09Z"}).status);
  ASSERT_EQ(0, Run({u"add", u"7", u"deleted", u"2012-05-06T07:08:09Z"}).status);
  ASSERT_EQ(0, Run({u"delete", u"2"}).status);
  ASSERT_EQ(0, Run({u"add", u"7", u"found", u"2012-05-06T07:08:09Z"}).status);
  store->failSaves = true;
  const std::vector<std::vector<std::u16string>> cases = {
      {u"add", u"7", u"new", u"2012-05-06T07:08:09Z"},
      {u"update", u"1", u"8", u"renamed", u"-"},
      {u"delete", u"1"},
      {u"restore", u"2"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(plat::Utf16ToUtf8(args[0]));
    const CliResult r = Run(args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(std::string::npos, r.out.find("\t")) << "no result row: " << r.out;
    EXPECT_NE(std::string::npos, r.err.find("ERROR_DISK_FULL (0x80070070)")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("not on disk")) << r.err;
    // Not said to be lost: the store's last save as kivuid ends may still write it.
    EXPECT_EQ(std::string::npos, r.err.find("lost")) << r.err;
  }
  // A record found changes nothing and needs no save.
  EXPECT_EQ(0, Run({u"add", u"7", u"found", u"2012-05-06T07:08:09Z"}).status);
}

TEST_F(DailyUseTest, ImportSavesAndItsSummarySaysHowManyChangesAreOnDisk) {
  CFullDiskStore* store = UseFullDiskStore();
  input = "kind\tname\ttime1\n7\ta\t2012-05-06T07:08:09Z\n7\tb\t2012-05-06T07:08:09Z\n";
  CliResult r = Run({u"import", u"-"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("kivuid import: 2 lines: 2 added, 0 found, 0 refused; 2 of 2 changes saved\n", r.err);
  store->failSaves = true;
  input = "kind\tname\ttime1\n7\tc\t2012-05-06T07:08:09Z\n";
  r = Run({u"import", u"-"});
  EXPECT_EQ(1, r.status);
  // No row says added for a change that is not on disk.
  EXPECT_EQ("line\tresult\tid\tdetail\n", r.out);
  EXPECT_EQ("kivuid import: 1 lines: 1 added, 0 found, 0 refused; 0 of 1 changes saved\n"
            "kivuid import: 1 changes are not on disk: the save failed: ERROR_DISK_FULL "
            "(0x80070070): There is not enough space on the disk.\n",
            r.err);
}

// A line is found when a record of its state holds its key: a deleted line finds the deleted
// record the first import added, so a second import of the same file adds nothing.
TEST_F(DailyUseTest, ASecondImportFindsDeletedRecordsToo) {
  input = "kind\tname\ttime1\tstate\n"
          "7\tlive one\t2012-05-06T07:08:09Z\tlive\n"
          "7\tgone\t2012-05-06T07:08:09Z\tdeleted\n"
          "7\tgone\t2012-05-06T07:08:09Z\tdeleted\n"  // the same key twice in one file
          "7\tlive one\t2012-05-06T07:08:09Z\tdeleted\n";
  CliResult r = Run({u"import", u"-"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("line\tresult\tid\tdetail\n2\tadded\t1\t\n3\tadded\t2\t\n4\tfound\t2\t\n"
            "5\tfound\t1\ta live record has this key: it stays live\n",
            r.out);
  r = Run({u"import", u"-"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("4 lines: 0 added, 4 found, 0 refused")) << r.err;
  EXPECT_EQ("live\tdeleted\n1\t1\n", Run({u"count"}).out);
}

// A name is refused only where the store refuses it (a tab, a CR LF pair), and text that is
// not UTF-8 is refused with its line, not read as U+FFFD.
TEST_F(DailyUseTest, NamesFollowTheStoresRuleAndBadUtf8IsRefusedByLine) {
  struct Case {
    std::u16string name;
    int status;
  };
  const Case cases[] = {{u"lone\rcr", 0}, {u"lone\nlf", 0}, {u"tab\there", 2}, {u"cr\r\nlf", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::Utf16ToUtf8(c.name));
    const CliResult r = Run({u"add", u"7", c.name, u"2012-05-06T07:08:09Z"});
    EXPECT_EQ(c.status, r.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(0, Run({u"find", u"7", c.name, u"2012-05-06T07:08:09Z"}).status);
    }
  }
  input = "kind\tname\ttime1\n7\tok\t2012-05-06T07:08:09Z\n7\tbad \xC3\x28\t2012-05-06T07:08:09Z\n"
          "7\tover\xC0\xAFlong\t2012-05-06T07:08:09Z\n7\tcaf\xC3\xA9\t2012-05-06T07:08:09Z\n";
  const CliResult r = Run({u"import", u"--keep-going", u"-"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("line 3 refused: the line is not UTF-8")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("line 4 refused: the line is not UTF-8")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("4 lines: 2 added, 0 found, 2 refused")) << r.err;
  // An imported name that the store cannot keep is refused with the reason, as add refuses it.
  input = "kind\tname\ttime1\n7\ttab\\there\t2012-05-06T07:08:09Z\n"
          "7\tcr\\r\\nlf\t2012-05-06T07:08:09Z\n7\t\t2012-05-06T07:08:09Z\n";
  const CliResult names = Run({u"import", u"--keep-going", u"-"});
  EXPECT_EQ(1, names.status);
  EXPECT_NE(std::string::npos,
            names.err.find("line 2 refused: the store refused it: E_INVALIDARG (0x80070057): an "
                           "argument is out of its range: the name holds a tab or a CR LF pair"))
      << names.err;
  EXPECT_NE(std::string::npos,
            names.err.find("line 3 refused: the store refused it: E_INVALIDARG (0x80070057): an "
                           "argument is out of its range: the name holds a tab or a CR LF pair"))
      << names.err;
  EXPECT_NE(std::string::npos, names.err.find("line 4 refused: the store refused it: E_INVALIDARG "
                                              "(0x80070057): an argument is out of its range: "
                                              "the name is empty"))
      << names.err;
}

// Each failure to read a file names the real cause and the path as the user wrote it.
TEST_F(DailyUseTest, ReadFailuresNameTheCauseAndThePathAsTyped) {
#if defined(_WIN32)
  const std::u16string missing = u"C:\\nonexistent\\x.dat";
#else
  const std::u16string missing = u"/nonexistent/x.dat";
#endif
  const std::u16string folder = Dir();
  struct Case {
    std::vector<std::u16string> args;
    std::string err;
  };
  const Case cases[] = {
      {{u"import", folder},
       "kivuid import: cannot read " + plat::Utf16ToUtf8(folder) +
           " (it is a folder): ERROR_DIRECTORY_NOT_SUPPORTED (0x80070150)"},
      {{u"import", missing},
       "kivuid import: cannot read " + plat::Utf16ToUtf8(missing) + ": ERROR_"},
      {{u"check", missing},
       "kivuid check: cannot read " + plat::Utf16ToUtf8(missing) + ": ERROR_"},
      {{u"check", folder},
       "kivuid check: cannot read " + plat::Utf16ToUtf8(folder) + " (it is a folder)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const CliResult r = Run(c.args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.err.find(c.err)) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("data folder")) << r.err;
  }
  // "-" reads standard input wherever a file is read.
  input = std::string("\xFF\xFE", 2);
  const CliResult r = Run({u"check", u"-"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0u, r.out.find("item\tline\tcolumn\tdetail\nfile\t\t\t-\n")) << r.out;
}

// A backup that cannot be written says why: a folder is a folder (with --force as well), an
// existing file needs --force, no FILE at all is a usage error.
TEST_F(DailyUseTest, BackupWriteFailuresNameTheCause) {
  const std::u16string folder = Dir();
  const std::string shown = plat::Utf16ToUtf8(folder);
  ASSERT_TRUE(kivtest::WriteBytes(P(u"kept.dat"), "old"));
  struct Case {
    std::vector<std::u16string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{u"backup", folder}, 1, "kivuid backup: cannot write " + shown + " (it is a folder): "},
      {{u"backup", u"--force", folder},
       1,
       "kivuid backup: cannot write " + shown + " (it is a folder): "},
      {{u"backup", P(u"kept.dat")},
       1,
       "kivuid backup: cannot write " + plat::Utf16ToUtf8(P(u"kept.dat")) +
           ": it exists (--force writes over it)"},
      {{u"backup", u""}, 2, "kivuid backup: E_INVALIDARG (0x80070057): an argument is out of its "
                            "range: FILE must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const CliResult r = Run(c.args);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(0u, r.err.find(c.err)) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("may not read")) << r.err;
  }
}

TEST_F(DailyUseTest, TheOptionsOfEveryCommand) {
  // --no-header, --quiet and -q, -h.
  CliResult r = Run({u"--no-header", u"add", u"7", u"a", u"2012-05-06T07:08:09Z"});
  EXPECT_EQ("1\tadded\n", r.out);
  r = Run({u"add", u"--quiet", u"7", u"b", u"2012-05-06T07:08:09Z"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.out + r.err);
  input = "kind\tname\ttime1\n7\tc\t2012-05-06T07:08:09Z\n";
  r = Run({u"-q", u"import", u"-"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.out + r.err);
  EXPECT_EQ("id\n1\n2\n3\n", Run({u"list"}).out);
  r = Run({u"list", u"-h"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(0u, r.out.find("Usage: kivuid list"));
  // A mistyped command: the nearest ones.
  struct Typo {
    const char16_t* typed;
    const char* closest;
  };
  const Typo typos[] = {{u"lsit", "(did you mean list?)"},
                        {u"imprt", "(did you mean import?)"},
                        {u"re", "(did you mean restore or restore-backup or register?)"},
                        {u"zzzzzz", nullptr}};
  for (const Typo& t : typos) {
    r = Run({t.typed});
    EXPECT_EQ(2, r.status);
    if (t.closest != nullptr) {
      EXPECT_NE(std::string::npos, r.err.find(t.closest)) << r.err;
    } else {
      EXPECT_EQ(std::string::npos, r.err.find("did you mean")) << r.err;
    }
  }
  // On a terminal import shows the bar and the summary, not a row per line; --verbose rows;
  // rows are aligned columns there.
  Env().outIsTerminal = true;
  input = "kind\tname\ttime1\n7\td\t2012-05-06T07:08:09Z\n";
  r = Run({u"import", u"-"});
  EXPECT_EQ("", r.out);
  r = Run({u"import", u"--verbose", u"-"});
  EXPECT_EQ("line  result  id  detail\n2     found   4\n", r.out);
  r = Run({u"info", u"1", u"4"});
  EXPECT_EQ("id  state  kind  name  time1                     time2\n"
            "1   live   7     a     2012-05-06T07:08:09.000Z  2012-05-06T07:08:09.000Z\n"
            "4   live   7     d     2012-05-06T07:08:09.000Z  2012-05-06T07:08:09.000Z\n",
            r.out);
  EXPECT_EQ("{\"live\":4,\"deleted\":0}\n", Run({u"--json", u"count"}).out);
}

// restore-backup puts a backup's records back with their own ids and states: skipped ids stay
// unused, a deleted record beside a live one of the same key comes back too; refused for a
// store that is not empty (unless forced: new ids) and for a damaged file.
TEST_F(DailyUseTest, RestoreBackupKeepsIdsAndStates) {
  auto record = [](uint64_t id, const std::u16string& name, bool deleted) {
    kiv::UidRecord r;
    r.id = id;
    r.kind = -3;
    r.name = name;
    r.deleted = deleted;
    r.time1 = 41035.25;
    r.time2 = 41035.5 + static_cast<double>(id);
    return r;
  };
  std::u16string text;
  for (const kiv::UidRecord& r : {record(2, u"two", false), record(5, u"same key", true),
                                  record(7, u"same key", false), record(8, u"gone", true)}) {
    ASSERT_TRUE(kiv::WriteRecordLine(r, text));
  }
  ASSERT_TRUE(kivtest::WriteBytes(P(u"b.dat"), kivtest::Utf16Bytes(text)));
  CliResult r = Run({u"restore-backup", P(u"b.dat")});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("records\tlive\tdeleted\tids\n4\t2\t2\tkept\n", r.out);
  r = Run({u"info", u"2", u"5", u"7", u"8"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("id\tstate\tkind\tname\ttime1\ttime2\n"
            "2\tlive\t-3\ttwo\t2012-05-06T06:00:00.000Z\t2012-05-08T12:00:00.000Z\n"
            "5\tdeleted\t-3\tsame key\t2012-05-06T06:00:00.000Z\t2012-05-11T12:00:00.000Z\n"
            "7\tlive\t-3\tsame key\t2012-05-06T06:00:00.000Z\t2012-05-13T12:00:00.000Z\n"
            "8\tdeleted\t-3\tgone\t2012-05-06T06:00:00.000Z\t2012-05-14T12:00:00.000Z\n",
            r.out);
  EXPECT_EQ("id\n2\n7\n", Run({u"list"}).out);
  // The skipped ids went to fillers, purged (this store keeps them until a save it never makes).
  EXPECT_EQ("id\n5\n8\n", Run({u"list", u"--deleted"}).out);

  r = Run({u"restore-backup", P(u"b.dat")});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("the store is not empty (2 live, 2 deleted)")) << r.err;
  r = Run({u"restore-backup", u"--force", P(u"b.dat")});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("\tnew\n")) << r.out;
  EXPECT_EQ("live\tdeleted\n2\t2\n", Run({u"count"}).out) << "each record found, as import finds";

  UseFreshStore();
  ASSERT_TRUE(kivtest::WriteBytes(P(u"b.dat"), kivtest::Utf16Bytes(text + u"junk\r\n")));
  r = Run({u"restore-backup", P(u"b.dat")});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("problems")) << r.err;
  EXPECT_EQ("live\tdeleted\n0\t0\n", Run({u"count"}).out);
}

}  // namespace
