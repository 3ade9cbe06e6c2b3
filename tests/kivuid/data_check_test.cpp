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

}  // namespace
