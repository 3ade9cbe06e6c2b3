#pragma once
// What kivuid --version says of the server library: the library registered for the store's
// class (HKCR\CLSID\{class}\InprocServer32, the per-user registration first, as the class
// loader finds it) and the file version that the library's file carries, read without loading
// it.
#include <string>

namespace kiv::cli {

// One line: "library PATH a.b.c.d"; "library not registered ..." when no library is
// registered; "library PATH: cannot read its file version: ..." when the file is missing or
// carries none. Never a failure: --version prints kivuid's own version whatever this says.
std::u16string LibraryVersionLine();

}  // namespace kiv::cli
