// IKivUidTsbBulk's slot order and parameter types on each target: on Windows the declaration
// comes from server/ikiv_uid_tsb_bulk.idl through widl, on POSIX from the project's own header;
// both must give the slots below. Its identifier differs from the server's others.
#include <string>
#include <type_traits>

#include "gtest/gtest.h"
#include "server/ikiv_uid_tsb.h"
#include "server/ikiv_uid_tsb_bulk.h"

namespace {

// Compares the whole pointer-to-member type, so a changed return type, parameter or calling
// convention stops the build. The parameter types are variadic because their commas would
// otherwise split them into separate macro arguments.
#define KIV_EXPECT_BULK_SIGNATURE(method, ...)                                              \
  static_assert(std::is_same_v<decltype(&IKivUidTsbBulk::method),                           \
                               HRESULT (STDMETHODCALLTYPE IKivUidTsbBulk::*)(__VA_ARGS__)>, \
                #method " has other parameter types")
KIV_EXPECT_BULK_SIGNATURE(AddUids, SAFEARRAY*, SAFEARRAY*, SAFEARRAY*, SAFEARRAY*, SAFEARRAY*,
                          SAFEARRAY**, SAFEARRAY**);
KIV_EXPECT_BULK_SIGNATURE(FindUids, SAFEARRAY*, SAFEARRAY*, SAFEARRAY*, SAFEARRAY**, SAFEARRAY**);
// Deriving from IUnknown puts its three methods in slots 0 to 2, which the slot numbers in the
// test below count on.
static_assert(std::is_base_of_v<IUnknown, IKivUidTsbBulk>);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// Lives on the test's stack, so the reference counts are constants and Release deletes nothing.
struct BulkSlotRecorder final : IKivUidTsbBulk {
  std::string called;
  // Address received as the last parameter; it matches the caller's only if the arguments arrived
  // in their expected places.
  void* last = nullptr;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOTIMPL; }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE AddUids(SAFEARRAY*, SAFEARRAY*, SAFEARRAY*, SAFEARRAY*, SAFEARRAY*,
                                    SAFEARRAY**, SAFEARRAY** results) override {
    called = "AddUids";
    last = results;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE FindUids(SAFEARRAY*, SAFEARRAY*, SAFEARRAY*, SAFEARRAY**,
                                     SAFEARRAY** results) override {
    called = "FindUids";
    last = results;
    return S_OK;
  }
};
#pragma GCC diagnostic pop

TEST(BulkInterface, SlotsHoldTheMethodsInOrderAndTheIdentifierIsItsOwn) {
  BulkSlotRecorder recorder;
  IKivUidTsbBulk* p = &recorder;
  // The object begins with the pointer to its table of methods, so reading one pointer through p
  // gives the table.
  void** table = *reinterpret_cast<void***>(p);
  SAFEARRAY* out = nullptr;
  using Add = HRESULT(STDMETHODCALLTYPE*)(IKivUidTsbBulk*, SAFEARRAY*, SAFEARRAY*, SAFEARRAY*,
                                          SAFEARRAY*, SAFEARRAY*, SAFEARRAY**, SAFEARRAY**);
  using Find = HRESULT(STDMETHODCALLTYPE*)(IKivUidTsbBulk*, SAFEARRAY*, SAFEARRAY*, SAFEARRAY*,
                                           SAFEARRAY**, SAFEARRAY**);
  // Calls the slot as a plain function with the object as explicit first argument, as a C caller
  // would. Slot 3 is the first after IUnknown's; only the last argument is non-null, so it can be
  // recognised.
  reinterpret_cast<Add>(table[3])(p, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &out);
  EXPECT_EQ("AddUids", recorder.called);
  EXPECT_EQ(static_cast<void*>(&out), recorder.last);
  reinterpret_cast<Find>(table[4])(p, nullptr, nullptr, nullptr, nullptr, &out);
  EXPECT_EQ("FindUids", recorder.called);
  const IID bulk = KIV_IID_IKIVUIDTSBBULK_INIT;
  EXPECT_TRUE(IsEqualIID(bulk, IID_IKivUidTsbBulk));
  // QueryInterface selects by identifier, so a shared one could not tell the two interfaces apart.
  EXPECT_FALSE(IsEqualIID(IID_IKivUidTsbBulk, IID_IKivUidTsb));
  EXPECT_FALSE(IsEqualIID(IID_IKivUidTsbBulk, CLSID_KivUidTsb));
  EXPECT_EQ(std::u16string(u"{294E1770-C1B9-4AAB-B625-1B1E55F50AE3}"),
            std::u16string(kiv::kIidIKivUidTsbBulkText));
}

}  // namespace
