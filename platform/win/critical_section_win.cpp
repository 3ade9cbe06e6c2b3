/*
 * Implements the lock on a CRITICAL_SECTION kept inside the object's raw storage. Make must
 * succeed before Enter, TryEnter or Leave is used.
 */
#include "platform/win/windows_support.h"
#include "platform/critical_section.h"

#include "platform/fault.h"

namespace plat {
namespace {
CRITICAL_SECTION* Native(unsigned char* storage) {
  return reinterpret_cast<CRITICAL_SECTION*>(storage);
}
}  // namespace

bool CriticalSection::Make() {
  static_assert(sizeof(CRITICAL_SECTION) <= sizeof(storage_));
  if (fault::Fire("InitializeCriticalSectionAndSpinCount")) return false;
  if (!::InitializeCriticalSectionAndSpinCount(Native(storage_), 0)) return false;
  // Set only after success, so the destructor does not delete a section that was never
  // initialised.
  made_ = true;
  return true;
}

CriticalSection::~CriticalSection() {
  if (made_) ::DeleteCriticalSection(Native(storage_));
}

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
  // Runs before the release, as NoteEntered runs after the acquisition, so both notes are made
  // while this thread holds the section.
  NoteLeaving();
  ::LeaveCriticalSection(Native(storage_));
}

}  // namespace plat
