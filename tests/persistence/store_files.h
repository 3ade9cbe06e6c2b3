#pragma once
// A private data folder per test, and the bytes of the files in it.
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "persistence/data_mgr.h"
#include "persistence/record_line.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "tests/support/file_bytes.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/hresult.h"

namespace kivtest {

constexpr DATE kT1 = 45000.25;  // 2023-03-15T06:00:00Z
constexpr DATE kT2 = 45001.5;

class StoreFolderTest : public ScratchDirTest {
 protected:
  // The data folder, ending with a backslash.
  std::u16string Folder() const { return Dir() + u"\\"; }
  std::u16string DataPath() const { return P(u"UidTsb.dat"); }
  std::u16string BackupPath() const { return P(u"UidTsb.dat.bak"); }
  std::u16string NewPath() const { return P(u"UidTsb.dat.new"); }

  std::unique_ptr<kiv::CKivUidTsbDataMgr> Open() {
    return std::make_unique<kiv::CKivUidTsbDataMgr>(Folder());
  }

  // The bytes of a file; "<missing>" when it cannot be opened.
  static std::string Bytes(const std::u16string& path) {
    std::string bytes;
    if (!ReadFileBytes(path, &bytes) && bytes.empty()) return "<missing>";
    return bytes;
  }
  static void Put(const std::u16string& path, const std::string& bytes) {
    HANDLE h = plat::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    DWORD written = 0;
    ASSERT_TRUE(plat::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    plat::CloseHandle(h);
  }
  static bool Exists(const std::u16string& path) {
    return plat::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  // UTF-16 little-endian bytes of a text.
  static std::string Utf16(const std::u16string& text) {
    std::string bytes;
    for (char16_t c : text) {
      bytes += static_cast<char>(c & 0xFF);
      bytes += static_cast<char>(c >> 8);
    }
    return bytes;
  }
  static std::u16string Line(uint64_t id, const std::u16string& name, bool deleted = false,
                             int32_t kind = 1) {
    kiv::UidRecord r;
    r.id = id;
    r.kind = kind;
    r.name.assign(name);
    r.time1 = kT1;
    r.time2 = kT2;
    r.deleted = deleted;
    std::u16string text;
    EXPECT_TRUE(kiv::WriteRecordLine(r, text));
    return text;
  }
  // The bytes of a data file holding these lines.
  static std::string File(const std::vector<std::u16string>& lines) {
    std::string bytes = "\xFF\xFE";
    for (const std::u16string& l : lines) bytes += Utf16(l);
    return bytes;
  }
};

}  // namespace kivtest
