/*
 * Builds the one line of text that tells which server library is registered and its file version.
 * The path comes from the class's registry key and the version from the file at that path; a
 * failure at either step becomes the line's text, so the caller gets a line in every case.
 */
#include "kivuid/library_version.h"

#include "kivuid/result_text.h"
#include "kivuid/values.h"
#include "platform/file_version.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "server/ikiv_uid_tsb_ids.h"

namespace kiv::cli {

namespace {

// The registered library's path (as registered: the form this system's file calls take); the
// registry's status when there is none.
LSTATUS RegisteredLibrary(std::u16string& path) {
  const std::u16string key = std::u16string(u"CLSID\\") + kClsidKivUidTsbText + u"\\InprocServer32";
  plat::ScopedKey k;
  LSTATUS r = plat::RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE, k.Receive());
  if (r != ERROR_SUCCESS) return r;
  DWORD type = 0, size = 0;
  // The first query asks only for the type and the size in bytes; the null name selects the key's
  // default value.
  r = plat::RegQueryValueExW(k.Get(), nullptr, nullptr, &type, nullptr, &size);
  if (r != ERROR_SUCCESS) return r;
  // A value that is not a string is treated as no registration.
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_FILE_NOT_FOUND;
  path.assign(size / sizeof(char16_t), u'\0');
  r = plat::RegQueryValueExW(k.Get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(path.data()),
                             &size);
  if (r != ERROR_SUCCESS) return r;
  // The size counts bytes and usually includes the terminator, which a registry string may also
  // lack or repeat. A path of 4 characters stored with one terminator has 10 bytes, thus 5
  // characters, and the loop takes off the last.
  path.resize(size / sizeof(char16_t));
  while (!path.empty() && path.back() == u'\0') path.pop_back();
  return path.empty() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
}

std::u16string Number(WORD v) { return DecimalText(static_cast<uint64_t>(v)); }

}  // namespace

std::u16string LibraryVersionLine() {
  std::u16string path;
  const LSTATUS r = RegisteredLibrary(path);
  // A key deleted while it is being read counts as not registered, not as an error.
  if (r == ERROR_FILE_NOT_FOUND || r == ERROR_KEY_DELETED) {
    return u"library not registered (kivuid register registers the one beside kivuid)\n";
  }
  if (r != ERROR_SUCCESS) {
    return u"library: cannot read its registration: " +
           ResultText(HRESULT_FROM_WIN32(static_cast<DWORD>(r))) + u"\n";
  }
  plat::FileVersionNumbers v;
  if (!plat::GetFileVersionNumbers(path.c_str(), &v)) {
    return u"library " + path + u": cannot read its file version: " +
           ResultText(plat::HResultFromLastError()) +
           u"\n";
  }
  return u"library " + path + u" " + Number(v.major) + u"." + Number(v.minor) + u"." +
         Number(v.build) + u"." + Number(v.revision) + u"\n";
}

}  // namespace kiv::cli
