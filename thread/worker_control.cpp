/*
 * One mutex orders the worker's leaving a stretch against the stopper's abandoning it, so both
 * sides agree on the outcome.
 */
#include "thread/worker_control.h"

#include <new>

namespace kiv {

// Null when allocation fails.
CWorkerControl* CWorkerControl::Create() { return new (std::nothrow) CWorkerControl(); }

void CWorkerControl::Release() {
  bool last;
  {
    std::lock_guard<std::mutex> guard(lock);
    last = --refs == 0;
  }
  // Deleted only after the guard unlocks, since the mutex dies with the object.
  if (last) delete this;
}

void CWorkerControl::EnterAbandonable() {
  std::lock_guard<std::mutex> guard(lock);
  inStretch = true;
}

bool CWorkerControl::LeaveAbandonable() {
  std::lock_guard<std::mutex> guard(lock);
  inStretch = false;
  return !abandoned;
}

bool CWorkerControl::Abandon() {
  std::lock_guard<std::mutex> guard(lock);
  // Never reset, so later calls still return true.
  if (inStretch) abandoned = true;
  return abandoned;
}

}  // namespace kiv
