#pragma once
// A discretionary access list as a sequence of entries, read from a file-system object,
// extended, put into the standard order and turned back into the system's list form.
#include <cstdint>
#include <vector>

#include "platform/security.h"

namespace kiv {

class CDacl {
 public:
  // One entry, kept as the system's bytes (header, mask, SID and any object fields).
  class Entry {
   public:
    explicit Entry(std::vector<BYTE> bytes) : bytes_(std::move(bytes)) {}
    BYTE Type() const { return bytes_[0]; }
    BYTE Flags() const { return bytes_[1]; }
    ACCESS_MASK Mask() const;
    // The entry's SID, or null for a type without one or a damaged entry.
    PSID Sid() const;
    bool Inherited() const { return (Flags() & INHERITED_ACE) != 0; }
    const std::vector<BYTE>& Bytes() const { return bytes_; }

   private:
    std::vector<BYTE> bytes_;
  };

  const std::vector<Entry>& Entries() const { return entries_; }
  void Clear() { entries_.clear(); }
  // Copies the entries of a system list; false (and the last error) for a damaged list.
  bool Assign(PACL acl);
  // Appends an access-allowed or access-denied entry.
  void AddEntry(BYTE type, BYTE flags, ACCESS_MASK mask, PSID sid);
  // The standard order: entries that are not inherited before inherited ones; within each,
  // access-denied before access-allowed, plain entries before object-specific ones. Entries
  // of one kind keep their relative order.
  void PutInStandardOrder();
  // The system form of the list, built with InitializeAcl and AddAce; false (and the last
  // error) when the system refuses it.
  bool Build(std::vector<BYTE>& acl) const;

 private:
  std::vector<Entry> entries_;
};

// Reads the discretionary list of a file or directory (GetNamedSecurityInfoW). False with the
// call's error as the last error when it fails, and false when the object has no list at all
// (every access allowed); otherwise the entries are copied into dacl.
bool ReadDacl(const char16_t* path, CDacl& dacl);

}  // namespace kiv
