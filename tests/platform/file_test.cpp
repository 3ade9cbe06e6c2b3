// The file calls on both back ends: one sequence of calls with the results and last errors
// that Windows gives, run against the real calls under wine and against the POSIX layer.
#include "platform/file.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/fault.h"
#include "platform/handle.h"
#include "platform/last_error.h"
#include "tests/support/call_table.h"
#include "tests/support/last_error.h"
#include "tests/support/scratch_dir.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using kivtest::ScratchDirTest;

using kivtest::kAnyError;

class FileCalls : public ScratchDirTest {
 protected:
  HANDLE Open(const std::u16string& path, DWORD access, DWORD share, DWORD disposition) {
    return plat::CreateFileW(path.c_str(), access, share, nullptr, disposition,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  static uint64_t Valid(HANDLE h) { return h != INVALID_HANDLE_VALUE ? 1 : 0; }
  static uint64_t Write(HANDLE h, const char* text) {
    DWORD written = 0xDEAD;
    const BOOL ok = plat::WriteFile(h, text, static_cast<DWORD>(std::strlen(text)), &written,
                                    nullptr);
    return ok ? written : 1000 + written;
  }
  // Bytes read, or 1000 + bytes read when the call failed.
  static uint64_t Read(HANDLE h, std::string& out, DWORD size = 64) {
    out.assign(size, '\0');
    DWORD got = 0xDEAD;
    const BOOL ok = plat::ReadFile(h, out.data(), size, &got, nullptr);
    out.resize(got <= size ? got : 0);
    return ok ? got : 1000 + got;
  }
  std::string Contents(const std::u16string& path) {
    HANDLE h = Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) return "<unopenable>";
    std::string text;
    Read(h, text, 4096);
    plat::CloseHandle(h);
    return text;
  }
};

TEST_F(FileCalls, SharingSizesReadsAndWritesAtTheEnd) {
  const std::u16string a = P(u"a.dat");
  HANDLE h = INVALID_HANDLE_VALUE;
  HANDLE reader = INVALID_HANDLE_VALUE;
  std::string text;
  DWORD high = 0xDEAD;
  kivtest::RunSteps({
      {"create a new file", [&] { h = Open(a, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
                                  return Valid(h); }, 1, ERROR_SUCCESS},
      {"second open, this process", [&] { return Valid(Open(a, GENERIC_READ, 0, OPEN_EXISTING)); },
       0, ERROR_SHARING_VIOLATION},
      {"second open with sharing", [&] {
         return Valid(Open(a, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING)); },
       0, ERROR_SHARING_VIOLATION},
      {"OPEN_ALWAYS while held", [&] { return Valid(Open(a, GENERIC_READ, 0, OPEN_ALWAYS)); }, 0,
       ERROR_SHARING_VIOLATION},
      {"delete while held", [&] { return uint64_t(plat::DeleteFileW(a.c_str())); }, 0,
       ERROR_SHARING_VIOLATION},
      {"move while held", [&] { return uint64_t(plat::MoveFileW(a.c_str(), P(u"x").c_str())); }, 0,
       ERROR_SHARING_VIOLATION},
      {"copy from a held file", [&] {
         return uint64_t(plat::CopyFileW(a.c_str(), P(u"c").c_str(), FALSE)); },
       0, ERROR_SHARING_VIOLATION},
      {"size of an empty file", [&] { return uint64_t(plat::GetFileSize(h, &high)) + high; }, 0,
       kAnyError},
      {"read at the end of an empty file", [&] { return Read(h, text); }, 0, kAnyError},
      {"write", [&] { return Write(h, "hello"); }, 5, kAnyError},
      {"read at the end", [&] { return Read(h, text); }, 0, kAnyError},
      {"seek to the start", [&] { return uint64_t(plat::SetFilePointer(h, 0, nullptr, FILE_BEGIN)); },
       0, kAnyError},
      {"read it all", [&] { return Read(h, text); }, 5, kAnyError},
      {"seek before the start",
       [&] { return uint64_t(plat::SetFilePointer(h, -1, nullptr, FILE_BEGIN)); },
       INVALID_SET_FILE_POINTER, ERROR_NEGATIVE_SEEK},
      {"seek to the end", [&] { return uint64_t(plat::SetFilePointer(h, 0, nullptr, FILE_END)); },
       5, kAnyError},
      {"append at the end", [&] { return Write(h, "!"); }, 1, kAnyError},
      {"size after the append", [&] { return uint64_t(plat::GetFileSize(h, nullptr)); }, 6,
       kAnyError},
      {"CREATE_ALWAYS while held",
       [&] { return Valid(Open(a, GENERIC_WRITE, 0, CREATE_ALWAYS)); }, 0,
       ERROR_SHARING_VIOLATION},
      {"the held file was not truncated", [&] { return uint64_t(plat::GetFileSize(h, nullptr)); },
       6, kAnyError},
      {"flush", [&] { return uint64_t(plat::FlushFileBuffers(h)); }, 1, kAnyError},
      {"close", [&] { return uint64_t(plat::CloseHandle(h)); }, 1, kAnyError},
      {"OPEN_ALWAYS on an existing file", [&] {
         h = Open(a, GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS);
         return Valid(h); }, 1, ERROR_ALREADY_EXISTS},
      {"OPEN_ALWAYS keeps the contents", [&] { return uint64_t(plat::GetFileSize(h, nullptr)); },
       6, kAnyError},
      {"close again", [&] { return uint64_t(plat::CloseHandle(h)); }, 1, kAnyError},
      {"shared readers share", [&] {
         h = Open(a, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
         reader = Open(a, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
         return Valid(h) + Valid(reader); }, 2, kAnyError},
      {"no-share open among shared readers",
       [&] { return Valid(Open(a, GENERIC_READ, 0, OPEN_EXISTING)); }, 0, ERROR_SHARING_VIOLATION},
      {"write on a read handle", [&] { return Write(h, "x"); }, 1000, ERROR_ACCESS_DENIED},
      {"flush of a read handle", [&] { return uint64_t(plat::FlushFileBuffers(h)); }, 0,
       ERROR_ACCESS_DENIED},
      {"close the readers",
       [&] { return uint64_t(plat::CloseHandle(h)) + plat::CloseHandle(reader); }, 2, kAnyError},
      {"OPEN_ALWAYS on a new file", [&] {
         h = Open(P(u"b.dat"), GENERIC_WRITE, 0, OPEN_ALWAYS);
         return Valid(h); }, 1, ERROR_SUCCESS},
      {"read on a write handle", [&] { return Read(h, text); }, 1000, ERROR_ACCESS_DENIED},
      {"close b", [&] { return uint64_t(plat::CloseHandle(h)); }, 1, kAnyError},
      {"CREATE_ALWAYS on an existing file", [&] {
         h = Open(a, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
         return Valid(h); }, 1, ERROR_ALREADY_EXISTS},
      {"CREATE_ALWAYS truncates", [&] { return uint64_t(plat::GetFileSize(h, nullptr)); }, 0,
       kAnyError},
      {"write abc", [&] { return Write(h, "abc") + plat::CloseHandle(h); }, 4, kAnyError},
      {"the closed handle", [&] { return uint64_t(plat::CloseHandle(h)); }, 0,
       ERROR_INVALID_HANDLE},
  });
  EXPECT_EQ("abc", Contents(a));
}

TEST_F(FileCalls, CopyMoveDeleteAttributesAndDirectories) {
  const std::u16string a = P(u"a.dat"), b = P(u"b.dat");
  HANDLE h = Open(a, GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  Write(h, "alpha");
  plat::CloseHandle(h);
  h = Open(b, GENERIC_WRITE, 0, CREATE_ALWAYS);
  Write(h, "bravo!");
  plat::CloseHandle(h);
  auto B = [](BOOL v) { return uint64_t(v != FALSE); };
  kivtest::RunSteps({
      {"move onto an existing file", [&] { return B(plat::MoveFileW(a.c_str(), b.c_str())); }, 0,
       ERROR_ALREADY_EXISTS},
      {"copy onto an existing file, failIfExists",
       [&] { return B(plat::CopyFileW(a.c_str(), b.c_str(), TRUE)); }, 0, ERROR_FILE_EXISTS},
      {"copy over an existing file", [&] { return B(plat::CopyFileW(a.c_str(), b.c_str(), FALSE)); },
       1, kAnyError},
      {"copy onto a held target", [&] {
         h = Open(b, GENERIC_READ, 0, OPEN_EXISTING);
         const BOOL ok = plat::CopyFileW(a.c_str(), b.c_str(), FALSE);
         const DWORD e = plat::GetLastError();
         plat::CloseHandle(h);
         plat::SetLastError(e);
         return B(ok); }, 0, ERROR_SHARING_VIOLATION},
      {"copy a missing file",
       [&] { return B(plat::CopyFileW(P(u"none").c_str(), P(u"c").c_str(), FALSE)); }, 0,
       ERROR_FILE_NOT_FOUND},
      {"delete a missing file", [&] { return B(plat::DeleteFileW(P(u"none").c_str())); }, 0,
       ERROR_FILE_NOT_FOUND},
      {"delete in a missing folder", [&] { return B(plat::DeleteFileW(P(u"no\\x").c_str())); }, 0,
       ERROR_PATH_NOT_FOUND},
      {"open a missing file", [&] { return Valid(Open(P(u"none"), GENERIC_READ, 0, OPEN_EXISTING)); },
       0, ERROR_FILE_NOT_FOUND},
      {"create in a missing folder",
       [&] { return Valid(Open(P(u"no\\x"), GENERIC_WRITE, 0, CREATE_ALWAYS)); }, 0,
       ERROR_PATH_NOT_FOUND},
      {"attributes of a missing file",
       [&] { return uint64_t(plat::GetFileAttributesW(P(u"none").c_str())); },
       INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
      {"attributes in a missing folder",
       [&] { return uint64_t(plat::GetFileAttributesW(P(u"no\\x").c_str())); },
       INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
      {"a folder is a directory", [&] {
         return uint64_t(plat::GetFileAttributesW(Dir().c_str()) & FILE_ATTRIBUTE_DIRECTORY); },
       FILE_ATTRIBUTE_DIRECTORY, kAnyError},
      {"a file is not", [&] {
         const DWORD at = plat::GetFileAttributesW(a.c_str());
         return uint64_t(at != INVALID_FILE_ATTRIBUTES && !(at & FILE_ATTRIBUTE_DIRECTORY)); },
       1, kAnyError},
      {"create a directory", [&] { return B(plat::CreateDirectoryW(P(u"sub").c_str(), nullptr)); },
       1, kAnyError},
      {"create it again", [&] { return B(plat::CreateDirectoryW(P(u"sub").c_str(), nullptr)); }, 0,
       ERROR_ALREADY_EXISTS},
      {"create a directory over a file",
       [&] { return B(plat::CreateDirectoryW(a.c_str(), nullptr)); }, 0, ERROR_ALREADY_EXISTS},
      {"create below a missing parent",
       [&] { return B(plat::CreateDirectoryW(P(u"no\\sub").c_str(), nullptr)); }, 0,
       ERROR_PATH_NOT_FOUND},
      {"create below a missing grandparent",
       [&] { return B(plat::CreateDirectoryW(P(u"no\\no\\sub").c_str(), nullptr)); }, 0,
       ERROR_PATH_NOT_FOUND},
      {"create below a file",
       [&] { return B(plat::CreateDirectoryW(P(u"a.dat\\sub").c_str(), nullptr)); }, 0,
       ERROR_PATH_NOT_FOUND},
      {"open a directory as a file",
       [&] { return Valid(Open(P(u"sub"), GENERIC_READ, 0, OPEN_EXISTING)); }, 0,
       ERROR_ACCESS_DENIED},
      {"delete a directory", [&] { return B(plat::DeleteFileW(P(u"sub").c_str())); }, 0,
       ERROR_ACCESS_DENIED},
      {"move to a free name", [&] { return B(plat::MoveFileW(a.c_str(), P(u"moved").c_str())); },
       1, kAnyError},
      {"the old name is gone", [&] { return uint64_t(plat::GetFileAttributesW(a.c_str())); },
       INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
      {"move a missing file", [&] { return B(plat::MoveFileW(a.c_str(), P(u"m2").c_str())); }, 0,
       ERROR_FILE_NOT_FOUND},
      {"delete", [&] { return B(plat::DeleteFileW(P(u"moved").c_str())); }, 1, kAnyError},
      {"long-path form of a drive path", [&] {
         h = Open(u"\\\\?\\" + P(u"long.dat"), GENERIC_WRITE, 0, CREATE_ALWAYS);
         return Valid(h) + plat::CloseHandle(h) +
                (plat::GetFileAttributesW(P(u"long.dat").c_str()) != INVALID_FILE_ATTRIBUTES); },
       3, kAnyError},
  });
  EXPECT_EQ("alpha", Contents(b));
}

// A file keeps its identity across a rename; another file, or a file made anew under the same
// name, has another; a write moves the size and the write time.
TEST_F(FileCalls, IdentityAndWriteThroughRename) {
  const std::u16string a = P(u"a.dat"), b = P(u"b.dat");
  auto identity = [&](const std::u16string& path, BY_HANDLE_FILE_INFORMATION& info) {
    HANDLE h = Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) return false;
    const BOOL ok = plat::GetFileInformationByHandle(h, &info);
    plat::CloseHandle(h);
    return ok != FALSE;
  };
  auto same = [](const BY_HANDLE_FILE_INFORMATION& x, const BY_HANDLE_FILE_INFORMATION& y) {
    return x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
           x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
  };
  HANDLE h = Open(a, GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  Write(h, "alpha");
  plat::CloseHandle(h);
  h = Open(b, GENERIC_WRITE, 0, CREATE_ALWAYS);
  Write(h, "bravo!");
  BY_HANDLE_FILE_INFORMATION held{};
  ASSERT_TRUE(plat::GetFileInformationByHandle(h, &held));
  plat::CloseHandle(h);
  EXPECT_EQ(6u, held.nFileSizeLow);
  EXPECT_EQ(0u, held.nFileSizeHigh);

  BY_HANDLE_FILE_INFORMATION first{}, second{}, moved{};
  ASSERT_TRUE(identity(a, first));
  ASSERT_TRUE(identity(b, second));
  EXPECT_EQ(5u, first.nFileSizeLow);
  EXPECT_FALSE(same(first, second));
  EXPECT_TRUE(same(second, held));
  ASSERT_TRUE(plat::DeleteFileW(b.c_str()));
  ASSERT_TRUE(plat::MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, plat::GetFileAttributesW(a.c_str()));
  ASSERT_TRUE(identity(b, moved));
  EXPECT_TRUE(same(first, moved));
  EXPECT_EQ(5u, moved.nFileSizeLow);

  plat::SetLastError(0);
  EXPECT_FALSE(plat::MoveFileExW(P(u"none").c_str(), a.c_str(), MOVEFILE_WRITE_THROUGH));
  EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);
  BY_HANDLE_FILE_INFORMATION unused{};
  plat::SetLastError(0);
  EXPECT_FALSE(plat::GetFileInformationByHandle(INVALID_HANDLE_VALUE, &unused));
  EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);

  // By name: the same size and write time as through the handle, without opening the file.
  WIN32_FILE_ATTRIBUTE_DATA byName{};
  ASSERT_TRUE(plat::GetFileAttributesExW(b.c_str(), GetFileExInfoStandard, &byName));
  EXPECT_EQ(5u, byName.nFileSizeLow);
  EXPECT_EQ(0u, byName.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(moved.ftLastWriteTime.dwLowDateTime, byName.ftLastWriteTime.dwLowDateTime);
  EXPECT_EQ(moved.ftLastWriteTime.dwHighDateTime, byName.ftLastWriteTime.dwHighDateTime);
  ASSERT_TRUE(plat::GetFileAttributesExW(Dir().c_str(), GetFileExInfoStandard, &byName));
  EXPECT_NE(0u, byName.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  plat::SetLastError(0);
  EXPECT_FALSE(plat::GetFileAttributesExW(P(u"none").c_str(), GetFileExInfoStandard, &byName));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, plat::GetLastError());

  // Replacing an existing file in one step.
  h = Open(a, GENERIC_WRITE, 0, CREATE_ALWAYS);
  Write(h, "charlie");
  plat::CloseHandle(h);
  plat::SetLastError(0);
  EXPECT_FALSE(plat::MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(ERROR_ALREADY_EXISTS, plat::GetLastError());
  ASSERT_TRUE(plat::MoveFileExW(a.c_str(), b.c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ("charlie", Contents(b));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, plat::GetFileAttributesW(a.c_str()));
}

TEST_F(FileCalls, CurrentDirectory) {
  char16_t saved[MAX_PATH];
  const DWORD savedLength = plat::GetCurrentDirectoryW(MAX_PATH, saved);
  ASSERT_GT(savedLength, 0u);
  ASSERT_LT(savedLength, DWORD{MAX_PATH});
  ASSERT_TRUE(plat::SetCurrentDirectoryW(Dir().c_str()));
  const DWORD needed = plat::GetCurrentDirectoryW(0, nullptr);
  EXPECT_EQ(Dir().size() + 1, needed);  // the length with the terminator
  std::u16string buffer(needed, u'?');
  EXPECT_EQ(Dir().size(), plat::GetCurrentDirectoryW(needed, buffer.data()));
  EXPECT_EQ(Dir(), std::u16string(buffer.c_str()));
  std::u16string small(3, u'?');
  EXPECT_EQ(needed, plat::GetCurrentDirectoryW(3, small.data()));
  // A relative name resolves against the current directory.
  EXPECT_TRUE(plat::CreateDirectoryW(u"rel", nullptr));
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, plat::GetFileAttributesW(P(u"rel").c_str()));
  plat::SetLastError(0);
  EXPECT_FALSE(plat::SetCurrentDirectoryW(P(u"none").c_str()));
  EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(plat::SetCurrentDirectoryW(saved));
}

TEST_F(FileCalls, FaultPointsFailWithTheChosenError) {
  const std::u16string a = P(u"a.dat");
  struct Case {
    const char* call;
    std::function<bool()> fails;
  };
  HANDLE h = Open(a, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  DWORD n = 0;
  char buf[4] = {};
  const Case cases[] = {
      {"CreateFileW", [&] { return Open(P(u"f"), GENERIC_WRITE, 0, CREATE_ALWAYS) ==
                                   INVALID_HANDLE_VALUE; }},
      {"ReadFile", [&] { return !plat::ReadFile(h, buf, 1, &n, nullptr); }},
      {"WriteFile", [&] { return !plat::WriteFile(h, buf, 1, &n, nullptr); }},
      {"GetFileSize", [&] { return plat::GetFileSize(h, nullptr) == INVALID_FILE_SIZE; }},
      {"SetFilePointer",
       [&] { return plat::SetFilePointer(h, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER; }},
      {"FlushFileBuffers", [&] { return !plat::FlushFileBuffers(h); }},
      {"CopyFileW", [&] { return !plat::CopyFileW(a.c_str(), P(u"c").c_str(), FALSE); }},
      {"MoveFileW", [&] { return !plat::MoveFileW(P(u"c").c_str(), P(u"d").c_str()); }},
      {"DeleteFileW", [&] { return !plat::DeleteFileW(P(u"c").c_str()); }},
      {"GetFileAttributesW",
       [&] { return plat::GetFileAttributesW(a.c_str()) == INVALID_FILE_ATTRIBUTES; }},
      {"CreateDirectoryW", [&] { return !plat::CreateDirectoryW(P(u"d").c_str(), nullptr); }},
      {"GetCurrentDirectoryW", [&] { return plat::GetCurrentDirectoryW(0, nullptr) == 0; }},
      {"SetCurrentDirectoryW", [&] { return !plat::SetCurrentDirectoryW(Dir().c_str()); }},
  };
  for (const Case& c : cases) {
    plat::fault::ScopedFault fault(c.call, ERROR_DISK_FULL);
    plat::SetLastError(0);
    EXPECT_TRUE(c.fails()) << c.call;
    EXPECT_LAST_ERROR(ERROR_DISK_FULL) << c.call;
    EXPECT_EQ(1u, fault.Fired()) << c.call;
  }
  // Nothing reached the disk for the failed calls.
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, plat::GetFileAttributesW(P(u"f").c_str()));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, plat::GetFileAttributesW(P(u"d").c_str()));
  EXPECT_TRUE(plat::CloseHandle(h));
}

#if !defined(_WIN32)
// A handle without sharing refuses an open by another process until it is closed.
TEST_F(FileCalls, SharingViolationAcrossProcesses) {
  const std::u16string a = P(u"a.dat");
  HANDLE h = Open(a, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  auto childOpenError = [&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      HANDLE c = plat::CreateFileW(a.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
      ::_exit(c == INVALID_HANDLE_VALUE ? static_cast<int>(plat::GetLastError()) : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(static_cast<int>(ERROR_SHARING_VIOLATION), childOpenError());
  ASSERT_TRUE(plat::CloseHandle(h));
  EXPECT_EQ(0, childOpenError());
}
#endif

}  // namespace
