// export and import over a real CKivUidTsb: the round trip of a large table, the report per
// line, refused lines with and without --keep-going, and the progress bar.
#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "datetime/xml_date_time.h"
#include "kivuid/store_calls.h"
#include "kivuid/values.h"
#include "tests/kivuid/cli_fixture.h"

namespace {

using kivtest::CliResult;

// Moves records out of one store and into another as text, and checks the report rows on the
// output and the summary on the error output. Import reads either a file or the fixture's input,
// which stands for standard input, and tells TSV from JSON without an option. The settings input,
// interrupted and the terminal flags stay in force from one Run to the next, so tests reuse them
// or set them back. Fill writes to the store directly, without the command line, for the large
// round trip.
class TransferCommandsTest : public kivtest::CliTest {
 protected:
  // n records with every kind of name the store holds (backslashes, quotes, non-ASCII,
  // surrogate pairs and lone surrogates, control characters), negative and large kinds, times
  // with milliseconds as a load reads them from their text; every seventh record deleted.
  void Fill(int n) {
    const std::u16string names[] = {u"plain", u"C:\\dir\\file.txt", u"quote \" and \\",
                                    u"caf\u00e9 \u65e5\u672c", u"pair \U0001F600",
                                    std::u16string(u"lone \xD800 high"), u"bell \a esc \x1b",
                                    u"  spaced  "};
    for (int i = 0; i < n; ++i) {
      // The number at the end makes every name, and so every key, different; without it a later
      // record could be found as an earlier one instead of added.
      const std::u16string name = names[i % 8] + u" " + kiv::cli::DecimalText(static_cast<uint64_t>(i));
      // Every third kind is zero or negative. The product stays within int32 up to i = 32736;
      // 32737 * 65599 would overflow, which bounds n.
      const int32_t kind = (i % 3 == 0) ? -i : i * 65599;
      const std::u16string digits = kiv::cli::DecimalText(static_cast<uint64_t>(1000 + i % 1000));
      kiv::CXmlDateTime parsed;
      ASSERT_TRUE(parsed.Parse(u"2011-12-10T17:08:" + digits.substr(2) + u"." + digits.substr(1) +
                                   u"Z",
                               false));
      const DATE t1 = parsed.Date() + i / 7;
      uint64_t id = 0;
      bool added = false;
      ASSERT_EQ(S_OK, kiv::cli::AddRecord(Store(), kind, name, t1, 41000.5 + i, id, added));
      // With n = 10000 this takes i = 0, 7, up to 9996, which is 1429 records; the count in the
      // round trip relies on it.
      if (i % 7 == 0) {
        ASSERT_EQ(S_OK, Store()->SetUidState(static_cast<LONGLONG>(id), 1, 1));
      }
    }
  }
};

TEST_F(TransferCommandsTest, TenThousandRecordsGoThroughExportAndImportUnchanged) {
  Fill(10000);
  // The store is filled once. The TSV pass exports that store, and the JSON pass exports the one
  // that the TSV import has just built.
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "tsv");
    std::vector<std::u16string> exportArgs = {u"export"};
    if (json) exportArgs.push_back(u"--json");
    const CliResult first = Run(exportArgs);
    ASSERT_EQ(0, first.status) << first.err;
    // TSV has a header line above its 10000 rows; JSON has one object on each line and no header.
    EXPECT_EQ(std::count(first.out.begin(), first.out.end(), '\n'), json ? 10000 : 10001);

    // Into the old store every line would come back as "found" and prove nothing.
    UseFreshStore();
    CliResult imported;
    if (json) {
      input = first.out;  // through standard input
      imported = Run({u"import", u"-"});
    } else {
      ASSERT_TRUE(kivtest::WriteBytes(P(u"table.tsv"), first.out));
      imported = Run({u"import", P(u"table.tsv")});
    }
    ASSERT_EQ(0, imported.status) << imported.err.substr(0, 400);
    EXPECT_EQ("kivuid import: 10000 lines: 10000 added, 0 found, 0 refused; 10000 of 10000 "
              "changes saved\n",
              imported.err);
    EXPECT_EQ(0u, imported.out.find(json ? "line\tresult\tid\tdetail\n1\tadded\t1\t\n"
                                         : "line\tresult\tid\tdetail\n2\tadded\t1\t\n"));

