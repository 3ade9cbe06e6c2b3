// The kivuid program itself, run as a child process: its arguments read as UTF-16, its
// output written as UTF-8, its exit statuses, and check of a data file the test made.
#include <cstdio>
#include <string>

#include "gtest/gtest.h"
#include "kivuid/values.h"
#include "kivuid/data_files.h"
#include "tests/kivuid/cli_fixture.h"
#include "tests/kivuid/program_run.h"

namespace {

class ProgramTest : public kivtest::CliTest {};

TEST_F(ProgramTest, CheckHelpAndUsageErrorsThroughTheRealProgram) {
  const std::u16string file = P(kiv::cli::kDataFileName);
  const std::u16string good =
      u"\t0x0000000000000001\t0000000000000001\t0x00000003\tcaf\u00e9 \u65e5\t"
      u"2012-05-06T07:08:09.000Z\t\t\r\n";
  ASSERT_TRUE(kivtest::WriteBytes(file, kivtest::Utf16Bytes(good)));
  kivtest::ProgramResult r = kivtest::RunKivuidProgram({u"check", file}, Dir());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("\nrecords\t\t\t1\n")) << r.out;
  EXPECT_EQ("", r.err);

  ASSERT_TRUE(kivtest::WriteBytes(file, kivtest::Utf16Bytes(good + good)));
  r = kivtest::RunKivuidProgram({u"check", file}, Dir());
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.out.find("\nduplicate\t2\t2\tid 1 is also on line 1\n")) << r.out;

  r = kivtest::RunKivuidProgram({u"check", u"--help"}, Dir());
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(0u, r.out.find("Usage: kivuid check [FILE]\n"));

  // A non-ASCII argument comes back in the message as it was typed.
  r = kivtest::RunKivuidProgram({u"info", u"\u00fcber"}, Dir());
  EXPECT_EQ(2, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("kivuid info: E_INVALIDARG (0x80070057): an argument is out of its range: ID "
            "\"\xC3\xBC" "ber\" is not an identifier (1 to 2^64-1, decimal or 0x hexadecimal) "
            "(see kivuid info --help)\n",
            r.err);
}

// The real program through the real component: registered with its own command (the library
// beside it), records added by one process are found, deleted and restored by others, and the
// data file they leave checks sound.
TEST_F(ProgramTest, RecordsOfOneProcessAreSeenByTheNextThroughTheComponent) {
  kivtest::ProgramResult r = kivtest::RunKivuidProgram({u"register"}, Dir());
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("registered")) << r.out;

  r = kivtest::RunKivuidProgram({u"add", u"7", u"end to end", u"2012-05-06T07:08:09Z"}, Dir());
  ASSERT_EQ(0, r.status) << r.err;
  const size_t line = r.out.find('\n');
  ASSERT_NE(std::string::npos, line) << r.out;
  const std::string row = r.out.substr(line + 1);
  const std::string id = row.substr(0, row.find('\t'));
  EXPECT_NE(std::string::npos, row.find("added")) << r.out;

  r = kivtest::RunKivuidProgram({u"find", u"7", u"end to end", u"2012-05-06T07:08:09Z"}, Dir());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("id\n" + id + "\n", r.out);

  const std::u16string wideId(id.begin(), id.end());
  r = kivtest::RunKivuidProgram({u"delete", wideId}, Dir());
  EXPECT_EQ(0, r.status) << r.err;
  r = kivtest::RunKivuidProgram({u"list", u"--deleted"}, Dir());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("\n" + id + "\n")) << r.out;
  r = kivtest::RunKivuidProgram({u"restore", wideId}, Dir());
  EXPECT_EQ(0, r.status) << r.err;
  r = kivtest::RunKivuidProgram({u"count"}, Dir());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("live\tdeleted\n1\t0\n", r.out);

  r = kivtest::RunKivuidProgram({u"check"}, Dir());
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("\nproblems\t\t\t0\n")) << r.out;

  r = kivtest::RunKivuidProgram({u"unregister"}, Dir());
  EXPECT_EQ(0, r.status) << r.out << r.err;
  r = kivtest::RunKivuidProgram({u"count"}, Dir());
  EXPECT_EQ(1, r.status) << "no class registered any more: " << r.out;
  EXPECT_NE(std::string::npos, r.err.find("REGDB_E_CLASSNOTREG")) << r.err;
}

// The live and deleted counts that "kivuid count" prints.
bool ReadCounts(const std::string& out, uint64_t* live, uint64_t* deleted) {
  return std::sscanf(out.c_str(), "live\tdeleted\n%llu\t%llu\n",
                     reinterpret_cast<unsigned long long*>(live),
                     reinterpret_cast<unsigned long long*>(deleted)) == 2;
}

