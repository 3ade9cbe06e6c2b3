// register and unregister: the server library's own registration entry points, as regsvr32
// calls them.
#include "kivuid/command.h"
#include "kivuid/server_library.h"
#include "platform/console.h"
#include "platform/file.h"

namespace kiv::cli {

namespace {

int Run(Invocation& inv, bool install) {
  const bool perUser = inv.Has(u"--user");
  const std::u16string path =
      inv.operands.empty() ? inv.env.defaultLibrary() : plat::ArgumentPath(inv.operands[0]);
  if (path.empty()) {
    return inv.Fail(u"cannot find the server library beside kivuid",
                    HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
  }
  std::unique_ptr<CServerLibrary> library;
  HRESULT hr = inv.env.openLibrary(path, library);
  if (hr == E_NOTIMPL) {
    return inv.Fail(u"cannot load " + plat::HostPath(path) + u": this build of kivuid has no library loader", hr);
  }
  const std::u16string shown = inv.operands.empty() ? plat::HostPath(path) : inv.operands[0];
  if (FAILED(hr) || library == nullptr) {
    // The loader names a file that is there but no library as a module not found.
    const DWORD attributes = plat::GetFileAttributesW(path.c_str());
    const bool isFile = attributes != INVALID_FILE_ATTRIBUTES &&
                        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    if (isFile && (hr == HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) ||
                   hr == static_cast<HRESULT>(0x800700C1u))) {  // ERROR_BAD_EXE_FORMAT
      return inv.Fail(u"cannot load " + shown +
                          u": it is not a shared library of this system (or a library it needs "
                          u"is missing)",
                      hr);
    }
    return inv.Fail(u"cannot load " + shown, FAILED(hr) ? hr : E_UNEXPECTED);
  }
  hr = install ? library->Register(perUser) : library->Unregister(perUser);
  const std::u16string call = perUser ? (install ? u"DllInstall(TRUE, \"user\")"
                                                 : u"DllInstall(FALSE, \"user\")")
                                      : (install ? u"DllRegisterServer" : u"DllUnregisterServer");
  if (FAILED(hr)) return inv.Fail(call + u" of " + shown + u" failed", hr);
  const CRowFormat rows = inv.Rows({u"library", u"scope", u"result"});
  inv.Report(rows.Header() +
              rows.Row({Field::Plain(plat::HostPath(path)), Field::Text(perUser ? u"user" : u"machine"),
                        Field::Text(install ? u"registered" : u"unregistered")}));
  return kDone;
}

}  // namespace

int RunRegister(Invocation& inv) { return Run(inv, /*install=*/true); }
int RunUnregister(Invocation& inv) { return Run(inv, /*install=*/false); }

}  // namespace kiv::cli
