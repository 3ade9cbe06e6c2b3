/*
 * Implements the component object as a thin layer over its store: a call checks its pointers and
 * identifiers, converts the interface types to the store's, and passes the store's result back.
 * Results travel through local variables, so outputs hold their cleared values until the store has
 * answered. One reference count covers the object and the interface parts embedded in it.
 */
#include "server/kiv_uid_tsb.h"

#include <cassert>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "server/interface_args.h"

namespace kiv {

CKivUidTsb::CKivUidTsb(std::unique_ptr<CUidStore> store) : store_(std::move(store)) {
  assert(store_ != nullptr);
}

CKivUidTsb::~CKivUidTsb() = default;

HRESULT CKivUidTsb::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IKivUidTsb)) {
    *ppv = static_cast<IKivUidTsb*>(this);
    AddRef();
    return S_OK;
  }
#if defined(_WIN32)
  // A false answer leaves *ppv unwritten, and the checks below go on.
  if (automation_.Answer(riid, ppv)) return S_OK;  // IDispatch and its kin
#endif
  if (IsEqualIID(riid, IID_IKivUidTsbBulk)) {
    *ppv = static_cast<IKivUidTsbBulk*>(&bulk_);
    // The bulk interface is a member and not a base, so the reference is taken on the whole
    // object, which keeps the member alive.
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

// Relaxed order is enough, because whoever adds a reference already holds one or is given one by a
// holder.
ULONG CKivUidTsb::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG CKivUidTsb::Release() {
  // fetch_sub gives the value before the subtraction: a count of 2 leaves 1. The acquire-release
  // order makes the work of other threads on the object visible before the delete.
  const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

HRESULT CKivUidTsb::GetUidCount(LONG* count) {
  if (count == nullptr) return E_POINTER;
  *count = 0;
  // The 64-bit count is cut to 32 bits and then read as signed: 3000000000 reaches the caller as
  // -1294967296.
  uint64_t n = 0;
  const HRESULT hr = store_->GetUidCount(&n);  // a table that could not be brought up to date fails
  *count = static_cast<LONG>(static_cast<uint32_t>(n));
  return hr;
}

HRESULT CKivUidTsb::GetDeletedUidCount(LONG* count) {
  if (count == nullptr) return E_POINTER;
  *count = 0;
  uint64_t n = 0;
  const HRESULT hr = store_->GetDeletedUidCount(&n);  // a table that could not be brought up to date fails
  *count = static_cast<LONG>(static_cast<uint32_t>(n));
  return hr;
}

HRESULT CKivUidTsb::AddUid(LONG /*reserved*/, LONG kind, BSTR name, DATE time1, DATE time2,
                           LONGLONG* id) {
  if (id == nullptr) return E_POINTER;
  *id = 0;
  uint64_t found = 0;
  const HRESULT hr =
      store_->AddUid(static_cast<int32_t>(kind), NameText(name), time1, time2, &found);
  *id = static_cast<LONGLONG>(found);
  return hr;
}

HRESULT CKivUidTsb::ListIds(bool deletedOnes, VARIANT* ids) {
  if (ids == nullptr) return E_POINTER;
  // VariantInit does not look at the old contents, so a variant that was not initialized is
  // accepted.
  plat::VariantInit(ids);
  std::vector<uint64_t> list;
  const HRESULT hr = deletedOnes ? store_->GetDeletedUidList(&list) : store_->GetUidList(&list);
  if (FAILED(hr)) return hr;
  return PackIdList(list, ids);
}

HRESULT CKivUidTsb::GetUidList(VARIANT* ids) { return ListIds(/*deletedOnes=*/false, ids); }

HRESULT CKivUidTsb::GetDeletedUidList(VARIANT* ids) { return ListIds(/*deletedOnes=*/true, ids); }

HRESULT CKivUidTsb::FindUid(LONG /*reserved*/, LONG kind, BSTR name, DATE time1, LONGLONG* id) {
  if (id == nullptr) return E_POINTER;
  *id = 0;
  uint64_t found = 0;
  const HRESULT hr = store_->FindUid(static_cast<int32_t>(kind), NameText(name), time1, &found);
  *id = static_cast<LONGLONG>(found);
  return hr;
}

HRESULT CKivUidTsb::GetUidInfo(LONGLONG id, LONG* kind, BSTR* name, DATE* time1, DATE* time2) {
  if (kind) *kind = 0;
  if (name) *name = nullptr;
  if (time1) *time1 = 0.0;
  if (time2) *time2 = 0.0;
  if (!kind && !name && !time1 && !time2) return E_POINTER;
  if (id == 0) return E_INVALIDARG;

  int32_t foundKind = 0;
  std::u16string foundName;
  DATE foundTime1 = 0.0;
  DATE foundTime2 = 0.0;
  // The store is asked just for the fields the caller wants; the others go in as null.
  const HRESULT hr =
      store_->GetUidInfo(static_cast<uint64_t>(id), kind ? &foundKind : nullptr,
                         name ? &foundName : nullptr, time1 ? &foundTime1 : nullptr,
                         time2 ? &foundTime2 : nullptr);
  // Success codes other than S_OK also end here, with the outputs still cleared.
  if (hr != S_OK) return hr;
  // The name comes first because its allocation is the one step left that can fail; the other
  // outputs are then still cleared.
  if (name) {
    *name = plat::SysAllocStringLen(foundName.data(), static_cast<UINT>(foundName.size()));
    if (*name == nullptr) return E_OUTOFMEMORY;
  }
  if (kind) *kind = foundKind;
  if (time1) *time1 = foundTime1;
  if (time2) *time2 = foundTime2;
  return S_OK;
}

HRESULT CKivUidTsb::DeleteUid(LONGLONG id, VARIANT_BOOL purge) {
  if (id == 0) return E_INVALIDARG;
  // Any value other than 0 counts as true, not just VARIANT_TRUE, which is -1.
  return store_->DeleteUid(static_cast<uint64_t>(id), purge != 0);
}

HRESULT CKivUidTsb::IsUidDeleted(LONGLONG id, LONG* deleted) {
  if (deleted == nullptr) return E_POINTER;
  *deleted = 0;
  if (id == 0) return E_INVALIDARG;
  int32_t flag = 0;
  const HRESULT hr = store_->IsUidDeleted(static_cast<uint64_t>(id), &flag);
  *deleted = flag;
  return hr;
}

HRESULT CKivUidTsb::DeleteUids(VARIANT* ids, VARIANT_BOOL purge) {
  if (ids == nullptr) return E_INVALIDARG;
  std::vector<uint64_t> list;
  if (const HRESULT hr = UnpackIdList(*ids, &list); FAILED(hr)) return hr;
  return store_->DeleteUids(list, purge != 0);
}

HRESULT CKivUidTsb::UpdateUid(LONGLONG id, LONG kind, BSTR name, DATE time1, LONGLONG* idOut) {
  if (idOut) *idOut = 0;
  if (id == 0) return E_INVALIDARG;
  uint64_t found = 0;
  // A missing idOut is passed on as null, so the store decides what that means.
  const HRESULT hr = store_->UpdateUid(static_cast<uint64_t>(id), static_cast<int32_t>(kind),
                                       NameText(name), time1, idOut ? &found : nullptr);
  if (idOut) *idOut = static_cast<LONGLONG>(found);
  return hr;
}

HRESULT CKivUidTsb::SetUidState(LONGLONG id, LONG mask, LONG state) {
  if (id == 0 || mask == 0) return E_INVALIDARG;
  return store_->SetUidState(static_cast<uint64_t>(id), static_cast<int32_t>(mask),
                             static_cast<int32_t>(state));
}

HRESULT CKivUidTsb::Flush(VARIANT* /*reserved*/) { return store_->Flush(); }

}  // namespace kiv
