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

}  // namespace
