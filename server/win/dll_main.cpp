// The library's entry point: records the instance handle at process attach and refuses to
// load when the module could not be built. It does nothing else.
#include "platform/types.h"
#include "server/module.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    kiv::Module().SetInstance(instance);
    if (kiv::Module().Failed()) return FALSE;
  }
  return TRUE;
}
