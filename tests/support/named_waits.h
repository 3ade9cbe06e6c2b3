#pragma once
// Test helper: waiting until other threads or processes are blocked on a named object.
#include <cstdint>
#include <string>

namespace kivtest {

// Returns once at least `n` waits are blocked on the named object `name`: counted in the
// named-object table on POSIX (true when they were seen within 20 s); Windows keeps no count
// that a program can read, so there it allows 300 ms for a wait to begin and returns true.
bool AwaitBlockedOn(const std::u16string& name, uint32_t n);

}  // namespace kivtest
