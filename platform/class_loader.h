#pragma once
// Creating objects of registered in-process classes: CoGetClassObject, CoCreateInstance and
// CoFreeUnusedLibraries, with the contracts of the Win32 calls. Windows: ole32 itself (the
// thread must have initialised COM). POSIX: the project's own loader:
//  - The class's library is the default value of HKCR\CLSID\{clsid}\InprocServer32, the
//    per-user registration (HKCU\Software\Classes) taking precedence over the machine-wide
//    one. No such key or value: REGDB_E_CLASSNOTREG. Only CLSCTX_INPROC_SERVER is served
//    (otherwise REGDB_E_CLASSNOTREG as well).
//  - POSIX: the library must be named by its full path and be trusted as the system trusts its
//    own programs: a regular file that belongs to root, this account or the machine root's
//    owner and that no other account may write, in a folder that no other account may write,
//    below folders that no other account may write unless they carry the sticky bit (as /tmp
//    does), each of such an owner; links are followed to the file itself, which is the one
//    checked and loaded. Anything else is refused, unloaded, with TRUST_E_SUBJECT_NOT_TRUSTED.
//    A registry that cannot be read (a hive refused as untrusted, a damaged hive) gives
//    REGDB_E_READREGDB.
//  - The library is loaded once per process (CO_E_DLLNOTFOUND when it cannot be loaded,
//    CO_E_ERRORINDLL when it lacks DllGetClassObject, or when that answers success without
//    an object) and stays loaded until
//    CoFreeUnusedLibraries finds that its DllCanUnloadNow answers S_OK.
//  - The calls need no COM initialisation; any thread may make them at any time.
//  - There is no marshalling: the object is called directly, on any thread.
// CoCreateInstance gets the class's IClassFactory, calls CreateInstance(outer, iid, object)
// and releases the factory; its result is CreateInstance's (object null on failure).
#include "platform/unknown.h"

#if !defined(_WIN32)
#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_INPROC_HANDLER 0x2u
#define CLSCTX_LOCAL_SERVER 0x4u
#define CLSCTX_ALL 0x17u
#define CO_E_DLLNOTFOUND ((HRESULT)0x800401F8u)
#define CO_E_ERRORINDLL ((HRESULT)0x800401F9u)
#define REGDB_E_READREGDB ((HRESULT)0x80040150u)
#define TRUST_E_SUBJECT_NOT_TRUSTED ((HRESULT)0x800B0004u)

struct IClassFactory : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid,
                                                   void** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// {00000001-0000-0000-C000-000000000046}
extern "C" const IID IID_IClassFactory;
#endif

namespace plat {

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* serverInfo, REFIID iid,
                         void** object);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                         void** object);
void CoFreeUnusedLibraries();

}  // namespace plat
