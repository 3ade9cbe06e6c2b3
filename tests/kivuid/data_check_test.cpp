// check's warning for a data file near the size a load can read.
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

}  // namespace
