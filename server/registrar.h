#pragma once
// The registrar: applies a registry script, for registering or for removing.
//
// Script language (the one the server's two scripts use):
//   script   := root*                       root := HKCR | HKCU | HKLM | HKEY_CLASSES_ROOT |
//   root     := rootname '{' item* '}'              HKEY_CURRENT_USER | HKEY_LOCAL_MACHINE
//   item     := [NoRemove | ForceRemove] name [ '=' value ] [ '{' item* '}' ]
//             | 'val' name '=' value
//   value    := 's' text | 'd' number        (REG_SZ; REG_DWORD from decimal or 0x hex)
//   name, text: a bare word (up to white space) or 'quoted' ('' inside is one quote).
//   A name is not empty and holds no backslash and no NUL.
// Tokens are separated by white space. Keywords compare without regard to case. "%NAME%" is
// replaced, in bare words and in quoted text alike, by the replacement of that name, taken
// literally; "%%" is one percent sign. An unknown name is an error.
//
// Registering: a ForceRemove key is deleted with everything below it, then every key is
// created (or opened), its default value and its 'val' values written, its items applied.
// Removing, in the opposite order: 'val' values are deleted; a ForceRemove key is deleted
// with everything below it; another key has its items removed and is deleted when no subkey
// is left, unless it is NoRemove. What does not exist is not an error.
//
// perUser: the keys of HKCR are written and removed below HKCU\Software\Classes instead.
//
// Results: S_OK; HRESULT_FROM_WIN32(ERROR_BAD_FORMAT) for a script that does not parse (the
// whole script is parsed before anything is written, so nothing is); otherwise the first
// failing registry call's error as an HRESULT, which ends the work (what was written stays).
// ERROR_KEY_DELETED (another writer removed a key while this one worked through its handle,
// as two processes registering at once do with their ForceRemove) applies the root's items
// again, up to 64 times, before it is returned. A ForceRemove's delete of a tree that another
// writer changes meanwhile (ERROR_ACCESS_DENIED, ERROR_MORE_DATA, ERROR_KEY_DELETED) is tried
// again up to 64 times as well.
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace kiv {

struct RegReplacement {
  std::u16string name;   // without the percent signs
  std::u16string value;
};

HRESULT ApplyRegistryScript(std::u16string_view script,
                            const std::vector<RegReplacement>& replacements, bool doRegister,
                            bool perUser);

}  // namespace kiv
