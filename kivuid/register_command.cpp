// register and unregister: the server library's own registration entry points, as regsvr32
// calls them.
#include "kivuid/command.h"
#include "kivuid/server_library.h"
#include "platform/console.h"

namespace kiv::cli {

namespace {

// Serves both commands; `install` picks the direction and --user the scope.
int Run(Invocation& inv, bool install) {
  const bool perUser = inv.Has(u"--user");
  // Without an operand the library is looked for beside the program; an empty path means that the
  // program's folder could not be told.
  const std::u16string path =
      inv.operands.empty() ? inv.env.defaultLibrary() : plat::ArgumentPath(inv.operands[0]);
  if (path.empty()) {
    return inv.Fail(u"cannot find the server library beside kivuid",
                    HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
  }
  // Owned by this function, so the library stays loaded until the entry point has returned.
  std::unique_ptr<CServerLibrary> library;
  HRESULT hr = inv.env.openLibrary(path, library);
  // Has to precede the general failure test, which would otherwise take this case too.
  if (hr == E_NOTIMPL) {
    return inv.Fail(u"cannot load " + path + u": this build of kivuid has no library loader", hr);
  }
  if (FAILED(hr) || library == nullptr) {
    // A success code without a library is turned into E_UNEXPECTED, so the message does not name a
    // success.
    return inv.Fail(u"cannot load " + path, FAILED(hr) ? hr : E_UNEXPECTED);
  }
  hr = install ? library->Register(perUser) : library->Unregister(perUser);
  // Used only in the failure message; it must name the entry point that Register or Unregister
  // picks for the same flag.
  const std::u16string call = perUser ? (install ? u"DllInstall(TRUE, \"user\")"
                                                 : u"DllInstall(FALSE, \"user\")")
                                      : (install ? u"DllRegisterServer" : u"DllUnregisterServer");
  if (FAILED(hr)) return inv.Fail(call + u" of " + path + u" failed", hr);
  const CRowFormat rows = inv.Rows({u"library", u"scope", u"result"});
  inv.env.out(rows.Header() +
              rows.Row({Field::Text(path), Field::Text(perUser ? u"user" : u"machine"),
                        Field::Text(install ? u"registered" : u"unregistered")}));
  return kDone;
}

}  // namespace

int RunRegister(Invocation& inv) { return Run(inv, true); }
int RunUnregister(Invocation& inv) { return Run(inv, false); }

}  // namespace kiv::cli