// Every record command of the real program through the component registered by the platform's
// own tool (regsvr32 on Windows; kivuid register elsewhere), each step a process of its own:
// 10,000 records imported come back unchanged from export and are found by a second import,
// and info, update, find, delete --purge, list --long, count, flush, where and check answer
// with their rows and statuses. Records that other tests left in the machine's store stay.
TEST_F(ProgramTest, EveryRecordCommandThroughTheRegisteredComponent) {
  using kivtest::ProgramResult;
#if defined(_WIN32)
  ProgramResult r = kivtest::RunProgramCapturing(
      u"C:\\windows\\system32\\regsvr32.exe",
      {u"/s", kivtest::ToolDirectory() + u"KivUidTsbIf64.dll"}, Dir());
#else
  ProgramResult r = kivtest::RunKivuidProgram({u"register"}, Dir());
#endif
  ASSERT_EQ(0, r.status) << r.out << r.err;
  r = kivtest::RunKivuidProgram({u"count"}, Dir());
  uint64_t live = 0, deleted = 0;
  ASSERT_TRUE(ReadCounts(r.out, &live, &deleted)) << r.out << r.err;
  r = kivtest::RunKivuidProgram({u"export"}, Dir());
  ASSERT_EQ(0, r.status) << r.err;
  const std::string exportedBefore = r.out;

  constexpr int kRecords = 10000;
  std::u16string rows;
  for (int i = 0; i < kRecords; ++i) {
    const std::u16string n = kiv::cli::DecimalText(static_cast<uint64_t>(i));
    const std::u16string sec = kiv::cli::DecimalText(static_cast<uint64_t>(10 + i % 50));
    const uint64_t kind = i % 3 == 0 ? 1 + i % 11 : i % 11;  // negative for every third
    rows += (i % 3 == 0 ? u"-" : u"") + kiv::cli::DecimalText(kind) +
            u"\tr" + n + u" caf\u00e9 \u65e5\t2012-05-06T07:08:" + sec + u".000Z\t" +
            u"2013-01-01T00:00:00.000Z\t" + (i % 7 == 0 ? u"deleted" : u"live") + u"\n";
  }
  const std::string header = "kind\tname\ttime1\ttime2\tstate\n";
  const std::string rowBytes = plat::Utf16ToUtf8(rows);
  ASSERT_TRUE(kivtest::WriteBytes(P(u"table.tsv"), header + rowBytes));
  r = kivtest::RunKivuidProgram({u"import", P(u"table.tsv")}, Dir());
  ASSERT_EQ(0, r.status) << r.err.substr(0, 400);
  EXPECT_EQ("kivuid import: 10000 lines: 10000 added, 0 found, 0 refused\n", r.err);
  unsigned long long first = 0;
  ASSERT_EQ(1, std::sscanf(r.out.c_str(), "line\tresult\tid\tdetail\n2\tadded\t%llu\t", &first))
      << r.out.substr(0, 200);
  r = kivtest::RunKivuidProgram({u"export"}, Dir());
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(exportedBefore + rowBytes == r.out) << "the export is not the rows imported";
  // A second import finds every line: a deleted row finds the deleted record of its key.
  r = kivtest::RunKivuidProgram({u"import", P(u"table.tsv")}, Dir());
  EXPECT_EQ(0, r.status) << r.err.substr(0, 400);
  EXPECT_EQ("kivuid import: 10000 lines: 0 added, 10000 found, 0 refused\n", r.err);

  const std::u16string second = kiv::cli::DecimalText(first + 1);
  const std::u16string third = kiv::cli::DecimalText(first + 2);
  const std::string secondText = plat::Utf16ToUtf8(second);
  r = kivtest::RunKivuidProgram({u"info", second}, Dir());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("id\tstate\tkind\tname\ttime1\ttime2\n" + secondText +
                "\tlive\t1\tr1 caf\xC3\xA9 \xE6\x97\xA5\t2012-05-06T07:08:11.000Z\t"
                "2013-01-01T00:00:00.000Z\n",
            r.out);
  r = kivtest::RunKivuidProgram({u"update", second, u"5", u"renamed", u"2012-05-06T07:08:09Z"},
                                Dir());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("id\tresult\n" + secondText + "\tupdated\n", r.out);
  r = kivtest::RunKivuidProgram({u"find", u"5", u"renamed", u"2012-05-06T07:08:09Z"}, Dir());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("id\n" + secondText + "\n", r.out);
  r = kivtest::RunKivuidProgram({u"delete", u"--purge", third}, Dir());
  EXPECT_EQ(0, r.status) << r.err;
  r = kivtest::RunKivuidProgram({u"info", third}, Dir());  // gone with the next load
  EXPECT_EQ(1, r.status) << r.out;
  EXPECT_EQ(0u, r.err.find("kivuid info: ")) << r.err;
  r = kivtest::RunKivuidProgram({u"list", u"--long"}, Dir());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos,
            r.out.find("\n" + secondText + "\tlive\t5\trenamed\t2012-05-06T07:08:09.000Z\t"));
  // One import's 8,571 live and 1,429 deleted rows, less the purged record.
  r = kivtest::RunKivuidProgram({u"count", u"--json"}, Dir());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("{\"live\":" + std::to_string(live + 8570) + ",\"deleted\":" +
                std::to_string(deleted + 1429) + "}\n",
            r.out);
  r = kivtest::RunKivuidProgram({u"flush"}, Dir());
  EXPECT_EQ(0, r.status) << r.err;
  r = kivtest::RunKivuidProgram({u"where"}, Dir());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0u, r.out.find("name\tsize\tpath\nfolder\t\t")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("UidTsb.dat\tmissing")) << r.out;
  r = kivtest::RunKivuidProgram({u"check"}, Dir());
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("\nproblems\t\t\t0\n")) << r.out;

#if defined(_WIN32)
  r = kivtest::RunProgramCapturing(u"C:\\windows\\system32\\regsvr32.exe",
                                   {u"/s", u"/u", kivtest::ToolDirectory() + u"KivUidTsbIf64.dll"},
                                   Dir());
#else
  r = kivtest::RunKivuidProgram({u"unregister"}, Dir());
#endif
  EXPECT_EQ(0, r.status) << r.out << r.err;
}

}  // namespace
