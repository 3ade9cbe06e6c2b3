// The interface's slot order and parameter types, and its identifiers, on each target: on
// Windows the declaration comes from the IDL through widl, on POSIX from the project's own
// header, and both must give the slots below.
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "server/ikiv_uid_tsb.h"
#include "tests/support/hresult.h"

namespace {

// The parameter types of every method, exactly.
#define KIV_EXPECT_SIGNATURE(method, ...)                                              \
  static_assert(std::is_same_v<decltype(&IKivUidTsb::method),                          \
                               HRESULT (STDMETHODCALLTYPE IKivUidTsb::*)(__VA_ARGS__)>, \
                #method " has other parameter types")
// Comparing the member pointer types admits no conversion, so a LONG where a LONGLONG belongs
// stops the build, even though an ordinary call would still compile.
KIV_EXPECT_SIGNATURE(GetUidCount, LONG*);
KIV_EXPECT_SIGNATURE(GetDeletedUidCount, LONG*);
KIV_EXPECT_SIGNATURE(AddUid, LONG, LONG, BSTR, DATE, DATE, LONGLONG*);
KIV_EXPECT_SIGNATURE(GetUidList, VARIANT*);
KIV_EXPECT_SIGNATURE(FindUid, LONG, LONG, BSTR, DATE, LONGLONG*);
KIV_EXPECT_SIGNATURE(GetUidInfo, LONGLONG, LONG*, BSTR*, DATE*, DATE*);
KIV_EXPECT_SIGNATURE(DeleteUid, LONGLONG, VARIANT_BOOL);
KIV_EXPECT_SIGNATURE(GetDeletedUidList, VARIANT*);
KIV_EXPECT_SIGNATURE(IsUidDeleted, LONGLONG, LONG*);
KIV_EXPECT_SIGNATURE(DeleteUids, VARIANT*, VARIANT_BOOL);
KIV_EXPECT_SIGNATURE(UpdateUid, LONGLONG, LONG, BSTR, DATE, LONGLONG*);
KIV_EXPECT_SIGNATURE(SetUidState, LONGLONG, LONG, LONG);
KIV_EXPECT_SIGNATURE(Flush, VARIANT*);
static_assert(std::is_base_of_v<IUnknown, IKivUidTsb>);
// The widths are fixed across targets: a LONG stays 4 bytes even where the native long has 8.
static_assert(sizeof(LONG) == 4 && sizeof(LONGLONG) == 8 && sizeof(VARIANT_BOOL) == 2);

// Records which method ran, with its arguments, so that a call through a raw slot shows
// which method the slot holds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
struct SlotRecorder final : IKivUidTsb {
  std::string called;
  std::u16string text;
  LONGLONG number = 0;
  DATE date = 0.0;
  void* pointer = nullptr;

  // Every call overwrites these four fields, and the defaults wipe what an earlier call left. The
  // text field is not touched here; the methods that take a name set it themselves.
  HRESULT Note(const char* name, LONGLONG n = 0, void* p = nullptr, DATE d = 0.0) {
    called = name;
    number = n;
    pointer = p;
    date = d;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
    return Note("QueryInterface", 0, ppv);
  }
  // The comma drops Note's result and returns a marker. 7 here and 8 in Release tell the two slots
  // apart by return value alone.
  ULONG STDMETHODCALLTYPE AddRef() override { return Note("AddRef"), 7; }
  ULONG STDMETHODCALLTYPE Release() override { return Note("Release"), 8; }
  HRESULT STDMETHODCALLTYPE GetUidCount(LONG* count) override {
    return Note("GetUidCount", 0, count);
  }
  HRESULT STDMETHODCALLTYPE GetDeletedUidCount(LONG* count) override {
    return Note("GetDeletedUidCount", 0, count);
  }
  HRESULT STDMETHODCALLTYPE AddUid(LONG reserved, LONG kind, BSTR name, DATE time1, DATE time2,
                                   LONGLONG* id) override {
    text = plat::BstrChars(name);
    // Packing puts each argument in its own decimal places: reserved 5 and kind 7 give 5007, while
    // swapped they would give 7005. The two dates are added, 1.5 + 2.25 = 3.75, which a double
    // holds exactly.
    return Note("AddUid", reserved * 1000 + kind, id, time1 + time2);
  }
  HRESULT STDMETHODCALLTYPE GetUidList(VARIANT* ids) override {
    return Note("GetUidList", 0, ids);
  }
  HRESULT STDMETHODCALLTYPE FindUid(LONG reserved, LONG kind, BSTR name, DATE time1,
                                    LONGLONG* id) override {
    text = plat::BstrChars(name);
    return Note("FindUid", reserved * 1000 + kind, id, time1);
  }
  HRESULT STDMETHODCALLTYPE GetUidInfo(LONGLONG id, LONG*, BSTR*, DATE*, DATE* time2) override {
    // The first and the last argument are kept, the two ends of the longest list of out pointers.
    return Note("GetUidInfo", id, time2);
  }
  HRESULT STDMETHODCALLTYPE DeleteUid(LONGLONG id, VARIANT_BOOL purge) override {
    // The last digit carries the flag: identifier 42 with VARIANT_TRUE gives 421.
    return Note("DeleteUid", id * 10 + (purge ? 1 : 0));
  }
  HRESULT STDMETHODCALLTYPE GetDeletedUidList(VARIANT* ids) override {
    return Note("GetDeletedUidList", 0, ids);
  }
  HRESULT STDMETHODCALLTYPE IsUidDeleted(LONGLONG id, LONG* deleted) override {
    return Note("IsUidDeleted", id, deleted);
  }
  HRESULT STDMETHODCALLTYPE DeleteUids(VARIANT* ids, VARIANT_BOOL purge) override {
    return Note("DeleteUids", purge ? 1 : 0, ids);
  }
  HRESULT STDMETHODCALLTYPE UpdateUid(LONGLONG id, LONG kind, BSTR name, DATE time1,
                                      LONGLONG* idOut) override {
    text = plat::BstrChars(name);
    return Note("UpdateUid", id * 1000 + kind, idOut, time1);
  }
  HRESULT STDMETHODCALLTYPE SetUidState(LONGLONG id, LONG mask, LONG state) override {
    // Three arguments share one number: identifier 4, mask 1 and state 0 give 410.
    return Note("SetUidState", id * 100 + mask * 10 + state);
  }
  HRESULT STDMETHODCALLTYPE Flush(VARIANT* reserved) override {
    return Note("Flush", 0, reserved);
  }
};
#pragma GCC diagnostic pop

// The function in slot `slot` of the object's table, typed as a client would call it.
template <typename R, typename... A>
R CallSlot(IKivUidTsb* object, int slot, A... args) {
  using Fn = R(STDMETHODCALLTYPE*)(IKivUidTsb*, A...);
  // The object begins with the pointer to its function table, so reading it as void*** reaches the
  // slots without the compiler's knowledge of the method names. The object is then passed
  // explicitly as the first argument, where a method expects its this pointer.
  void** table = *reinterpret_cast<void***>(object);
  return reinterpret_cast<Fn>(table[slot])(object, args...);
}

TEST(Interface, SlotsHoldTheMethodsInOrder) {
  SlotRecorder recorder;
  IKivUidTsb* p = &recorder;
  LONG count = 0;
  LONGLONG id = 0;
  VARIANT v;
  plat::VariantInit(&v);
  BSTR name = plat::SysAllocString(u"name");
  BSTR text = nullptr;
  DATE date = 0.0;
  void* ppv = nullptr;

  // A REFIID parameter is a reference, which travels as an address, so the raw call passes a
  // pointer to the identifier.
  CallSlot<HRESULT>(p, 0, static_cast<const IID*>(&IID_IKivUidTsb), &ppv);
  EXPECT_EQ("QueryInterface", recorder.called);
  EXPECT_EQ(7u, (CallSlot<ULONG>(p, 1)));
  EXPECT_EQ(8u, (CallSlot<ULONG>(p, 2)));

  struct Case {
    int slot;
    const char* method;
    LONGLONG number;
    void* pointer;
    DATE date;
  };
  // Each call passes distinct values, so that a shifted or retyped parameter shows.
  CallSlot<HRESULT>(p, 3, &count);
  const Case c3 = {3, "GetUidCount", 0, &count, 0.0};
  // The recorder holds just the latest call, so a copy is stored beside each expectation before
  // the next call overwrites it.
  std::vector<std::pair<Case, SlotRecorder>> seen;
  seen.push_back({c3, recorder});
  CallSlot<HRESULT>(p, 4, &count);
  seen.push_back({{4, "GetDeletedUidCount", 0, &count, 0.0}, recorder});
  // The argument types are deduced and become the function type, so each literal spells its exact
  // type; a plain 5 or a float would build a different signature.
  CallSlot<HRESULT>(p, 5, LONG{5}, LONG{7}, name, DATE{1.5}, DATE{2.25}, &id);
  seen.push_back({{5, "AddUid", 5007, &id, 3.75}, recorder});
  // Case has no field for the name, so it is checked here, before FindUid writes the same field.
  EXPECT_EQ(u"name", recorder.text);
  CallSlot<HRESULT>(p, 6, &v);
  seen.push_back({{6, "GetUidList", 0, &v, 0.0}, recorder});
  CallSlot<HRESULT>(p, 7, LONG{9}, LONG{3}, name, DATE{4.5}, &id);
  seen.push_back({{7, "FindUid", 9003, &id, 4.5}, recorder});
  // This identifier needs more than 32 bits, so one cut down to a LONG on the way would not
  // compare equal.
  CallSlot<HRESULT>(p, 8, LONGLONG{0x123456789A}, &count, &text, &date, &date);
  seen.push_back({{8, "GetUidInfo", 0x123456789A, &date, 0.0}, recorder});
  CallSlot<HRESULT>(p, 9, LONGLONG{42}, VARIANT_BOOL{VARIANT_TRUE});
  seen.push_back({{9, "DeleteUid", 421, nullptr, 0.0}, recorder});
  CallSlot<HRESULT>(p, 10, &v);
  seen.push_back({{10, "GetDeletedUidList", 0, &v, 0.0}, recorder});
  // A negative identifier shows that the sign survives across all 64 bits.
  CallSlot<HRESULT>(p, 11, LONGLONG{-2}, &count);
  seen.push_back({{11, "IsUidDeleted", -2, &count, 0.0}, recorder});
  CallSlot<HRESULT>(p, 12, &v, VARIANT_BOOL{VARIANT_TRUE});
  seen.push_back({{12, "DeleteUids", 1, &v, 0.0}, recorder});
  CallSlot<HRESULT>(p, 13, LONGLONG{6}, LONG{8}, name, DATE{9.5}, &id);
  seen.push_back({{13, "UpdateUid", 6008, &id, 9.5}, recorder});
  CallSlot<HRESULT>(p, 14, LONGLONG{4}, LONG{1}, LONG{0});
  seen.push_back({{14, "SetUidState", 410, nullptr, 0.0}, recorder});
  CallSlot<HRESULT>(p, 15, &v);
  seen.push_back({{15, "Flush", 0, &v, 0.0}, recorder});

  // Slots 3 to 15 make 13 cases; slots 0 to 2 belong to IUnknown and were checked above.
  ASSERT_EQ(13u, seen.size());
  for (const auto& [c, r] : seen) {
    SCOPED_TRACE(c.slot);
    EXPECT_EQ(c.method, r.called);
    EXPECT_EQ(c.number, r.number);
    EXPECT_EQ(c.pointer, r.pointer);
    EXPECT_EQ(c.date, r.date);
  }
  plat::SysFreeString(name);
}

// Writes the braced upper-case form, 38 characters and a terminator, which fits the 40. The first
// two bytes of Data4 form a group of their own, and the other six follow the last dash.
std::u16string RegistryForm(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  // The text is plain ASCII, so widening it character by character gives correct UTF-16.
  return std::u16string(text, text + std::strlen(text));
}

TEST(Interface, IdentifiersAgreeAndDiffer) {
  // Each identifier exists both as text and as a binary value, and the two must be changed
  // together. The comparison is exact, so the text constants need upper-case digits and braces.
  EXPECT_EQ(std::u16string(kiv::kIidIKivUidTsbText), RegistryForm(IID_IKivUidTsb));
  EXPECT_EQ(std::u16string(kiv::kClsidKivUidTsbText), RegistryForm(CLSID_KivUidTsb));
  const GUID appId = KIV_APPID_KIVUIDTSBIF_INIT;
  EXPECT_EQ(std::u16string(kiv::kAppIdText), RegistryForm(appId));
  // The three pairs are compared so that an identifier copied from one role to another is caught.
  EXPECT_FALSE(IsEqualGUID(IID_IKivUidTsb, CLSID_KivUidTsb));
  EXPECT_FALSE(IsEqualGUID(IID_IKivUidTsb, appId));
  EXPECT_FALSE(IsEqualGUID(CLSID_KivUidTsb, appId));
  EXPECT_FALSE(IsEqualGUID(IID_IKivUidTsb, IID_IUnknown));
#if defined(_WIN32)
  // widl's own reading of the IDL.
  EXPECT_TRUE(IsEqualGUID(__uuidof(IKivUidTsb), IID_IKivUidTsb));
  EXPECT_TRUE(IsEqualGUID(__uuidof(KivUidTsb), CLSID_KivUidTsb));
  // KIV_APPID_TEXT is a narrow string, so it is widened before it can be compared with the UTF-16
  // constant.
  EXPECT_EQ(std::u16string(kiv::kAppIdText),
            std::u16string(KIV_APPID_TEXT, KIV_APPID_TEXT + std::strlen(KIV_APPID_TEXT)));
#endif
}

}  // namespace
