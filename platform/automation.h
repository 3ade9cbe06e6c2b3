#pragma once
// OLE automation's strings, variants and safe arrays (SysAllocString, VariantClear,
// SafeArrayCreate, ...), with their Win32 names, arguments and results in namespace plat.
// Windows: oleaut32 itself. POSIX: the project's own, with the layout a client can see:
//  - BSTR: a pointer to UTF-16 text, preceded by its length in bytes (32 bits) and followed
//    by a NUL; a null BSTR is the empty string. SysFreeString(nullptr) does nothing.
//  - VARIANT: the 16-bit tag vt first, three reserved words, then the value; 24 bytes.
//  - SAFEARRAY: cDims, fFeatures, cbElements, cLocks, pvData, then one SAFEARRAYBOUND per
//    dimension, stored with the leftmost dimension (dimension 1) last; the data is laid out
//    with the leftmost index varying fastest and is zeroed at creation.
// Results for bad arguments are oleaut32's: a null array or out pointer gives E_INVALIDARG, a
// dimension outside 1..cDims DISP_E_BADINDEX, unlocking an unlocked array E_UNEXPECTED (as
// does a 65536th lock), destroying a locked array DISP_E_ARRAYISLOCKED, and a tag
// that is no valid variant type DISP_E_BADVARTYPE with the variant left as it was.
// Differences of the POSIX layer: VariantClear(nullptr) gives E_INVALIDARG (oleaut32 faults);
// a VT_RECORD value is not freed (there is no record-info interface); SafeArrayDestroy takes
// only arrays made by SafeArrayCreate.
//
// Text is char16_t here; on Windows BSTR is wchar_t* of the same layout, and BstrChars gives
// a BSTR's text as the logic's character type.
//
// Fault points (platform/fault.h): "SysAllocString", "SysAllocStringLen" and
// "SafeArrayCreate" give nullptr; "SafeArrayAccessData", "SafeArrayUnaccessData",
// "SafeArrayGetVartype", "SafeArrayGetLBound" and "SafeArrayGetUBound" give the armed error
// as an HRESULT, without changing the array.
#include "platform/types.h"
#include "platform/unknown.h"

#if !defined(_WIN32)
typedef WCHAR OLECHAR;
typedef OLECHAR* BSTR;
typedef uint16_t VARTYPE;
typedef uint16_t USHORT;
typedef int16_t SHORT;
typedef char CHAR;
typedef float FLOAT;
typedef double DOUBLE;
typedef int INT;
typedef LONG SCODE;

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_VOID = 24,
  VT_HRESULT = 25,
  VT_PTR = 26,
  VT_SAFEARRAY = 27,
  VT_CARRAY = 28,
  VT_USERDEFINED = 29,
  VT_LPSTR = 30,
  VT_LPWSTR = 31,
  VT_RECORD = 36,
  VT_INT_PTR = 37,
  VT_UINT_PTR = 38,
  VT_FILETIME = 64,
  VT_CLSID = 72,
  VT_VECTOR = 0x1000,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_RESERVED = 0x8000,
  VT_ILLEGAL = 0xFFFF,
  VT_ILLEGALMASKED = 0x0FFF,
  VT_TYPEMASK = 0x0FFF
};

#define FADF_AUTO 0x0001
#define FADF_STATIC 0x0002
#define FADF_EMBEDDED 0x0004
#define FADF_FIXEDSIZE 0x0010
#define FADF_RECORD 0x0020
#define FADF_HAVEIID 0x0040
#define FADF_HAVEVARTYPE 0x0080
#define FADF_BSTR 0x0100
#define FADF_UNKNOWN 0x0200
#define FADF_DISPATCH 0x0400
#define FADF_VARIANT 0x0800

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
};

struct DECIMAL {
  USHORT wReserved;
  BYTE scale;
  BYTE sign;
  ULONG Hi32;
  ULONGLONG Lo64;
};

struct IDispatch;
struct IRecordInfo;
struct VARIANT;
typedef VARIANT VARIANTARG;

struct VARIANT {
  union {
    struct {
      VARTYPE vt;
      WORD wReserved1;
      WORD wReserved2;
      WORD wReserved3;
      union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        DATE date;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SAFEARRAY* parray;
        BYTE* pbVal;
        SHORT* piVal;
        LONG* plVal;
        LONGLONG* pllVal;
        DOUBLE* pdblVal;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        SAFEARRAY** pparray;
        VARIANT* pvarVal;
        void* byref;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        ULONGLONG* pullVal;
        struct {
          void* pvRecord;
          IRecordInfo* pRecInfo;
        };
      };
    };
    DECIMAL decVal;
  };
};

#define V_VT(X) ((X)->vt)
#define V_ARRAY(X) ((X)->parray)
#define V_ARRAYREF(X) ((X)->pparray)
#define V_BSTR(X) ((X)->bstrVal)
#define V_UI8(X) ((X)->ullVal)
#define V_I8(X) ((X)->llVal)
#define V_I4(X) ((X)->lVal)
#define V_UNKNOWN(X) ((X)->punkVal)
#define V_ISARRAY(X) (V_VT(X) & VT_ARRAY)
#define V_ISBYREF(X) (V_VT(X) & VT_BYREF)

static_assert(sizeof(VARIANT) == 24 && sizeof(SAFEARRAY) == 32 && sizeof(SAFEARRAYBOUND) == 8);
#endif

namespace plat {

// A copy of the text up to its NUL; nullptr for a null text or when memory runs out.
BSTR SysAllocString(const char16_t* text);
// `length` characters (NULs included) copied from `text`, or left zeroed when `text` is
// null, then a NUL; nullptr when memory runs out or the length is too large.
BSTR SysAllocStringLen(const char16_t* text, UINT length);
void SysFreeString(BSTR text);
// The length prefix in characters; 0 for a null BSTR.
UINT SysStringLen(BSTR text);

// Sets vt to VT_EMPTY; does not look at the old contents.
void VariantInit(VARIANT* v);
// Frees what the variant owns (a BSTR, an array, an interface reference; nothing for
// VT_BYREF) and sets vt to VT_EMPTY. A locked array gives DISP_E_ARRAYISLOCKED and is not
// freed, but the variant is emptied all the same.
HRESULT VariantClear(VARIANT* v);

// nullptr for 0 dimensions, null bounds, an element type that cannot be stored, or
// memory running out.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds);
// Frees the elements (BSTRs, variants, interface references) and the array; S_OK for null.
HRESULT SafeArrayDestroy(SAFEARRAY* psa);
// Locks the array and gives its data pointer; every success needs one SafeArrayUnaccessData.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
// Bounds of dimension `dim`, counted from 1 = the leftmost.
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT dim, LONG* lowerBound);
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT dim, LONG* upperBound);
HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt);
// The lower bound and element count of dimension `dim`, from SafeArrayGetLBound and -GetUBound.
// The upper bound is lower + count - 1 in 32-bit arithmetic, so the count is the dimension's
// cElements exactly, also when the upper bound wrapped past 2^31 - 1. A failure of either
// call, passed on.
HRESULT SafeArrayDimension(SAFEARRAY* psa, UINT dim, LONG* lower, ULONG* count);
// 0 for a null array.
UINT SafeArrayGetDim(SAFEARRAY* psa);

// A BSTR's characters as char16_t (the same pointer).
inline const char16_t* BstrChars(BSTR text) {
#if defined(_WIN32)
  return reinterpret_cast<const char16_t*>(text);
#else
  return text;
#endif
}

}  // namespace plat
