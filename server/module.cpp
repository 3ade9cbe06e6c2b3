/*
 * Keeps the process-wide state behind the server: a lock count, two objects created on first use,
 * and the path from a class identifier to its class object. A class request goes to the object
 * map, which compares the identifier, creates the class object once under the map's lock and lets
 * that object answer for the requested interface. Registration enters through the same map and is
 * passed to the stored registrar. The module and the map each own a critical section, whose failed
 * construction is kept as a null pointer that later calls test.
 */
#include "server/module.h"

#include <new>

#include "platform/class_loader.h"
#include "server/class_factory.h"
#include "server/ikiv_uid_tsb.h"
#include "server/registration.h"

namespace kiv {
namespace {

// {00000323-0000-0000-C000-000000000046}
const CLSID kClsidStdGlobalInterfaceTable = {
    0x00000323, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Runs during static initialisation, where an escaping exception would end the process, so a
// failure becomes null for Failed() to report.
plat::CriticalSection* NewLock() {
  try {
    return new plat::CriticalSection();
  } catch (...) {
    return nullptr;
  }
}

// Built in this order, destroyed in the reverse one.
CObjectMap objectMap;
CKivUidTsbIfModule module;

}  // namespace

CKivUidTsbIfModule& Module() { return module; }
CObjectMap& ObjectMap() { return objectMap; }

CKivUidTsbIfModule::CKivUidTsbIfModule() : lock_(NewLock()) {
  failed_ = lock_ == nullptr || objectMap.Failed();
}

CKivUidTsbIfModule::~CKivUidTsbIfModule() {
  if (git_ != nullptr) git_->Release();
  delete lock_;
}

LONG CKivUidTsbIfModule::Lock() { return lockCount_.fetch_add(1) + 1; }
LONG CKivUidTsbIfModule::Unlock() { return lockCount_.fetch_sub(1) - 1; }
LONG CKivUidTsbIfModule::GetLockCount() const { return lockCount_.load(); }

HRESULT CKivUidTsbIfModule::GetGlobalInterfaceTable(IUnknown** table) {
  if (table == nullptr) return E_POINTER;
  *table = nullptr;
  if (lock_ == nullptr) return E_UNEXPECTED;
  plat::CriticalSectionLock hold(*lock_);
  if (git_ == nullptr) {
    const HRESULT hr =
        plat::CoCreateInstance(kClsidStdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IUnknown, reinterpret_cast<void**>(&git_));
    if (FAILED(hr)) return hr;
  }
  // The creation's own reference stays in git_ until the destructor; this one belongs to the
  // caller.
  git_->AddRef();
  *table = git_;
  return S_OK;
}

void CKivUidTsbIfModule::AddCommonReplacements(std::vector<RegReplacement>* replacements) const {
  replacements->push_back({u"APPID", kAppIdText});
}

HMODULE CKivUidTsbIfModule::Instance() const {
  if (instance_ != nullptr) return instance_;
  // The address of a function in this library identifies the library when no handle was recorded.
  return plat::ModuleFromAddress(reinterpret_cast<const void*>(&Module));
}

CObjectMap::CObjectMap()
    : lock_(NewLock()),
      clsid_(&CLSID_KivUidTsb),
      creator_(&CreateSingletonClassFactory),
      registrar_(&UpdateClassScript) {}

CObjectMap::~CObjectMap() {
  if (cached_ != nullptr) cached_->Release();
  delete lock_;
}

HRESULT CObjectMap::GetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!IsEqualCLSID(clsid, *clsid_)) return CLASS_E_CLASSNOTAVAILABLE;
  if (lock_ == nullptr) return E_UNEXPECTED;
  IUnknown* cached = nullptr;
  {
    plat::CriticalSectionLock hold(*lock_);
    if (cached_ == nullptr) {
      const HRESULT hr = creator_(IID_IUnknown, reinterpret_cast<void**>(&cached_));
      if (FAILED(hr)) return hr;
    }
    // Copied out so that QueryInterface runs after the lock is released.
    cached = cached_;
  }
  // The map's reference keeps the cached object alive until the map is destroyed.
  return cached->QueryInterface(iid, object);
}

HRESULT CObjectMap::UpdateClassRegistry(bool doRegister) const { return registrar_(doRegister); }

}  // namespace kiv
