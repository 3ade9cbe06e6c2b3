#include "kivuid/server_library.h"

namespace kiv::cli {

HRESULT OpenServerLibrary(const std::u16string&, std::unique_ptr<CServerLibrary>& library) {
  library.reset();
  return E_NOTIMPL;
}

const char16_t* ServerLibraryFileName() {
#if defined(_WIN32)
  return u"KivUidTsbIf64.dll";
#else
  return u"libKivUidTsbIf64.so";
#endif
}

}  // namespace kiv::cli
