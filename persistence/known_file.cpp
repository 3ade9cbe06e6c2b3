#include "persistence/known_file.h"

#include <bit>
#include <cassert>
#include <string_view>

#include "persistence/record_line.h"

namespace kiv {
namespace {

// The record reads back from its line (with its CR LF) exactly as it is in memory.
bool ReadsBackAsItIs(const UidRecord& r, std::u16string_view line) {
  if (r.purged || line.size() < 2) return false;
  const UidRecord back = ReadRecordLine(line.substr(0, line.size() - 2));
  return back.id == r.id && back.kind == r.kind && back.deleted == r.deleted &&
         back.name.view() == r.name.view() &&
         std::bit_cast<uint64_t>(back.time1) == std::bit_cast<uint64_t>(r.time1) &&
         std::bit_cast<uint64_t>(back.time2) == std::bit_cast<uint64_t>(r.time2);
}

}  // namespace

bool CKnownFile::IsImagePlus(const CUidRecordTable& table, size_t added) const {
  assert(table.tableLock.IsHeldByCurrentThread());
  if (!image_ || table.Count() != count_ + added ||
      table.liveCount + table.deletedCount != table.Count()) {
    return false;
  }
  if (added == 0) return !table.dirty && table.lastId == lastId_;
  // Nothing unsaved but the append run of those records, the last of them carrying the
  // highest identifier.
  return table.appendPending && table.appendCount == added &&
         table.appendIndex + size_t{1} == table.Count() &&
         table.lastId == table.At(table.appendIndex).id;
}

HRESULT CKnownFile::Compare(CDataFileReader& reader, const CUidRecordTable& table,
                            Reading* reading) {
  assert(table.tableLock.IsHeldByCurrentThread());
  *reading = Reading::kWhole;
  if (!current_ || exists_ != reader.Exists()) return S_OK;
  if (!reader.Exists()) {
    stamp_ = StampOf(path_);
    *reading = Reading::kSame;
    return S_OK;
  }
  const uint64_t knownBytes = hash_.Length();
  // The same file, or (only when the table is still its image) that file with lines added.
  if (reader.Size() != knownBytes &&
      !(reader.Size() > knownBytes && appendable_ && IsImagePlus(table, 0))) {
    return S_OK;
  }
  const HRESULT hr = reader.SkipPrefix(hash_);
  if (FAILED(hr)) return hr;
  if (hr != S_OK) return S_OK;  // other bytes: the reader is at the start again
  if (reader.Size() == knownBytes) {
    stamp_ = StampOf(path_);
    *reading = Reading::kSame;
  } else {
    *reading = Reading::kAppended;
  }
  return S_OK;
}

void CKnownFile::Loaded(const CDataFileReader& reader, const CUidRecordTable& table) {
  assert(table.tableLock.IsHeldByCurrentThread());
  current_ = true;
  exists_ = reader.Exists();
  appendable_ = reader.EndsWithWholeLine();
  image_ = true;
  count_ = table.Count();
  lastId_ = table.lastId;
  hash_ = reader.Hash();
  stamp_ = StampOf(path_);
}

void CKnownFile::Saved(const CUidRecordTable& table, const CContentHash& hash,
                       const std::u16string* appendedLine) {
  assert(table.tableLock.IsHeldByCurrentThread());
  image_ = appendedLine != nullptr && IsImagePlus(table, 1) &&
           ReadsBackAsItIs(table.At(table.appendIndex), *appendedLine);
  count_ = table.Count();
  lastId_ = table.lastId;
  exists_ = true;
  appendable_ = true;
  hash_ = hash;
  stamp_ = StampOf(path_);
}

}  // namespace kiv
