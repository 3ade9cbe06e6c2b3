/*
 * Records a lock's owner and recursion depth: the outermost NoteEntered stores the thread id, and
 * the matching NoteLeaving clears it.
 */
#include "platform/critical_section.h"

#include <cassert>
#include <new>

#include "platform/last_error.h"
#include "platform/thread_id.h"

namespace plat {

CriticalSection::CriticalSection() {
  if (!Make()) throw std::bad_alloc();
}

CriticalSection::CriticalSection(HRESULT* result) {
  *result = Make() ? S_OK : HResultFromLastError();
}

bool CriticalSection::IsHeldByCurrentThread() const {
  // Relaxed order is enough: only the thread itself stores its own id, and it sees its own writes
  // in order.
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
