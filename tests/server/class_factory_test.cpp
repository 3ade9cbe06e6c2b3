// The singleton class factory and the module's lock count, in process: the same object for
// every request while it lives, every count rule, and CreateInstance against the final
// Release.
#include <atomic>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/automation.h"
#include "platform/class_loader.h"
#include "server/exports.h"
#include "server/ikiv_uid_tsb.h"
#include "server/module.h"
#include "server/shared_store.h"
#include "tests/support/hresult.h"

namespace {

IClassFactory* GetFactory() {
  IClassFactory* factory = nullptr;
  EXPECT_HR(S_OK, DllGetClassObject(CLSID_KivUidTsb, IID_IClassFactory,
                                    reinterpret_cast<void**>(&factory)));
  return factory;
}

IKivUidTsb* Create(IClassFactory* factory) {
  IKivUidTsb* object = nullptr;
  EXPECT_HR(S_OK, factory->CreateInstance(nullptr, IID_IKivUidTsb,
                                          reinterpret_cast<void**>(&object)));
  return object;
}

// Every test leaves the library as it found it: nothing held.
class ClassFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_HR(S_OK, DllCanUnloadNow()); }
  void TearDown() override { EXPECT_HR(S_OK, DllCanUnloadNow()); }
};

TEST_F(ClassFactoryTest, ClassObjectsOfOtherClassesAreNotAvailable) {
  void* object = reinterpret_cast<void*>(1);
  EXPECT_HR(CLASS_E_CLASSNOTAVAILABLE, DllGetClassObject(IID_IUnknown, IID_IClassFactory, &object));
  EXPECT_EQ(nullptr, object);
  // The interface's identifier names its marshalling class, which only Windows has.
  IUnknown* proxyFactory = nullptr;
  const HRESULT hr = DllGetClassObject(IID_IKivUidTsb, IID_IUnknown,
                                       reinterpret_cast<void**>(&proxyFactory));
#if defined(_WIN32)
  ASSERT_HR(S_OK, hr);
  proxyFactory->Release();
#else
  EXPECT_HR(CLASS_E_CLASSNOTAVAILABLE, hr);
#endif
  EXPECT_HR(E_NOINTERFACE, DllGetClassObject(CLSID_KivUidTsb, IID_IKivUidTsb, &object));
}

// Missing out pointers at the entry point and the factory give E_POINTER, for every class the
// library might serve; interfaces the factory does not have give E_NOINTERFACE and null.
TEST_F(ClassFactoryTest, MissingOutPointersAndForeignInterfacesAreRefused) {
  const CLSID other = {0x7A1C0E55, 0x51D2, 0x4B0E, {0x9C, 0x11, 0x5E, 0x3F, 0x08, 0xD1, 0xE5, 0x02}};
  for (const CLSID* clsid : {&CLSID_KivUidTsb, &IID_IKivUidTsb, &other}) {
    EXPECT_HR(E_POINTER, DllGetClassObject(*clsid, IID_IClassFactory, nullptr));
    EXPECT_HR(E_POINTER, DllGetClassObject(*clsid, IID_IUnknown, nullptr));
  }
  IClassFactory* factory = GetFactory();
  ASSERT_NE(nullptr, factory);
  EXPECT_HR(E_POINTER, factory->QueryInterface(IID_IUnknown, nullptr));
  for (const IID* iid : {&IID_IKivUidTsb, &CLSID_KivUidTsb, &other}) {
    void* p = reinterpret_cast<void*>(1);
    EXPECT_HR(E_NOINTERFACE, factory->QueryInterface(*iid, &p));
    EXPECT_EQ(nullptr, p);
  }
  EXPECT_HR(S_FALSE, DllCanUnloadNow());
  factory->Release();
}

TEST_F(ClassFactoryTest, TheFactoryAndTheObjectKeepTheLibraryLoaded) {
  IClassFactory* factory = GetFactory();
  ASSERT_NE(nullptr, factory);
  EXPECT_HR(S_FALSE, DllCanUnloadNow()) << "a client holds the factory";
  IKivUidTsb* object = Create(factory);
  ASSERT_NE(nullptr, object);
  EXPECT_EQ(2u, factory->Release()) << "the module's cached reference and the object's";
  EXPECT_HR(S_FALSE, DllCanUnloadNow()) << "a client holds the object";
  EXPECT_GE(kiv::Module().GetLockCount(), 2);
  EXPECT_EQ(0u, object->Release());
  EXPECT_HR(S_OK, DllCanUnloadNow());

  factory = GetFactory();
  EXPECT_HR(S_OK, factory->LockServer(TRUE));
  EXPECT_EQ(1u, factory->Release()) << "only the module's cached reference is left";
  EXPECT_HR(S_FALSE, DllCanUnloadNow()) << "locked";
  factory = GetFactory();
  EXPECT_HR(S_OK, factory->LockServer(FALSE));
  factory->Release();
}

TEST_F(ClassFactoryTest, OneSharedObjectUntilItsLastRelease) {
  IClassFactory* factory = GetFactory();
  const uint64_t before = kiv::SharedStoresCreated();
  IKivUidTsb* first = Create(factory);
  IKivUidTsb* second = Create(factory);
  EXPECT_EQ(first, second);
  EXPECT_EQ(before + 1, kiv::SharedStoresCreated());
  BSTR name = plat::SysAllocString(u"shared");
  LONGLONG id = 0;
  EXPECT_HR(S_OK, first->AddUid(0, 7, name, 45000.0, 45000.5, &id));
  LONGLONG found = 0;
  EXPECT_HR(S_OK, second->FindUid(0, 7, name, 45000.0, &found));
  EXPECT_EQ(id, found);
  plat::SysFreeString(name);
  EXPECT_EQ(3u, first->AddRef());
  EXPECT_EQ(2u, first->Release());
  EXPECT_EQ(1u, second->Release());
  EXPECT_EQ(0u, first->Release());
  IKivUidTsb* again = Create(factory);
  EXPECT_EQ(before + 2, kiv::SharedStoresCreated()) << "a new object with a new store";
  again->Release();
  factory->Release();
}

