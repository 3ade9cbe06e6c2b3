#pragma once
// The component object model's base vocabulary: GUID, IID, CLSID, REFIID, IsEqualGUID,
// STDMETHODCALLTYPE and the interface IUnknown (QueryInterface, AddRef, Release in slots 0 to
// 2). On Windows these are the system's own; on POSIX they are declared here with the same
// layout: a GUID is 16 bytes, IUnknown has exactly three virtual slots and no destructor slot.
#include "platform/types.h"

#if !defined(_WIN32)
#include <cstring>

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }

// x86-64 System V has one calling convention; the name keeps the Windows declarations.
#define STDMETHODCALLTYPE

struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

 protected:
  // Objects end through Release, never through a pointer to the interface.
  ~IUnknown() = default;
};

// {00000000-0000-0000-C000-000000000046}
extern "C" const IID IID_IUnknown;

static_assert(sizeof(GUID) == 16);
#endif
