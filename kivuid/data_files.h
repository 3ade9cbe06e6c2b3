#pragma once
// The data folder and its files as kivuid reads them: "UidTsb.dat" with its companions
// "UidTsb.dat.new" and "UidTsb.dat.bak", below the common application-data folder.
#include <cstdint>
#include <string>

#include "platform/types.h"

namespace kiv::cli {

inline constexpr char16_t kDataFolderBelowCommon[] = u"Tesqua Corporation\\Pellamar\\UID\\";
inline constexpr char16_t kDataFileName[] = u"UidTsb.dat";
inline constexpr char16_t kNewSuffix[] = u".new";
inline constexpr char16_t kBackupSuffix[] = u".bak";

// The machine's data folder with its trailing backslash; empty when the shell cannot give the
// common application-data folder.
std::u16string MachineDataFolder();

// Reads the whole file, sharing it with every other opener for the short time of the read.
// S_OK; S_FALSE (bytes empty) when there is no such file; otherwise the system error.
HRESULT ReadWholeFile(const std::u16string& path, std::string& bytes);

// The size of a file: S_OK; S_FALSE when there is no such file (or it is a folder);
// otherwise the system error.
HRESULT GetSizeOfFile(const std::u16string& path, uint64_t& size);

}  // namespace kiv::cli
