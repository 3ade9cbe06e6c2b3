#pragma once
// A loaded component server library and its registration entry points: DllRegisterServer,
// DllUnregisterServer and DllInstall(install, L"user"), the calls regsvr32 makes. The library
// stays loaded as long as the object lives.
#include <memory>
#include <string>

#include "platform/types.h"

namespace kiv::cli {

class CServerLibrary {
 public:
  virtual ~CServerLibrary() = default;
  // Machine-wide: DllRegisterServer / DllUnregisterServer. Per user: DllInstall(TRUE or
  // FALSE, "user"). The entry point's result; a missing entry point gives
  // HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND).
  virtual HRESULT Register(bool perUser) = 0;
  virtual HRESULT Unregister(bool perUser) = 0;
};

// Loads the library at `path` (Windows form). This build has no library loader in its
// platform layer: it fails with E_NOTIMPL and loads nothing.
HRESULT OpenServerLibrary(const std::u16string& path, std::unique_ptr<CServerLibrary>& library);

// The file name of the server library on this target.
const char16_t* ServerLibraryFileName();

}  // namespace kiv::cli
