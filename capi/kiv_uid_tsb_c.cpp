// The flat C form of IKivUidTsb (capi/kiv_uid_tsb_c.h): each call converts its arguments and
// calls the interface method of the same name on the shared object from the class loader.
#include "capi/kiv_uid_tsb_c.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "platform/automation.h"
#include "platform/class_loader.h"
#include "platform/text.h"
#include "server/ikiv_uid_tsb.h"

// Lets C callers use the store through an opaque KivUidTsbStore pointer, which is really the
// IKivUidTsb interface pointer that KivUidTsbCreate got from the class loader. The other calls
// cast it back, refuse a null store with E_POINTER, and pass the object's HRESULT on, success
// codes such as S_FALSE included. Names come in as UTF-8 and go through NameArg; lists and names
// go out in malloc memory that the caller gives back with KivUidTsbFree. The caller owns one
// reference from a successful create and ends it with KivUidTsbRelease.
#define KIV_C_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Correct only for a pointer that KivUidTsbCreate stored: it was asked for by IID_IKivUidTsb, so
// casting back needs no adjustment.
IKivUidTsb* Object(KivUidTsbStore* store) { return reinterpret_cast<IKivUidTsb*>(store); }

// A BSTR of a C name for the length of one call.
class NameArg {
 public:
  // *hr: S_OK, E_INVALIDARG for text that is not UTF-8, E_OUTOFMEMORY.
  NameArg(const char* name, HRESULT* hr) {
    *hr = S_OK;
    if (name == nullptr) return;  // a null BSTR is the empty name
    const std::string_view text(name);
    if (!plat::IsUtf8(text)) {
      *hr = E_INVALIDARG;
      // A constructor can't return a result, so callers must test *hr before using Get().
      return;
    }
    const std::u16string wide = plat::Utf8ToUtf16(text);
    // An empty name gives a non-null BSTR of length 0, so null here means that memory ran out.
    bstr_ = plat::SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    if (bstr_ == nullptr) *hr = E_OUTOFMEMORY;
  }
  // SysFreeString ignores null, which covers the null name and both failure paths.
  ~NameArg() { plat::SysFreeString(bstr_); }
  // A copy would free the same BSTR a second time.
  NameArg(const NameArg&) = delete;
  NameArg& operator=(const NameArg&) = delete;
  BSTR Get() const { return bstr_; }

 private:
  BSTR bstr_ = nullptr;
};

// Clears both outputs before any check, so a result other than S_OK leaves a null list and a count
// of 0. On S_OK the caller owns *ids, even when the count is 0.
int32_t List(KivUidTsbStore* store, bool deletedOnes, uint64_t** ids, size_t* count) {
  if (ids) *ids = nullptr;
  if (count) *count = 0;
  if (store == nullptr || ids == nullptr || count == nullptr) return E_POINTER;
  VARIANT v;
  plat::VariantInit(&v);
  HRESULT hr = deletedOnes ? Object(store)->GetDeletedUidList(&v) : Object(store)->GetUidList(&v);
  if (hr != S_OK) return hr;  // a failure, or S_FALSE: no identifiers
  SAFEARRAY* array = V_ARRAY(&v);
  LONG lower = 0;
  LONG upper = -1;
  void* data = nullptr;
  hr = plat::SafeArrayGetLBound(array, 1, &lower);
  if (SUCCEEDED(hr)) hr = plat::SafeArrayGetUBound(array, 1, &upper);
  if (SUCCEEDED(hr)) hr = plat::SafeArrayAccessData(array, &data);
  if (SUCCEEDED(hr)) {
    // Both bounds are inclusive: 0 and 4 give 5 elements, 0 and -1 give none. Widening to 64 bits
    // first keeps the subtraction from overflowing LONG.
    const size_t n = static_cast<size_t>(static_cast<int64_t>(upper) - lower + 1);
    // The extra byte keeps the size above zero: malloc(0) may return null, and an empty list would
    // then look like a lack of memory.
    auto* out = static_cast<uint64_t*>(std::malloc(n * sizeof(uint64_t) + 1));
    if (out == nullptr) {
      hr = E_OUTOFMEMORY;
    } else {
      // The identifiers are copied because the array goes away with the variant below.
      std::memcpy(out, data, n * sizeof(uint64_t));
      *ids = out;
      *count = n;
    }
    // Must come before VariantClear, which can't destroy an array that is still locked.
    plat::SafeArrayUnaccessData(array);
  }
  plat::VariantClear(&v);
  return hr;
}

}  // namespace