    const CliResult second = Run(exportArgs);
    // Compared with == inside EXPECT_TRUE so that a failure does not print two exports of 10000
    // records.
    EXPECT_TRUE(first.out == second.out) << "the second export differs from the first";
    // 1429 multiples of 7 lie below 10000, and 10000 - 1429 = 8571 stay live: the deleted state
    // went through the import too.
    EXPECT_EQ("live\tdeleted\n8571\t1429\n", Run({u"count"}).out);
  }
}

TEST_F(TransferCommandsTest, ImportReportsEachLineAndStopsAtTheFirstRefusedOneUnlessToldToGoOn) {
  const std::string file =
      "kind\tname\ttime1\ttime2\tstate\n"
      "7\tphoto\t2012-05-06T07:08:09Z\t2012-05-06T08:00:00Z\tlive\n"
      "x\tphoto\t2012-05-06T07:08:09Z\t\tlive\n"
      "\n"
      "7\tphoto\t2012-05-06T07:08:09Z\t\tdeleted\n"
      "8\tgone\t2012-05-06T07:08:09Z\t\tdeleted\n";
  ASSERT_TRUE(kivtest::WriteBytes(P(u"in.tsv"), file));
  CliResult r = Run({u"import", P(u"in.tsv")});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("line\tresult\tid\tdetail\n2\tadded\t1\t\n"
            "3\trefused\t\tkind is missing or not a 32-bit number: E_INVALIDARG (0x80070057): an "
            "argument is out of its range\n",
            r.out);
  EXPECT_EQ("kivuid import: line 3 refused: kind is missing or not a 32-bit number: E_INVALIDARG "
            "(0x80070057): an argument is out of its range\n"
            "kivuid import: stopped at line 3: the lines before it stay imported (--keep-going "
            "goes on past refused lines)\n"
            "kivuid import: 2 lines: 1 added, 0 found, 1 refused; 1 of 1 changes saved\n",
            r.err);
  EXPECT_EQ("live\tdeleted\n1\t0\n", Run({u"count"}).out);

  r = Run({u"import", u"--keep-going", P(u"in.tsv")});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("line\tresult\tid\tdetail\n2\tfound\t1\t\n"
            "3\trefused\t\tkind is missing or not a 32-bit number: E_INVALIDARG (0x80070057): an "
            "argument is out of its range\n"
            "5\tfound\t1\ta live record has this key: it stays live\n"
            "6\tadded\t2\t\n",
            r.out);
  EXPECT_NE(std::string::npos, r.err.find("4 lines: 1 added, 2 found, 1 refused; 1 of 1 changes saved\n"));
  EXPECT_EQ("live\tdeleted\n1\t1\n", Run({u"count"}).out);
}

