#pragma once
// The singleton class factory of CLSID_KivUidTsb and the form in which the one shared object
// lives.
//
// Counts:
//  - The factory's count: the object map's cached reference alone does not keep the library
//    loaded. Rising from 1 to 2 takes a module lock, falling from 2 to 1 gives it back, and
//    at 0 the factory is destroyed.
//  - The shared object holds one module lock and one reference to its factory for its whole
//    life, so while it lives the module's lock count is at least 2.
//  - The factory only points at the object (no reference): the object's last Release empties
//    the factory's instance field and destroys the object and its store.
// A CreateInstance that runs while the object's final Release is under way never revives the
// dying object: the instance is taken only while its count is above 0, else CreateInstance
// builds a new object (with a new store) in its place, and the dying object's Release leaves
// the field alone once it names another object.
#include <atomic>
#include <memory>

#include "platform/class_loader.h"
#include "platform/critical_section.h"
#include "server/kiv_uid_tsb.h"

namespace kiv {

class CSingletonClassFactory;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // the system's IUnknown has none

// The one shared CKivUidTsb of the process, as the factory hands it out.
class CSharedKivUidTsb final : public CKivUidTsb {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override;
  // At 0: empties the factory's instance field, destroys the object (and with it its
  // store), then gives back the factory reference and the module lock.
  ULONG STDMETHODCALLTYPE Release() override;

 private:
  friend class CSingletonClassFactory;
  // Takes one module lock. Throws when the store cannot be built.
  explicit CSharedKivUidTsb(std::unique_ptr<CUidStore> store);
  ~CSharedKivUidTsb() override = default;
  // One more reference, only from a count above 0; false for an object whose final Release
  // has run.
  bool TryAddRef();

  // Counting calls made while the object is destroyed stay far from 0.
  static constexpr LONG kDestroying = -1073741823;
  std::atomic<LONG> count_{0};
  CSingletonClassFactory* factory_ = nullptr;  // one counted reference
};

class CSingletonClassFactory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  // E_POINTER for a null object; CLASS_E_NOAGGREGATION for an outer object; E_OUTOFMEMORY
  // when the shared object cannot be built; else the shared object's QueryInterface.
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid,
                                           void** object) override;
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

 private:
  friend HRESULT CreateSingletonClassFactory(REFIID iid, void** object);
  friend class CSharedKivUidTsb;
  CSingletonClassFactory() = default;
  ~CSingletonClassFactory() = default;
  // Called by the object's final Release: empties the field when it still names `dying`.
  void Forget(CSharedKivUidTsb* dying);

  std::atomic<ULONG> count_{0};
  plat::CriticalSection instanceLock_;  // guards instance_; the store is built under it
  CSharedKivUidTsb* instance_ = nullptr;
};
#pragma GCC diagnostic pop

// The object map's class-object creator: a new factory's QueryInterface for iid (the factory
// is destroyed again when it fails). E_OUTOFMEMORY when it cannot be built.
HRESULT CreateSingletonClassFactory(REFIID iid, void** object);

}  // namespace kiv