KIV_C_EXPORT int32_t KivUidTsbCreate(KivUidTsbStore** store) {
  if (store == nullptr) return E_POINTER;
  *store = nullptr;
  void* object = nullptr;
  const HRESULT hr = plat::CoCreateInstance(CLSID_KivUidTsb, nullptr, CLSCTX_INPROC_SERVER,
                                            IID_IKivUidTsb, &object);
  // The reference from CoCreateInstance passes to the caller without another AddRef.
  if (SUCCEEDED(hr)) *store = static_cast<KivUidTsbStore*>(object);
  return hr;
}

KIV_C_EXPORT void KivUidTsbRelease(KivUidTsbStore* store) {
  if (store != nullptr) Object(store)->Release();
}

// Matches the malloc calls in List and KivUidTsbGetUidInfo; null is accepted, as free ignores it.
KIV_C_EXPORT void KivUidTsbFree(void* result) { std::free(result); }

KIV_C_EXPORT int32_t KivUidTsbGetUidCount(KivUidTsbStore* store, int32_t* count) {
  if (store == nullptr) return E_POINTER;
  // The cast relies on LONG being 32 bits wide, like int32_t.
  return Object(store)->GetUidCount(reinterpret_cast<LONG*>(count));
}

KIV_C_EXPORT int32_t KivUidTsbGetDeletedUidCount(KivUidTsbStore* store, int32_t* count) {
  if (store == nullptr) return E_POINTER;
  return Object(store)->GetDeletedUidCount(reinterpret_cast<LONG*>(count));
}

KIV_C_EXPORT int32_t KivUidTsbAddUid(KivUidTsbStore* store, int32_t kind, const char* name,
                                     double time1, double time2, uint64_t* id) {
  // Zeroed before the checks, so a bad name or a null store still leaves a defined identifier.
  if (id) *id = 0;
  if (store == nullptr || id == nullptr) return E_POINTER;
  HRESULT hr = S_OK;
  // Lives until the function returns, so the BSTR outlasts the call that uses it.
  const NameArg text(name, &hr);
  if (FAILED(hr)) return hr;
  LONGLONG found = 0;
  hr = Object(store)->AddUid(0, kind, text.Get(), time1, time2, &found);
  *id = static_cast<uint64_t>(found);
  return hr;
}

KIV_C_EXPORT int32_t KivUidTsbGetUidList(KivUidTsbStore* store, uint64_t** ids, size_t* count) {
  return List(store, /*deletedOnes=*/false, ids, count);
}

KIV_C_EXPORT int32_t KivUidTsbGetDeletedUidList(KivUidTsbStore* store, uint64_t** ids,
                                                size_t* count) {
  return List(store, /*deletedOnes=*/true, ids, count);
}

KIV_C_EXPORT int32_t KivUidTsbFindUid(KivUidTsbStore* store, int32_t kind, const char* name,
                                      double time1, uint64_t* id) {
  if (id) *id = 0;
  if (store == nullptr || id == nullptr) return E_POINTER;
  HRESULT hr = S_OK;
  const NameArg text(name, &hr);
  if (FAILED(hr)) return hr;
  LONGLONG found = 0;
  // Takes no second time, unlike AddUid: kind, name and time1 make up the key.
  hr = Object(store)->FindUid(0, kind, text.Get(), time1, &found);
  *id = static_cast<uint64_t>(found);
  return hr;
}

KIV_C_EXPORT int32_t KivUidTsbGetUidInfo(KivUidTsbStore* store, uint64_t id, int32_t* kind,
                                         char** name, double* time1, double* time2) {
  if (name) *name = nullptr;
  if (store == nullptr) return E_POINTER;
  BSTR text = nullptr;
  // A caller that passes no name pointer gets no BSTR made for it: the object receives null there.
  HRESULT hr = Object(store)->GetUidInfo(static_cast<LONGLONG>(id), reinterpret_cast<LONG*>(kind),
                                         name ? &text : nullptr, time1, time2);
  if (hr == S_OK && name) {
    // Reached on S_OK alone; with other results *name stays null.
    const std::string utf8 = plat::Utf16ToUtf8(plat::BstrChars(text));
    *name = static_cast<char*>(std::malloc(utf8.size() + 1));
    if (*name == nullptr) {
      hr = E_OUTOFMEMORY;
      // Takes back the fields already filled in, so that running out of memory doesn't leave half
      // a record with the caller.
      if (kind) *kind = 0;
      if (time1) *time1 = 0.0;
      if (time2) *time2 = 0.0;
    } else {
      std::memcpy(*name, utf8.c_str(), utf8.size() + 1);
    }
  }
  // Runs on success and failure alike; the caller's copy is separate memory.
  plat::SysFreeString(text);
  return hr;
}

