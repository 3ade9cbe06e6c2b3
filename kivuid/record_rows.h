#pragma once
// The row of a record, as info, list --long and watch print it.
#include <string>
#include <vector>

#include "kivuid/store_calls.h"
#include "kivuid/text_format.h"

namespace kiv::cli {

// id, state, kind, name, time1, time2.
std::vector<std::u16string> RecordColumns();
std::vector<Field> RecordFields(const RecordInfo& record, bool local);

Field IdField(uint64_t id);
Field TimeField(DATE time, bool local);

}  // namespace kiv::cli
