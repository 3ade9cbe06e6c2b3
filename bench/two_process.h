#pragma once
// Two processes changing one shared table, every change durable and visible to the other.
// Each kind of shared table is a side; kiv_peer_child runs one side's changes in a child
// process, and the benchmark starts two children on the same data and counts changes per
// second over the time both were running, for every side in one run, with each side's ratio to
// the peer database's ("sqlite") and the store's to the file protocol's floor ("floor": the
// store's file operations of a change, without the store). A new side is one more entry in
// bench/two_process.cpp.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kivbench {

struct TwoProcessSide {
  const char* name;
  // In the benchmark process, before the children start: fresh shared data at `path` holding
  // `records` records (PeerName, PeerKind, PeerTime of 0 .. records - 1).
  bool (*prepare)(const std::string& path, int64_t records);
  // In a child: opens the shared data of `records` records, calls start() (which waits for the
  // common start time and notes it), then makes `changes` changes, each adding record
  // `first + k` (k = 0 .. changes - 1) and made durable and visible to the other process before
  // the next one starts. A side whose changes are durable only while both processes are live
  // waits in its open for the other one, and at its end until the other's changes are in too
  // (the shared data then holds `records + 2 * changes` records).
  bool (*run)(const std::string& path, int64_t records, int64_t first, int64_t changes,
              void (*start)());
  // The records the shared data holds now (checked after both children have ended).
  uint64_t (*count)(const std::string& path);
  // Removes the shared data.
  void (*remove)(const std::string& path);
};

std::span<const TwoProcessSide> TwoProcessSides();
// Null when there is no side of that name.
const TwoProcessSide* FindTwoProcessSide(std::string_view name);

}  // namespace kivbench
