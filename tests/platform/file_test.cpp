// The file calls on both back ends: one sequence of calls with the results and last errors
// that Windows gives, run against the real calls under wine and against the POSIX layer.
#include "platform/file.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/fault.h"
#include "platform/handle.h"
#include "platform/last_error.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "tests/support/call_table.h"
#include "tests/support/child_process.h"
#include "tests/support/last_error.h"
#include "tests/support/scratch_dir.h"

#if !defined(_WIN32)
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using kivtest::ChildProcess;
using kivtest::ScratchDirTest;

using kivtest::kAnyError;
// Access and share mode are separate bit sets passed in separate arguments: access is what an open
// wants to do, share mode what it lets other handles do at the same time.
constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE, D = 0x00010000u;  // DELETE
constexpr DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;

std::string Number(DWORD value) { return std::to_string(value); }

// A handle on a file, held in this process or in another one (the kernel child) until it is
// released.
class Holder {
 public:
  // In this process the file is simply opened. Otherwise a child is started with the path, access,
  // share mode and two object names, and it signals the semaphore once it holds the file. Either
  // way the outcome is left in opened_ and error_.
  Holder(bool inChild, const std::u16string& path, DWORD access, DWORD share) {
    if (!inChild) {
      h_ = plat::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      // Taken straight after the open, before another call can change it; it has a meaning only
      // when Opened() is false.
      error_ = plat::GetLastError();
      opened_ = h_ != INVALID_HANDLE_VALUE;
      return;
    }
    static int uses = 0;
    // The counter gives each child holder its own pair of objects, so a done event already set for
    // an earlier holder cannot release a later one.
    const std::string tag = "Global\\KivFileHolder" + std::to_string(++uses);
    ready_ = plat::CreateSemaphoreW(nullptr, 0, 1, plat::Utf8ToUtf16(tag + "Ready").c_str());
    // Manual reset: once set it stays set, so the child sees it even if it starts to wait after
    // Release has signalled.
    done_ = plat::CreateEventW(nullptr, TRUE, FALSE, plat::Utf8ToUtf16(tag + "Done").c_str());
    child_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "hold-file", plat::Utf16ToUtf8(path), Number(access), Number(share), tag + "Ready",
        tag + "Done"});
    // Waits up to 20 s in steps of 10 ms. If the child does not start or the time runs out, the
    // holder stays unopened with error 0.
    for (int waited = 0; child_->Started() && waited < 20000; waited += 10) {
      if (plat::WaitForSingleObject(ready_, 10) == WAIT_OBJECT_0) {
        opened_ = true;
        return;
      }
      // A child that ends without having signalled could not open the file, and its exit code is
      // taken as the error. -1 is read as still running, so the loop goes on.
      const int code = child_->Wait(0);
      if (code != -1) {
        error_ = static_cast<DWORD>(code);
        return;
      }
    }
  }
  ~Holder() {
    // Must come before the handles are closed, since a child holder is told to finish through
    // done_. After an explicit Release this call does nothing.
    Release();
    if (ready_ != nullptr) plat::CloseHandle(ready_);
    if (done_ != nullptr) plat::CloseHandle(done_);
  }
  // A copy would close the same handles a second time.
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  bool Opened() const { return opened_; }
  DWORD Error() const { return error_; }
  HANDLE Handle() const { return h_; }  // null when the holder is another process
  // Closes the handle; returns the bytes the holder read from the start just before (-1 when
  // it could not read).
  int Release() {
    if (!opened_) return -1;
    // Cleared first, so that a second call, such as the destructor's, returns -1 without touching
    // the handle or the child again.
    opened_ = false;
    if (child_ == nullptr) {
      char buffer[64];
      DWORD got = 0;
      // The position is put back to the start, then up to 64 bytes are read, so test files read
      // through a holder must be shorter than that for the count to be their size.
      const bool read = plat::SetFilePointer(h_, 0, nullptr, FILE_BEGIN) == 0 &&
                        plat::ReadFile(h_, buffer, sizeof buffer, &got, nullptr);
      plat::CloseHandle(h_);
      return read ? static_cast<int>(got) : -1;
    }
    // The child answers through its exit code, 100 plus the bytes it read: 105 means 5 bytes. A
    // lower code, or -1 from the wait, means it could not read.
    plat::SetEvent(done_);
    const int code = child_->Wait(20000);
    return code >= 100 ? code - 100 : -1;
  }

 private:
  bool opened_ = false;
  DWORD error_ = 0;
  HANDLE h_ = nullptr;
  HANDLE ready_ = nullptr;
  HANDLE done_ = nullptr;
  std::unique_ptr<ChildProcess> child_;
};

