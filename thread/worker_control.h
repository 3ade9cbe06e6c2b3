#pragma once
// The hand-over between a worker thread and the thread object that stops it, for the case
// where the worker does not end in time and cannot be terminated (POSIX has no safe way to
// end a thread from outside).
//
// The worker marks the stretches in which it uses nothing of the thread object: while it runs
// the derived class's ProcessItem, and while it sleeps in its wait. A stopper whose wait ran
// out abandons the worker only inside such a stretch; the worker, at the end of the stretch,
// sees that it was abandoned and ends at once without touching the thread object again (it
// closes only what is its own). Outside those stretches the worker cannot be abandoned.
//
// Shared by the worker and the thread object; freed by whichever lets go last.
#include <mutex>

namespace kiv {

class CWorkerControl {
 public:
  static CWorkerControl* Create();  // two references: the worker's and the thread object's
  void Release();

  // Worker side.
  void EnterAbandonable();
  // False when the worker was abandoned meanwhile: it must end without using the object.
  bool LeaveAbandonable();

  // Stopper side: true when the worker is inside such a stretch and is now abandoned (or was
  // already).
  bool Abandon();

 private:
  CWorkerControl() = default;
  std::mutex lock;
  int refs = 2;
  bool inStretch = false;
  bool abandoned = false;
};

}  // namespace kiv
