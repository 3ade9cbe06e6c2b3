// watch: every change between two looks at the store is one row, in id order, until the pause
// says stop.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kivuid/store_calls.h"
#include "tests/kivuid/cli_fixture.h"

namespace {

using kivtest::CliResult;

// Runs the watch command against a real store, with the test's pause callback standing in for the
// wait between two looks. The callback edits the store and returns true to ask for another look,
// or false to end the run. What it changed in one round must show up as rows in the captured
// output.
class WatchCommandTest : public kivtest::CliTest {
 protected:
  uint64_t Add(const std::u16string& name) {
    uint64_t id = 0;
    bool added = false;
    // Kind 5 and these two times give the 06:00 and 12:00 columns in the expected rows: .25 and .5
    // are fractions of a day.
    EXPECT_EQ(S_OK, kiv::cli::AddRecord(Store(), 5, name, 41035.25, 41035.5, id, added));
    return id;
  }
};

TEST_F(WatchCommandTest, EachAddChangeDeleteRestoreAndPurgeIsOneRow) {
  Add(u"kept");       // 1: there before watch starts, never printed
  Add(u"to delete");  // 2
  std::vector<DWORD> pauses;
  int round = 0;
  pause = [&](DWORD ms) {
    pauses.push_back(ms);
    switch (++round) {
      case 1:
        Add(u"new");  // 3
        return true;
      // The rename of 3 comes before the delete of 2, yet the row for 2 is expected first, because
      // rows follow id order within a look.
      case 2: {
        kiv::cli::CBstr name(u"renamed");
        LONGLONG idOut = 0;
        // The 0.0 leaves time1 as it was: the changed row still shows 06:00.
        EXPECT_EQ(S_OK, Store()->UpdateUid(3, 6, name.Get(), 0.0, &idOut));
        EXPECT_EQ(S_OK, Store()->DeleteUid(2, VARIANT_FALSE));
        return true;
      }
      case 3:
        return true;  // nothing changed: no row
      case 4:
        EXPECT_EQ(S_OK, Store()->SetUidState(2, 1, 0));
        return true;
      case 5:
        // VARIANT_TRUE purges, so the row can only show the values last seen: live, kind 6,
        // renamed.
        EXPECT_EQ(S_OK, Store()->DeleteUid(3, VARIANT_TRUE));
        return true;
      default:
        return false;
    }
  };
  const CliResult r = Run({u"watch", u"--interval", u"250"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("change\tid\tstate\tkind\tname\ttime1\ttime2\n"
            "added\t3\tlive\t5\tnew\t2012-05-06T06:00:00.000Z\t2012-05-06T12:00:00.000Z\n"
            "deleted\t2\tdeleted\t5\tto delete\t2012-05-06T06:00:00.000Z\t2012-05-06T12:00:00.000Z\n"
            "changed\t3\tlive\t6\trenamed\t2012-05-06T06:00:00.000Z\t2012-05-06T12:00:00.000Z\n"
            "restored\t2\tlive\t5\tto delete\t2012-05-06T06:00:00.000Z\t2012-05-06T12:00:00.000Z\n"
            "purged\t3\tlive\t6\trenamed\t2012-05-06T06:00:00.000Z\t2012-05-06T12:00:00.000Z\n",
            r.out);
  // Five rounds return true and the sixth false, so six pauses.
  EXPECT_EQ(std::vector<DWORD>(6, 250), pauses);
}

TEST_F(WatchCommandTest, JsonRowsAndTheDefaultInterval) {
  DWORD interval = 0;
  int round = 0;
  pause = [&](DWORD ms) {
    interval = ms;
    // Stops before a second add, so one object is expected.
    if (++round == 2) return false;
    Add(u"a \"quoted\" name");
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
