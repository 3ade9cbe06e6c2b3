#pragma once
// Fault injection at the platform seam, for tests of failure paths on both back ends.
//
// Every platform call that a failure path depends on starts with Fire("<Win32 name>"), for
// example Fire("WriteFile"). While a ScopedFault names that call, Fire counts the calls and
// makes the chosen ones fail: the call then sets the last error to the rule's error and
// returns the failure result that the Windows call documents, without reaching the system.
// Unarmed, Fire costs one relaxed atomic load.
//
// Besides the Win32 names there is one logical point, "AllocateMemory", at which the
// record store grows its arrays; failing it behaves as memory running out. Two more switch a
// safeguard of the data manager off, for the stress checker's mutants only (they must make it
// fail): "AnnounceChange" (a save tells nobody) and "CheckFileAtHold" (a hold is taken on the
// table as it is, without reading the data file's digest).
//
// The name "*" matches every call (of every thread), for loops over "the Nth call of an
// operation". The error kExitProcess does not fail the call: the process ends at once with exit
// code kExitProcessCode, without cleanup, as a process killed at that point would (crash tests
// run it in a child process).
#include <cstdint>

#include "platform/types.h"

namespace plat::fault {

inline constexpr DWORD kExitProcess = 0xE0E0E0E0u;
inline constexpr int kExitProcessCode = 77;

// Lets `skip` calls of `call` through, then fails `times` calls (0: every call from then on),
// until the rule goes out of scope. Rules may be nested; the newest matching rule decides.
class ScopedFault {
 public:
  ScopedFault(const char* call, DWORD error, uint64_t skip = 0, uint64_t times = 1);
  ~ScopedFault();
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;

  // Calls of `call` seen since the rule was armed, and how many of them were failed.
  uint64_t Seen() const;
  uint64_t Fired() const;

 private:
  int slot_;
};

// True when this call of `call` must fail; the last error has then been set.
bool Fire(const char* call);

}  // namespace plat::fault
