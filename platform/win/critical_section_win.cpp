#include "platform/win/windows_support.h"
#include "platform/critical_section.h"

#include <new>

namespace plat {
namespace {
CRITICAL_SECTION* Native(unsigned char* storage) {
  return reinterpret_cast<CRITICAL_SECTION*>(storage);
}
}  // namespace

CriticalSection::CriticalSection() {
  static_assert(sizeof(CRITICAL_SECTION) <= sizeof(storage_));
  if (!::InitializeCriticalSectionAndSpinCount(Native(storage_), 0)) throw std::bad_alloc();
}

CriticalSection::~CriticalSection() { ::DeleteCriticalSection(Native(storage_)); }

void CriticalSection::Enter() {
  ::EnterCriticalSection(Native(storage_));
  NoteEntered();
}

bool CriticalSection::TryEnter() {
  if (!::TryEnterCriticalSection(Native(storage_))) return false;
  NoteEntered();
  return true;
}

void CriticalSection::Leave() {
  NoteLeaving();
  ::LeaveCriticalSection(Native(storage_));
}

}  // namespace plat
