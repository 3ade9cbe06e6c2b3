#pragma once
// The interface IKivUidTsbBulk (defined in server/ikiv_uid_tsb_bulk.idl, whose comments give
// the contract) with IID_IKivUidTsbBulk: IUnknown in slots 0 to 2, AddUids in slot 3, FindUids
// in slot 4. Windows: the header that widl generates from the IDL. POSIX: the same
// declaration written out here; tests/server checks the slots and the types on both.
#include "platform/automation.h"
#include "platform/unknown.h"
#include "server/ikiv_uid_tsb_bulk_ids.h"

#if defined(_WIN32)
#include "ikiv_uid_tsb_bulk_idl.h"
#else
struct IKivUidTsbBulk : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE AddUids(SAFEARRAY* kinds, SAFEARRAY* names,
                                            SAFEARRAY* times1, SAFEARRAY* times2,
                                            SAFEARRAY* states, SAFEARRAY** ids,
                                            SAFEARRAY** results) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindUids(SAFEARRAY* kinds, SAFEARRAY* names,
                                             SAFEARRAY* times1, SAFEARRAY** ids,
                                             SAFEARRAY** results) = 0;

 protected:
  ~IKivUidTsbBulk() = default;
};

extern "C" const IID IID_IKivUidTsbBulk;
#endif
