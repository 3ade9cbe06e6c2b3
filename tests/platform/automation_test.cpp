// OLE automation strings, variants and safe arrays. The same tables run against oleaut32
// under wine and against the POSIX layer.
#include <cstddef>
#include <cstring>

#include "gtest/gtest.h"
#include "platform/automation.h"
#include "platform/fault.h"
#include "tests/support/hresult.h"

namespace {

// Returns the byte count stored in the four bytes just before the first character, where a BSTR
// keeps it. memcpy reads it without assuming alignment or breaking aliasing rules. The string must
// not be null.
uint32_t LengthPrefix(BSTR b) {
  uint32_t prefix;
  std::memcpy(&prefix, reinterpret_cast<const char*>(b) - sizeof(prefix), sizeof(prefix));
  return prefix;
}

// Runs both allocators through one table. Each row is checked from several sides: the reported
// length, the raw prefix, the terminator and the contents.
TEST(Automation, BstrLayoutAndLengths) {
  struct Case {
    const char* what;
    const char16_t* text;
    int length;  // -1: SysAllocString, else SysAllocStringLen
    bool isNull;
    // Expected count in UTF-16 units, not bytes. It is 0 for the null rows too, because
    // SysStringLen is also called on a null string.
    UINT chars;
  };
  // The two oversized rows guard the size arithmetic. 0x7FFFFFFF characters take 0xFFFFFFFE bytes,
  // and adding 4 for the prefix and 2 for the terminator wraps a 32-bit sum to 4. 0x3FFFFFFF
  // characters come to 0x80000004 bytes in all, which does not wrap but exceeds a signed 32-bit
  // size. The first must also be refused before copying, since its text is a single character.
  const Case cases[] = {
      {"text", u"abc", -1, false, 3},
      {"empty text", u"", -1, false, 0},
      {"null text", nullptr, -1, true, 0},
      {"stops at the first NUL", u"ab\0cd", -1, false, 2},
      {"length keeps embedded NULs", u"ab\0cd", 5, false, 5},
      {"length shorter than the text", u"abcdef", 2, false, 2},
      {"null text with a length", nullptr, 3, false, 3},
      {"length 0", u"abc", 0, false, 0},
      {"length too large", u"x", 0x7FFFFFFF, true, 0},
      {"length beyond the largest block", nullptr, 0x3FFFFFFF, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BSTR b = c.length < 0 ? plat::SysAllocString(c.text)
                          : plat::SysAllocStringLen(c.text, static_cast<UINT>(c.length));
    ASSERT_EQ(c.isNull, b == nullptr);
    EXPECT_EQ(c.chars, plat::SysStringLen(b));
    if (b != nullptr) {
      // The prefix counts bytes and leaves out the terminator: u"ab\0cd" with length 5 stores 10.
      EXPECT_EQ(c.chars * 2, LengthPrefix(b));
      // The terminator sits right after the counted characters, even when the source goes on:
      // "abcdef" cut to 2 must have NUL at index 2, not 'c'.
      EXPECT_EQ(u'\0', plat::BstrChars(b)[c.chars]);
      if (c.text != nullptr) {
        // Compares by size rather than as strings, so characters after an embedded NUL are checked
        // as well.
        EXPECT_EQ(0, std::memcmp(c.text, plat::BstrChars(b), c.chars * sizeof(char16_t)));
      } else {
        // With no source text the requested characters must read as zero.
        for (UINT i = 0; i < c.chars; ++i) EXPECT_EQ(u'\0', plat::BstrChars(b)[i]);
      }
    }
    plat::SysFreeString(b);
  }
  EXPECT_EQ(0u, plat::SysStringLen(nullptr));
  plat::SysFreeString(nullptr);
}

// Pins the 64-bit binary layout, because code that shares these structures relies on the offsets
// and not just on the field names.
TEST(Automation, VariantLayout) {
  EXPECT_EQ(24u, sizeof(VARIANT));
  EXPECT_EQ(0u, offsetof(VARIANT, vt));
  VARIANT v;
  v.vt = VT_UI8;
  // Every byte differs, so a shifted, swapped or truncated value would show up in the comparison.
  v.ullVal = 0x0102030405060708ull;
  uint16_t tag;
  uint64_t value;
  std::memcpy(&tag, &v, sizeof(tag));
  std::memcpy(&value, reinterpret_cast<const char*>(&v) + 8, sizeof(value));
  EXPECT_EQ(VT_UI8, tag);
  EXPECT_EQ(0x0102030405060708ull, value);
  EXPECT_EQ(32u, sizeof(SAFEARRAY));
  // The fields before pvData end at byte 12, and pointer alignment moves it to 16. One 8-byte
  // bound at 24 then gives the total of 32.
  EXPECT_EQ(16u, offsetof(SAFEARRAY, pvData));
  EXPECT_EQ(24u, offsetof(SAFEARRAY, rgsabound));
  // The payload still holds the integer from above, which is no valid string pointer. VariantInit
  // must therefore overwrite the tag without trying to free anything.
  v.vt = VT_BSTR;
  plat::VariantInit(&v);
  EXPECT_EQ(VT_EMPTY, v.vt);
}

// Checks which tags VariantClear accepts. Modifier bits are judged together with the base type:
// VT_BYREF | VT_I4 passes, while VT_BYREF | VT_EMPTY does not.
TEST(Automation, VariantClearChecksTheTag) {
  struct Case {
    VARTYPE vt;
    HRESULT hr;
  };
  const Case cases[] = {
      {VT_EMPTY, S_OK},
      {VT_NULL, S_OK},
      {VT_I4, S_OK},
      {VT_DECIMAL, S_OK},
      {15, DISP_E_BADVARTYPE},
      {VT_I1, S_OK},
      {VT_UI8, S_OK},
      {VT_UINT, S_OK},
      {VT_VOID, DISP_E_BADVARTYPE},
      {VT_HRESULT, DISP_E_BADVARTYPE},
      {VT_RECORD, S_OK},
      {VT_INT_PTR, DISP_E_BADVARTYPE},
      {VT_FILETIME, DISP_E_BADVARTYPE},
      {VT_CLSID, S_OK},
      {0x0FFF, DISP_E_BADVARTYPE},
      {VT_BYREF | VT_I4, S_OK},
      {VT_BYREF | VT_EMPTY, DISP_E_BADVARTYPE},
      {VT_ARRAY | VT_NULL, DISP_E_BADVARTYPE},
      {VT_ARRAY | VT_EMPTY, DISP_E_BADVARTYPE},
      {VT_ARRAY | VT_UI8, S_OK},  // null array
      {VT_ARRAY | VT_BYREF | VT_UI8, S_OK},
      {VT_VECTOR | VT_I4, DISP_E_BADVARTYPE},
      {VT_RESERVED | VT_I4, DISP_E_BADVARTYPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vt);
    VARIANT v;
    plat::VariantInit(&v);
    v.vt = c.vt;
    // Makes the pointer null in the array and by-reference rows, so only the tag decides the
    // result.
    v.llVal = 0;
    EXPECT_HR(c.hr, plat::VariantClear(&v));
    // A rejected tag stays as it was, while success resets it to VT_EMPTY. A locked array behaves
    // differently: there the call fails but still empties the variant, as the next test shows.
    EXPECT_EQ(SUCCEEDED(c.hr) ? VARTYPE{VT_EMPTY} : c.vt, v.vt);
  }
}

// Counts its references; the variant and array calls must give back the ones they own.
// (The system's IUnknown has a public non-virtual destructor.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
struct CountedObject : IUnknown {
  virtual ~CountedObject() = default;
  // Starts at 1 for the reference held by the test itself.
  ULONG refs = 1;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  // Only counts and never deletes, because the object lives on the test's stack.
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
};
#pragma GCC diagnostic pop

// Goes through the kinds of ownership in turn: a string, an interface, a borrowed interface and an
// array of strings.
TEST(Automation, VariantClearFreesWhatItOwns) {
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = plat::SysAllocString(u"owned");
  EXPECT_HR(S_OK, plat::VariantClear(&v));  // LeakSanitizer checks the free

  CountedObject object;
  // This second reference belongs to the variant. Clearing takes the count from 2 back to 1.
  object.AddRef();
  v.vt = VT_UNKNOWN;
  v.punkVal = &object;
  EXPECT_HR(S_OK, plat::VariantClear(&v));
  EXPECT_EQ(1u, object.refs);

  IUnknown* held = &object;
  v.vt = VT_BYREF | VT_UNKNOWN;
  v.ppunkVal = &held;
  EXPECT_HR(S_OK, plat::VariantClear(&v));
  EXPECT_EQ(1u, object.refs);  // by reference: nothing owned

  SAFEARRAYBOUND bound = {2, 0};
  v.vt = VT_ARRAY | VT_BSTR;
  v.parray = plat::SafeArrayCreate(VT_BSTR, 1, &bound);
  ASSERT_NE(nullptr, v.parray);
  void* data;
  ASSERT_HR(S_OK, plat::SafeArrayAccessData(v.parray, &data));
  // The array takes over both strings, so the test never frees them itself.
  static_cast<BSTR*>(data)[0] = plat::SysAllocString(u"first");
  static_cast<BSTR*>(data)[1] = plat::SysAllocString(u"second");
  // A locked array is not freed, yet the variant lets go of it.
  SAFEARRAY* psa = v.parray;
  EXPECT_HR(DISP_E_ARRAYISLOCKED, plat::VariantClear(&v));
  EXPECT_EQ(VT_EMPTY, v.vt);
  // Drops the lock through the saved pointer, since the variant no longer refers to the array.
  ASSERT_HR(S_OK, plat::SafeArrayUnaccessData(psa));
  // Hands the array back to the emptied variant so that the second clear has something to free.
  v.vt = VT_ARRAY | VT_BSTR;
  v.parray = psa;
  EXPECT_HR(S_OK, plat::VariantClear(&v));  // frees the strings and the array
  EXPECT_EQ(VT_EMPTY, v.vt);
}

// The accepted element types are not the ones VariantClear accepts: VT_INT_PTR works here but is
// rejected there, and VT_RECORD is the other way round.
TEST(Automation, SafeArrayCreateByElementType) {
  struct Case {
    VARTYPE vt;
    ULONG cbElements;  // 0: not created
    // Interface arrays carry FADF_HAVEIID in place of FADF_HAVEVARTYPE, yet SafeArrayGetVartype
    // must still report their type.
    USHORT features;
  };
  const Case cases[] = {
      {VT_EMPTY, 0, 0},
      {VT_NULL, 0, 0},
      {VT_I2, 2, FADF_HAVEVARTYPE},
      {VT_I4, 4, FADF_HAVEVARTYPE},
      {VT_R8, 8, FADF_HAVEVARTYPE},
      {VT_DATE, 8, FADF_HAVEVARTYPE},
      {VT_BSTR, 8, FADF_BSTR | FADF_HAVEVARTYPE},
      {VT_DISPATCH, 8, FADF_DISPATCH | FADF_HAVEIID},
      {VT_BOOL, 2, FADF_HAVEVARTYPE},
      {VT_VARIANT, 24, FADF_VARIANT | FADF_HAVEVARTYPE},
      {VT_UNKNOWN, 8, FADF_UNKNOWN | FADF_HAVEIID},
      {VT_DECIMAL, 16, FADF_HAVEVARTYPE},
      {VT_I1, 1, FADF_HAVEVARTYPE},
      {VT_UI1, 1, FADF_HAVEVARTYPE},
      {VT_I8, 8, FADF_HAVEVARTYPE},
      {VT_UI8, 8, FADF_HAVEVARTYPE},
      {VT_UINT, 4, FADF_HAVEVARTYPE},
      {VT_VOID, 0, 0},
      {VT_RECORD, 0, 0},
      {VT_INT_PTR, 8, FADF_HAVEVARTYPE},
      {VT_ARRAY | VT_I4, 0, 0},
      {VT_BYREF | VT_I4, 0, 0},
      {0x0FFF, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vt);
    SAFEARRAYBOUND bound = {3, 0};
    SAFEARRAY* psa = plat::SafeArrayCreate(c.vt, 1, &bound);
    ASSERT_EQ(c.cbElements == 0, psa == nullptr);
    if (psa == nullptr) continue;
    EXPECT_EQ(c.cbElements, psa->cbElements);
    EXPECT_EQ(c.features, psa->fFeatures);
    EXPECT_EQ(0u, psa->cLocks);
    EXPECT_EQ(1u, plat::SafeArrayGetDim(psa));
    VARTYPE vt = 0;
    EXPECT_HR(S_OK, plat::SafeArrayGetVartype(psa, &vt));
    EXPECT_EQ(c.vt, vt);
    for (ULONG i = 0; i < 3 * c.cbElements; ++i) {
      EXPECT_EQ(0, static_cast<const unsigned char*>(psa->pvData)[i]);  // zeroed
    }
    EXPECT_HR(S_OK, plat::SafeArrayDestroy(psa));
  }
  SAFEARRAYBOUND bound = {3, 0};
  EXPECT_EQ(nullptr, plat::SafeArrayCreate(VT_UI8, 0, &bound));
  EXPECT_EQ(nullptr, plat::SafeArrayCreate(VT_UI8, 1, nullptr));
}

TEST(Automation, SafeArrayBoundsAndBadArguments) {
  // Dimension 1: 2 elements from 0; dimension 2: 3 elements from 5.
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 5}};
  SAFEARRAY* psa = plat::SafeArrayCreate(VT_UI8, 2, bounds);
  ASSERT_NE(nullptr, psa);
  EXPECT_EQ(2u, plat::SafeArrayGetDim(psa));
  // The leftmost dimension is stored last.
  EXPECT_EQ(3u, psa->rgsabound[0].cElements);
  EXPECT_EQ(5, psa->rgsabound[0].lLbound);
  EXPECT_EQ(2u, psa->rgsabound[1].cElements);

