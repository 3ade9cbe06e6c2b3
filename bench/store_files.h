#pragma once
// The store's data folders for the side-by-side benchmarks: the same records as the peer
// database's (PeerKind, PeerName, PeerTime of 0 .. count - 1, identifiers 1 .. count), written
// as a save writes them, in folders C:\bench\<leaf>\ below the machine root.
#include <cstdint>
#include <string>
#include <string_view>

namespace kivbench {

// The folder (ending with a backslash) of `leaf`, created when missing.
std::u16string StoreFolder(std::u16string_view leaf);
// Writes a fresh data file of `count` records into StoreFolder(leaf), removing any backup or
// new file a data manager left there; false when a file call failed.
bool WriteStoreFolder(std::u16string_view leaf, int64_t count);
// Removes the data, backup and new files of StoreFolder(leaf).
void RemoveStoreFiles(std::u16string_view leaf);

}  // namespace kivbench
