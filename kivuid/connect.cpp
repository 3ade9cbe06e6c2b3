#include "kivuid/connect.h"

namespace kiv::cli {

HRESULT ConnectStore(IKivUidTsb** store) {
  if (store == nullptr) return E_POINTER;
  *store = nullptr;
  // The platform layer has no CoCreateInstance yet: without it no class can be found.
  return REGDB_E_CLASSNOTREG;
}

}  // namespace kiv::cli
