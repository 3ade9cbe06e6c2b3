/*
 * Turns calls on the store interface into plain C++ values and back, so that callers handle no
 * variants, arrays or string lifetimes. Each function makes its store calls, copies the results
 * out of a CBstr or CVariant, and lets that holder free the rest on every return path. S_OK and
 * S_FALSE mean different things to callers, so the two are kept apart.
 */
#include "kivuid/store_calls.h"

#include <cstring>

namespace kiv::cli {

namespace {

// A VARIANT cleared by its holder.
class CVariant {
 public:
  // Initialised here so that the destructor's VariantClear is valid even when no call stored
  // anything.
  CVariant() { plat::VariantInit(&v_); }
  ~CVariant() { plat::VariantClear(&v_); }
  CVariant(const CVariant&) = delete;
  CVariant& operator=(const CVariant&) = delete;
  VARIANT* Get() { return &v_; }

 private:
  VARIANT v_;
};

}  // namespace

CBstr::CBstr(const std::u16string& text)
    : b_(plat::SysAllocStringLen(text.c_str(), static_cast<UINT>(text.size()))) {}

CBstr::~CBstr() { plat::SysFreeString(b_); }

std::u16string CBstr::Text() const {
  if (b_ == nullptr) return std::u16string();
  return std::u16string(plat::BstrChars(b_), plat::SysStringLen(b_));
}

HRESULT ListIds(IKivUidTsb* store, bool deletedOnes, std::vector<uint64_t>& ids) {
  // Cleared before the call, so S_FALSE and every failure leave the caller an empty list.
  ids.clear();
  CVariant list;
  const HRESULT hr =
      deletedOnes ? store->GetDeletedUidList(list.Get()) : store->GetUidList(list.Get());
  if (hr != S_OK) return hr;
  VARIANT* v = list.Get();
  if (v->vt != (VT_ARRAY | VT_UI8) || v->parray == nullptr) return E_UNEXPECTED;
  LONG lower = 0, upper = -1;
  HRESULT r = plat::SafeArrayGetLBound(v->parray, 1, &lower);
  if (SUCCEEDED(r)) r = plat::SafeArrayGetUBound(v->parray, 1, &upper);
  if (FAILED(r)) return r;
  void* data = nullptr;
  r = plat::SafeArrayAccessData(v->parray, &data);
  if (FAILED(r)) return r;
  // Both bounds are inclusive: 0 and 2 give 3 identifiers, while an upper bound below the lower
  // one, such as 0 and -1, gives none.
  const size_t count = upper >= lower ? static_cast<size_t>(upper - lower) + 1 : 0;
  ids.resize(count);
  if (count != 0) std::memcpy(ids.data(), data, count * sizeof(uint64_t));
  plat::SafeArrayUnaccessData(v->parray);
  return S_OK;
}

HRESULT ReadRecord(IKivUidTsb* store, uint64_t id, RecordInfo& record) {
  record = RecordInfo{};
  record.id = id;
  CBstr name;
  LONG kind = 0;
  HRESULT hr = store->GetUidInfo(static_cast<LONGLONG>(id), &kind, name.Out(), &record.time1,
                                 &record.time2);
  if (hr != S_OK) return hr;
  record.kind = kind;
  record.name = name.Text();
  LONG deleted = 0;
  // Any success code here becomes S_OK for the caller; S_FALSE comes only from the first call.
  hr = store->IsUidDeleted(static_cast<LONGLONG>(id), &deleted);
  if (FAILED(hr)) return hr;
  record.deleted = deleted != 0;
  return S_OK;
}

HRESULT AddRecord(IKivUidTsb* store, int32_t kind, const std::u16string& name, DATE time1,
                  DATE time2, uint64_t& id, bool& added) {
  CBstr text(name);
  if (text.Get() == nullptr) return E_OUTOFMEMORY;
  LONGLONG out = 0;
  const HRESULT hr = store->AddUid(0, kind, text.Get(), time1, time2, &out);
  id = static_cast<uint64_t>(out);
  // Only an exact S_OK marks a new record; any other success is a found one, so SUCCEEDED would
  // not tell them apart.
  added = hr == S_OK;
  return hr;
}

HRESULT DeleteIds(IKivUidTsb* store, const std::vector<uint64_t>& ids, bool purge) {
  SAFEARRAYBOUND bound = {static_cast<ULONG>(ids.size()), 0};
  SAFEARRAY* array = plat::SafeArrayCreate(VT_UI8, 1, &bound);
  if (array == nullptr) return E_OUTOFMEMORY;
  CVariant v;
  v.Get()->vt = VT_ARRAY | VT_UI8;
  v.Get()->parray = array;  // freed with the variant
  void* data = nullptr;
  HRESULT hr = plat::SafeArrayAccessData(array, &data);
  if (FAILED(hr)) return hr;
  std::memcpy(data, ids.data(), ids.size() * sizeof(uint64_t));
  // Ends the access begun above before the store reads the array and before the variant frees it.
  plat::SafeArrayUnaccessData(array);
  return store->DeleteUids(v.Get(), purge ? VARIANT_TRUE : VARIANT_FALSE);
}

}  // namespace kiv::cli
