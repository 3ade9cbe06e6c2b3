/*
 * Polls the POSIX named-object table up to 10000 times, 2 ms apart (about 20 s); the table lock is
 * dropped before each sleep, and failing to get it returns false.
 */
#include "tests/support/named_waits.h"

#include "platform/thread.h"
#if !defined(_WIN32)
#include "platform/posix/named_objects.h"
#endif

namespace kivtest {

bool AwaitBlockedOn(const std::u16string& name, uint32_t n) {
#if defined(_WIN32)
  (void)name;
  (void)n;
  plat::Sleep(300);
  return true;
#else
  for (int i = 0; i < 10000; ++i) {
    if (!plat::posix::named::Lock()) return false;
    const uint32_t waiting = plat::posix::named::WaitersOn(name.data(), name.size());
    plat::posix::named::Unlock();
    if (waiting >= n) return true;
    plat::Sleep(2);
  }
  return false;
#endif
}

}  // namespace kivtest
