// where: the data folder and its three files with their sizes.
#include <string>

#include "gtest/gtest.h"
#include "kivuid/text_format.h"
#include "platform/console.h"
#include "tests/kivuid/cli_fixture.h"

namespace {

class WhereCommandTest : public kivtest::CliTest {};

TEST_F(WhereCommandTest, ShowsTheFolderAndEachFileWithItsSizeOrMissing) {
  ASSERT_TRUE(kivtest::WriteBytes(P(u"UidTsb.dat"), std::string(10, 'x')));
  // An empty backup must print size 0, while UidTsb.dat.new, which this test doesn't write, must
  // print an empty size column; the two cases have to stay distinct.
  ASSERT_TRUE(kivtest::WriteBytes(P(u"UidTsb.dat.bak"), std::string()));
  const auto host = [&](const std::u16string& path) {
    return plat::HostPath(path);
  };
  const kivtest::CliResult r = Run({u"where"});
  EXPECT_EQ(0, r.status) << r.err;
  // The whole output is compared, so row order counts: folder first, with a trailing backslash and
  // no size, then data, new and backup files.
  EXPECT_EQ(plat::Utf16ToUtf8(u"name\tsize\tpath\nfolder\t\t" + host(Dir() + u"\\") +
                              u"\nUidTsb.dat\t10\t" + host(P(u"UidTsb.dat")) +
                              u"\nUidTsb.dat.new\t\t" + host(P(u"UidTsb.dat.new")) +
                              u"\nUidTsb.dat.bak\t0\t" + host(P(u"UidTsb.dat.bak")) + u"\n"),
            r.out);
}

}  // namespace