// The helpers turn each outcome into a number, so a table row can hold a call beside its expected
// result and last error.
class FileCalls : public ScratchDirTest {
 protected:
  HANDLE Open(const std::u16string& path, DWORD access, DWORD share, DWORD disposition) {
    return plat::CreateFileW(path.c_str(), access, share, nullptr, disposition,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  static uint64_t Valid(HANDLE h) { return h != INVALID_HANDLE_VALUE ? 1 : 0; }
  static uint64_t Write(HANDLE h, const char* text) {
    // The filler shows whether the call stored a count at all. The expected 1000 for a refused
    // write therefore asks for failure and a stored 0; an untouched count would give 1000 + 57005.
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
    // A count larger than the buffer, such as the untouched filler, gives an empty string instead
    // of growing it with bytes that were not read.
    out.resize(got <= size ? got : 0);
    return ok ? got : 1000 + got;
  }
  std::string Contents(const std::u16string& path) {
    HANDLE h = Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    // The marker differs from the texts the tests expect, so a file that cannot be opened is not
    // taken for an empty one.
    if (h == INVALID_HANDLE_VALUE) return "<unopenable>";
    std::string text;
    // One read of at most 4096 bytes, enough for the short texts checked with it; the large copies
    // are read piece by piece elsewhere.
    Read(h, text, 4096);
    plat::CloseHandle(h);
    return text;
  }
  // A file of the given contents, made anew.
  void Make(const std::u16string& path, const char* text) {
    // Asks for no sharing, so it fails if the file is still held by a handle with read or write
    // access. The ASSERT below then leaves this helper but not the calling test.
    HANDLE h = Open(path, GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_EQ(std::strlen(text), Write(h, text));
    plat::CloseHandle(h);
  }
  static BY_HANDLE_FILE_INFORMATION Identity(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    // EXPECT, because ASSERT cannot be used in a function that returns a value. If the call fails,
    // the caller gets the record as the call left it, zeroed beforehand.
    EXPECT_TRUE(plat::GetFileInformationByHandle(h, &info));
    return info;
  }
  static bool Same(const BY_HANDLE_FILE_INFORMATION& x, const BY_HANDLE_FILE_INFORMATION& y) {
    // The file index is split into two halves and tells files apart within one volume, so the
    // volume serial number has to match too.
    return x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
           x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
  }
};

// The steps form one sequence on shared variables: a handle opened in one row is used and closed
// by later ones, so rows cannot be moved or dropped on their own.
TEST_F(FileCalls, SharingSizesReadsAndWritesAtTheEnd) {
  const std::u16string a = P(u"a.dat");
  HANDLE h = INVALID_HANDLE_VALUE;
  HANDLE reader = INVALID_HANDLE_VALUE;
  std::string text;
  // Added to the low part in the size step, whose expected 0 therefore also proves that the high
  // part was written as 0.
  DWORD high = 0xDEAD;
  kivtest::RunSteps({
      {"create a new file", [&] { h = Open(a, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
                                  return Valid(h); }, 1, ERROR_SUCCESS},
      {"second open, this process", [&] { return Valid(Open(a, GENERIC_READ, 0, OPEN_EXISTING)); },
       0, ERROR_SHARING_VIOLATION},
      {"second open with sharing", [&] {
         // What the second open is willing to share does not help: the first handle shares
         // nothing, and that alone refuses it.
         return Valid(Open(a, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING)); },
       0, ERROR_SHARING_VIOLATION},
      {"OPEN_ALWAYS while held", [&] { return Valid(Open(a, GENERIC_READ, 0, OPEN_ALWAYS)); }, 0,
       ERROR_SHARING_VIOLATION},
      {"delete while held", [&] { return uint64_t(plat::DeleteFileW(a.c_str())); }, 0,
       ERROR_SHARING_VIOLATION},
      {"move while held", [&] { return uint64_t(plat::MoveFileW(a.c_str(), P(u"x").c_str())); }, 0,
       ERROR_SHARING_VIOLATION},
      {"copy from a held file", [&] {
         // Copying has to open the source for reading, which the holder's empty share mode
         // refuses.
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
         // Success and a last error together: ERROR_ALREADY_EXISTS tells the caller that the file
         // was found and not created. For a new file the same call gives ERROR_SUCCESS, as a later
         // row checks.
         h = Open(a, GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS);
         return Valid(h); }, 1, ERROR_ALREADY_EXISTS},
      {"OPEN_ALWAYS keeps the contents", [&] { return uint64_t(plat::GetFileSize(h, nullptr)); },
       6, kAnyError},
      {"close again", [&] { return uint64_t(plat::CloseHandle(h)); }, 1, kAnyError},
      {"shared readers share", [&] {
         // Both handles read and both share reading, so neither hinders the other and the sum is
         // 2. An open that shares nothing is then refused, because the readers' own access
         // conflicts with it.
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
         // Overwriting reports the existing file in the same way, but the size drops from 6 to 0.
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
  // BOOL success is any nonzero value; this folds it to 1 so that it compares with the table.
  auto B = [](BOOL v) { return uint64_t(v != FALSE); };
  kivtest::RunSteps({
      {"move onto an existing file", [&] { return B(plat::MoveFileW(a.c_str(), b.c_str())); }, 0,
       ERROR_ALREADY_EXISTS},
      {"copy onto an existing file, failIfExists",
       [&] { return B(plat::CopyFileW(a.c_str(), b.c_str(), TRUE)); }, 0, ERROR_FILE_EXISTS},
      {"copy over an existing file", [&] { return B(plat::CopyFileW(a.c_str(), b.c_str(), FALSE)); },
       1, kAnyError},
      {"copy onto a held target", [&] {
         // The holder is made within the step, so the copy's last error is saved before
         // CloseHandle can change it and put back for the table to check.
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
         // Masked down to the directory bit, as a folder may carry other attributes as well.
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
      {"open a file named with a trailing separator",
       [&] { return Valid(Open(b + u"\\", GENERIC_READ, SR, OPEN_EXISTING)); }, 0,
       ERROR_INVALID_NAME},
      {"create a file named with a trailing separator",
       [&] { return Valid(Open(P(u"x\\"), GENERIC_WRITE, 0, CREATE_ALWAYS)); }, 0,
       ERROR_INVALID_NAME},
      {"nothing was created", [&] { return uint64_t(plat::GetFileAttributesW(P(u"x").c_str())); },
       INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
      {"open a missing name with a trailing separator",
       [&] { return Valid(Open(P(u"y\\"), GENERIC_READ, 0, OPEN_EXISTING)); }, 0,
       ERROR_FILE_NOT_FOUND},
      {"delete a file named with a trailing separator",
       [&] { return B(plat::DeleteFileW((b + u"\\").c_str())); }, 0, ERROR_INVALID_NAME},
      {"move a file named with a trailing separator",
       [&] { return B(plat::MoveFileW((b + u"\\").c_str(), P(u"z").c_str())); }, 0,
       ERROR_INVALID_NAME},
      {"copy a file named with a trailing separator",
       [&] { return B(plat::CopyFileW((b + u"\\").c_str(), P(u"z").c_str(), FALSE)); }, 0,
       ERROR_INVALID_NAME},
      {"copy onto a name with a trailing separator",
       [&] { return B(plat::CopyFileW(b.c_str(), P(u"z\\").c_str(), FALSE)); }, 0,
       ERROR_INVALID_NAME},
      {"move a file onto its own name", [&] { return B(plat::MoveFileW(b.c_str(), b.c_str())); },
       1, kAnyError},
      {"the same with write-through",
       [&] { return B(plat::MoveFileExW(b.c_str(), b.c_str(), MOVEFILE_WRITE_THROUGH)); }, 1,
       kAnyError},
      {"move a directory onto its own name",
       [&] { return B(plat::MoveFileW(P(u"sub").c_str(), P(u"sub").c_str())); }, 1, kAnyError},
      {"move a held file onto its own name", [&] {
         // Renaming needs delete access to the file. This handle shares only reading, so even a
         // move that would change nothing is refused while it is open.
         h = Open(b, GENERIC_READ, SR, OPEN_EXISTING);
         const BOOL ok = plat::MoveFileW(b.c_str(), b.c_str());
         const DWORD e = plat::GetLastError();
         plat::CloseHandle(h);
         plat::SetLastError(e);
         return B(ok); }, 0, ERROR_SHARING_VIOLATION},
      {"CREATE_ALWAYS asking only to read still overwrites", [&] {
         h = Open(P(u"r.dat"), GENERIC_WRITE, 0, CREATE_ALWAYS);
         Write(h, "xyz");
         plat::CloseHandle(h);
         h = Open(P(u"r.dat"), GENERIC_READ, 0, CREATE_ALWAYS);
         // Read between the open and the size query, as both later calls may replace it.
         const DWORD e = plat::GetLastError();
         // Packs two facts into one number: 10 is an opened file of size 0. Had the old "xyz"
         // survived, it would be 13.
         const uint64_t result = Valid(h) * 10 + plat::GetFileSize(h, nullptr);
         plat::CloseHandle(h);
         plat::SetLastError(e);
         return result; }, 10, ERROR_ALREADY_EXISTS},
      {"long-path form of a drive path", [&] {
         // The prefix must lead to the same file as the plain path. The sum 3 stands for the open,
         // the close and the file being found under its ordinary name.
         h = Open(u"\\\\?\\" + P(u"long.dat"), GENERIC_WRITE, 0, CREATE_ALWAYS);
         return Valid(h) + plat::CloseHandle(h) +
                (plat::GetFileAttributesW(P(u"long.dat").c_str()) != INVALID_FILE_ATTRIBUTES); },
       3, kAnyError},
  });
  // The text came from the copy over b early in the table; the refused moves and copies after it,
  // and the moves of b onto itself, must have left it alone.
  EXPECT_EQ("alpha", Contents(b));
}

// A copy holds every byte of its source, whole, also where the source is larger than any one
// piece the copy moves and the target was longer before; on POSIX also from a file the kernel
// cannot copy into the target itself (another file system) and from one whose size says
// nothing (a kernel status file).
TEST_F(FileCalls, CopyHoldsEveryByteOfItsSource) {
  // Reads in pieces of 64 KiB until nothing more comes. A failed read counts as 1000 or more, so
  // the test for an empty piece is what ends the loop when an error brings no bytes.
  auto whole = [&](const std::u16string& path) {
    HANDLE h = Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    std::string text;
    if (h == INVALID_HANDLE_VALUE) return std::string("<unopenable>");
    std::string piece;
    while (Read(h, piece, 1 << 16) > 0 && !piece.empty()) text += piece;
    plat::CloseHandle(h);
    return text;
  };
  auto make = [&](const std::u16string& path, const std::string& text) {
    // Takes the length from the string, because the large contents hold zero bytes at which a
    // strlen would stop.
    HANDLE h = Open(path, GENERIC_WRITE, 0, CREATE_ALWAYS);
    DWORD written = 0;
    EXPECT_TRUE(plat::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
    plat::CloseHandle(h);
  };
  // 3145733 bytes, which is not a whole number of 4 KiB blocks, so the last piece is a short one.
  // The target starts out at 4 MiB, and a copy that did not cut it would leave a tail of x.
  std::string large(3 * 1024 * 1024 + 5, '\0');
  // The product is formed before the shift, and the cast keeps the low byte: index 0 gives 0,
  // index 1 gives 187. Bytes vary with their position, so pieces lost or swapped show up in the
  // comparison.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 2654435761u >> 13);
  make(P(u"large"), large);
  make(P(u"target"), std::string(4 * 1024 * 1024, 'x'));
  ASSERT_TRUE(plat::CopyFileW(P(u"large").c_str(), P(u"target").c_str(), FALSE))
      << plat::GetLastError();
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both multi-megabyte strings on a
  // mismatch.
  EXPECT_TRUE(whole(P(u"target")) == large);
#if !defined(_WIN32)
  char shm[] = "/dev/shm/kiv-copy-XXXXXX";
  const int fd = ::mkstemp(shm);
  // Skipping leaves the test here, so the status file below is not tried either; the copy within
  // the scratch directory has already been checked.
  if (fd < 0) GTEST_SKIP() << "no /dev/shm to copy from";
  ASSERT_EQ(static_cast<ssize_t>(large.size()), ::write(fd, large.data(), large.size()));
  ::close(fd);
  // Drive Z: stands for the root of the POSIX file system, so /dev/shm/x becomes Z:\dev\shm\x once
  // the slashes are turned.
  std::u16string other = u"Z:" + plat::Utf8ToUtf16(shm);
  for (char16_t& c : other) c = c == u'/' ? u'\\' : c;
  // Kept in a variable so that the temporary file is removed before the ASSERT can end the test.
  const BOOL copied = plat::CopyFileW(other.c_str(), P(u"target").c_str(), FALSE);
  ::unlink(shm);
  ASSERT_TRUE(copied) << plat::GetLastError();
  EXPECT_TRUE(whole(P(u"target")) == large);
  // Files under /proc report size 0 yet have contents, so a copy that trusted the size would
  // produce an empty target. The text is read first to compare with.
  const std::string version = whole(u"Z:\\proc\\version");
  ASSERT_FALSE(version.empty());
  ASSERT_TRUE(plat::CopyFileW(u"Z:\\proc\\version", P(u"target").c_str(), FALSE))
      << plat::GetLastError();
  EXPECT_EQ(version, whole(P(u"target")));
#endif
}

// A file keeps its identity across a rename; another file, or a file made anew under the same
// name, has another; a write moves the size and the write time.
TEST_F(FileCalls, IdentityAndWriteThroughRename) {
  const std::u16string a = P(u"a.dat"), b = P(u"b.dat");
  // Opens, asks and closes again, so that no handle of its own stands in the way of the deletes
  // and moves that follow.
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
  // Asked through the handle that is still open for writing: the size must already count the 6
  // bytes just written.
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
  // Without the replace flag the move below fails on a taken name, so b has to go first.
  ASSERT_TRUE(plat::DeleteFileW(b.c_str()));
  ASSERT_TRUE(plat::MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, plat::GetFileAttributesW(a.c_str()));
  ASSERT_TRUE(identity(b, moved));
  // The identity belongs to the file and not to the name: b now answers with what a answered
  // before the move.
  EXPECT_TRUE(same(first, moved));
  EXPECT_EQ(5u, moved.nFileSizeLow);

  // Cleared so that an error left by an earlier call cannot pass for this one's.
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
  // Both halves of the time must agree exactly with those read through the handle after the
  // rename.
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
  // The same move was refused just above; the replace flag makes the difference. Afterwards b
  // holds the new text and the name a is gone.
  ASSERT_TRUE(plat::MoveFileExW(a.c_str(), b.c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ("charlie", Contents(b));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, plat::GetFileAttributesW(a.c_str()));
}

TEST_F(FileCalls, CurrentDirectory) {
  char16_t saved[MAX_PATH];
  // The current directory belongs to the whole process, so it is saved here and put back at the
  // end. After the switch the checks are EXPECTs, which let a failing test still reach that last
  // line.
  const DWORD savedLength = plat::GetCurrentDirectoryW(MAX_PATH, saved);
  ASSERT_GT(savedLength, 0u);
  ASSERT_LT(savedLength, DWORD{MAX_PATH});
  ASSERT_TRUE(plat::SetCurrentDirectoryW(Dir().c_str()));
  // The return value has two meanings: with too small a buffer it is the size needed, terminator
  // included; on success it is the length without it. For a path of 20 characters that is 21 and
  // then 20.
  const DWORD needed = plat::GetCurrentDirectoryW(0, nullptr);
  EXPECT_EQ(Dir().size() + 1, needed);  // the length with the terminator
  std::u16string buffer(needed, u'?');
  EXPECT_EQ(Dir().size(), plat::GetCurrentDirectoryW(needed, buffer.data()));
  // Going through c_str() stops at the terminator, which the buffer includes and Dir() does not.
  EXPECT_EQ(Dir(), std::u16string(buffer.c_str()));
  std::u16string small(3, u'?');
  // Three characters cannot hold the path, so this gives the needed size again and not a shortened
  // copy.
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
  // Opened before a rule is armed, since the read, write, size, seek and flush cases need a
  // working handle.
  HANDLE h = Open(a, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  DWORD n = 0;
  char buf[4] = {};
  // File c does not exist when the move and delete rows run, because the copy that would make it
  // was failed. Those calls would fail without a fault too, so it is the chosen error and the
  // firing count that prove the fault point was reached.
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
    // Lives for one turn of the loop, so a row's rule is gone before the next call is tried.
    plat::fault::ScopedFault fault(c.call, ERROR_DISK_FULL);
    plat::SetLastError(0);
    EXPECT_TRUE(c.fails()) << c.call;
    EXPECT_LAST_ERROR(ERROR_DISK_FULL) << c.call;
    EXPECT_EQ(1u, fault.Fired()) << c.call;
  }
  // Nothing reached the disk for the failed calls.
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, plat::GetFileAttributesW(P(u"f").c_str()));
  // Checked for two rows at once: neither the failed move nor the failed directory creation may
  // have made this name.
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, plat::GetFileAttributesW(P(u"d").c_str()));
  EXPECT_TRUE(plat::CloseHandle(h));
}

// Sharing by access, as Windows checks it: the access asked for against every holder's share
// mode, and every holder's access against the share mode asked for; an open without access
// conflicts with nothing, and an overwriting open counts as writing. The holder and the second
// open are in this process, or one of them in another.
TEST_F(FileCalls, SharingIsCheckedByAccessWithinAndAcrossProcesses) {
  struct Case {
    const char* what;
    DWORD holdAccess, holdShare, access, share, disposition;
    DWORD error;  // 0: the second open succeeds
  };
  // In the first row the newcomer wants to write but the holder shares only reading: refused,
  // however much the newcomer shares. In "reader that shares nothing" the holder allows reading,
  // yet its own access is not covered by the newcomer's share mode of 0: refused from the other
  // side.
  const Case cases[] = {
      {"read-write open vs a reader sharing reading", R, SR, R | W, SR | SW, OPEN_EXISTING,
       ERROR_SHARING_VIOLATION},
      {"reader vs a writer sharing only reading", R | W, SR, R, SR, OPEN_EXISTING,
       ERROR_SHARING_VIOLATION},
      {"reader vs a writer sharing only writing", W, SW, R, SR | SW, OPEN_EXISTING,
       ERROR_SHARING_VIOLATION},
      {"write open vs a reader sharing only reading", R, SR, W, SR | SW | SD, OPEN_EXISTING,
       ERROR_SHARING_VIOLATION},
      {"CREATE_ALWAYS vs a reader sharing only reading", R, SR, W, SR | SW | SD, CREATE_ALWAYS,
       ERROR_SHARING_VIOLATION},
      {"TRUNCATE_EXISTING vs a reader sharing only reading", R, SR, W, SR | SW | SD,
       TRUNCATE_EXISTING, ERROR_SHARING_VIOLATION},
      {"reader that shares nothing vs a reader-writer", R | W, SR | SW, R, 0, OPEN_EXISTING,
       ERROR_SHARING_VIOLATION},
      {"delete access vs a reader sharing only reading", R, SR, D, SR | SW | SD, OPEN_EXISTING,
       ERROR_SHARING_VIOLATION},
      {"reader vs a deleter sharing reading", D, SR, R, SR, OPEN_EXISTING,
       ERROR_SHARING_VIOLATION},
      {"readers sharing reading", R, SR, R, SR, OPEN_EXISTING, 0},
      {"reader and writer sharing both", R, SR | SW, W, SR | SW, OPEN_EXISTING, 0},
      {"delete access vs a reader sharing deleting", R, SR | SD, D, SR, OPEN_EXISTING, 0},
      {"CREATE_ALWAYS vs a reader sharing everything", R, SR | SW | SD, W, SR | SW | SD,
       CREATE_ALWAYS, 0},
      {"no access vs a holder sharing nothing", R | W, 0, 0, 0, OPEN_EXISTING, 0},
      {"a holder without access vs one sharing nothing", 0, 0, R | W, 0, OPEN_EXISTING, 0},
  };
  const char* const placements[] = {"both here", "holder in another process",
                                    "second open in another process"};
  int n = 0;
  for (const Case& c : cases) {
    for (int placement = 0; placement < 3; ++placement) {
      SCOPED_TRACE(std::string(c.what) + ", " + placements[placement]);
      // A new file for each combination, so a truncation or a handle from one round cannot affect
      // the next.
      const std::u16string path = P(u"s" + plat::Utf8ToUtf16(std::to_string(++n)));
      Make(path, "12345");
      // Made before the second open and kept to the end of the round, so the two handles overlap.
      Holder holder(placement == 1, path, c.holdAccess, c.holdShare);
      ASSERT_TRUE(holder.Opened()) << holder.Error();
      if (placement == 2) {
        ChildProcess opener({"open-file", plat::Utf16ToUtf8(path), Number(c.access),
                             Number(c.share), Number(c.disposition)});
        // The helper process is expected to return the last error of its open as its exit code,
        // with 0 for success.
        EXPECT_EQ(static_cast<int>(c.error), opener.Wait(20000));
      } else {
        // A value no row expects, so a refused open that sets no error is noticed.
        plat::SetLastError(0xC0FFEE);
        HANDLE h = Open(path, c.access, c.share, c.disposition);
        EXPECT_EQ(c.error == 0, h != INVALID_HANDLE_VALUE);
        if (c.error != 0) {
          EXPECT_EQ(c.error, plat::GetLastError());
        }
        if (h != INVALID_HANDLE_VALUE) plat::CloseHandle(h);
      }
      // TRUNCATE_EXISTING needs no mention here, as its one row is a refusal. The 5 is the length
      // of "12345".
      const bool truncated = c.error == 0 && c.disposition == CREATE_ALWAYS;
      // Without read access the holder cannot count bytes; those holders are let go by the
      // destructor.
      if (c.holdAccess & R) {
        EXPECT_EQ(truncated ? 0 : 5, holder.Release());  // a refused open truncated nothing
      }
    }
  }
}

// A file held open with delete sharing, by this process or another, can be renamed and
// deleted; the holder keeps reading the file (not the name) and its identity goes with the
// file. Without delete sharing, both are refused. CopyFileW overwrites a target whose holders
// share writing in place.
TEST_F(FileCalls, DeleteSharingLetsAHeldFileBeRenamedAndDeleted) {
  for (const bool inChild : {false, true}) {
    SCOPED_TRACE(inChild ? "holder in another process" : "holder in this process");
    // The two rounds use different names, as files of the first round are still in the directory
    // during the second.
    const std::u16string a = P(inChild ? u"ca" : u"a"), b = P(inChild ? u"cb" : u"b");
    const std::u16string c = P(inChild ? u"cc" : u"c"), t = P(inChild ? u"ct" : u"t");
    Make(a, "alpha");
    Make(c, "charlie");
    Make(t, "target");
    {
      Holder holder(inChild, a, R, SR | SW | SD);
      ASSERT_TRUE(holder.Opened()) << holder.Error();
      BY_HANDLE_FILE_INFORMATION held{};
      // A handle value from the child would mean nothing here, so identities are compared only
      // when the holder is local.
      if (!inChild) held = Identity(holder.Handle());
      EXPECT_TRUE(plat::MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_WRITE_THROUGH));
      // The old name is free as soon as the file is renamed, even while the file is held. The file
      // made under it now must be a different one.
      Make(a, "a new file under the old name");
      if (!inChild) {
        // These opens have to share reading, because the holder has read access; the holder in
        // turn shares everything they ask for.
        HANDLE moved = Open(b, R, SR | SW | SD, OPEN_EXISTING);
        HANDLE fresh = Open(a, R, SR | SW | SD, OPEN_EXISTING);
        EXPECT_TRUE(Same(held, Identity(holder.Handle())));
        EXPECT_TRUE(Same(held, Identity(moved)));
        EXPECT_FALSE(Same(held, Identity(fresh)));
        plat::CloseHandle(moved);
        plat::CloseHandle(fresh);
      }
      plat::SetLastError(0);
      EXPECT_TRUE(plat::DeleteFileW(b.c_str())) << plat::GetLastError();
      plat::SetLastError(0);
      const DWORD attributes = plat::GetFileAttributesW(b.c_str());
#if defined(_WIN32)
      // Windows' classic delete (wine's) keeps the name until the last handle closes.
      EXPECT_NE(INVALID_FILE_ATTRIBUTES, attributes);
#else
      // The POSIX layer removes the name at once (as a delete with POSIX semantics does).
      EXPECT_EQ(INVALID_FILE_ATTRIBUTES, attributes);
      EXPECT_EQ(DWORD{ERROR_FILE_NOT_FOUND}, plat::GetLastError());
#endif
      EXPECT_EQ(5, holder.Release());  // still "alpha"
    }
    // With the holder gone, the deleted name is free on both back ends.
    plat::SetLastError(0);
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, plat::GetFileAttributesW(b.c_str()));
    EXPECT_EQ(DWORD{ERROR_FILE_NOT_FOUND}, plat::GetLastError());
    {
      // The count tells writing in place from replacing: the holder opened a file of 6 bytes,
      // "target", and finds 7 through the same handle. A copy that put a new file under the name
      // would leave it at 6.
      Holder holder(inChild, t, R, SR | SW | SD);
      ASSERT_TRUE(holder.Opened());
      EXPECT_TRUE(plat::CopyFileW(c.c_str(), t.c_str(), FALSE)) << plat::GetLastError();
      EXPECT_EQ(7, holder.Release());  // "charlie", through the holder's handle
    }
    {
      // Without write sharing the target cannot be opened for writing. The source has 29 bytes
      // here, so an overwrite would change the 7 that the holder reads.
      Holder holder(inChild, t, R, SR | SD);
      ASSERT_TRUE(holder.Opened());
      plat::SetLastError(0);
      EXPECT_FALSE(plat::CopyFileW(a.c_str(), t.c_str(), FALSE));
      EXPECT_EQ(DWORD{ERROR_SHARING_VIOLATION}, plat::GetLastError());
      EXPECT_EQ(7, holder.Release());
    }
    {
      // Sharing reading and writing is not enough: both renaming and deleting need the holder to
      // share deleting.
      Holder holder(inChild, t, R, SR | SW);
      ASSERT_TRUE(holder.Opened());
      plat::SetLastError(0);
      EXPECT_FALSE(plat::MoveFileW(t.c_str(), b.c_str()));
      EXPECT_EQ(DWORD{ERROR_SHARING_VIOLATION}, plat::GetLastError());
      plat::SetLastError(0);
      EXPECT_FALSE(plat::DeleteFileW(t.c_str()));
      EXPECT_EQ(DWORD{ERROR_SHARING_VIOLATION}, plat::GetLastError());
      EXPECT_EQ(7, holder.Release());
    }
    // The refused copy, move and delete have left the text of the one copy that was allowed.
    EXPECT_EQ("charlie", Contents(t));
  }
}

// The save's rotation while a reader holds the backup with delete sharing: deleting the
// backup does not free its name on Windows, so the rotation renames it away to a name of its
// own first, which frees the name at once on both back ends, and deletes it there.
TEST_F(FileCalls, ARotationRenamesAHeldBackupAwayBeforeReusingItsName) {
  const std::u16string data = P(u"UidTsb.dat"), fresh = P(u"UidTsb.dat.new");
  const std::u16string backup = P(u"UidTsb.dat.bak"), away = P(u"UidTsb.dat.bak.1");
  Make(data, "table 2");
  Make(fresh, "table 3!");
  Make(backup, "table 1");
  // Keeps the backup open in another process through the whole rotation, sharing deletion so that
  // a rename is possible.
  Holder reader(true, backup, R, SR | SW | SD);
  ASSERT_TRUE(reader.Opened());
  {
    // Deleting first leaves the name taken under the classic delete: a rename onto it fails.
    Make(away, "another backup");
    Holder other(true, away, R, SR | SW | SD);
    ASSERT_TRUE(other.Opened());
    EXPECT_TRUE(plat::DeleteFileW(away.c_str()));
    const std::u16string spare = P(u"spare");
    Make(spare, "x");
#if defined(_WIN32)
    EXPECT_FALSE(plat::MoveFileW(spare.c_str(), away.c_str()));
#else
    EXPECT_TRUE(plat::MoveFileW(spare.c_str(), away.c_str()));
    EXPECT_TRUE(plat::DeleteFileW(away.c_str()));
#endif
    // Checks that the holder still reads "another backup", 14 bytes, after the delete, and closes
    // it. On Windows that frees the name, which the rotation below needs.
    EXPECT_EQ(14, other.Release());
  }
  // The first step moves onto this name without a replace flag, so a leftover file would fail it;
  // ASSERT stops the test before that.
  ASSERT_EQ(INVALID_FILE_ATTRIBUTES, plat::GetFileAttributesW(away.c_str()));
  // The order matters: each rename needs its target name to be free. The backup moves away first,
  // then the data file takes the backup's name, and the new file takes the data file's.
  kivtest::RunSteps({
      {"rename the held backup away", [&] { return uint64_t(plat::MoveFileW(backup.c_str(),
                                                                            away.c_str())); },
       1, kAnyError},
      {"its name is free at once",
       [&] { return uint64_t(plat::GetFileAttributesW(backup.c_str())); },
       INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
      {"delete it under its own name", [&] { return uint64_t(plat::DeleteFileW(away.c_str())); },
       1, kAnyError},
      {"the data file becomes the backup", [&] {
         return uint64_t(plat::MoveFileExW(data.c_str(), backup.c_str(), MOVEFILE_WRITE_THROUGH));
       }, 1, kAnyError},
      {"the new file becomes the data file", [&] {
         return uint64_t(plat::MoveFileExW(fresh.c_str(), data.c_str(), MOVEFILE_WRITE_THROUGH));
       }, 1, kAnyError},
  });
  EXPECT_EQ("table 3!", Contents(data));
  EXPECT_EQ("table 2", Contents(backup));
  EXPECT_EQ(7, reader.Release());  // the reader kept the old backup
}

#if !defined(_WIN32)
// A handle without sharing refuses an open by another process until it is closed.
TEST_F(FileCalls, SharingViolationAcrossProcesses) {
  const std::u16string a = P(u"a.dat");
  HANDLE h = Open(a, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  // Opens the file in a forked child and returns the open's error, or 0 if it succeeded. The child
  // leaves with _exit, so it does not run the exit handlers and test teardown it inherited.
  auto childOpenError = [&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      HANDLE c = plat::CreateFileW(a.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
      ::_exit(c == INVALID_HANDLE_VALUE ? static_cast<int>(plat::GetLastError()) : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code; -1 matches neither of the expected values.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(static_cast<int>(ERROR_SHARING_VIOLATION), childOpenError());
  ASSERT_TRUE(plat::CloseHandle(h));
  // The same open succeeds once the handle is closed, so the refusal came from the handle and not
  // from the file.
  EXPECT_EQ(0, childOpenError());
}
#endif

}  // namespace
