// check's warning for a data file near the size a load can read, and its progress callback.
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "kivuid/data_check.h"

namespace {

TEST(DataCheck, WarnsWithinTenPercentOfTheLoadableSize) {
  constexpr uint64_t kLimit = uint64_t{1} << 32;
  constexpr uint64_t kFrom = kLimit - kLimit / 10;
  EXPECT_TRUE(kiv::cli::NearLimitFinding(0).empty());
  EXPECT_TRUE(kiv::cli::NearLimitFinding(kFrom - 1).empty());
  EXPECT_FALSE(kiv::cli::NearLimitFinding(kFrom).empty());
  EXPECT_NE(std::u16string::npos, kiv::cli::NearLimitFinding(kLimit - 1).find(u"within 10%"));
  EXPECT_TRUE(kiv::cli::NearLimitFinding(kLimit).empty());  // that file has a finding of its own
  EXPECT_TRUE(kiv::cli::CheckDataFile("\xFF\xFE").findings.empty());
}

// The progress callback sees every line once, in order, from 0 to the lines in all; the
// report is the same with and without it.
TEST(DataCheck, ProgressCountsTheLinesWithoutChangingTheReport) {
  std::u16string text = u"\xFEFF";
  for (int i = 1; i <= 5; ++i) {
    text += std::u16string(u"0000000") + static_cast<char16_t>(u'0' + i) + u"\tjunk\r\n";
  }
  std::string bytes;
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  std::vector<std::pair<size_t, size_t>> calls;
  const kiv::cli::DataFileCheck with =
      kiv::cli::CheckDataFile(bytes, [&](size_t done, size_t total) { calls.emplace_back(done, total); });
  const kiv::cli::DataFileCheck without = kiv::cli::CheckDataFile(bytes);
  const std::vector<std::pair<size_t, size_t>> expected = {{0, 5}, {1, 5}, {2, 5},
                                                           {3, 5}, {4, 5}, {5, 5}};
  EXPECT_EQ(expected, calls);
  EXPECT_EQ(5u, with.records);
  EXPECT_EQ(without.records, with.records);
  ASSERT_EQ(without.findings.size(), with.findings.size());
  for (size_t i = 0; i < with.findings.size(); ++i) {
    EXPECT_EQ(without.findings[i].line, with.findings[i].line);
    EXPECT_EQ(without.findings[i].detail, with.findings[i].detail);
  }
}

// A number column that reads as the number it was written as (decimal, 0x hexadecimal, a
// leading 0 octal, within the column's range, nothing else) is only rewritten by a save; any
// other text is damage. Column 3 must be the decimal of column 2's id.
TEST(DataCheck, NumberColumnsAreRewrittenOnlyWhenTheyReadAsWritten) {
  struct Case {
    const char16_t* id;    // column 2
    const char16_t* copy;  // column 3
    const char16_t* kind;  // column 4
    int column;            // the column looked at
    bool damaged;
  };
  const Case cases[] = {
      {u"0x2A", u"0000000000000042", u"0x00000000", 2, false},
      {u"42", u"0000000000000042", u"0x00000000", 2, false},
      {u"052", u"0000000000000042", u"0x00000000", 2, false},  // octal
      {u"7", u"0000000000000007", u"0x00000000", 2, false},
      {u"18446744073709551615", u"18446744073709551615", u"0x00000000", 2, false},
      {u"0XFFFFFFFFFFFFFFFF", u"18446744073709551615", u"0x00000000", 2, false},
      {u"18446744073709551616", u"0000000000000000", u"0x00000000", 2, true},
      {u"08", u"0000000000000000", u"0x00000000", 2, true},
      {u"0x", u"0000000000000000", u"0x00000000", 2, true},
      {u"0x1g", u"0000000000000001", u"0x00000000", 2, true},
      {u" 42", u"0000000000000042", u"0x00000000", 2, true},
      {u"+42", u"0000000000000042", u"0x00000000", 2, true},
      {u"0x000000000000002a", u"0000000000000042", u"4294967295", 4, false},
      {u"0x000000000000002a", u"0000000000000042", u"0XFFFFFFFF", 4, false},
      {u"0x000000000000002a", u"0000000000000042", u"037777777777", 4, false},
      {u"0x000000000000002a", u"0000000000000042", u"4294967296", 4, true},
      {u"0x000000000000002a", u"0000000000000042", u"0x100000000", 4, true},
      {u"0x000000000000002a", u"42", u"0x00000000", 3, false},
      {u"0x000000000000002a", u"052", u"0x00000000", 3, true},  // 52 as decimal digits
      {u"0x0000000000000034", u"052", u"0x00000000", 3, false},
      {u"0x0000000000000059", u"089", u"0x00000000", 3, true},  // no octal number
      {u"0x000000000000002a", u"0x2a", u"0x00000000", 3, true},
  };
  for (const Case& c : cases) {
    const std::u16string text = std::u16string(u"\xFEFF\t") + c.id + u"\t" + c.copy + u"\t" +
                                c.kind + u"\tname\t\t\t\r\n";
    std::string bytes;
    for (char16_t u : text) {
      bytes += static_cast<char>(u & 0xFF);
      bytes += static_cast<char>(u >> 8);
    }
    const kiv::cli::DataFileCheck check = kiv::cli::CheckDataFile(bytes);
    const std::u16string have = c.column == 2 ? c.id : c.column == 3 ? c.copy : c.kind;
    int seen = 0;
    for (const kiv::cli::Finding& f : check.findings) {
      // Only the finding about this column's text (an id that reads as 0 has one of its own).
      if (f.column != c.column || f.detail.find(u"\"" + have + u"\"") == std::u16string::npos) {
        continue;
      }
      ++seen;
      EXPECT_EQ(c.damaged ? kiv::cli::FindingKind::damaged : kiv::cli::FindingKind::rewritten,
                f.kind)
          << c.column << ": " << std::string(f.detail.begin(), f.detail.end());
    }
    EXPECT_EQ(1, seen) << c.column << " " << std::string(have.begin(), have.end());
  }
}

}  // namespace
