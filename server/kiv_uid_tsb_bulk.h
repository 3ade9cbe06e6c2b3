#pragma once
// CKivUidTsbBulk: IKivUidTsbBulk, the bulk interface of the component object CKivUidTsb. It
// is a part of that object (a member), not an object of its own: its IUnknown is the
// object's (QueryInterface, AddRef and Release go to CKivUidTsb), so either interface leads
// to the other and both give the same IUnknown. It keeps no state: the store does the
// sharing, and every method may run on any thread at once. No exception leaves a method.
//
// Each method, in this order: out pointers that are present set to null; a null one:
// E_POINTER; the in arrays read (server/bulk_args.h: the first failure decides, nothing is
// done); arrays of different counts: E_INVALIDARG; the out arrays made (E_OUTOFMEMORY, nothing
// done); then the store's bulk operation (store/uid_store.h), whose outcomes fill the out
// arrays, given for every result but the failures before the store was called.
#include "server/ikiv_uid_tsb_bulk.h"
#include "store/uid_store.h"

namespace kiv {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // the system's IUnknown has none
class CKivUidTsbBulk : public IKivUidTsbBulk {
 public:
  // `outer` is the object this interface belongs to, `store` its store; both outlive this.
  CKivUidTsbBulk(IUnknown& outer, CUidStore& store) : outer_(outer), store_(store) {}
  CKivUidTsbBulk(const CKivUidTsbBulk&) = delete;
  CKivUidTsbBulk& operator=(const CKivUidTsbBulk&) = delete;
  ~CKivUidTsbBulk() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  // states may be null (every record live); otherwise VT_I4 with bit 0 = deleted.
  HRESULT STDMETHODCALLTYPE AddUids(SAFEARRAY* kinds, SAFEARRAY* names, SAFEARRAY* times1,
                                    SAFEARRAY* times2, SAFEARRAY* states, SAFEARRAY** ids,
                                    SAFEARRAY** results) override;
  HRESULT STDMETHODCALLTYPE FindUids(SAFEARRAY* kinds, SAFEARRAY* names, SAFEARRAY* times1,
                                     SAFEARRAY** ids, SAFEARRAY** results) override;

 private:
  IUnknown& outer_;
  CUidStore& store_;
};
#pragma GCC diagnostic pop

}  // namespace kiv