TEST_F(ClassFactoryTest, ThreadsGetTheSameObject) {
  IClassFactory* factory = GetFactory();
  IKivUidTsb* held = Create(factory);
  std::vector<IKivUidTsb*> got(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = Create(factory); });
  }
  for (std::thread& t : threads) t.join();
  for (IKivUidTsb* p : got) {
    EXPECT_EQ(held, p);
    if (p != nullptr) p->Release();
  }
  EXPECT_EQ(0u, held->Release());
  factory->Release();
}

TEST_F(ClassFactoryTest, RequestsThatFailLeaveNoObject) {
  IClassFactory* factory = GetFactory();
  EXPECT_HR(E_POINTER, factory->CreateInstance(nullptr, IID_IKivUidTsb, nullptr));
  IUnknown* outer = factory;  // any object will do
  void* object = reinterpret_cast<void*>(1);
  EXPECT_HR(CLASS_E_NOAGGREGATION, factory->CreateInstance(outer, IID_IKivUidTsb, &object));
  EXPECT_EQ(nullptr, object);
  const uint64_t before = kiv::SharedStoresCreated();
  EXPECT_HR(E_NOINTERFACE, factory->CreateInstance(nullptr, IID_IClassFactory, &object));
  EXPECT_EQ(nullptr, object);
  EXPECT_EQ(before + 1, kiv::SharedStoresCreated());
  EXPECT_HR(S_FALSE, DllCanUnloadNow()) << "the client's factory";
  factory->Release();
  EXPECT_HR(S_OK, DllCanUnloadNow()) << "the object of the failed request is gone";
}

// A store that cannot be built fails the request with E_OUTOFMEMORY and leaves no object, so
// the next request tries again.
TEST_F(ClassFactoryTest, AStoreThatCannotBeBuiltFailsTheRequestOnly) {
  IClassFactory* factory = GetFactory();
  kiv::SetSharedStoreCreatorForTests([]() -> std::unique_ptr<kiv::CUidStore> {
    throw std::bad_alloc();
  });
  void* object = reinterpret_cast<void*>(1);
  EXPECT_HR(E_OUTOFMEMORY, factory->CreateInstance(nullptr, IID_IKivUidTsb, &object));
  EXPECT_EQ(nullptr, object);
  kiv::SetSharedStoreCreatorForTests(nullptr);
  EXPECT_EQ(1u, factory->Release()) << "no object took a reference to the factory";
  EXPECT_HR(S_OK, DllCanUnloadNow());
  factory = GetFactory();
  IKivUidTsb* made = Create(factory);
  EXPECT_NE(nullptr, made);
  if (made != nullptr) {
    EXPECT_EQ(0u, made->Release());
  }
  factory->Release();
}

// The final Release is held inside the store's destructor while another thread asks for the
// object: that thread gets a new object with a new store, never the one being destroyed, and
// the library stays locked until the old store is gone.
std::atomic<int> slowPhase{0};  // 1: the first store's destructor waits; 2: it may end
std::atomic<int> slowStores{0};
struct SlowStore : kiv::CUidStore {
  const bool slow = slowStores.fetch_add(1) == 0;
  ~SlowStore() override {
    if (!slow) return;
    slowPhase.store(1);
    while (slowPhase.load() != 2) std::this_thread::yield();
  }
};

TEST_F(ClassFactoryTest, ARequestDuringTheFinalReleaseGetsANewObject) {
  kiv::SetSharedStoreCreatorForTests(
      []() -> std::unique_ptr<kiv::CUidStore> { return std::make_unique<SlowStore>(); });
  IClassFactory* factory = GetFactory();
  const uint64_t before = kiv::SharedStoresCreated();
  IKivUidTsb* first = Create(factory);
  ASSERT_NE(nullptr, first);
  std::thread releaser([&] { first->Release(); });
  while (slowPhase.load() != 1) std::this_thread::yield();
  IKivUidTsb* second = Create(factory);
  ASSERT_NE(nullptr, second);
  EXPECT_NE(first, second);
  EXPECT_EQ(before + 2, kiv::SharedStoresCreated());
  IKivUidTsb* third = Create(factory);
  EXPECT_EQ(second, third) << "the new object is the shared one from now on";
  third->Release();
  LONG count = -1;
  EXPECT_HR(S_OK, second->GetUidCount(&count));
  EXPECT_EQ(0u, second->Release());
  factory->Release();
  EXPECT_HR(S_FALSE, DllCanUnloadNow()) << "the first store is still being destroyed";
  slowPhase.store(2);
  releaser.join();
  kiv::SetSharedStoreCreatorForTests(nullptr);
}

// Threads create and release the object as fast as they can, so that CreateInstance often
// meets an object whose final Release is under way; every object handed out must be alive
// (the sanitizer builds catch a use after the end).
TEST_F(ClassFactoryTest, CreateInstanceNeverRevivesAnObjectBeingDestroyed) {
  IClassFactory* factory = GetFactory();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        IKivUidTsb* object = Create(factory);
        LONG count = -1;
        if (object == nullptr || object->GetUidCount(&count) != S_OK || count < 0) ++failures;
        if (object != nullptr) object->Release();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  factory->Release();
}

}  // namespace
