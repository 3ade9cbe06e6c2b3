// The server library's file version: the one its file carries (the VERSIONINFO resource of the
// DLL, the packaging note of the shared object), read without loading the file, and what
// kivuid --version says of the registered library, through the real program.
#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kivuid/server_library.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/file_version.h"
#include "platform/last_error.h"
#include "platform/text.h"
#include "tests/kivuid/cli_fixture.h"
#include "tests/kivuid/program_run.h"
#include "tests/support/scratch_dir.h"

namespace {

using kivtest::ProgramResult;
using kivtest::RunKivuidProgram;

class LibraryVersionTest : public kivtest::CliTest {};

std::u16string BuiltLibrary() {
  return kivtest::ToolDirectory() + kiv::cli::ServerLibraryFileName();
}

std::string Text(const plat::FileVersionNumbers& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
         std::to_string(v.build) + "." + std::to_string(v.revision);
}

// The built library carries the project's version; files without one say why.
TEST_F(LibraryVersionTest, TheLibraryFileCarriesTheProjectsVersion) {
  plat::FileVersionNumbers v;
  ASSERT_TRUE(plat::GetFileVersionNumbers(plat::HostPath(BuiltLibrary()).c_str(), &v))
      << plat::GetLastError();
  EXPECT_EQ(KIV_TEST_FILE_VERSION, Text(v));

  ASSERT_TRUE(kivtest::WriteBytes(P(u"notes.txt"), std::string(4096, 'x')));
  struct Case {
    const char* name;
    std::u16string path;
    std::vector<DWORD> errors;  // any of these
  };
  const Case cases[] = {
      {"missing file", P(u"missing.dll"), {ERROR_FILE_NOT_FOUND}},
      {"text file", P(u"notes.txt"),
       {ERROR_BAD_FORMAT, ERROR_RESOURCE_TYPE_NOT_FOUND, ERROR_RESOURCE_DATA_NOT_FOUND}},
      // The program is of the right format but carries no version.
      {"program without a version", plat::ProgramFilePath(),
       {ERROR_RESOURCE_TYPE_NOT_FOUND, ERROR_RESOURCE_DATA_NOT_FOUND}},
  };
  for (const Case& c : cases) {
    plat::FileVersionNumbers none;
    plat::SetLastError(0);
    EXPECT_FALSE(plat::GetFileVersionNumbers(plat::HostPath(c.path).c_str(), &none)) << c.name;
    const DWORD e = plat::GetLastError();
    EXPECT_NE(c.errors.end(), std::find(c.errors.begin(), c.errors.end(), e))
        << c.name << ": " << e;
  }
}

// --version names the registered library and its file version, and says so when none is
// registered or its file is gone; it exits 0 with kivuid's own version every time.
TEST_F(LibraryVersionTest, VersionNamesTheRegisteredLibraryAndItsFileVersion) {
  const std::string own = "kivuid " KIV_TEST_VERSION "\n";
  ProgramResult r = RunKivuidProgram({u"unregister"}, Dir());
  ASSERT_EQ(0, r.status) << r.err;
  r = RunKivuidProgram({u"--version"}, Dir());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(own + "library not registered (kivuid register registers the one beside kivuid)\n",
            r.out);

  // A registered library whose file is gone.
  const std::u16string copy = P(kiv::cli::ServerLibraryFileName());
  ASSERT_TRUE(plat::CopyFileW(BuiltLibrary().c_str(), copy.c_str(), TRUE));
  r = RunKivuidProgram({u"register", copy}, Dir());
  ASSERT_EQ(0, r.status) << r.err;
  ASSERT_TRUE(plat::DeleteFileW(copy.c_str()));
  r = RunKivuidProgram({u"--version"}, Dir());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(own + "library " + plat::Utf16ToUtf8(plat::HostPath(copy)) +
                ": cannot read its file version: ERROR_FILE_NOT_FOUND (0x80070002): The system "
                "cannot find the file specified.\n",
            r.out);

  r = RunKivuidProgram({u"register"}, Dir());
  ASSERT_EQ(0, r.status) << r.err;
  r = RunKivuidProgram({u"--version"}, Dir());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(own + "library " + plat::Utf16ToUtf8(plat::HostPath(BuiltLibrary())) + " " +
                KIV_TEST_FILE_VERSION + "\n",
            r.out);
  EXPECT_EQ("", r.err);
#if !defined(_WIN32)
  // --root: the library registered on that machine (none on a new one).
  r = RunKivuidProgram({u"--root", plat::HostPath(P(u"machine")),
                        u"--version"},
                       Dir());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(own + "library not registered (kivuid register registers the one beside kivuid)\n",
            r.out);
#endif
}

}  // namespace
