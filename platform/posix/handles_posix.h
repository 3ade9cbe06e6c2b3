#pragma once
// POSIX back end: the closers behind plat::CloseHandle. Each kind of handle (files, and the
// kernel objects of their own family) registers one routine that closes the handle when it is
// one of its own and returns false otherwise.
#include "platform/types.h"

namespace plat::posix {

using HandleCloser = bool (*)(HANDLE handle);

// Registers a closer once per process (safe from static initialisers).
void RegisterHandleCloser(HandleCloser closer);

}  // namespace plat::posix
