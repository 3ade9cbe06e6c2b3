#pragma once
#include <cstdint>
#include <string>

#include "store/uid_name.h"

#include "platform/types.h"

namespace kiv {

// One entry of the record table. A record is live (neither flag), deleted (deleted only) or
// purged (both: erased at the next save). purged never stands without deleted.
struct UidRecord {
  bool purged = false;
  bool deleted = false;
  // Set by a load when a time came from text other than the writer's own form (a zone offset,
  // other than three fraction digits): such a time may differ from what the next save writes.
  bool oddTime = false;
  uint64_t id = 0;      // unique in the table, ascending along it, compared unsigned
  int32_t kind = 0;     // compared for equality only
  CUidName name;        // the record's own copy
  DATE time1 = 0.0;     // with kind and name, the key of FindByKey; 0.0 is "no time"
  DATE time2 = 0.0;     // set when the record is added, never changed afterwards
};

static_assert(sizeof(UidRecord) == 72, "a record packs into 72 bytes");

inline bool IsLive(const UidRecord& r) { return !r.purged && !r.deleted; }

}  // namespace kiv
