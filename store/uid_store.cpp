#include "store/uid_store.h"

#include <cstring>
#include <new>
#include <utility>

#include "datetime/file_time.h"
#include "platform/text.h"

namespace kiv {
namespace {

// Operations rely only on the sign of Commit's result.
HRESULT CommitResult(HRESULT hr) { return FAILED(hr) ? hr : S_OK; }

// Leaves tableLock once on every way out of a change that EnterChange began.
class ChangeScope {
 public:
  // Expects the lock to be entered already. Entering it here too would leave it held once after
  // the destructor.
  explicit ChangeScope(plat::CriticalSection& lock) : lock_(lock) {}
  ~ChangeScope() { lock_.Leave(); }
  ChangeScope(const ChangeScope&) = delete;
  ChangeScope& operator=(const ChangeScope&) = delete;

 private:
  plat::CriticalSection& lock_;
};

}  // namespace

bool IsStorableName(std::u16string_view name) {
  // One pass: a tab anywhere, or a CR directly followed by an LF. Both are at most CR, so four
  // units at a time are looked at one by one only when one of them is below 0x0E. The test is
  // exact: the lowest such unit borrows into its own top bit, which ~word keeps (it is below
  // 0x8000); with none, no unit borrows, and a top bit set by the subtraction (a unit of 0x800E
  // or more) is cleared by ~word.
  const size_t n = name.size();
  const char16_t* p = name.data();
  size_t i = 0;
  while (i < n) {
    if (i + 4 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      if (((word - 0x000E000E000E000EULL) & ~word & 0x8000800080008000ULL) == 0) {
        i += 4;
        continue;
      }
    }
    const size_t end = i + 4 < n ? i + 4 : n;
    for (; i < end; ++i) {
      const char16_t c = p[i];
      if (c > u'\r') continue;
      if (c == u'\t' || (c == u'\r' && i + 1 < n && p[i + 1] == u'\n')) return false;
    }
  }
  return true;
}

namespace {

// CheckNewRecord, also giving the millisecond of time1 (KeptMillisecondOf) when it succeeds.
HRESULT CheckNewRecord(std::u16string_view name, DATE& time1, DATE& time2,
                       MillisecondTime& millisecond1) {
  DATE kept1, kept2;
  if (name.empty() || name.size() > kMaxNameChars || time1 == 0.0 || time2 == 0.0 ||
      !IsStorableName(name) || !KeptMillisecondOf(time1, millisecond1)) {
    return E_INVALIDARG;
  }
  kept1 = DateOfMillisecond(millisecond1);
  // Equal times (neither is 0.0, so their bits are equal too) keep one time: computed once.
  if (time2 == time1) {
    kept2 = kept1;
  } else if (!FileTime(time2, kept2)) {
    return E_INVALIDARG;
  }
  time1 = kept1;
  time2 = kept2;
  return S_OK;
}

// A key time of FindUid, checked as CheckKeyTime checks it, in two steps: Check before the
// lock, with the millisecond only; then the kept time and the key's tag from the millisecond,
// under the lock, where computing them overlaps the lookup's wait for memory (work before the
// lock must be done before the lock is taken). Tag and Kept only after Check gave S_OK.
class CKeyTime {
 public:
  HRESULT Check(DATE time) {
    zero_ = time == 0.0;  // 0.0 and -0.0: "no time", whose millisecond is day 0, millisecond 0
    return zero_ || KeptMillisecondOf(time, millisecond_) ? S_OK : E_INVALIDARG;
  }
  uint32_t Tag(int32_t kind, std::u16string_view name) const {
    return CUidKeyIndex::Tag(kind, name, millisecond_);
  }
  DATE Kept() const { return zero_ ? 0.0 : DateOfMillisecond(millisecond_); }

