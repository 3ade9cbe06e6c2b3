/*
 * Builds a record's output row; names and fields are separate lists matched by position, so a
 * change to one needs the same in the other.
 */
#include "kivuid/record_rows.h"

#include "kivuid/values.h"

namespace kiv::cli {

std::vector<std::u16string> RecordColumns() {
  return {u"id", u"state", u"kind", u"name", u"time1", u"time2"};
}

Field IdField(uint64_t id) { return Field::Number(DecimalText(id)); }

Field TimeField(DATE time, bool local) {
  std::u16string text = TimeText(time, local);
  // A time for which TimeText gives no text becomes an absent field.
  return text.empty() ? Field::None() : Field::Text(std::move(text));
}

std::vector<Field> RecordFields(const RecordInfo& record, bool local) {
  return {IdField(record.id),
          Field::Text(record.deleted ? u"deleted" : u"live"),
          Field::Number(KindText(record.kind)),
          Field::Text(record.name),
          TimeField(record.time1, local),
          TimeField(record.time2, local)};
}

}  // namespace kiv::cli
