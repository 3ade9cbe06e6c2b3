#pragma once
// How kivuid obtains the store: the one shared object of CLSID_KivUidTsb with its interface
// IKivUidTsb, created as every client creates it, CoCreateInstance(CLSID_KivUidTsb, null,
// CLSCTX_INPROC_SERVER, IID_IKivUidTsb).
#include "server/ikiv_uid_tsb.h"

namespace kiv::cli {

// *store := a new reference (S_OK), or null with the failure. A null `store`: E_POINTER.
// The class is not registered, or this build has no class loader: REGDB_E_CLASSNOTREG.
HRESULT ConnectStore(IKivUidTsb** store);

}  // namespace kiv::cli
