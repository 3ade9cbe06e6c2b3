// register and unregister over a server library of the test's own: which entry point each
// form calls, the library chosen, and the messages of a failing load or entry point.
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/console.h"
#include "tests/kivuid/cli_fixture.h"

namespace {

using kivtest::CliResult;

// Records each entry point call as "register machine", "unregister user", ...
class CFakeLibrary : public kiv::cli::CServerLibrary {
 public:
  // The vector is kept by reference and must outlive this object. The result is copied, so a
  // library already opened keeps the answer it was made with.
  CFakeLibrary(std::vector<std::string>& calls, HRESULT result) : calls_(calls), result_(result) {}
  HRESULT Register(bool perUser) override {
    calls_.push_back(perUser ? "register user" : "register machine");
    return result_;
  }
  HRESULT Unregister(bool perUser) override {
    calls_.push_back(perUser ? "unregister user" : "unregister machine");
    return result_;
  }

 private:
  std::vector<std::string>& calls_;
  HRESULT result_;
};

// Puts in a loader that notes each path and hands out a CFakeLibrary, so no real library is
// needed. The list of calls belongs to the fixture because the command owns the library, while the
// tests read the calls after Run has returned.
class RegisterCommandTest : public kivtest::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    // The lambda reads openResult and entryResult when it is called, so a test may change them
    // between two runs.
    openLibrary = [this](const std::u16string& path,
                         std::unique_ptr<kiv::cli::CServerLibrary>& library) {
      // The path is noted before the result is looked at, so a failing load is in opened too.
      opened.push_back(plat::Utf16ToUtf8(path));
      if (FAILED(openResult)) return openResult;
      library = std::make_unique<CFakeLibrary>(calls, entryResult);
      return S_OK;
    };
  }

  std::vector<std::string> opened;
  std::vector<std::string> calls;
  HRESULT openResult = S_OK;
  // Given to each library as it is opened, and returned by both entry points.
  HRESULT entryResult = S_OK;
};

TEST_F(RegisterCommandTest, EachFormCallsItsEntryPointOfTheLibraryGivenOrTheOneBesideTheTool) {
  CliResult r = Run({u"register"});
  EXPECT_EQ(0, r.status) << r.err;
  // Paths as the system spells them, not escaped.
  EXPECT_EQ("library\tscope\tresult\n" + plat::Utf16ToUtf8(plat::HostPath(u"C:\\tools\\server.dll")) +
                "\tmachine\tregistered\n",
            r.out);
  r = Run({u"register", u"--user", u"D:\\other.dll"});
  EXPECT_EQ("library\tscope\tresult\n" + plat::Utf16ToUtf8(plat::HostPath(u"D:\\other.dll")) +
                "\tuser\tregistered\n",
            r.out);
  EXPECT_EQ(0, Run({u"unregister", u"--user"}).status);
  EXPECT_EQ(0, Run({u"unregister", u"D:\\other.dll"}).status);
  EXPECT_EQ((std::vector<std::string>{"C:\\tools\\server.dll", "D:\\other.dll",
                                      "C:\\tools\\server.dll", "D:\\other.dll"}),
            opened);
  EXPECT_EQ((std::vector<std::string>{"register machine", "register user", "unregister user",
                                      "unregister machine"}),
            calls);
}

// The default library's path as the messages give it: as the system spells it.
std::string Tool() { return plat::Utf16ToUtf8(plat::HostPath(u"C:\\tools\\server.dll")); }

TEST_F(RegisterCommandTest, AFailingLoadOrEntryPointNamesItsCode) {
  entryResult = static_cast<HRESULT>(0x80040201u);  // SELFREG_E_CLASS (olectl.h on Windows)
  CliResult r = Run({u"register"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("kivuid register: DllRegisterServer of " + Tool() + " failed: SELFREG_E_CLASS "
            "(0x80040201): the class could not be registered\n",
            r.err);
  r = Run({u"unregister", u"--user"});
  EXPECT_EQ("kivuid unregister: DllInstall(FALSE, \"user\") of " + Tool() + " failed: "
            "SELFREG_E_CLASS (0x80040201): the class could not be registered\n",
            r.err);

  openResult = HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  r = Run({u"register", u"--user", u"missing.dll"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("kivuid register: cannot load missing.dll: ERROR_MOD_NOT_FOUND (0x8007007E): The "
            "specified module could not be found.\n",
            r.err);
  EXPECT_EQ(2u, calls.size());

  openLibrary = nullptr;  // the fixture's loader then answers as this build's does
  r = Run({u"register"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("kivuid register: cannot load " + Tool() + ": this build of kivuid has no "
            "library loader: E_NOTIMPL (0x80004001): not implemented\n",
            r.err);
}

}  // namespace
