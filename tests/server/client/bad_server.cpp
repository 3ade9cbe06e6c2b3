// A stand-in in-process server for the class loader's tests (POSIX): its DllGetClassObject
// answers as KIV_BAD_SERVER says: "fail" gives E_UNEXPECTED, "null" gives S_OK with no object.
#include <cstdlib>
#include <cstring>

#include "platform/types.h"

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const void*,
                                                                            const void*,
                                                                            void** object) {
  const char* mode = std::getenv("KIV_BAD_SERVER");
  if (object != nullptr) *object = nullptr;
  if (mode != nullptr && std::strcmp(mode, "null") == 0) return S_OK;
  return E_UNEXPECTED;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() { return S_OK; }