 private:
  bool zero_ = false;
  MillisecondTime millisecond_;
};

}  // namespace

HRESULT CheckNewRecord(std::u16string_view name, DATE& time1, DATE& time2) {
  MillisecondTime millisecond1;
  return CheckNewRecord(name, time1, time2, millisecond1);
}

HRESULT CheckKeyTime(DATE& time) {
  if (time == 0.0) {
    time = 0.0;
    return S_OK;
  }
  return FileTime(time, time) ? S_OK : E_INVALIDARG;
}

HRESULT CUidStore::Refresh() { return S_FALSE; }

HRESULT CUidStore::EnterChange(Growth /*growth*/) {
  if (const HRESULT hr = Refresh(); FAILED(hr)) return hr;
  tableLock.Enter();
  return S_OK;
}

HRESULT CUidStore::Commit(bool /*notifyAll*/) {
  if (!dirty) return S_FALSE;
  NoteSaved(/*succeeded=*/true);  // in memory, a commit is a save that cannot fail
  return S_OK;
}

uint64_t CUidStore::GetUidCount() {
  // The result is ignored because a plain count cannot carry an error; after a failed refresh the
  // count in memory is returned.
  Refresh();
  plat::CriticalSectionLock lock(tableLock);
  return liveCount;
}

uint64_t CUidStore::GetDeletedUidCount() {
  Refresh();
  plat::CriticalSectionLock lock(tableLock);
  return deletedCount;
}

HRESULT CUidStore::GetUidCount(uint64_t* countOut) {
  if (countOut == nullptr) return E_POINTER;
  *countOut = 0;
  if (const HRESULT hr = Refresh(); FAILED(hr)) return hr;
  plat::CriticalSectionLock lock(tableLock);
  *countOut = liveCount;
  return S_OK;
}

HRESULT CUidStore::GetDeletedUidCount(uint64_t* countOut) {
  if (countOut == nullptr) return E_POINTER;
  *countOut = 0;
  if (const HRESULT hr = Refresh(); FAILED(hr)) return hr;
  plat::CriticalSectionLock lock(tableLock);
  *countOut = deletedCount;
  return S_OK;
}

HRESULT CUidStore::AddUid(int32_t kind, std::u16string_view name, DATE time1, DATE time2,
                          uint64_t* idOut) {
  if (idOut == nullptr) return E_POINTER;
  *idOut = 0;
  MillisecondTime millisecond1;
  if (const HRESULT hr = CheckNewRecord(name, time1, time2, millisecond1); FAILED(hr)) return hr;
  const uint32_t keyTag = CUidKeyIndex::Tag(kind, name, millisecond1);
  if (const HRESULT hr = EnterChange(); FAILED(hr)) return hr;
  ChangeScope scope(tableLock);
  if (const size_t pos = FindByTagLocked(kind, name, time1, keyTag); pos != kNoPosition) {
    *idOut = At(pos).id;
    return S_FALSE;
  }
  if (lastId == UINT64_MAX) return kNoIdentifierLeft;
  const uint64_t id = ++lastId;
  size_t pos;
  try {
    UidRecord record;
    record.id = id;
    record.kind = kind;
    record.name.assign(name);
    record.time1 = time1;
    record.time2 = time2;
    pos = AppendRecordOfKey(std::move(record), keyTag);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;  // lastId stays raised; nothing else changed
  }
  NoteAppend(pos);
  *idOut = id;
  return CommitResult(Commit(/*notifyAll=*/false));
}

HRESULT CUidStore::FindUid(int32_t kind, std::u16string_view name, DATE time1, uint64_t* idOut) {
  if (idOut == nullptr) return E_POINTER;
  *idOut = 0;
  CKeyTime key;
  if (const HRESULT hr = key.Check(time1); FAILED(hr)) return hr;
  if (const HRESULT hr = Refresh(); FAILED(hr)) return hr;
  plat::CriticalSectionLock lock(tableLock);
  const size_t pos = FindByTagLocked(kind, name, key.Kept(), key.Tag(kind, name));
  if (pos == kNoPosition) return S_FALSE;
  *idOut = At(pos).id;
  return S_OK;
}

HRESULT CUidStore::GetUidInfo(uint64_t id, int32_t* kindOut, std::u16string* nameOut,
                              DATE* time1Out, DATE* time2Out) {
  if (kindOut) *kindOut = 0;
  if (nameOut) nameOut->clear();
  if (time1Out) *time1Out = 0.0;
  if (time2Out) *time2Out = 0.0;
  if (!kindOut && !nameOut && !time1Out && !time2Out) return E_POINTER;
  if (const HRESULT hr = Refresh(); FAILED(hr)) return hr;

  plat::CriticalSectionLock lock(tableLock);
  const size_t pos = FindByIdLocked(id);
  if (pos == kNoPosition) return S_FALSE;
  const UidRecord& r = At(pos);
  // The name goes first because its copy is the step that can run out of memory; on that failure
  // the other outputs still hold their zeros.
  if (nameOut) {
    try {
      nameOut->assign(r.name);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  if (kindOut) *kindOut = r.kind;
  if (time1Out) *time1Out = r.time1;
  if (time2Out) *time2Out = r.time2;
  return S_OK;
}

HRESULT CUidStore::ListIds(bool deletedOnes, std::vector<uint64_t>* idsOut) {
  if (idsOut == nullptr) return E_POINTER;
  idsOut->clear();
  if (const HRESULT hr = Refresh(); FAILED(hr)) return hr;
  plat::CriticalSectionLock lock(tableLock);
  // A reference to the member itself: its value sizes the reservation, and the exact number found
  // by the scan is written back to it below.
  uint64_t& counter = deletedOnes ? deletedCount : liveCount;
  try {
    idsOut->reserve(static_cast<size_t>(counter));
    for (const UidRecord& r : Records()) {
      // A purged record appears in neither list, although its deleted flag is set.
      if (!r.purged && r.deleted == deletedOnes) idsOut->push_back(r.id);
    }
  } catch (const std::bad_alloc&) {
    idsOut->clear();
    return E_OUTOFMEMORY;
  }
  // clear() would keep the reserved block; swapping with a fresh vector gives it back.
  if (idsOut->empty()) std::vector<uint64_t>().swap(*idsOut);
  counter = idsOut->size();
  return idsOut->empty() ? S_FALSE : S_OK;
}

HRESULT CUidStore::GetUidList(std::vector<uint64_t>* idsOut) {
  return ListIds(/*deletedOnes=*/false, idsOut);
}

HRESULT CUidStore::GetDeletedUidList(std::vector<uint64_t>* idsOut) {
  return ListIds(/*deletedOnes=*/true, idsOut);
}

HRESULT CUidStore::IsUidDeleted(uint64_t id, int32_t* deletedOut) {
  if (deletedOut == nullptr) return E_POINTER;
  *deletedOut = 0;
  if (id == 0) return E_INVALIDARG;
  if (const HRESULT hr = Refresh(); FAILED(hr)) return hr;
  plat::CriticalSectionLock lock(tableLock);
  const size_t pos = FindByIdLocked(id);
  if (pos == kNoPosition) return S_FALSE;
  const UidRecord& r = At(pos);
  *deletedOut = (r.purged || r.deleted) ? 1 : 0;
  return S_OK;
}

void CUidStore::MarkDeleted(size_t pos, bool purge) {
  const UidRecord& r = At(pos);
  if (r.purged) return;
  const bool wasDeleted = r.deleted;
  // deleted is set before purged, so that purged never stands alone. A live record with purge set
  // gets both flags, and one already deleted without purge changes nothing and leaves dirty as it
  // was.
  if (!wasDeleted) SetDeleted(pos, true);
  if (purge) SetPurged(pos);
  if (!wasDeleted || purge) NoteChange();
}

HRESULT CUidStore::DeleteUid(uint64_t id, bool purge) {
  if (id == 0) return E_INVALIDARG;
  if (const HRESULT hr = EnterChange(Growth::kState); FAILED(hr)) return hr;
  ChangeScope scope(tableLock);
  const size_t pos = FindByIdLocked(id);
  if (pos != kNoPosition) MarkDeleted(pos, purge);
  // An earlier change whose save failed is retried here too.
  if (dirty) return CommitResult(Commit(/*notifyAll=*/false));
  return pos == kNoPosition ? S_FALSE : S_OK;
}

HRESULT CUidStore::DeleteUids(std::span<const uint64_t> ids, bool purge) {
  if (ids.empty()) return E_INVALIDARG;
  if (const HRESULT hr = EnterChange(Growth::kState); FAILED(hr)) return hr;
  ChangeScope scope(tableLock);
  for (const uint64_t id : ids) {
    if (const size_t pos = FindByIdLocked(id); pos != kNoPosition) MarkDeleted(pos, purge);
  }
  if (dirty) return CommitResult(Commit(/*notifyAll=*/false));
  return S_FALSE;
}

HRESULT CUidStore::UpdateUid(uint64_t id, int32_t kind, std::u16string_view name, DATE time1,
                             uint64_t* idOut) {
  if (idOut == nullptr) return E_INVALIDARG;
  *idOut = 0;
  if (name.empty() || kind == 0 || !IsStorableName(name)) return E_INVALIDARG;
  if (const HRESULT hr = CheckKeyTime(time1); FAILED(hr)) return hr;
  if (name.size() > kMaxNameChars) return E_INVALIDARG;
  if (const HRESULT hr = EnterChange(); FAILED(hr)) return hr;
  ChangeScope scope(tableLock);
  const size_t pos = FindByIdLocked(id);
  if (pos == kNoPosition) return S_FALSE;
  const UidRecord& r = At(pos);
  const bool kindChanged = r.kind != kind;
  // A name that differs in letter case alone is not taken.
  const bool nameChanged = !plat::EqualIgnoringAsciiCase(r.name, name);
  // 0.0 leaves time1 alone.
  const bool timeChanged = time1 != 0.0 && !(r.time1 == time1);
  if (kindChanged || nameChanged || timeChanged) {
    try {
      SetKey(pos, kindChanged ? kind : r.kind, nameChanged ? name : std::u16string_view(r.name),
             timeChanged ? time1 : r.time1);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  *idOut = r.id;
  if (!(kindChanged || nameChanged || timeChanged)) return S_FALSE;
  NoteChange();
  return CommitResult(Commit(/*notifyAll=*/false));
}

HRESULT CUidStore::SetUidState(uint64_t id, int32_t mask, int32_t state) {
  if (id == 0) return E_INVALIDARG;
  if (mask == 0) return S_FALSE;
  if (const HRESULT hr = EnterChange(Growth::kState); FAILED(hr)) return hr;
  ChangeScope scope(tableLock);
  const size_t pos = FindByIdLocked(id);
  if (pos == kNoPosition) return S_FALSE;
  if ((mask & 1) == 0) return S_FALSE;
  const UidRecord& r = At(pos);
  if (r.purged) return S_FALSE;
  const bool wanted = (state & 1) != 0;
  if (r.deleted == wanted) return S_FALSE;
  SetDeleted(pos, wanted);
  NoteChange();
  return CommitResult(Commit(/*notifyAll=*/false));
}

HRESULT CUidStore::Flush() {
  if (const HRESULT hr = EnterChange(Growth::kState); FAILED(hr)) return hr;
  ChangeScope scope(tableLock);
  if (!dirty) NoteChange();  // a pending append run stays one
  return Commit(/*notifyAll=*/true);
}

}  // namespace kiv