KIV_C_EXPORT int32_t KivUidTsbDeleteUid(KivUidTsbStore* store, uint64_t id, int32_t purge) {
  if (store == nullptr) return E_POINTER;
  // VARIANT_TRUE is -1, so a C flag such as 1 is mapped rather than passed through.
  return Object(store)->DeleteUid(static_cast<LONGLONG>(id),
                                  purge ? VARIANT_TRUE : VARIANT_FALSE);
}

KIV_C_EXPORT int32_t KivUidTsbIsUidDeleted(KivUidTsbStore* store, uint64_t id, int32_t* deleted) {
  if (store == nullptr) return E_POINTER;
  return Object(store)->IsUidDeleted(static_cast<LONGLONG>(id), reinterpret_cast<LONG*>(deleted));
}

KIV_C_EXPORT int32_t KivUidTsbDeleteUids(KivUidTsbStore* store, const uint64_t* ids,
                                         size_t count, int32_t purge) {
  if (store == nullptr) return E_POINTER;
  // A null list is allowed when the count is 0, and then an empty array is sent.
  if (ids == nullptr && count != 0) return E_POINTER;
  // Array bounds are LONG, and the cast to ULONG below would cut a larger count: 0x100000000 would
  // become 0.
  if (count > 0x7FFFFFFF) return E_INVALIDARG;
  SAFEARRAYBOUND bound{static_cast<ULONG>(count), 0};
  SAFEARRAY* array = plat::SafeArrayCreate(VT_UI8, 1, &bound);
  if (array == nullptr) return E_OUTOFMEMORY;
  void* data = nullptr;
  HRESULT hr = plat::SafeArrayAccessData(array, &data);
  if (FAILED(hr)) {
    // The variant doesn't own the array yet, so this path must destroy it itself.
    plat::SafeArrayDestroy(array);
    return hr;
  }
  // memcpy must not be given a null pointer, even for 0 bytes.
  if (count != 0) std::memcpy(data, ids, count * sizeof(uint64_t));
  plat::SafeArrayUnaccessData(array);
  VARIANT v;
  plat::VariantInit(&v);
  V_VT(&v) = VT_ARRAY | VT_UI8;
  // From here the variant owns the array, and VariantClear frees both after the call, whatever its
  // result.
  V_ARRAY(&v) = array;
  hr = Object(store)->DeleteUids(&v, purge ? VARIANT_TRUE : VARIANT_FALSE);
  plat::VariantClear(&v);
  return hr;
}

KIV_C_EXPORT int32_t KivUidTsbUpdateUid(KivUidTsbStore* store, uint64_t id, int32_t kind,
                                        const char* name, double time1, uint64_t* idOut) {
  if (idOut) *idOut = 0;
  if (store == nullptr) return E_POINTER;
  HRESULT hr = S_OK;
  const NameArg text(name, &hr);
  if (FAILED(hr)) return hr;
  LONGLONG found = 0;
  // idOut is optional: without it the object gets null instead of the address of found.
  hr = Object(store)->UpdateUid(static_cast<LONGLONG>(id), kind, text.Get(), time1,
                                idOut ? &found : nullptr);
  if (idOut) *idOut = static_cast<uint64_t>(found);
  return hr;
}

KIV_C_EXPORT int32_t KivUidTsbSetUidState(KivUidTsbStore* store, uint64_t id, int32_t mask,
                                          int32_t state) {
  if (store == nullptr) return E_POINTER;
  return Object(store)->SetUidState(static_cast<LONGLONG>(id), mask, state);
}

KIV_C_EXPORT int32_t KivUidTsbFlush(KivUidTsbStore* store) {
  if (store == nullptr) return E_POINTER;
  VARIANT reserved;
  // Flush takes a variant argument; an initialised one is VT_EMPTY and owns nothing, so it needs
  // no clearing here.
  plat::VariantInit(&reserved);
  return Object(store)->Flush(&reserved);
}
