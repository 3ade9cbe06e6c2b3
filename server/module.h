#pragma once
// CKivUidTsbIfModule: the server's one module object per process, and its object map with
// the one creatable class. Both are static objects, built before the library's entry point
// first runs (the object map first) and destroyed after it last runs (the module first, then
// the map, which releases its cached class object).
//
// The lock count counts what keeps the library loaded: the live shared object holds one, the
// class factory one while anybody but the map holds it, and LockServer(TRUE) one each. It
// changes only by atomic increment and decrement.
#include <atomic>
#include <string>
#include <vector>

#include "platform/critical_section.h"
#include "platform/module.h"
#include "platform/unknown.h"
#include "server/registrar.h"

namespace kiv {

class CKivUidTsbIfModule {
 public:
  CKivUidTsbIfModule();
  virtual ~CKivUidTsbIfModule();
  CKivUidTsbIfModule(const CKivUidTsbIfModule&) = delete;
  CKivUidTsbIfModule& operator=(const CKivUidTsbIfModule&) = delete;

  // Give the new count.
  virtual LONG Lock();
  virtual LONG Unlock();
  virtual LONG GetLockCount() const;
  // The process's global interface table, made from the platform's standard class on the
  // first request and kept (one more reference for the caller). Nothing in the server asks.
  virtual HRESULT GetGlobalInterfaceTable(IUnknown** table);
  // The common registry replacements: APPID -> the application identifier.
  virtual void AddCommonReplacements(std::vector<RegReplacement>* replacements) const;

  // A critical section of the module did not initialise: the library refuses to load.
  bool Failed() const { return failed_; }
  static constexpr int kAppScriptId = 101;

  // The library's instance handle, recorded at process attach (Windows) or found from the
  // module's own address.
  HMODULE Instance() const;
  void SetInstance(HMODULE instance) { instance_ = instance; }

 private:
  std::atomic<LONG> lockCount_{0};
  plat::CriticalSection* lock_ = nullptr;  // null when it failed to initialise
  IUnknown* git_ = nullptr;                // guarded by lock_
  HMODULE instance_ = nullptr;
  bool failed_ = false;
};

// Creates the class object of the entry's class for `iid`.
typedef HRESULT (*ClassObjectCreator)(REFIID iid, void** object);
// Applies the class's registry script, for registering or removing.
typedef HRESULT (*ClassRegistrar)(bool doRegister);

// The object map's one entry: CLSID_KivUidTsb with its registrar and class-object creator,
// the class object cached from the first request until the map is destroyed.
class CObjectMap {
 public:
  CObjectMap();
  ~CObjectMap();
  CObjectMap(const CObjectMap&) = delete;
  CObjectMap& operator=(const CObjectMap&) = delete;

  // CLSID_KivUidTsb: the cached class object's QueryInterface for iid (created on the first
  // request, under the map's lock). Another class: CLASS_E_CLASSNOTAVAILABLE.
  HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object);
  HRESULT UpdateClassRegistry(bool doRegister) const;
  bool Failed() const { return lock_ == nullptr; }

 private:
  plat::CriticalSection* lock_ = nullptr;
  IUnknown* cached_ = nullptr;  // one reference, guarded by lock_ until destruction
  const CLSID* clsid_;
  ClassObjectCreator creator_;
  ClassRegistrar registrar_;
};

CKivUidTsbIfModule& Module();
CObjectMap& ObjectMap();

}  // namespace kiv
