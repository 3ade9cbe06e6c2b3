// The record commands over a real CKivUidTsb: their rows (TSV and JSON), their exit status,
// their messages, and usage errors that leave the store as it was.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kivuid/cli.h"
#include "platform/fault.h"
#include "tests/kivuid/cli_fixture.h"

namespace {

using kivtest::CliResult;

// Runs whole command lines through the fixture's Run and compares the status, output and error
// text that come back, mostly as exact strings. Records last from one Run to the next within a
// test, so the order of the calls matters: ids count up from 1, and later expectations rest on
// what earlier commands added, deleted or purged. AddThree gives several tests the same starting
// rows. Status 1 stands for a command that was understood but failed in whole or in part, status 2
// for a usage error.
class RecordCommandsTest : public kivtest::CliTest {
 protected:
  // Adds kind 7 "photo" at 07:08:09 and two more records; ids 1 to 3.
  void AddThree() {
    // A failing ASSERT in this helper returns from the helper only; the test that called it goes
    // on and fails again at its own checks.
    ASSERT_EQ(0, Run({u"add", u"7", u"photo", u"2012-05-06T07:08:09Z", u"2012-05-06T08:00:00Z"}).status);
    // No TIME2 here or in the next add, so both take the fixture's current time, which the info
    // rows show as 2012-05-06T07:08:09.000Z.
    ASSERT_EQ(0, Run({u"add", u"7", u"photo", u"2012-05-07T07:08:09Z"}).status);
    // The negative kind, the backslashes and the quarter second are there for the output checks:
    // sign, escaping and milliseconds must all survive.
    ASSERT_EQ(0, Run({u"add", u"-1", u"C:\\dir\\file", u"2012-05-08T00:00:00.250Z"}).status);
  }
};

TEST_F(RecordCommandsTest, AddFindsTheRecordAgainByItsKeyWhateverTheZoneItIsWrittenIn) {
  CliResult r = Run({u"add", u"7", u"photo", u"2012-05-06T07:08:09Z", u"2012-05-06T08:00:00Z"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("id\tresult\n1\tadded\n", r.out);
  EXPECT_EQ("", r.err);
  // The same instant at another offset is the same key.
  r = Run({u"add", u"7", u"photo", u"2012-05-06T09:08:09.000+02:00", u"2013-01-01T00:00:00Z"});
  // TIME2 differs from that of record 1 and the answer is still "found": only kind, name and time1
  // make up the key.
  EXPECT_EQ("id\tresult\n1\tfound\n", r.out);
  // One second later is another key, so a second record is made. The --json option is taken before
  // the command here and after it in the tests below.
  r = Run({u"--json", u"add", u"7", u"photo", u"2012-05-06T07:08:10Z"});
  EXPECT_EQ("{\"id\":2,\"result\":\"added\"}\n", r.out);

  r = Run({u"find", u"7", u"photo", u"2012-05-06T07:08:09.000Z"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("id\n1\n", r.out);
  r = Run({u"find", u"8", u"photo", u"2012-05-06T07:08:09Z"});
  EXPECT_EQ(1, r.status);
  // With nothing found, not even the header row is written, so a script reading the output sees no
  // rows at all.
  EXPECT_EQ("", r.out);
  // The time in the message is written from the parsed value, not copied from the argument: the
  // .000 was not typed.
  EXPECT_EQ("kivuid find: no live record has kind 8, name \"photo\" and time1 "
            "2012-05-06T07:08:09.000Z\n",
            r.err);
}

TEST_F(RecordCommandsTest, InfoPrintsEveryColumnAndTimeTwoDefaultsToNow) {
  AddThree();
  // Ids may be given in hexadecimal; 0x2 is record 2.
  CliResult r = Run({u"info", u"1", u"0x2", u"3"});
  EXPECT_EQ(0, r.status) << r.err;
  // The stored name has single backslashes. The row doubles each one, and the C++ literal doubles
  // them once more.
  EXPECT_EQ("id\tstate\tkind\tname\ttime1\ttime2\n"
            "1\tlive\t7\tphoto\t2012-05-06T07:08:09.000Z\t2012-05-06T08:00:00.000Z\n"
            "2\tlive\t7\tphoto\t2012-05-07T07:08:09.000Z\t2012-05-06T07:08:09.000Z\n"
            "3\tlive\t-1\tC:\\\\dir\\\\file\t2012-05-08T00:00:00.250Z\t2012-05-06T07:08:09.000Z\n",
            r.out);
  r = Run({u"info", u"--json", u"3"});
  EXPECT_EQ("{\"id\":3,\"state\":\"live\",\"kind\":-1,\"name\":\"C:\\\\dir\\\\file\","
            "\"time1\":\"2012-05-08T00:00:00.250Z\",\"time2\":\"2012-05-06T07:08:09.000Z\"}\n",
            r.out);

  // An unknown id does not hold back the rows of the others; it adds a message and turns the
  // status to 1.
  r = Run({u"info", u"2", u"99"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(0u, r.out.find("id\tstate"));
  EXPECT_NE(std::string::npos, r.out.find("\n2\tlive"));
  EXPECT_EQ("kivuid info: no record has id 99\n", r.err);
}

TEST_F(RecordCommandsTest, DeleteRestoreAndPurgeReportEveryIdAndTheCountsFollow) {
  AddThree();
  CliResult r = Run({u"delete", u"1", u"99"});
  EXPECT_EQ(1, r.status);
  // Unlike info, delete gives the unknown id a row of its own as well as a message on the error
  // output.
  EXPECT_EQ("id\tresult\n1\tdeleted\n99\tnot found\n", r.out);
  EXPECT_EQ("kivuid delete: no record has id 99\n", r.err);
  EXPECT_EQ("id\tresult\n1\talready deleted\n", Run({u"delete", u"1"}).out);
  // A plain list leaves deleted records out, and --deleted shows those alone.
  EXPECT_EQ("id\n2\n3\n", Run({u"list"}).out);
  EXPECT_EQ("id\n1\n", Run({u"list", u"--deleted"}).out);
  EXPECT_EQ("live\tdeleted\n2\t1\n", Run({u"count"}).out);

  r = Run({u"restore", u"1", u"2"});
  EXPECT_EQ(0, r.status) << r.err;
  // Record 2 was never deleted; restoring it reports "live" and counts as success.
  EXPECT_EQ("id\tresult\n1\trestored\n2\tlive\n", r.out);

  // Purging needs no delete before it: record 3 is still live here.
  EXPECT_EQ("id\tresult\n3\tpurged\n", Run({u"delete", u"--purge", u"3"}).out);
  r = Run({u"restore", u"3"});
  EXPECT_EQ(1, r.status);
  // A purged id is still known, so the answer is "purged" and not "not found", though the restore
  // fails.
  EXPECT_EQ("id\tresult\n3\tpurged\n", r.out);
  EXPECT_EQ("kivuid restore: record 3 is purged and cannot be restored\n", r.err);
  // The purged record is in neither count: of three added, two are live and none is deleted.
  EXPECT_EQ("{\"live\":2,\"deleted\":0}\n", Run({u"count", u"--json"}).out);
  EXPECT_EQ("id\tstate\tkind\tname\ttime1\ttime2\n"
            "1\tlive\t7\tphoto\t2012-05-06T07:08:09.000Z\t2012-05-06T08:00:00.000Z\n"
            "2\tlive\t7\tphoto\t2012-05-07T07:08:09.000Z\t2012-05-06T07:08:09.000Z\n",
            Run({u"list", u"--long"}).out);
}

TEST_F(RecordCommandsTest, UpdateChangesKindNameAndTimeOrSaysUnchanged) {
  AddThree();
  CliResult r = Run({u"update", u"1", u"8", u"Picture", u"-"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("id\tresult\n1\tupdated\n", r.out);
  // Letter case alone is no change; "-" keeps time1.
  EXPECT_EQ("id\tresult\n1\tunchanged\n", Run({u"update", u"1", u"8", u"PICTURE", u"-"}).out);
  // Only time1 differs from the stored record, and that is enough for "updated".
  EXPECT_EQ("id\tresult\n1\tupdated\n",
            Run({u"update", u"1", u"8", u"Picture", u"2020-01-01T00:00:00Z"}).out);
  // TIME2 is still the one given to add; update takes no argument for it and leaves it alone.
  EXPECT_EQ("id\tstate\tkind\tname\ttime1\ttime2\n"
            "1\tlive\t8\tPicture\t2020-01-01T00:00:00.000Z\t2012-05-06T08:00:00.000Z\n",
            Run({u"info", u"1"}).out);
  r = Run({u"update", u"99", u"8", u"x", u"-"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("kivuid update: no record has id 99\n", r.err);
  EXPECT_EQ(0, Run({u"flush"}).status);
}

// Every usage error: status 2, one line naming E_INVALIDARG, nothing on the output, and the
// table as it was.
TEST_F(RecordCommandsTest, BadArgumentsGiveOneMessageStatusTwoAndChangeNothing) {
  AddThree();
  // Leaves one deleted record beside two live ones, so that the comparison covers both states.
  ASSERT_EQ(0, Run({u"delete", u"2"}).status);
  // Two listings are joined because neither shows the whole table by itself.
  const std::string before = Run({u"list", u"--long"}).out + Run({u"list", u"--deleted", u"--long"}).out;
  // Several cases sit one step past a limit: 2147483648 is one above the largest int32,
  // 0x100000000 needs 33 bits, and 18446744073709551616 is 2 to the power 64. In "delete 1 x" the
  // first id is good, so the arguments must all be checked before record 1 is touched.
  const std::vector<std::vector<std::u16string>> cases = {
      {u"add", u"x", u"photo", u"2012-05-06T07:08:09Z"},
      {u"add", u"2147483648", u"photo", u"2012-05-06T07:08:09Z"},
      {u"add", u"0x100000000", u"photo", u"2012-05-06T07:08:09Z"},
      {u"add", u"7", u"", u"2012-05-06T07:08:09Z"},
      {u"add", u"7", u"a\tb", u"2012-05-06T07:08:09Z"},
      {u"add", u"7", u"photo", u"2012-02-30T00:00:00Z"},
      {u"add", u"7", u"photo", u"2012-05-06 07:08:09"},
      {u"add", u"7", u"photo", u"2012-05-06T07:08:09Z", u"tomorrow"},
      {u"add", u"7", u"photo"},
      {u"add", u"7", u"photo", u"2012-05-06T07:08:09Z", u"now", u"extra"},
      {u"find", u"7", u"photo", u"yesterday"},
      {u"info"},
      {u"info", u"0"},
      {u"info", u"1", u"-5x"},
      {u"info", u"18446744073709551616"},
      {u"update", u"1", u"0", u"photo", u"-"},
      {u"update", u"1", u"7", u"", u"-"},
      {u"delete", u"--frob", u"1"},
      {u"delete", u"--purge=yes", u"1"},
      {u"delete", u"1", u"x"},
      {u"restore", u"0x"},
      {u"count", u"1"},
      {u"list", u"--long=1"},
      {u"watch", u"--interval", u"0"},
      {u"watch", u"--interval"},
      {u"check", u"a", u"b"},
      {u"import"},
      {u"frob"},
      {u"--frob"},
  };
  for (const auto& args : cases) {
    std::string line;
    for (const auto& a : args) line += plat::Utf16ToUtf8(a) + " ";
    SCOPED_TRACE(line);
    const CliResult r = Run(args);
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find(": E_INVALIDARG (0x80070057): ")) << r.err;
    // The first line break is the last character, which proves that the message is exactly one
    // line.
    EXPECT_EQ(r.err.size() - 1, r.err.find('\n')) << r.err;
  }
  // kivuid alone prints the usage, as a usage error.
  const CliResult bare = Run({});
  EXPECT_EQ(2, bare.status);
  EXPECT_EQ(0u, bare.err.find("kivuid: the command-line client")) << bare.err;
  EXPECT_NE(std::string::npos, bare.err.find("\n  kivuid import [--keep-going] FILE\n"));
  // Compared once, after all the cases: a difference shows that some case changed the table, but
  // not which.
  EXPECT_EQ(before, Run({u"list", u"--long"}).out + Run({u"list", u"--deleted", u"--long"}).out);
}

TEST_F(RecordCommandsTest, FailuresOfTheStoreAndOfTheConnectionNameTheirCode) {
  {
    // The fault lives in this block only, so that the count below runs without it.
    plat::fault::ScopedFault noMemory("AllocateMemory", ERROR_NOT_ENOUGH_MEMORY, 0, 0);
    const CliResult r = Run({u"add", u"7", u"photo", u"2012-05-06T07:08:09Z"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("kivuid add: cannot add the record: E_OUTOFMEMORY (0x8007000E): memory ran out\n",
              r.err);
  }
  // The failed add left no half-made record behind.
  EXPECT_EQ("live\tdeleted\n0\t0\n", Run({u"count"}).out);

  connectResult = {REGDB_E_CLASSNOTREG};
  const CliResult r = Run({u"count"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  // Only the start and the end of this message are pinned; the text between them is free to
  // change.
  EXPECT_EQ(0u, r.err.find("kivuid count: cannot create the store object"));
  EXPECT_NE(std::string::npos,
            r.err.find(": REGDB_E_CLASSNOTREG (0x80040154): the class is not registered\n"));
}

TEST_F(RecordCommandsTest, EveryCommandHasItsHelp) {
  const CliResult overview = Run({u"--help"});
  EXPECT_EQ(0, overview.status);
  // This list is kept by hand: a new command is covered only once it is added here.
  for (const char16_t* command :
       {u"add", u"find", u"info", u"update", u"delete", u"restore", u"count", u"list", u"flush",
        u"export", u"import", u"check", u"where", u"watch", u"register", u"unregister"}) {
    const std::string name = plat::Utf16ToUtf8(command);
    SCOPED_TRACE(name);
    EXPECT_NE(std::string::npos, overview.out.find("\n  kivuid " + name));
    // Both ways of asking must give the command's own usage on the output, with nothing on the
    // error output.
    for (const auto& args : {std::vector<std::u16string>{command, u"--help"},
                             std::vector<std::u16string>{u"help", command}}) {
      const CliResult r = Run(args);
      EXPECT_EQ(0, r.status);
      EXPECT_EQ(0u, r.out.find("Usage: kivuid " + name)) << r.out;
      EXPECT_EQ("", r.err);
    }
  }
}

}  // namespace
