// The load of any data file, from its bytes: the text a read gives (UTF-16 little-endian, a
// last odd byte dropped), its body after the byte-order mark when there is one, through
// AppendRecordsOfBody into a store. Checks:
//  - the load succeeds and the table holds one record per line, the record of that line, in
//    file order; the same body cut after a complete line (CompleteLinesLength) and parsed in
//    small pieces gives the same records;
//  - every record is loaded live or deleted, never purged, with a name a record line can hold;
//    the counts and the highest identifier agree with the records;
//  - a find of a loaded key gives the first live record with that key in file order;
//  - the identifiers that adds hand out after the load are in no record of the table (or,
//    when the highest identifier was loaded, no add succeeds), and differ from each other.
#include <cmath>
#include <string>
#include <vector>

#include "datetime/file_time.h"
#include "persistence/body_parse.h"
#include "persistence/data_file.h"
#include "persistence/record_line.h"
#include "store/uid_store.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

bool SameRecord(const kiv::UidRecord& a, const kiv::UidRecord& b) {
  auto sameTime = [](DATE x, DATE y) { return x == y || (std::isnan(x) && std::isnan(y)); };
  return a.purged == b.purged && a.deleted == b.deleted && a.id == b.id && a.kind == b.kind &&
         a.name.view() == b.name.view() && sameTime(a.time1, b.time1) &&
         sameTime(a.time2, b.time2);
}

// The body parsed in pieces of `pieceChars`, cut once more after `cut`.
std::vector<kiv::UidRecord> ParsedInPieces(std::u16string_view body, size_t cut,
                                           size_t pieceChars) {
  std::vector<kiv::UidRecord> out;
  auto sink = [&](std::vector<kiv::UidRecord>& records) {
    for (kiv::UidRecord& r : records) out.push_back(std::move(r));
    return S_OK;
  };
  const size_t head = kiv::CompleteLinesLength(body.substr(0, cut));
  KIV_FUZZ_CHECK(head <= cut);
  KIV_FUZZ_CHECK(head == 0 || body.substr(head - 2, 2) == u"\r\n");
  const kiv::BodyParse how{1, pieceChars};
  KIV_FUZZ_CHECK(kiv::ParseBody(body.substr(0, head), how, sink) == S_OK);
  KIV_FUZZ_CHECK(kiv::ParseBody(body.substr(head), how, sink) == S_OK);
  return out;
}

bool HasId(const std::vector<kiv::UidRecord>& records, uint64_t id) {
  for (const kiv::UidRecord& r : records) {
    if (r.id == id) return true;
  }
  return false;
}

