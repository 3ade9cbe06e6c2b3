#pragma once
// The interface IKivUidTsb (defined in server/ikiv_uid_tsb.idl) with IID_IKivUidTsb and
// CLSID_KivUidTsb. IUnknown takes slots 0 to 2, the thirteen methods slots 3 to 15 in the
// order below. Windows: the header that widl generates from the IDL. POSIX: the same
// declaration written out here; tests/server checks the slot order and the types on both.
#include "platform/automation.h"
#include "platform/unknown.h"
#include "server/ikiv_uid_tsb_ids.h"

#if defined(_WIN32)
#include "ikiv_uid_tsb_idl.h"
#else
struct IKivUidTsb : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetUidCount(LONG* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDeletedUidCount(LONG* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddUid(LONG reserved, LONG kind, BSTR name, DATE time1,
                                           DATE time2, LONGLONG* id) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetUidList(VARIANT* ids) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindUid(LONG reserved, LONG kind, BSTR name, DATE time1,
                                            LONGLONG* id) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetUidInfo(LONGLONG id, LONG* kind, BSTR* name,
                                               DATE* time1, DATE* time2) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteUid(LONGLONG id, VARIANT_BOOL purge) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDeletedUidList(VARIANT* ids) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsUidDeleted(LONGLONG id, LONG* deleted) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteUids(VARIANT* ids, VARIANT_BOOL purge) = 0;
  virtual HRESULT STDMETHODCALLTYPE UpdateUid(LONGLONG id, LONG kind, BSTR name, DATE time1,
                                              LONGLONG* idOut) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetUidState(LONGLONG id, LONG mask, LONG state) = 0;
  virtual HRESULT STDMETHODCALLTYPE Flush(VARIANT* reserved) = 0;

 protected:
  ~IKivUidTsb() = default;
};

extern "C" const IID IID_IKivUidTsb;
extern "C" const CLSID CLSID_KivUidTsb;
#endif
