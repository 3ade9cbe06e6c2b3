// The kivuid program itself, run as a child process: its arguments read as UTF-16, its
// output written as UTF-8, its exit statuses, and check of a data file the test made.
#include <string>

#include "gtest/gtest.h"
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

}  // namespace
