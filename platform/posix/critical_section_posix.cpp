#include "platform/critical_section.h"

#include <pthread.h>

#include <new>

namespace plat {
namespace {
pthread_mutex_t* Native(unsigned char* storage) {
  return reinterpret_cast<pthread_mutex_t*>(storage);
}
}  // namespace

CriticalSection::CriticalSection() {
  static_assert(sizeof(pthread_mutex_t) <= sizeof(storage_));
  pthread_mutexattr_t attr;
  if (::pthread_mutexattr_init(&attr) != 0) throw std::bad_alloc();
  ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  const int rc = ::pthread_mutex_init(Native(storage_), &attr);
  ::pthread_mutexattr_destroy(&attr);
  if (rc != 0) throw std::bad_alloc();
}

CriticalSection::~CriticalSection() { ::pthread_mutex_destroy(Native(storage_)); }

void CriticalSection::Enter() {
  ::pthread_mutex_lock(Native(storage_));
  NoteEntered();
}

bool CriticalSection::TryEnter() {
  if (::pthread_mutex_trylock(Native(storage_)) != 0) return false;
  NoteEntered();
  return true;
}

void CriticalSection::Leave() {
  NoteLeaving();
  ::pthread_mutex_unlock(Native(storage_));
}

}  // namespace plat
