#pragma once
// The access list of the machine-wide named objects: Everyone (S-1-1-0) may wait on an object
// and change its state (set, reset and pulse an event; release the mutex or the semaphore);
// the list grants nobody anything else, neither the right to change the list nor the owner.
// An instance that opens an existing object asks for exactly these rights.
#include <vector>

#include "platform/object_security.h"

namespace kiv {

class CNamedObjectAccess {
 public:
  // modifyState: the kind's right to change its state (EVENT_MODIFY_STATE, MUTEX_MODIFY_STATE,
  // SEMAPHORE_MODIFY_STATE).
  explicit CNamedObjectAccess(ACCESS_MASK modifyState);
  CNamedObjectAccess(const CNamedObjectAccess&) = delete;
  CNamedObjectAccess& operator=(const CNamedObjectAccess&) = delete;

  // The attributes to create the object with; null when the list could not be built (the
  // object then gets the creator's default security).
  LPSECURITY_ATTRIBUTES Attributes() { return valid_ ? &attributes_ : nullptr; }
  ACCESS_MASK Rights() const { return SYNCHRONIZE | modifyState_; }

 private:
  ACCESS_MASK modifyState_;
  std::vector<BYTE> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool valid_ = false;
};

}  // namespace kiv
