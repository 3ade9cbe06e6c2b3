// check over data files that each test makes: every kind of damage named with its line and
// column, the companions' states, the exit status, and the files left as they were.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kivuid/data_files.h"
#include "kivuid/text_format.h"
#include "persistence/record_line.h"
#include "platform/console.h"
#include "platform/file.h"
#include "tests/support/hresult.h"
#include "tests/kivuid/cli_fixture.h"

namespace {

using kivtest::CliResult;

// The line a save writes for a record with this id: kind 3, "photo", time1 set, time2 empty.
std::u16string Good(uint64_t id, bool deleted = false) {
  // Every field that is not set here keeps its default, so a new test that needs another value has
  // to set it after this point.
  kiv::UidRecord r;
  r.id = id;
  r.deleted = deleted;
  r.kind = 3;
  r.name = u"photo";
  // 25689 is the second of the day, 7 * 3600 + 8 * 60 + 9; the sum is the same as the fixture's
  // kNow.
  r.time1 = 41035.0 + 25689.0 / 86400.0;  // 2012-05-06T07:08:09Z
  std::u16string line;
  // The function returns a value, which rules out ASSERT_TRUE here; a failed write marks the test
  // as failed but the line is still returned.
  EXPECT_TRUE(kiv::WriteRecordLine(r, line));
  return line;
}

// The canonical line of id 2 with `column` (1..7) replaced.
std::u16string With(int column, std::u16string_view text) {
  const std::u16string line = Good(2);
  std::vector<std::u16string> columns;
  size_t start = 0;
  // Each of the seven columns ends with a tab, the empty ones too, so every find hits. What
  // follows the last tab is only the CR LF, which is not kept and is added again at the end.
  for (int i = 0; i < 7; ++i) {
    const size_t tab = line.find(u'\t', start);
    columns.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  // Columns count from 1 as in the findings, the vector from 0: column 4, the kind, is columns[3].
  // The text goes in as it is; a tab in it would add a column.
  columns[static_cast<size_t>(column - 1)] = text;
  std::u16string out;
  for (const auto& c : columns) out += c + u"\t";
  return out + u"\r\n";
}

// One finding that check must print. A finding without a line or column has nothing between the
// tabs, as in "file\t\t\t"; the detail may be any part of the row's text.
struct Expect {
  std::string row;  // "<item>\t<line>\t<column>\t", the start of the finding's row
  std::string detail;
};

// One file and the complete list of its findings: the test compares their number too, so a case
// that causes an extra finding fails even when all listed ones are there.
struct Case {
  const char* name;
  std::string bytes;
  std::vector<Expect> findings;
};

class CheckCommandTest : public kivtest::CliTest {
 protected:
  std::u16string DataFile() { return P(kiv::cli::kDataFileName); }

  // Replaces the data file and runs check on it by path. Calls within one test share the file,
  // each overwriting the bytes of the one before.
  CliResult CheckFile(const std::string& bytes) {
    EXPECT_TRUE(kivtest::WriteBytes(DataFile(), bytes));
    return Run({u"check", DataFile()});
  }

  // Used after a run to compare the whole file with the bytes written before it, which is how the
  // tests show that check did not alter it.
  std::string Bytes(const std::u16string& path) {
    std::string bytes;
    EXPECT_HR(S_OK, kiv::cli::ReadWholeFile(path, bytes));
    return bytes;
  }
};

TEST_F(CheckCommandTest, ASoundFileGivesItsCountsAndStatusZero) {
  const std::string bytes = kivtest::Utf16Bytes(Good(1) + Good(2, true) + Good(UINT64_MAX));
  const CliResult r = CheckFile(bytes);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ("item\tline\tcolumn\tdetail\n"
            "file\t\t\t" + plat::Utf16ToUtf8(plat::HostPath(DataFile())) + "\n"
            "bytes\t\t\t" + std::to_string(bytes.size()) + "\n"
            "records\t\t\t3\nlive\t\t\t2\ndeleted\t\t\t1\n"
            "new\t\t\tmissing\nbackup\t\t\tmissing\nproblems\t\t\t0\n",
            r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(bytes, Bytes(DataFile()));
}

// Each damaged file is named by its findings, with line and column; check changes nothing.
TEST_F(CheckCommandTest, EveryKindOfDamageIsNamedWithItsLineAndColumn) {
  using kivtest::Utf16Bytes;
  const std::vector<Case> cases = {
      {"id with other characters", Utf16Bytes(Good(1) + With(2, u"0x00000000000002zz")),
       {{"damaged\t2\t2\t", "\"0x00000000000002zz\" is not a number as written: it reads as 0x2"}}},
      {"decimal id disagrees", Utf16Bytes(Good(1) + With(3, u"0000000000000009")),
       {{"damaged\t2\t3\t", "disagrees with column 2 (id 2)"}}},
      {"kind beyond 32 bits", Utf16Bytes(With(4, u"0x123456789")),
       {{"damaged\t1\t4\t", "\"0x123456789\" is not a number as written: it reads as 0xffffffff"}}},
      {"times that read as no time",
       Utf16Bytes(With(6, u"yesterday") + Good(3).replace(79, 0, u"2012-02-30T00:00:00.000Z")),
       {{"damaged\t1\t6\t", "\"yesterday\" is not a date-time: it reads as no time"},
        {"damaged\t2\t7\t", "names no real date-time"}}},
      {"columns missing",
       Utf16Bytes(Good(1) + u"\t0x0000000000000002\t0000000000000002\t0x00000003\tphoto\r\n"),
       {{"damaged\t2\t6\t", "the line has 5 of its 7 columns"}}},
      {"text after the seventh column", Utf16Bytes(Good(1).insert(Good(1).size() - 2, u"extra\t")),
       {{"damaged\t1\t\t", "text after column 7 is not read, and a save drops it: \"extra\\t\""}}},
      {"identifier 0", Utf16Bytes(Good(0) + Good(1)),
       {{"damaged\t1\t2\t", "id 0 is never handed out"}}},
      {"forms a save writes otherwise",
       Utf16Bytes(With(1, u"xD") + Good(3).replace(1, 18, u"0X3") +
                  Good(4).replace(54, 24, u"2012-05-06T09:08:09+02:00")),
       {{"rewritten\t1\t1\t", "\"xD\" reads as deleted; a save writes \"D\""},
        {"rewritten\t2\t2\t", "\"0X3\"; a save writes \"0x0000000000000003\""},
        {"rewritten\t3\t6\t", "a save writes \"2012-05-06T07:08:09.000Z\""}}},
      {"duplicate and out-of-order ids", Utf16Bytes(Good(1) + Good(3) + Good(2) + Good(3)),
       {{"order\t3\t2\t", "id 2 is not above id 3 on line 2"},
        {"duplicate\t4\t2\t", "id 3 is also on line 2"}}},
      {"blank lines, stray line ends, no line end at the end",
       Utf16Bytes(u"\r\n" + Good(1) + u"\r\n\n" + Good(2) + Good(3).substr(0, Good(3).size() - 2)),
       {{"rewritten\t2\t\t", "blank lines or stray CR or LF characters before this line"},
        {"rewritten\t5\t\t", "blank lines or stray CR or LF characters before this line"},
        {"rewritten\t6\t\t", "the last line has no CR LF"}}},
      {"stray line ends after the last line", Utf16Bytes(Good(1) + u"\n\r"),
       {{"rewritten\t2\t\t", "stray CR or LF characters after the last line"}}},
      {"no byte-order mark", Utf16Bytes(Good(1), false),
       {{"file\t\t\t", "does not begin with the byte-order mark FF FE"}}},
      {"big-endian byte-order mark, odd size", "\xFE\xFF" + Utf16Bytes(Good(1), false) + "x",
       {{"file\t\t\t", "the byte-order mark is FE FF (big-endian)"},
        {"file\t\t\t", "the file has an odd size"},
        {"rewritten\t1\t1\t", "reads as live; a save writes \"\""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliResult r = CheckFile(c.bytes);
    EXPECT_EQ(1, r.status);
    size_t rows = 0;
    for (size_t at = r.out.find('\n'); at != std::string::npos; at = r.out.find('\n', at + 1)) ++rows;
    // header, file, bytes, records, live, deleted, new, backup, problems + one per finding
    EXPECT_EQ(9 + c.findings.size(), rows) << r.out;
    EXPECT_NE(std::string::npos,
              r.out.find("problems\t\t\t" + std::to_string(c.findings.size()) + "\n"));
    for (const Expect& e : c.findings) {
      const size_t row = r.out.find("\n" + e.row);
      ASSERT_NE(std::string::npos, row) << e.row << " in\n" << r.out;
      const std::string text = r.out.substr(row + 1, r.out.find('\n', row + 1) - row - 1);
      bool found = text.find(e.detail) != std::string::npos;
      // Two findings may share the start of their rows.
      for (size_t next = r.out.find("\n" + e.row, row + 1); !found && next != std::string::npos;
           next = r.out.find("\n" + e.row, next + 1)) {
        found = r.out.substr(next + 1, r.out.find('\n', next + 1) - next - 1).find(e.detail) !=
                std::string::npos;
      }
      EXPECT_TRUE(found) << e.detail << " in\n" << r.out;
    }
    EXPECT_EQ(c.bytes, Bytes(DataFile()));
  }
}

TEST_F(CheckCommandTest, TheCompanionsTellAStaleNewFileAndARotationCutBetweenItsRenames) {
  const std::string one = kivtest::Utf16Bytes(Good(1));
  const std::string two = kivtest::Utf16Bytes(Good(1) + Good(2));
  ASSERT_TRUE(kivtest::WriteBytes(DataFile(), one));
  ASSERT_TRUE(kivtest::WriteBytes(DataFile() + u".new", two));
  // The machine's data folder is the default file's folder.
  CliResult r = Run({u"check"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.out.find("\nnew\t\t\t" + std::to_string(two.size()) + " bytes, 2 records\n"));
  EXPECT_NE(std::string::npos, r.out.find("\nrotation\t\t\tthe new file is stale"));

  ASSERT_TRUE(plat::MoveFileW(DataFile().c_str(), (DataFile() + u".bak").c_str()));
  r = Run({u"check", DataFile()});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.out.find("\nbytes\t\t\tmissing\n"));
  EXPECT_NE(std::string::npos, r.out.find("\nbackup\t\t\t" + std::to_string(one.size()) + " bytes, 1 records\n"));
  EXPECT_NE(std::string::npos,
            r.out.find("\nrotation\t\t\tthe data file is missing and the new file holds the table "
                       "of a save that was cut between its two renames"));

  ASSERT_TRUE(plat::DeleteFileW((DataFile() + u".new").c_str()));
  // A backup without a data file is damage (no save leaves it): a problem, not an empty table.
  r = Run({u"--json", u"check", DataFile()});
  EXPECT_EQ(1, r.status) << r.out;
  EXPECT_NE(std::string::npos,
            r.out.find("{\"item\":\"rotation\",\"line\":null,\"column\":null,\"detail\":\"the "
                       "data file is missing beside its backup: it was removed from outside"));
  EXPECT_NE(std::string::npos, r.out.find("{\"item\":\"problems\",\"line\":null,\"column\":null,"
                                          "\"detail\":\"1\"}"));
  EXPECT_EQ(one, Bytes(DataFile() + u".bak"));
  // An empty data file beside its backup is the same damage (a save writes at least the mark).
  ASSERT_TRUE(kivtest::WriteBytes(DataFile(), std::string()));
  r = Run({u"check", DataFile()});
  EXPECT_EQ(1, r.status) << r.out;
  EXPECT_NE(std::string::npos,
            r.out.find("\nrotation\t\t\tthe data file is empty beside its backup: it was emptied "
                       "from outside; the next load puts the backup"))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\nproblems\t\t\t1\n")) << r.out;
  ASSERT_TRUE(plat::DeleteFileW(DataFile().c_str()));

  ASSERT_TRUE(plat::DeleteFileW((DataFile() + u".bak").c_str()));
  r = Run({u"check", DataFile()});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(0u, r.err.find("kivuid check: cannot read "));
  EXPECT_NE(std::string::npos, r.err.find(": ERROR_FILE_NOT_FOUND (0x80070002): "));
  // With no file given, a machine without a data file is sound: nothing was saved yet.
  r = Run({u"check"});
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.out.find("nothing was saved yet, the table is empty"));
}

// A long check draws its bar over the lines on a terminal error stream and wipes it before
// the rows, which are the same as without a terminal; none with --quiet or off a terminal.
TEST_F(CheckCommandTest, ALongCheckShowsAProgressBarOnATerminalOnly) {
  std::u16string text;
  for (uint64_t id = 1; id <= 1000; ++id) text += Good(id, id % 10 == 0);
  const std::string bytes = kivtest::Utf16Bytes(text + u"junk\r\n");
  const CliResult plain = CheckFile(bytes);
  EXPECT_EQ(1, plain.status);
  EXPECT_EQ("", plain.err);
  EXPECT_NE(std::string::npos, plain.out.find("records\t\t\t1001\n")) << plain.out;

  Env().errIsTerminal = true;
  const CliResult shown = CheckFile(bytes);
  EXPECT_EQ(plain.status, shown.status);
  EXPECT_EQ(plain.out, shown.out);
  EXPECT_EQ(0u, shown.err.find("\rcheck [                              ] 0% 0/1001"))
      << shown.err;
  EXPECT_NE(std::string::npos, shown.err.find("\rcheck [###############               ] 50% 501/1001"));
  EXPECT_NE(std::string::npos, shown.err.find("] 100% 1001/1001"));
  // The last thing written to the terminal wipes the bar's line.
  const size_t wipe = shown.err.rfind('\r', shown.err.size() - 2);
  ASSERT_NE(std::string::npos, wipe);
  EXPECT_EQ(std::string(70, ' ') + "\r", shown.err.substr(wipe + 1)) << shown.err;
  // A small file and --quiet draw nothing.
  EXPECT_EQ("", CheckFile(kivtest::Utf16Bytes(Good(1))).err);
  EXPECT_EQ("", Run({u"check", u"--quiet", DataFile()}).err);
  Env().errIsTerminal = false;
}

}  // namespace