  struct Case {
    const char* what;
    bool upper;
    SAFEARRAY* psa;
    UINT dim;
    // False passes a null output pointer.
    bool out;
    HRESULT hr;
    // 77 is a marker no valid row produces. Finding it afterwards proves that a failed call left
    // the output alone.
    LONG bound;
  };
  // Dimensions are numbered from 1, and the upper bound is lower + count - 1, so dimension 2 ends
  // at 5 + 3 - 1 = 7.
  const Case cases[] = {
      {"lower 1", false, psa, 1, true, S_OK, 0},
      {"upper 1", true, psa, 1, true, S_OK, 1},
      {"lower 2", false, psa, 2, true, S_OK, 5},
      {"upper 2", true, psa, 2, true, S_OK, 7},
      {"lower 0", false, psa, 0, true, DISP_E_BADINDEX, 77},
      {"upper 0", true, psa, 0, true, DISP_E_BADINDEX, 77},
      {"lower 3", false, psa, 3, true, DISP_E_BADINDEX, 77},
      {"upper 3", true, psa, 3, true, DISP_E_BADINDEX, 77},
      {"lower of null", false, nullptr, 1, true, E_INVALIDARG, 77},
      {"upper of null", true, nullptr, 1, true, E_INVALIDARG, 77},
      {"lower to null", false, psa, 1, false, E_INVALIDARG, 77},
      {"upper to null", true, psa, 1, false, E_INVALIDARG, 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LONG bound = 77;
    LONG* out = c.out ? &bound : nullptr;
    const HRESULT hr = c.upper ? plat::SafeArrayGetUBound(c.psa, c.dim, out)
                               : plat::SafeArrayGetLBound(c.psa, c.dim, out);
    EXPECT_HR(c.hr, hr);
    EXPECT_EQ(c.bound, bound);
  }

  VARTYPE vt = 0;
  void* data = nullptr;
  EXPECT_HR(E_INVALIDARG, plat::SafeArrayGetVartype(nullptr, &vt));
  EXPECT_HR(E_INVALIDARG, plat::SafeArrayGetVartype(psa, nullptr));
  EXPECT_EQ(0u, plat::SafeArrayGetDim(nullptr));
  EXPECT_HR(E_INVALIDARG, plat::SafeArrayAccessData(nullptr, &data));
  EXPECT_HR(E_INVALIDARG, plat::SafeArrayAccessData(psa, nullptr));
  EXPECT_HR(E_INVALIDARG, plat::SafeArrayUnaccessData(nullptr));
  // No lock is held here, so there is nothing to release and the count must not drop below zero.
  EXPECT_HR(E_UNEXPECTED, plat::SafeArrayUnaccessData(psa));
  EXPECT_HR(S_OK, plat::SafeArrayDestroy(nullptr));

  // A descriptor made by hand carries no element type.
  SAFEARRAY byHand = {};
  byHand.cDims = 1;
  byHand.cbElements = 8;
  byHand.fFeatures = FADF_STATIC;
  EXPECT_HR(E_INVALIDARG, plat::SafeArrayGetVartype(&byHand, &vt));
  EXPECT_HR(S_OK, plat::SafeArrayDestroy(psa));
}

TEST(Automation, SafeArrayLocking) {
  SAFEARRAYBOUND bound = {2, 0};
  SAFEARRAY* psa = plat::SafeArrayCreate(VT_UI8, 1, &bound);
  ASSERT_NE(nullptr, psa);
  void* data = nullptr;
  ASSERT_HR(S_OK, plat::SafeArrayAccessData(psa, &data));
  // Access hands out the array's own storage, not a copy.
  EXPECT_EQ(psa->pvData, data);
  EXPECT_EQ(1u, psa->cLocks);
  // A refused destroy must leave the array intact, as the test goes on using it.
  EXPECT_HR(DISP_E_ARRAYISLOCKED, plat::SafeArrayDestroy(psa));
  ASSERT_HR(S_OK, plat::SafeArrayUnaccessData(psa));
  EXPECT_EQ(0u, psa->cLocks);
  EXPECT_HR(E_UNEXPECTED, plat::SafeArrayUnaccessData(psa));

  // 65535 locks at most.
  HRESULT hr = S_OK;
  // The cap of 70000 ends the loop even if no limit is enforced, and the count check then fails.
  int locks = 0;
  while (locks < 70000 && (hr = plat::SafeArrayAccessData(psa, &data)) == S_OK) ++locks;
  EXPECT_EQ(65535, locks);
  EXPECT_HR(E_UNEXPECTED, hr);
  while (locks-- > 0) ASSERT_HR(S_OK, plat::SafeArrayUnaccessData(psa));
  // Succeeds only if the count is back at zero, so the refused attempt must not have left a lock
  // behind.
  EXPECT_HR(S_OK, plat::SafeArrayDestroy(psa));
}

TEST(Automation, EmptyAndOffsetArrays) {
  SAFEARRAYBOUND empty = {0, 3};
  SAFEARRAY* psa = plat::SafeArrayCreate(VT_UI8, 1, &empty);
  ASSERT_NE(nullptr, psa);
  LONG lower = 0, upper = 0;
  EXPECT_HR(S_OK, plat::SafeArrayGetLBound(psa, 1, &lower));
  EXPECT_HR(S_OK, plat::SafeArrayGetUBound(psa, 1, &upper));
  EXPECT_EQ(3, lower);
  // With no elements the upper bound falls one below the lower: 3 + 0 - 1 = 2. A loop from lower
  // to upper then runs zero times.
  EXPECT_EQ(2, upper);
  void* data = nullptr;
  EXPECT_HR(S_OK, plat::SafeArrayAccessData(psa, &data));
  // Even an empty array gives a usable data pointer.
  EXPECT_NE(nullptr, data);
  EXPECT_HR(S_OK, plat::SafeArrayUnaccessData(psa));
  EXPECT_HR(S_OK, plat::SafeArrayDestroy(psa));

  SAFEARRAYBOUND negative = {3, -2};
  psa = plat::SafeArrayCreate(VT_UI8, 1, &negative);
  ASSERT_NE(nullptr, psa);
  EXPECT_HR(S_OK, plat::SafeArrayGetUBound(psa, 1, &upper));
  // -2 + 3 - 1 = 0, so the signed lower bound must not be treated as unsigned.
  EXPECT_EQ(0, upper);
  EXPECT_HR(S_OK, plat::SafeArrayDestroy(psa));
}

// Each fault lives in its own block and ends with it, so the calls in between work normally.
// Functions that return pointers report the fault as null, the others as an HRESULT made from the
// injected error code.
TEST(Automation, FaultPointsFailWithoutSideEffects) {
  {
    plat::fault::ScopedFault f("SysAllocString", ERROR_OUTOFMEMORY);
    EXPECT_EQ(nullptr, plat::SysAllocString(u"abc"));
  }
  {
    plat::fault::ScopedFault f("SysAllocStringLen", ERROR_OUTOFMEMORY);
    EXPECT_EQ(nullptr, plat::SysAllocStringLen(u"abc", 3));
  }
  SAFEARRAYBOUND bound = {1, 0};
  {
    plat::fault::ScopedFault f("SafeArrayCreate", ERROR_OUTOFMEMORY);
    EXPECT_EQ(nullptr, plat::SafeArrayCreate(VT_UI8, 1, &bound));
  }
  SAFEARRAY* psa = plat::SafeArrayCreate(VT_UI8, 1, &bound);
  ASSERT_NE(nullptr, psa);
  void* data = nullptr;
  {
    plat::fault::ScopedFault f("SafeArrayAccessData", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_HR(HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY), plat::SafeArrayAccessData(psa, &data));
    // The failed access must not count as a lock, or the final destroy would be refused.
    EXPECT_EQ(0u, psa->cLocks);
  }
  {
    plat::fault::ScopedFault f("SafeArrayGetVartype", ERROR_INVALID_DATA);
    VARTYPE vt;
    EXPECT_HR(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), plat::SafeArrayGetVartype(psa, &vt));
  }
  EXPECT_HR(S_OK, plat::SafeArrayDestroy(psa));
}

}  // namespace
