// watch: every interval, the whole table read through the interface (its first call reloads
// the table when another process announced a change) and compared with the last round.
#include <map>

#include "kivuid/command.h"
#include "kivuid/record_rows.h"
#include "kivuid/store_calls.h"
#include "kivuid/values.h"

namespace kiv::cli {

namespace {

using Snapshot = std::map<uint64_t, RecordInfo>;

// Builds a fresh picture of the table, live records first and then deleted ones. On failure the
// snapshot is incomplete and must be dropped.
HRESULT Take(IKivUidTsb* store, Snapshot& snapshot) {
  snapshot.clear();
  for (bool deletedOnes : {false, true}) {
    std::vector<uint64_t> ids;
    HRESULT hr = ListIds(store, deletedOnes, ids);
    if (FAILED(hr)) return hr;
    for (uint64_t id : ids) {
      RecordInfo r;
      hr = ReadRecord(store, id, r);
      if (FAILED(hr)) return hr;
      // Skips a record that vanished after its list was made. An id met in both lists keeps its
      // first reading, because emplace does not overwrite.
      if (hr == S_OK) snapshot.emplace(id, std::move(r));
    }
  }
  return S_OK;
}

// Leaves the deleted flag out, since RunWatch tests it first and reports it under its own names.
bool SameFields(const RecordInfo& a, const RecordInfo& b) {
  return a.kind == b.kind && a.name == b.name && a.time1 == b.time1 && a.time2 == b.time2;
}

}  // namespace

int RunWatch(Invocation& inv) {
  uint64_t interval = 1000;
  if (inv.Has(u"--interval")) {
    const std::u16string& text = inv.options[u"--interval"];
    // ParseId already refuses 0, and the upper limit keeps the value within a DWORD.
    if (!ParseId(text, interval) || interval > 3600000) {
      return inv.Usage(u"--interval \"" + EscapeField(text) +
                       u"\" is not a number of milliseconds from 1 to 3600000");
    }
  }
  CStoreRef store;
  if (!ConnectOrFail(inv, store)) return kFailed;
  Snapshot last;
  // The starting state is only the base for comparison; its records are not printed.
  HRESULT hr = Take(store.Get(), last);
  if (FAILED(hr)) return inv.Fail(u"cannot read the table", hr);

  std::vector<std::u16string> columns = RecordColumns();
  columns.insert(columns.begin(), u"change");
  const CRowFormat rows = inv.Rows(columns);
  inv.env.out(rows.Header());
  // The loop, and with it the command, ends normally once pause returns false.
  while (inv.env.pause(static_cast<DWORD>(interval))) {
    Snapshot now;
    hr = Take(store.Get(), now);
    if (FAILED(hr)) return inv.Fail(u"cannot read the table", hr);
    std::u16string out;
    auto emit = [&](const char16_t* change, const RecordInfo& r) {
      std::vector<Field> fields = RecordFields(r, inv.local);
      fields.insert(fields.begin(), Field::Text(change));
      out += rows.Row(fields);
    };
    // Walks both maps side by side, relying on their ascending ids. From 1, 2, 4 to 1, 4, 5 it
    // reports 2 as purged on reaching 4, then 5 as added.
    auto old = last.begin();
    for (const auto& [id, r] : now) {
      for (; old != last.end() && old->first < id; ++old) emit(u"purged", old->second);
      if (old == last.end() || old->first != id) {
        emit(u"added", r);
        continue;
      }
      const RecordInfo& before = old->second;
      // A change of state wins over changed fields, so a record gives at most one row per round.
      if (before.deleted != r.deleted) {
        emit(r.deleted ? u"deleted" : u"restored", r);
      } else if (!SameFields(before, r)) {
        emit(u"changed", r);
      }
      ++old;
    }
    // Old ids above the highest current one are never passed in the loop, so they are reported
    // here.
    for (; old != last.end(); ++old) emit(u"purged", old->second);
    if (!out.empty()) inv.env.out(out);
    last = std::move(now);
  }
  return kDone;
}

}  // namespace kiv::cli