bool HasLiveKey(const std::vector<kiv::UidRecord>& records, int32_t kind,
                std::u16string_view name, DATE time1) {
  for (const kiv::UidRecord& r : records) {
    if (kiv::IsLive(r) && r.kind == kind && r.name.view() == name && r.time1 == time1) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // As a read gives the file: UTF-16 little-endian, a last odd byte dropped, the body after
  // the byte-order mark.
  const std::u16string text = kivfuzz::Utf16Of(data, size);
  const std::u16string_view body =
      std::u16string_view(text).substr(!text.empty() && text[0] == u'\xFEFF' ? 1 : 0);

  kiv::CUidStore store;
  {
    plat::CriticalSectionLock lock(store.tableLock);
    KIV_FUZZ_CHECK(kiv::AppendRecordsOfBody(body, store) == S_OK);
  }
  std::vector<kiv::UidRecord> loaded;
  {
    plat::CriticalSectionLock lock(store.tableLock);
    loaded.assign(store.Records().begin(), store.Records().end());
  }
  const std::vector<std::u16string_view> lines = kiv::SplitLines(body);
  KIV_FUZZ_CHECK(loaded.size() == lines.size());
  uint64_t live = 0, deleted = 0, highest = 0;
  for (size_t i = 0; i < loaded.size(); ++i) {
    const kiv::UidRecord& r = loaded[i];
    KIV_FUZZ_CHECK(SameRecord(r, kiv::ReadRecordLine(lines[i])));
    KIV_FUZZ_CHECK(!r.purged);
    KIV_FUZZ_CHECK(kiv::IsStorableName(r.name.view()));
    ++(r.deleted ? deleted : live);
    if (r.id > highest) highest = r.id;
  }
  KIV_FUZZ_CHECK(store.GetUidCount() == live);
  KIV_FUZZ_CHECK(store.GetDeletedUidCount() == deleted);
  {
    plat::CriticalSectionLock lock(store.tableLock);
    KIV_FUZZ_CHECK(store.lastId == highest);
  }

  // The cut and the piece size come from the last bytes of the input.
  const size_t cut = size >= 2 ? (data[size - 2] | (data[size - 1] << 8)) % (body.size() + 1) : 0;
  const size_t pieceChars = size >= 3 ? 2 + data[size - 3] % 64 : 2;
  const std::vector<kiv::UidRecord> pieces = ParsedInPieces(body, cut, pieceChars);
  KIV_FUZZ_CHECK(pieces.size() == loaded.size());
  for (size_t i = 0; i < pieces.size(); ++i) KIV_FUZZ_CHECK(SameRecord(pieces[i], loaded[i]));

  // Finds with the first few live records' own time1. FindUid looks for the time that the file
  // keeps for its argument (FileTime), which is the record's time1 for every line the writer
  // produces; a line in another form (a zone offset, more fraction digits) may hold a time
  // off the millisecond, which is the key of the time the file keeps for it (IsKeyTime): the
  // first live record of that key is found, whichever form its line had.
  size_t finds = 0;
  for (size_t i = 0; i < loaded.size() && finds < 8; ++i) {
    const kiv::UidRecord& r = loaded[i];
    if (!kiv::IsLive(r) || std::isnan(r.time1)) continue;
    ++finds;
    DATE wanted = 0.0;
    const bool keeps = r.time1 == 0.0 || kiv::FileTime(r.time1, wanted);
    uint64_t first = 0;
    bool found = false;  // identifier 0 may be loaded
    for (size_t j = 0; j < loaded.size() && !found; ++j) {
      const kiv::UidRecord& q = loaded[j];
      if (kiv::IsLive(q) && q.kind == r.kind && q.name.view() == r.name.view() &&
          kiv::IsKeyTime(q.time1, wanted)) {
        first = q.id;
        found = true;
      }
    }
    uint64_t id = 1;
    const HRESULT hr = store.FindUid(r.kind, r.name.view(), r.time1, &id);
    if (!keeps) {
      KIV_FUZZ_CHECK(hr == E_INVALIDARG && id == 0);
    } else if (!found) {
      KIV_FUZZ_CHECK(false);  // the record itself is of that key
    } else {
      KIV_FUZZ_CHECK(hr == S_OK && id == first);
    }
  }

  // Two adds of keys that no record has.
  uint64_t handedOut[2] = {0, 0};
  for (int n = 0; n < 2; ++n) {
    const DATE time1 = 41035.5 + n;
    int32_t kind = 7;
    while (HasLiveKey(loaded, kind, u"fuzz-added", time1)) ++kind;
    uint64_t id = 0;
    const HRESULT hr = store.AddUid(kind, u"fuzz-added", time1, 41035.25, &id);
    if (highest == UINT64_MAX || (n == 1 && handedOut[0] == UINT64_MAX)) {
      KIV_FUZZ_CHECK(hr == kiv::kNoIdentifierLeft);
      KIV_FUZZ_CHECK(id == 0);
      break;
    }
    KIV_FUZZ_CHECK(hr == S_OK);
    KIV_FUZZ_CHECK(id != 0 && !HasId(loaded, id));
    KIV_FUZZ_CHECK(n == 0 || id != handedOut[0]);
    handedOut[n] = id;
  }
  return 0;
}
