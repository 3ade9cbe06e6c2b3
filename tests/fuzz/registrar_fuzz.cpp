// ApplyRegistryScript of any text: no crash, no sanitizer report, no hang. Checks:
//  - the whole script is parsed before the first registry call: a script that does not parse
//    (ERROR_BAD_FORMAT) reaches no registry call, for registering and for removing alike, and
//    both parse it the same way;
//  - a script that parses, when the input is chosen for the whole round (below), registers on
//    the scratch registry below KIV_PLATFORM_ROOT and is removed again without error (or
//    registering stops at a name too long for the registry, and removing succeeds or stops
//    there too), and leaves the keys and values it does not name alone: a key and a value in
//    each hive and a key below the classes root.
// Input: one flag byte (0x01: the text is UTF-16 byte pairs, else one character per byte;
// 0x02: per user), then the script. The whole round, which costs some hundred parses and grows
// with the square of the script's keys (each registry call rewrites its hive), is made for
// scripts of at most 1024 characters, one input in 64 (by a hash of the input, so that a
// rerun of an input repeats it).
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/registry.h"
#include "server/registrar.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr HRESULT kBadFormat = HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);
constexpr HRESULT kProbe = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
constexpr char16_t kKept[] = u"KivFuzzKept";
constexpr char16_t kKeptClass[] = u"Software\\Classes\\KivFuzzKept";

const std::vector<kiv::RegReplacement>& Replacements() {
  static const std::vector<kiv::RegReplacement> r = {
      {u"APPID", u"{01234567-89AB-CDEF-0123-456789ABCDEF}"},
      {u"MODULE", u"C:\\Program Files\\Kiv\\KivUidTsbIf64.dll"},
      {u"TEXT", u"it's 50% {x} = s '%APPID%'"},
  };
  return r;
}

// The script's parse as a registering or removing run sees it, without a registry change: every
// registry call fails. S_OK only for a script that makes no registry call at all.
HRESULT Probe(std::u16string_view script, bool doRegister, bool perUser) {
  plat::fault::ScopedFault fault("*", ERROR_ACCESS_DENIED, 0, 0);
  const HRESULT hr = kiv::ApplyRegistryScript(script, Replacements(), doRegister, perUser);
  KIV_FUZZ_CHECK(hr == S_OK || hr == kBadFormat || hr == kProbe);
  KIV_FUZZ_CHECK((fault.Seen() == 0) == (hr != kProbe));
  return hr;
}

void Create(HKEY root, const char16_t* path) {
  plat::ScopedKey key;
  KIV_FUZZ_CHECK(plat::RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                       KEY_ALL_ACCESS, nullptr, key.Receive(),
                                       nullptr) == ERROR_SUCCESS);
}

void SetKeptValue(HKEY root) {
  const DWORD v = 12345;
  KIV_FUZZ_CHECK(plat::RegSetValueExW(root, kKept, 0, REG_DWORD,
                                      reinterpret_cast<const BYTE*>(&v), sizeof v) ==
                 ERROR_SUCCESS);
}

bool KeyExists(HKEY root, const char16_t* path) {
  plat::ScopedKey key;
  return plat::RegOpenKeyExW(root, path, 0, KEY_READ, key.Receive()) == ERROR_SUCCESS;
}

bool KeptValue(HKEY root) {
  DWORD v = 0, type = 0, size = sizeof v;
  return plat::RegQueryValueExW(root, kKept, nullptr, &type, reinterpret_cast<BYTE*>(&v),
                                &size) == ERROR_SUCCESS &&
         type == REG_DWORD && v == 12345;
}

// Both hives emptied, then only the kept keys and values.
void ResetRegistry() {
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    const LSTATUS s = plat::RegDeleteTreeW(root, nullptr);
    KIV_FUZZ_CHECK(s == ERROR_SUCCESS || s == ERROR_FILE_NOT_FOUND);
    Create(root, kKept);
    SetKeptValue(root);
  }
  Create(HKEY_LOCAL_MACHINE, kKeptClass);
}

void CheckKept() {
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    KIV_FUZZ_CHECK(KeyExists(root, kKept));
    KIV_FUZZ_CHECK(KeptValue(root));
  }
  KIV_FUZZ_CHECK(KeyExists(HKEY_LOCAL_MACHINE, kKeptClass));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The registry of the POSIX layer lives below the machine root: never the real one.
  const char* root = std::getenv("KIV_PLATFORM_ROOT");
  if (root == nullptr || *root == '\0') {
    std::fprintf(stderr, "fuzz_registrar: set KIV_PLATFORM_ROOT (cmake/posix-run.sh does)\n");
    std::abort();
  }
  ResetRegistry();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const bool perUser = (flags & 0x02) != 0;
  std::u16string script;
  if ((flags & 0x01) != 0) {
    script = kivfuzz::Utf16Of(data + 1, size - 1);
  } else {
    script.assign(data + 1, data + size);
  }
  const HRESULT registering = Probe(script, true, perUser);
  const HRESULT removing = Probe(script, false, perUser);
  KIV_FUZZ_CHECK((registering == kBadFormat) == (removing == kBadFormat));
  uint32_t hash = 2166136261u;  // FNV-1a
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  if (registering == kBadFormat || script.size() > 1024 || (hash >> 26) != 0) return 0;

  const HRESULT made = kiv::ApplyRegistryScript(script, Replacements(), true, perUser);
  const HRESULT removed = kiv::ApplyRegistryScript(script, Replacements(), false, perUser);
  const HRESULT tooLong = HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
  // Removing stops at a name too long for the registry too, unless it never reaches it (below
  // a ForceRemove key, which goes whole, or below a key that registering never made).
  if (!(made == S_OK && removed == S_OK) &&
      !(made == tooLong && (removed == S_OK || removed == tooLong))) {
    std::fprintf(stderr, "registering 0x%08X, removing 0x%08X\n", static_cast<unsigned>(made),
                 static_cast<unsigned>(removed));
    KIV_FUZZ_CHECK(!"a script that parses registers and is removed again");
  }
  CheckKept();
  ResetRegistry();
  return 0;
}
