#include "thread/worker_control.h"

#include <new>

namespace kiv {

CWorkerControl* CWorkerControl::Create() { return new (std::nothrow) CWorkerControl(); }

void CWorkerControl::Release() {
  bool last;
  {
    std::lock_guard<std::mutex> guard(lock);
    last = --refs == 0;
  }
  if (last) delete this;
}

void CWorkerControl::EnterUserCode() {
  std::lock_guard<std::mutex> guard(lock);
  inUserCode = true;
}

bool CWorkerControl::LeaveUserCode() {
  std::lock_guard<std::mutex> guard(lock);
  inUserCode = false;
  return !abandoned;
}

bool CWorkerControl::Abandon() {
  std::lock_guard<std::mutex> guard(lock);
  if (inUserCode) abandoned = true;
  return abandoned;
}

}  // namespace kiv
