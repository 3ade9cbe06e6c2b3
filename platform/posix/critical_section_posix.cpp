/*
 * Implements the critical section as a recursive pthread mutex built in the object's own storage,
 * so a thread that holds it may enter again. Make must succeed before Enter, TryEnter or Leave is
 * used.
 */
#include "platform/critical_section.h"

#include <pthread.h>

#include <cerrno>

#include "platform/fault.h"
#include "platform/last_error.h"
#include "platform/posix/errno_posix.h"

namespace plat {
namespace {
pthread_mutex_t* Native(unsigned char* storage) {
  return reinterpret_cast<pthread_mutex_t*>(storage);
}
}  // namespace

bool CriticalSection::Make() {
  static_assert(sizeof(pthread_mutex_t) <= sizeof(storage_));
  if (fault::Fire("InitializeCriticalSectionAndSpinCount")) return false;
  pthread_mutexattr_t attr;
  int rc = ::pthread_mutexattr_init(&attr);
  if (rc == 0) {
    ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    rc = ::pthread_mutex_init(Native(storage_), &attr);
    ::pthread_mutexattr_destroy(&attr);
  }
  if (rc != 0) {
    // EAGAIN here is a lack of resources, which Windows reports as memory.
    SetLastError(posix::Win32ErrorFromErrno(rc == EAGAIN ? ENOMEM : rc));
    return false;
  }
  // Set only after the mutex exists, so the destructor never destroys one that failed to
  // initialize.
  made_ = true;
  return true;
}

CriticalSection::~CriticalSection() {
  if (made_) ::pthread_mutex_destroy(Native(storage_));
}

void CriticalSection::Enter() {
  ::pthread_mutex_lock(Native(storage_));
  NoteEntered();
}

bool CriticalSection::TryEnter() {
  if (::pthread_mutex_trylock(Native(storage_)) != 0) return false;
  // Noted only once the lock is held; a failed attempt leaves no note.
  NoteEntered();
  return true;
}

void CriticalSection::Leave() {
  // Must come before the unlock, while this thread still owns the section.
  NoteLeaving();
  ::pthread_mutex_unlock(Native(storage_));
}

}  // namespace plat
