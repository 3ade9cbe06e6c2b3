#pragma once
// The records of the bulk operations CUidStore::AddUids and FindUids (store/uid_bulk.cpp):
// many records added or found in one call, under one hold of the table and with one save.
#include <cstdint>
#include <string_view>

#include "platform/types.h"

namespace kiv {

// One record of AddUids (every field) or one key of FindUids (kind, name, time1). The name
// is the caller's and must outlive the call.
struct BulkRecord {
  int32_t kind = 0;
  std::u16string_view name;
  DATE time1 = 0.0;
  DATE time2 = 0.0;
  bool deleted = false;  // AddUids: a record that is added is added deleted
};

// What became of one record. AddUids: S_OK added, S_FALSE found (a record had the key),
// with its identifier; when the call fails, a negative code and id 0. FindUids: S_OK found,
// S_FALSE none, with the identifier or 0.
struct BulkResult {
  HRESULT result = S_OK;
  uint64_t id = 0;
};

}  // namespace kiv
