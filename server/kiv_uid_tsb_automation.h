#pragma once
// CKivUidTsbAutomation: the automation interface IKivUidTsbAutomation (dual) of the component
// object, with ISupportErrorInfo, as a part of that object (Windows only: POSIX has no type
// library and no typelib dispatch; its clients use the flat C API of capi/).
//
// The part lives inside its CKivUidTsb and has no count of its own: its IUnknown is the
// object's (AddRef, Release, QueryInterface go to the object). Each method converts its
// arguments (server/automation_args.h), calls the IKivUidTsb method of the same name on the
// object (AddUids and FindUids: the object's IKivUidTsbBulk method, with typed arrays made
// from the lists), so that method's checks and results apply unchanged, and turns the result into the
// return value (the last out-parameter; True/False for S_OK/S_FALSE where there is none).
// A failure is returned with an error object on the thread whose description names the
// method, the argument and the cause; the typelib dispatch turns it into an exception.
//
// GetTypeInfo, GetIDsOfNames and Invoke come from the type library in this module's
// resources (TYPELIB 1), loaded on the first call and kept until the object ends; Invoke is
// ITypeInfo::Invoke over this interface. Null name lists or names, and DISPPARAMS whose counts
// name arrays that are not there (or more named arguments than arguments), are E_INVALIDARG
// before the type information reads them. No method takes a lock of its own.
#if defined(_WIN32)
#include <atomic>
#include <string>

#include "server/ikiv_uid_tsb.h"

namespace kiv {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // the system's IUnknown has none
class CKivUidTsbAutomation final : public IKivUidTsbAutomation {
 public:
  // `object` is the component object that holds this part (its IKivUidTsb); it outlives it.
  explicit CKivUidTsbAutomation(IKivUidTsb* object) : object_(object), errors_(object) {}
  ~CKivUidTsbAutomation();
  CKivUidTsbAutomation(const CKivUidTsbAutomation&) = delete;
  CKivUidTsbAutomation& operator=(const CKivUidTsbAutomation&) = delete;

  // The object's QueryInterface asks this first: IDispatch and IKivUidTsbAutomation give this
  // part, ISupportErrorInfo its error part, each with one more reference on the object.
  bool Answer(REFIID riid, void** ppv);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                                          DISPID* ids) override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags,
                                   DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                                   UINT* badArgument) override;

  HRESULT STDMETHODCALLTYPE GetUidCount(LONG* count) override;
  HRESULT STDMETHODCALLTYPE GetDeletedUidCount(LONG* count) override;
  HRESULT STDMETHODCALLTYPE AddUid(LONG reserved, LONG kind, BSTR name, DATE time1, DATE time2,
                                   BSTR* id) override;
  HRESULT STDMETHODCALLTYPE GetUidList(VARIANT* ids) override;
  HRESULT STDMETHODCALLTYPE FindUid(LONG reserved, LONG kind, BSTR name, DATE time1,
                                    BSTR* id) override;
  HRESULT STDMETHODCALLTYPE GetUidInfo(BSTR id, VARIANT* kind, VARIANT* name, VARIANT* time1,
                                       DATE* time2) override;
  HRESULT STDMETHODCALLTYPE DeleteUid(BSTR id, VARIANT_BOOL purge, VARIANT_BOOL* found) override;
  HRESULT STDMETHODCALLTYPE GetDeletedUidList(VARIANT* ids) override;
  HRESULT STDMETHODCALLTYPE IsUidDeleted(BSTR id, LONG* deleted) override;
  HRESULT STDMETHODCALLTYPE DeleteUids(VARIANT ids, VARIANT_BOOL purge,
                                       VARIANT_BOOL* found) override;
  HRESULT STDMETHODCALLTYPE UpdateUid(BSTR id, LONG kind, BSTR name, DATE time1,
                                      BSTR* idOut) override;
  HRESULT STDMETHODCALLTYPE SetUidState(BSTR id, LONG mask, LONG state,
                                        VARIANT_BOOL* changed) override;
  HRESULT STDMETHODCALLTYPE Flush(VARIANT reserved, VARIANT_BOOL* saved) override;
  HRESULT STDMETHODCALLTYPE GetUidRecord(BSTR id, VARIANT* fields) override;
  // The bulk methods: the lists read and checked here, then IKivUidTsbBulk (the object's).
  HRESULT STDMETHODCALLTYPE AddUids(VARIANT kinds, VARIANT names, VARIANT times1,
                                    VARIANT times2, VARIANT states, VARIANT* results) override;
  HRESULT STDMETHODCALLTYPE FindUids(VARIANT kinds, VARIANT names, VARIANT times1,
                                     VARIANT* results) override;

 private:
  class CErrorSupport final : public ISupportErrorInfo {
   public:
    explicit CErrorSupport(IKivUidTsb* object) : object_(object) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    // S_OK for IKivUidTsbAutomation, S_FALSE for any other interface.
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override;

   private:
    IKivUidTsb* object_;
  };

  // The type information of IKivUidTsbAutomation, loaded once; null with *hr when it cannot.
  ITypeInfo* TypeInfo(HRESULT* hr);
  HRESULT ListIds(const char16_t* method, bool deletedOnes, VARIANT* ids);

  IKivUidTsb* object_;
  CErrorSupport errors_;
  std::atomic<ITypeInfo*> typeInfo_{nullptr};  // one reference once set
};
#pragma GCC diagnostic pop

}  // namespace kiv
#endif
