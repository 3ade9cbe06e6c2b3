/*
 * Creates the in-process store object through COM and hands the caller its reference, or the
 * failure code.
 */
#include "kivuid/connect.h"

#include "platform/class_loader.h"

namespace kiv::cli {

HRESULT ConnectStore(IKivUidTsb** store) {
  if (store == nullptr) return E_POINTER;
  *store = nullptr;
  return plat::CoCreateInstance(CLSID_KivUidTsb, nullptr, CLSCTX_INPROC_SERVER, IID_IKivUidTsb,
                                reinterpret_cast<void**>(store));
}

}  // namespace kiv::cli
