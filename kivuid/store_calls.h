#pragma once
// The store's calls as kivuid makes them: automation values held in scope-bound holders, and
// the identifier lists and records as plain values.
#include <cstdint>
#include <string>
#include <vector>

#include "server/ikiv_uid_tsb.h"

namespace kiv::cli {

// A BSTR owned by its holder.
class CBstr {
 public:
  CBstr() = default;
  explicit CBstr(const std::u16string& text);
  ~CBstr();
  CBstr(const CBstr&) = delete;
  CBstr& operator=(const CBstr&) = delete;
  BSTR Get() const { return b_; }
  BSTR* Out() { return &b_; }
  // The whole text (its length prefix counts, so a NUL inside stays).
  std::u16string Text() const;

 private:
  BSTR b_ = nullptr;
};

struct RecordInfo {
  uint64_t id = 0;
  bool deleted = false;
  int32_t kind = 0;
  std::u16string name;
  DATE time1 = 0.0;
  DATE time2 = 0.0;
};

// GetUidList or GetDeletedUidList: S_OK or S_FALSE (none) with the ids, or the failure.
HRESULT ListIds(IKivUidTsb* store, bool deletedOnes, std::vector<uint64_t>& ids);
// GetUidInfo and IsUidDeleted: S_OK, S_FALSE when there is no such record, or the failure.
HRESULT ReadRecord(IKivUidTsb* store, uint64_t id, RecordInfo& record);
// AddUid; `added` tells a new record from a found one.
HRESULT AddRecord(IKivUidTsb* store, int32_t kind, const std::u16string& name, DATE time1,
                  DATE time2, uint64_t& id, bool& added);
// DeleteUids over the list (not empty).
HRESULT DeleteIds(IKivUidTsb* store, const std::vector<uint64_t>& ids, bool purge);

}  // namespace kiv::cli
