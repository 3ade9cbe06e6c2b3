#include "platform/critical_section.h"

#include <cassert>

#include "platform/thread_id.h"

namespace plat {

bool CriticalSection::IsHeldByCurrentThread() const {
  return owner_.load(std::memory_order_relaxed) == GetCurrentThreadId();
}

void CriticalSection::NoteEntered() {
  if (depth_++ == 0) owner_.store(GetCurrentThreadId(), std::memory_order_relaxed);
}

void CriticalSection::NoteLeaving() {
  assert(IsHeldByCurrentThread() && "Leave by a thread that does not hold the lock");
  if (--depth_ == 0) owner_.store(0, std::memory_order_relaxed);
}

}  // namespace plat
