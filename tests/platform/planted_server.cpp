// A server library that another account plants for the registry's trust tests (POSIX): loading
// it is running its code, so its constructor leaves "<its own path>.ran" behind as the proof.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/types.h"

namespace {

__attribute__((constructor)) void LeaveProof() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&LeaveProof), &info) == 0 || info.dli_fname == nullptr) {
    return;
  }
  const int fd = ::open((std::string(info.dli_fname) + ".ran").c_str(),
                        O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const void*,
                                                                            const void*,
                                                                            void** object) {
  if (object != nullptr) *object = nullptr;
  return E_UNEXPECTED;
}
