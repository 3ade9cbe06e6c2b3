#pragma once
// A fixture that gives each test a private directory "C:\kivtest\<suite>.<test>.<n>" (C: is
// the test program's private drive on both back ends; n numbers the uses of the fixture in the
// program, so a repeated test gets a fresh directory), and path helpers over it.
#include <string>

#include "gtest/gtest.h"
#include "platform/file.h"
#include "platform/last_error.h"
#include "platform/text.h"

namespace kivtest {

class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    static int runs = 0;
    name += "." + std::to_string(++runs);
    plat::CreateDirectoryW(u"C:\\kivtest", nullptr);
    dir_ = u"C:\\kivtest\\" + plat::Utf8ToUtf16(name);
    ASSERT_TRUE(plat::CreateDirectoryW(dir_.c_str(), nullptr))
        << name << " error " << plat::GetLastError();
  }

  // The private directory, without a trailing backslash.
  const std::u16string& Dir() const { return dir_; }
  // A path inside it.
  std::u16string P(const std::u16string& relative) const { return dir_ + u"\\" + relative; }

 private:
  std::u16string dir_;
};

}  // namespace kivtest
