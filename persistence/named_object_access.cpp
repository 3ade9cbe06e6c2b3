/*
 * Builds a one-entry access list, wraps it in a descriptor and attributes, and marks them valid
 * only once every step has succeeded.
 */
#include "persistence/named_object_access.h"

#include "folder/access.h"
#include "folder/dacl.h"

namespace kiv {

CNamedObjectAccess::CNamedObjectAccess(ACCESS_MASK modifyState) : modifyState_(modifyState) {
  const CEveryoneSid everyone;
  if (everyone.Get() == nullptr) return;
  CDacl dacl;
  dacl.AddEntry(ACCESS_ALLOWED_ACE_TYPE, 0, Rights(), everyone.Get());
  if (!dacl.Build(acl_)) return;
  if (!plat::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
      !plat::SetSecurityDescriptorDacl(&descriptor_, TRUE, reinterpret_cast<PACL>(acl_.data()),
                                       FALSE)) {
    return;
  }
  attributes_.nLength = sizeof attributes_;
  // The attributes point to descriptor_, which points into acl_, so both must stay unmoved while
  // the attributes are in use.
  attributes_.lpSecurityDescriptor = &descriptor_;
  attributes_.bInheritHandle = FALSE;
  valid_ = true;
}

}  // namespace kiv