// Each line is refused for its own reason, with its line number, and adds nothing.
TEST_F(TransferCommandsTest, RefusedLinesNameTheirReason) {
  struct Case {
    std::string line;
    std::string reason;
  };
  // The empty name in the last case gets through the reading of the line and is refused by the
  // store itself, hence the different wording.
  const Case tsv[] = {
      {"7\tphoto", "the line has 2 fields, the header 3"},
      {"7\tbad \\q escape\t2012-05-06T07:08:09Z", "column name has a bad escape"},
      {"7\tphoto\t2012-13-01T00:00:00Z", "time1 is not a date-time"},
      {"7\tphoto\t9999-12-31T23:59:59.9996Z", "time1 is a time that the data file cannot keep"},
      {"7\t\t2012-05-06T07:08:09Z", "the store refused it: E_INVALIDARG"},
  };
  const Case json[] = {
      {"{\"kind\":7,\"name\":\"photo\"", "members must be separated by , and the object closed by }"},
      {"{\"kind\":7,\"name\":\"a\",\"time1\":\"2012-05-06T07:08:09Z\",\"state\":\"gone\"}",
       "state is neither live nor deleted"},
      {"{\"kind\":7,\"time1\":\"2012-05-06T07:08:09Z\"}", "name is missing"},
      {"{\"kind\":7,\"kind\":8}", "a key appears twice"},
  };
  for (const Case& c : tsv) {
    SCOPED_TRACE(c.line);
    // The columns time2 and state may be left out of the header.
    input = "kind\tname\ttime1\n" + c.line + "\n";
    const CliResult r = Run({u"import", u"-"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.err.find("kivuid import: line 2 refused: " + c.reason)) << r.err;
  }
  for (const Case& c : json) {
    SCOPED_TRACE(c.line);
    input = "{\"kind\":1,\"name\":\"first\",\"time1\":\"2012-05-06T07:08:09Z\"}\n" + c.line + "\n";
    const CliResult r = Run({u"import", u"-"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("kivuid import: line 2 refused: " + c.reason)) << r.err;
  }
  EXPECT_EQ("live\tdeleted\n1\t0\n", Run({u"count"}).out);  // "first", found again each time

  // Without a kind column no row could be read, so the header itself is the error, and no summary
  // follows.
  input = "name\ttime1\nphoto\t2012-05-06T07:08:09Z\n";
  CliResult r = Run({u"import", u"-"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("kivuid import: line 1: the header line has no column kind: E_INVALIDARG (0x80070057): "
            "an argument is out of its range\n",
            r.err);
  r = Run({u"import", P(u"missing.tsv")});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find(": ERROR_FILE_NOT_FOUND (0x80070002): The system cannot "
                                          "find the file specified.\n"));
}

TEST_F(TransferCommandsTest, ALongImportOrExportShowsAProgressBarOnATerminalOnly) {
  std::string file = "kind\tname\ttime1\n";
  for (int i = 0; i < 1000; ++i) file += "1\tn" + std::to_string(i) + "\t2012-05-06T07:08:09Z\n";
  input = file;
  Env().errIsTerminal = true;
  CliResult r = Run({u"import", u"-"});
  EXPECT_EQ(0, r.status);
  // The bar is 30 characters wide, so 500 of 1000 fills 15 of them. The carriage return draws it
  // over the one before.
  EXPECT_NE(std::string::npos, r.err.find("\rimport [###############               ] 50% 500/1000"));
  EXPECT_NE(std::string::npos, r.err.find("] 100% 1000/1000"));
  // The bar is wiped before the summary takes the line.
  EXPECT_NE(std::string::npos, r.err.find("\rkivuid import: 1000 lines: 1000 added"));

  // export: the bar on the terminal, the rows where they go; none when both are the terminal.
  r = Run({u"export"});
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.err.find("\rexport [###############               ] 50% 500/1000"));
  // The header and 1000 rows: no part of the bar got into the output.
  EXPECT_EQ(1001u, static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n')));
  Env().outIsTerminal = true;
  EXPECT_EQ("", Run({u"export"}).err);
  Env().outIsTerminal = false;

  Env().errIsTerminal = false;
  // The input is still the same file, so all 1000 are found, nothing changes and "0 of 0" is
  // saved. The exact match also shows that no bar was drawn.
  r = Run({u"import", u"-"});
  EXPECT_EQ("kivuid import: 1000 lines: 0 added, 1000 found, 0 refused; 0 of 0 changes saved\n",
            r.err);
}

// The interrupt key ends a long import or export between two rows, and says so.
TEST_F(TransferCommandsTest, TheInterruptKeyStopsBetweenRowsWithAMessage) {
  std::string file = "kind\tname\ttime1\n";
  for (int i = 0; i < 10; ++i) file += "1\tn" + std::to_string(i) + "\t2012-05-06T07:08:09Z\n";
  input = file;
  int looks = 0;
  interrupted = [&] { return ++looks > 4; };
  CliResult r = Run({u"import", u"-"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("kivuid import: interrupted at line 6: the lines before it stay imported\n"
            "kivuid import: 4 lines: 4 added, 0 found, 0 refused; 4 of 4 changes saved\n",
            r.err);
  // The counter goes on from 2, so looks 3 and 4 let two rows out and the next one stops the
  // export.
  looks = 2;  // two more looks pass
  r = Run({u"export"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(3, std::count(r.out.begin(), r.out.end(), '\n'));  // the header and two rows
  EXPECT_EQ("kivuid export: interrupted: the export is incomplete\n", r.err);
  // The lambda refers to the local variable looks, and the fixture outlives this body, so it is
  // dropped here.
  interrupted = nullptr;
  EXPECT_EQ("live\tdeleted\n4\t0\n", Run({u"count"}).out);
}

}  // namespace
