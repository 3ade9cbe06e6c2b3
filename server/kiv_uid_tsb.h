#pragma once
// CKivUidTsb: the component object behind IKivUidTsb. Each method checks and converts its
// arguments, in the order listed in its comment, and calls the store operation of the same
// name; the first failing check decides the result. Out-parameters that are present are
// cleared before the first check that can fail (the counts aside, written once at the end),
// so every failure leaves them cleared.
//
// The object owns its store (the data manager, a CUidStore), which it destroys with itself
// when the last reference is released. It keeps no state of its own: every method may run on
// any thread at once, the store's tableLock does the sharing. No exception leaves a method.
#include <atomic>
#include <memory>

#include "server/ikiv_uid_tsb.h"
#include "server/kiv_uid_tsb_bulk.h"
#include "store/uid_store.h"
#if defined(_WIN32)
#include "server/kiv_uid_tsb_automation.h"
#endif

namespace kiv {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // the system's IUnknown has none
class CKivUidTsb : public IKivUidTsb {
 public:
  // Takes over `store` (never null). The creator holds the first reference.
  explicit CKivUidTsb(std::unique_ptr<CUidStore> store);
  CKivUidTsb(const CKivUidTsb&) = delete;
  CKivUidTsb& operator=(const CKivUidTsb&) = delete;

  CUidStore& Store() { return *store_; }

  // IUnknown: IUnknown, IKivUidTsb and IKivUidTsbBulk (the member bulk_); Windows also
  // IDispatch, IKivUidTsbAutomation and ISupportErrorInfo, answered by the automation part.
  // E_POINTER for a null ppv, else E_NOINTERFACE.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  // null count: E_POINTER. Otherwise the low 32 bits of the count, S_OK (also when the
  // refresh inside failed).
  HRESULT STDMETHODCALLTYPE GetUidCount(LONG* count) override;
  HRESULT STDMETHODCALLTYPE GetDeletedUidCount(LONG* count) override;
  // null id: E_POINTER, else id = 0. reserved is not used. The name up to its first NUL.
  HRESULT STDMETHODCALLTYPE AddUid(LONG reserved, LONG kind, BSTR name, DATE time1, DATE time2,
                                   LONGLONG* id) override;
  // null ids: E_POINTER. ids is set to VT_EMPTY (its old contents are not freed); a failing
  // list stays VT_EMPTY; otherwise the packing's result (S_FALSE for no identifiers).
  HRESULT STDMETHODCALLTYPE GetUidList(VARIANT* ids) override;
  // null id: E_POINTER, else id = 0. reserved is not used.
  HRESULT STDMETHODCALLTYPE FindUid(LONG reserved, LONG kind, BSTR name, DATE time1,
                                    LONGLONG* id) override;
  // Present outputs cleared (0, null BSTR, 0.0); all four null: E_POINTER; id 0:
  // E_INVALIDARG. The name comes back as a new BSTR (empty, not null, for an empty name);
  // no memory for it: E_OUTOFMEMORY with every output cleared.
  HRESULT STDMETHODCALLTYPE GetUidInfo(LONGLONG id, LONG* kind, BSTR* name, DATE* time1,
                                       DATE* time2) override;
  // id 0: E_INVALIDARG.
  HRESULT STDMETHODCALLTYPE DeleteUid(LONGLONG id, VARIANT_BOOL purge) override;
  HRESULT STDMETHODCALLTYPE GetDeletedUidList(VARIANT* ids) override;
  // null deleted: E_POINTER, else deleted = 0; id 0: E_INVALIDARG.
  HRESULT STDMETHODCALLTYPE IsUidDeleted(LONGLONG id, LONG* deleted) override;
  // ids must be VT_ARRAY|VT_UI8 (see UnpackIdList; a null ids is E_INVALIDARG); an empty
  // list: E_INVALIDARG from the store.
  HRESULT STDMETHODCALLTYPE DeleteUids(VARIANT* ids, VARIANT_BOOL purge) override;
  // idOut, when present, = 0; id 0: E_INVALIDARG; a null idOut: E_INVALIDARG from the store.
  HRESULT STDMETHODCALLTYPE UpdateUid(LONGLONG id, LONG kind, BSTR name, DATE time1,
                                      LONGLONG* idOut) override;
  // id 0 or mask 0: E_INVALIDARG.
  HRESULT STDMETHODCALLTYPE SetUidState(LONGLONG id, LONG mask, LONG state) override;
  // reserved is neither read nor cleared.
  HRESULT STDMETHODCALLTYPE Flush(VARIANT* reserved) override;

 protected:
  virtual ~CKivUidTsb();

 private:
  HRESULT ListIds(bool deletedOnes, VARIANT* ids);

  std::atomic<ULONG> refs_{1};
  std::unique_ptr<CUidStore> store_;
#if defined(_WIN32)
  // The automation interface, a part of this object (server/kiv_uid_tsb_automation.h).
  CKivUidTsbAutomation automation_{this};
#endif
  // The bulk interface, a part of this object over the same store (after store_).
  CKivUidTsbBulk bulk_{*this, *store_};
};
#pragma GCC diagnostic pop

}  // namespace kiv
