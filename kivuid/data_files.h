#pragma once
// The data folder and its files as kivuid reads them: "UidTsb.dat" with its companions
// "UidTsb.dat.new" and "UidTsb.dat.bak", below the common application-data folder.
#include <cstdint>
#include <string>

#include "persistence/data_file.h"
#include "platform/handle.h"
#include "platform/types.h"

namespace kiv::cli {

// The data file's names and the machine's data folder are the store's own
// (persistence/data_file.h): kDataFileName, kNewSuffix, kBackupSuffix, MachineDataFolder.
using kiv::kBackupSuffix;
using kiv::kDataFileName;
using kiv::kNewSuffix;
using kiv::MachineDataFolder;


// Reads the whole file, sharing it with every other opener for the short time of the read.
// S_OK; S_FALSE (bytes empty) when there is no such file; kIsFolder (persistence/data_file.h)
// for a folder; otherwise the system error.
HRESULT ReadWholeFile(const std::u16string& path, std::string& bytes);


// A file the user named on the command line (`typed` as written): ReadWholeFile, with no such
// file as ERROR_FILE_NOT_FOUND, and with `why` set to what the result means for this path when
// the code alone would mislead (a folder; a device, a pipe or a file this account may not read).
HRESULT ReadNamedFile(const std::u16string& typed, std::string& bytes, std::u16string& why);
// The same `why` for a result of ReadWholeFile on `path`.
std::u16string ReadFailureCause(HRESULT hr);

struct Invocation;
// The bytes of a FILE operand as typed ("-": standard input). false when it cannot be read:
// the failure is reported (Invocation::Fail) and `status` is the command's exit status.
bool ReadOperandFile(Invocation& inv, const std::u16string& typed, std::string& bytes,
                     int& status);

// One file open for reading, shared with every other opener, so that pieces read from it
// belong to one version of the file even when it is replaced meanwhile.
class CReadOnlyFile {
 public:
  CReadOnlyFile() = default;
  // S_OK; S_FALSE when there is no such file; kIsFolder; otherwise the system error.
  HRESULT Open(const std::u16string& path);
  // The size as it was when opened.
  uint64_t Size() const { return size_; }
  // Up to `length` bytes from `offset` on (fewer at the end of the file).
  HRESULT Read(uint64_t offset, uint64_t length, std::string& bytes);

 private:
  plat::UniqueHandle file_;
  uint64_t size_ = 0;
};

// The size of a file: S_OK; S_FALSE when there is no such file (or it is a folder);
// otherwise the system error.
HRESULT GetSizeOfFile(const std::u16string& path, uint64_t& size);

}  // namespace kiv::cli
