// The commands on single records and on the whole table: add, find, info, update, delete,
// restore, count, list, flush. Every operand is read before the store is reached, so a usage
// error changes nothing.
#include <algorithm>

#include "kivuid/command.h"
#include "kivuid/record_rows.h"
#include "kivuid/result_text.h"
#include "kivuid/store_calls.h"
#include "kivuid/values.h"
#include "store/uid_store.h"

namespace kiv::cli {

namespace {

// The operands from `from` up to `to` (all of them by default) as identifiers.
bool ReadIds(const Invocation& inv, size_t from, std::vector<uint64_t>& ids, int& status,
             size_t to = SIZE_MAX) {
  // Identifiers are appended in operand order and repeated ones are kept. On the first bad one
  // `status` takes the usage status and the caller returns it; RunUpdate passes 1 as `to`, because
  // its later operands are not identifiers.
  for (size_t i = from; i < inv.operands.size() && i < to; ++i) {
    uint64_t id = 0;
    if (!ParseId(inv.operands[i], id)) {
      status = inv.Usage(u"ID \"" + EscapeField(inv.operands[i]) +
                         u"\" is not an identifier (1 to 2^64-1, decimal or 0x hexadecimal)");
      return false;
    }
    ids.push_back(id);
  }
  return true;
}

bool ReadKind(const Invocation& inv, const std::u16string& text, int32_t& kind, int& status) {
  if (ParseKind(text, kind)) return true;
  status = inv.Usage(u"KIND \"" + EscapeField(text) +
                     u"\" is not a 32-bit number (signed decimal or 0x hexadecimal)");
  return false;
}

bool ReadName(const Invocation& inv, const std::u16string& name, int& status) {
  if (name.empty()) {
    status = inv.Usage(u"NAME must not be empty");
    return false;
  }
  // The store's own rule: a lone CR or LF is kept, a tab or a CR LF pair is not.
  if (!IsStorableName(name)) {
    status = inv.Usage(u"NAME must not hold a tab or a CR LF pair");
    return false;
  }
  return true;
}

// After a change: the save, or the failure of the change reported as not on disk. It is not
// said to be lost: the store saves what it holds unsaved once more as kivuid ends, and that
// save may succeed where this one failed (a descriptor or the disk space freed by then).
int SaveOrFail(const Invocation& inv, IKivUidTsb* store, const std::u16string& what) {
  const HRESULT hr = SaveNow(store);
  if (FAILED(hr)) {
    return inv.Fail(what + u" in memory, but the save failed: the change is not on disk", hr);
  }
  return kDone;
}

bool ReadTime(const Invocation& inv, const char16_t* what, const std::u16string& text,
              DATE& time, int& status) {
  std::u16string refusal;
  if (ParseTime(text, inv.env.now(), time, &refusal)) return true;
  status = inv.Usage(std::u16string(what) + u" \"" + EscapeField(text) + u"\" " + refusal);
  return false;
}

std::u16string Key(int32_t kind, const std::u16string& name, DATE time1) {
  return u"kind " + KindText(kind) + u", name \"" + EscapeField(name) + u"\" and time1 " +
         TimeText(time1, /*local=*/false);
}

}  // namespace

int RunAdd(Invocation& inv) {
  int status = kDone;
  int32_t kind = 0;
  DATE time1 = 0.0, time2 = 0.0;
  const std::u16string& name = inv.operands[1];
  if (!ReadKind(inv, inv.operands[0], kind, status) || !ReadName(inv, name, status) ||
      !ReadTime(inv, u"TIME1", inv.operands[2], time1, status)) {
    return status;
  }
  if (inv.operands.size() > 3) {
    if (!ReadTime(inv, u"TIME2", inv.operands[3], time2, status)) return status;
  } else {
    time2 = inv.env.now();
  }
  CStoreRef store;
  if (!ConnectOrFail(inv, store)) return kFailed;
  uint64_t id = 0;
  bool added = false;
  const HRESULT hr = AddRecord(store.Get(), kind, name, time1, time2, id, added);
  if (FAILED(hr)) return inv.Fail(u"cannot add the record", hr);
  if (added && SaveOrFail(inv, store.Get(), u"record " + DecimalText(id) + u" was added") != kDone) {
    return kFailed;
  }
  const CRowFormat rows = inv.Rows({u"id", u"result"});
  inv.Report(rows.Header() +
              rows.Row({IdField(id), Field::Text(added ? u"added" : u"found")}));
  return kDone;
}

int RunFind(Invocation& inv) {
  int status = kDone;
  int32_t kind = 0;
  DATE time1 = 0.0;
  const std::u16string& name = inv.operands[1];
  if (!ReadKind(inv, inv.operands[0], kind, status) ||
      !ReadTime(inv, u"TIME1", inv.operands[2], time1, status)) {
    return status;
  }
  CStoreRef store;
  if (!ConnectOrFail(inv, store)) return kFailed;
  CBstr text(name);
  // A null string here means that the allocation failed, which has to be reported before the store
  // is called.
  if (text.Get() == nullptr) return inv.Fail(u"cannot search the store", E_OUTOFMEMORY);
  LONGLONG id = 0;
  const HRESULT hr = store->FindUid(0, kind, text.Get(), time1, &id);
  if (FAILED(hr)) return inv.Fail(u"cannot search the store", hr);
  // A success code other than S_OK means no match: the note explains it, no row is printed and the
  // command ends as failed.
  if (hr != S_OK) {
    inv.Note(u"no live record has " + Key(kind, name, time1));
    return kFailed;
  }
  const CRowFormat rows = inv.Rows({u"id"});
  inv.env.out(rows.Header() + rows.Row({IdField(static_cast<uint64_t>(id))}));
  return kDone;
}

int RunInfo(Invocation& inv) {
  int status = kDone;
  std::vector<uint64_t> ids;
  if (!ReadIds(inv, 0, ids, status)) return status;
  CStoreRef store;
  if (!ConnectOrFail(inv, store)) return kFailed;
  const CRowFormat rows = inv.Rows(RecordColumns());
  std::u16string out = rows.Header();
  // Rows are gathered and written at once. An unknown identifier gets a note and the loop goes on,
  // but the final status is failed; a real error first writes the rows gathered so far and then
  // stops.
  for (uint64_t id : ids) {
    RecordInfo record;
    const HRESULT hr = ReadRecord(store.Get(), id, record);
    if (FAILED(hr)) {
      inv.env.out(out);
      return inv.Fail(u"cannot read record " + DecimalText(id), hr);
    }
    if (hr == S_OK) {
      out += rows.Row(RecordFields(record, inv.local));
    } else {
      inv.Note(u"no record has id " + DecimalText(id));
      status = kFailed;
    }
  }
  inv.env.out(out);
  return status;
}

int RunUpdate(Invocation& inv) {
  int status = kDone;
  std::vector<uint64_t> ids;
  int32_t kind = 0;
  DATE time1 = 0.0;
  const std::u16string& name = inv.operands[2];
  if (!ReadIds(inv, 0, ids, status, 1)) return status;
  if (!ReadKind(inv, inv.operands[1], kind, status) || !ReadName(inv, name, status)) {
    return status;
  }
  if (kind == 0) return inv.Usage(u"KIND 0 cannot be given to a record by update");
  if (inv.operands[3] != u"-" && !ReadTime(inv, u"TIME1", inv.operands[3], time1, status)) {
    return status;
  }
  CStoreRef store;
  if (!ConnectOrFail(inv, store)) return kFailed;
  CBstr text(name);
  if (text.Get() == nullptr) {
    return inv.Fail(u"cannot update record " + DecimalText(ids[0]), E_OUTOFMEMORY);
  }
  LONGLONG idOut = 0;
  const HRESULT hr =
      store->UpdateUid(static_cast<LONGLONG>(ids[0]), kind, text.Get(), time1, &idOut);
  if (FAILED(hr)) return inv.Fail(u"cannot update record " + DecimalText(ids[0]), hr);
  if (idOut == 0) {
    inv.Note(u"no record has id " + DecimalText(ids[0]));
    return kFailed;
  }
  if (hr == S_OK &&
      SaveOrFail(inv, store.Get(), u"record " + DecimalText(ids[0]) + u" was updated") != kDone) {
    return kFailed;
  }
  const CRowFormat rows = inv.Rows({u"id", u"result"});
  inv.Report(rows.Header() + rows.Row({IdField(ids[0]),
                                        Field::Text(hr == S_OK ? u"updated" : u"unchanged")}));
  return kDone;
}

int RunDelete(Invocation& inv) {
  int status = kDone;
  std::vector<uint64_t> ids;
  if (!ReadIds(inv, 0, ids, status)) return status;
  const bool purge = inv.Has(u"--purge");
  CStoreRef store;
  if (!ConnectOrFail(inv, store)) return kFailed;

  std::vector<const char16_t*> results;
  std::vector<uint64_t> found;
  for (uint64_t id : ids) {
    LONG deleted = 0;
    const HRESULT hr = store->IsUidDeleted(static_cast<LONGLONG>(id), &deleted);
    if (FAILED(hr)) return inv.Fail(u"cannot read record " + DecimalText(id), hr);
    if (hr != S_OK) {
      results.push_back(u"not found");
      continue;
    }
    found.push_back(id);
    results.push_back(purge ? u"purged" : deleted != 0 ? u"already deleted" : u"deleted");
  }
  if (!found.empty()) {
    const HRESULT hr = DeleteIds(store.Get(), found, purge);
    if (FAILED(hr)) return inv.Fail(u"cannot delete the records", hr);
    if (SaveOrFail(inv, store.Get(), u"the records were deleted") != kDone) return kFailed;
  }
  const CRowFormat rows = inv.Rows({u"id", u"result"});
  std::u16string out = rows.Header();
  for (size_t i = 0; i < ids.size(); ++i) {
    out += rows.Row({IdField(ids[i]), Field::Text(results[i])});
    if (results[i] == std::u16string_view(u"not found")) {
      inv.Note(u"no record has id " + DecimalText(ids[i]));
      status = kFailed;
    }
  }
  inv.Report(out);
  return status;
}

int RunRestore(Invocation& inv) {
  int status = kDone;
  std::vector<uint64_t> ids;
  if (!ReadIds(inv, 0, ids, status)) return status;
  CStoreRef store;
  if (!ConnectOrFail(inv, store)) return kFailed;
  const CRowFormat rows = inv.Rows({u"id", u"result"});
  std::u16string out = rows.Header();
  bool changed = false;
  // What was restored is saved before it is reported, also when a later id fails.
  auto finish = [&]() {
    if (changed && SaveOrFail(inv, store.Get(), u"the records were restored") != kDone) {
      return false;
    }
    inv.Report(out);
    return true;
  };
  for (uint64_t id : ids) {
    LONG deleted = 0;
    HRESULT hr = store->IsUidDeleted(static_cast<LONGLONG>(id), &deleted);
    if (SUCCEEDED(hr) && hr == S_OK && deleted != 0) {
      hr = store->SetUidState(static_cast<LONGLONG>(id), 1, 0);
      if (hr == S_FALSE) {
        inv.Note(u"record " + DecimalText(id) + u" is purged and cannot be restored");
        out += rows.Row({IdField(id), Field::Text(u"purged")});
        status = kFailed;
        continue;
      }
    } else if (hr == S_FALSE) {
      inv.Note(u"no record has id " + DecimalText(id));
      out += rows.Row({IdField(id), Field::Text(u"not found")});
      status = kFailed;
      continue;
    }
    if (FAILED(hr)) {
      if (!finish()) return kFailed;
      return inv.Fail(u"cannot restore record " + DecimalText(id), hr);
    }
    changed = changed || deleted != 0;
    out += rows.Row({IdField(id), Field::Text(deleted != 0 ? u"restored" : u"live")});
  }
  return finish() ? status : kFailed;
}

int RunCount(Invocation& inv) {
  CStoreRef store;
  if (!ConnectOrFail(inv, store)) return kFailed;
  LONG live = 0, deleted = 0;
  HRESULT hr = store->GetUidCount(&live);
  // The second count is asked for only after the first succeeded, so `hr` keeps the first failure.
  if (SUCCEEDED(hr)) hr = store->GetDeletedUidCount(&deleted);
  if (FAILED(hr)) return inv.Fail(u"cannot count the records", hr);
  const CRowFormat rows = inv.Rows({u"live", u"deleted"});
  // Going through ULONG prints the bits of a LONG as an unsigned number, so 0x80000000 gives
  // 2147483648 and no negative count.
  inv.env.out(rows.Header() +
              rows.Row({Field::Number(DecimalText(static_cast<ULONG>(live))),
                        Field::Number(DecimalText(static_cast<ULONG>(deleted)))}));
  return kDone;
}

int RunList(Invocation& inv) {
  CStoreRef store;
  if (!ConnectOrFail(inv, store)) return kFailed;
  std::vector<uint64_t> ids;
  const HRESULT hr = ListIds(store.Get(), inv.Has(u"--deleted"), ids);
  if (FAILED(hr)) return inv.Fail(u"cannot list the records", hr);
  // The store lists in the order of its table, which a damaged file can leave unsorted.
  std::sort(ids.begin(), ids.end());
  const bool full = inv.Has(u"--long");
  const CRowFormat rows = full ? inv.Rows(RecordColumns()) : inv.Rows({u"id"});
  std::u16string out = rows.Header();
  int status = kDone;
  for (uint64_t id : ids) {
    if (!full) {
      out += rows.Row({IdField(id)});
      continue;
    }
    if (inv.env.interrupted()) {
      inv.env.out(out);
      if (!inv.env.outputClosed || !inv.env.outputClosed()) {
        inv.Note(u"interrupted: the list is incomplete");
      }
      return kFailed;
    }
    RecordInfo record;
    const HRESULT read = ReadRecord(store.Get(), id, record);
    if (FAILED(read)) {
      // A record the interface cannot read (a damaged line) is named and passed over.
      inv.Note(u"cannot read record " + DecimalText(id) + u": " + ResultText(read));
      status = kFailed;
      continue;
    }
    if (read == S_OK) out += rows.Row(RecordFields(record, inv.local));
    if (out.size() > (1u << 16)) {
      inv.env.out(out);
      out.clear();
    }
  }
  inv.env.out(out);
  return status;
}

int RunFlush(Invocation& inv) {
  CStoreRef store;
  if (!ConnectOrFail(inv, store)) return kFailed;
  VARIANT reserved;
  // A VARIANT must be initialised before it is passed on, or its type field would hold whatever
  // was on the stack.
  plat::VariantInit(&reserved);
  const HRESULT hr = store->Flush(&reserved);
  if (FAILED(hr)) return inv.Fail(u"cannot save the table", hr);
  return kDone;
}

HRESULT SaveNow(IKivUidTsb* store) {
  VARIANT reserved;
  plat::VariantInit(&reserved);
  const HRESULT hr = store->Flush(&reserved);
  return FAILED(hr) ? hr : S_OK;
}

}  // namespace kiv::cli
