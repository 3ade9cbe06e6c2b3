/*
 * Gives callers of CreateInstance one shared object for as long as it lives and builds another
 * once it is gone. Creation and Forget both work on instance_ under instanceLock_, while the
 * reference counts are atomic and change outside it too. The object's final Release unhooks it
 * from the factory, destroys it, and only then gives back its factory reference and module lock.
 */
#include "server/class_factory.h"

#include <new>
#include <utility>

#include "server/module.h"
#include "server/shared_store.h"

namespace kiv {

CSharedKivUidTsb::CSharedKivUidTsb(std::unique_ptr<CUidStore> store)
    : CKivUidTsb(std::move(store)) {
  // Runs after the base is built, so a constructor that throws earlier leaves no module lock
  // behind.
  Module().Lock();
}

ULONG CSharedKivUidTsb::AddRef() { return static_cast<ULONG>(count_.fetch_add(1) + 1); }

bool CSharedKivUidTsb::TryAddRef() {
  LONG c = count_.load();
  while (c > 0) {
    // A failed exchange reloads c, so the loop tests the current count again before another try.
    if (count_.compare_exchange_weak(c, c + 1)) return true;
  }
  return false;
}

ULONG CSharedKivUidTsb::Release() {
  const LONG left = count_.fetch_sub(1) - 1;
  if (left != 0) return static_cast<ULONG>(left);
  // An AddRef and Release pair during destruction moves the count from -1073741823 to -1073741822
  // and back, so it cannot reach 0 a second time.
  count_.store(kDestroying);
  // Copied out because the field is gone after the delete.
  CSingletonClassFactory* factory = factory_;
  // Must come before the delete: until the field is emptied, CreateInstance may still call
  // TryAddRef on this object.
  factory->Forget(this);
  delete this;  // the store goes with the object
  factory->Release();
  // Given back last, so this object's lock covers the destruction of the store and the factory's
  // Release.
  Module().Unlock();
  return 0;
}

HRESULT CSingletonClassFactory::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
    *object = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG CSingletonClassFactory::AddRef() {
  const ULONG n = count_.fetch_add(1) + 1;
  if (n == 2) Module().Lock();
  return n;
}

ULONG CSingletonClassFactory::Release() {
  const ULONG n = count_.fetch_sub(1) - 1;
  if (n == 1) Module().Unlock();
  if (n == 0) delete this;
  return n;
}

HRESULT CSingletonClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  CSharedKivUidTsb* held = nullptr;  // one reference, taken under the lock
  {
    plat::CriticalSectionLock hold(instanceLock_);
    if (instance_ != nullptr && instance_->TryAddRef()) {
      held = instance_;
    } else {
      try {
        held = new CSharedKivUidTsb(CreateSharedStore());
      } catch (...) {
        // Nothing was stored yet, so instance_ is unchanged and no reference has to be undone.
        return E_OUTOFMEMORY;
      }
      held->factory_ = this;
      AddRef();
      // The count starts at 0; this reference belongs to held and is matched by the Release below.
      held->AddRef();
      instance_ = held;
    }
  }
  // Runs after the lock is left. If the interface is refused, the Release that follows can be the
  // last one, and its Forget takes instanceLock_ itself.
  const HRESULT hr = held->QueryInterface(iid, object);
  held->Release();
  return hr;
}

HRESULT CSingletonClassFactory::LockServer(BOOL lock) {
  if (lock) {
    Module().Lock();
  } else {
    Module().Unlock();
  }
  return S_OK;
}

void CSingletonClassFactory::Forget(CSharedKivUidTsb* dying) {
  plat::CriticalSectionLock hold(instanceLock_);
  if (instance_ == dying) instance_ = nullptr;
}

HRESULT CreateSingletonClassFactory(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  CSingletonClassFactory* factory = nullptr;
  try {
    factory = new CSingletonClassFactory();
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  const HRESULT hr = factory->QueryInterface(iid, object);
  // A failed QueryInterface added no reference, so the count is still 0 and a Release would wrap
  // it to 0xFFFFFFFF.
  if (FAILED(hr)) delete factory;  // nobody holds it
  return hr;
}

}  // namespace kiv
