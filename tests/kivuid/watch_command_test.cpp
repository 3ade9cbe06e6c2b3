// watch: each difference between two versions of the data file is one row, in id order, until
// the wait says stop. The tests write the versions themselves, as the store's saves would.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kivuid/data_files.h"
#include "persistence/record_line.h"
#include "tests/kivuid/cli_fixture.h"

namespace {

using kivtest::CliResult;

class WatchCommandTest : public kivtest::CliTest {
 protected:
  static kiv::UidRecord Record(uint64_t id, const std::u16string& name, int32_t kind = 5,
                               bool deleted = false) {
    kiv::UidRecord r;
    r.id = id;
    r.kind = kind;
    r.name = name;
    r.deleted = deleted;
    r.time1 = 41035.25;
    r.time2 = 41035.5;
    return r;
  }
  // A version of the data file: the records' lines after the byte-order mark, and `extra`.
  void Save(const std::vector<kiv::UidRecord>& records, const std::u16string& extra = u"") {
    std::u16string text;
    for (const kiv::UidRecord& r : records) ASSERT_TRUE(kiv::WriteRecordLine(r, text));
    text += extra;
    ASSERT_TRUE(kivtest::WriteBytes(P(kiv::cli::kDataFileName), kivtest::Utf16Bytes(text)));
  }
};

// Large enough (about 100 KB) that a version that only appends is read from the old end on.
TEST_F(WatchCommandTest, EachAddChangeDeleteRestoreAndPurgeIsOneRow) {
  std::vector<kiv::UidRecord> table;
  for (uint64_t id = 10; id < 510; ++id) table.push_back(Record(id, u"kept"));
  table.push_back(Record(600, u"to delete"));
  // A damaged line is read as the load reads it and does not stop the watch.
  Save(table, u"junk\r\n");
  std::vector<DWORD> waits;
  int round = 0;
  pause = [&](DWORD ms) {
    waits.push_back(ms);
    switch (++round) {
      case 1:  // one line appended
        Save(table, u"junk\r\n" + [] {
          std::u16string t;
          kiv::WriteRecordLine(Record(700, u"new"), t);
          return t;
        }());
        table.push_back(Record(700, u"new"));
        return true;
      case 2:  // a rewrite: two records changed, the junk line (id 0) dropped
        table[500].deleted = true;
        table.back() = Record(700, u"renamed", 6);
        Save(table);
        return true;
      case 3:  // nothing changed: no row
        return true;
      case 4:  // deleted and restored between two reads: one version like the last, no row
        table[500].deleted = true;
        Save(table, u"\r\n");
        table[500].deleted = false;
        Save(table);
        table[500].deleted = true;
        Save(table);
        return true;
      case 5:
        table[500].deleted = false;
        Save(table);
        return true;
      case 6:  // purged: gone from the file
        table.pop_back();
        Save(table);
        return true;
      default:
        return false;
    }
  };
  const CliResult r = Run({u"watch", u"--interval", u"250"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("change\tid\tstate\tkind\tname\ttime1\ttime2\n"
            "added\t700\tlive\t5\tnew\t2012-05-06T06:00:00.000Z\t2012-05-06T12:00:00.000Z\n"
            "purged\t0\tpurged\t\t\t\t\n"  // the junk line is not in the rewrite
            "deleted\t600\tdeleted\t5\tto delete\t2012-05-06T06:00:00.000Z\t2012-05-06T12:00:00.000Z\n"
            "changed\t700\tlive\t6\trenamed\t2012-05-06T06:00:00.000Z\t2012-05-06T12:00:00.000Z\n"
            "restored\t600\tlive\t5\tto delete\t2012-05-06T06:00:00.000Z\t2012-05-06T12:00:00.000Z\n"
            "purged\t700\tpurged\t\t\t\t\n",
            r.out);
  EXPECT_EQ(std::vector<DWORD>(7, 250), waits);
}

TEST_F(WatchCommandTest, JsonRowsTheDefaultIntervalAndAFileMadeAfterTheStart) {
  DWORD interval = 0;
  int round = 0;
  pause = [&](DWORD ms) {
    interval = ms;
    if (++round == 2) return false;
    Save({Record(1, u"a \"quoted\" name")});
    return true;
  };
  const CliResult r = Run({u"watch", u"--json"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(1000u, interval);
  EXPECT_EQ("{\"change\":\"added\",\"id\":1,\"state\":\"live\",\"kind\":5,\"name\":\"a \\\"quoted\\\" "
            "name\",\"time1\":\"2012-05-06T06:00:00.000Z\",\"time2\":\"2012-05-06T12:00:00.000Z\"}\n",
            r.out);
}

}  // namespace
