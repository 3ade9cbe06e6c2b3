// kivuid's main: the console, the component and the machine's data folder around the
// commands.
#include "kivuid/cli.h"
#include "kivuid/connect.h"
#include "kivuid/data_files.h"
#include "kivuid/result_text.h"
#include "kivuid/server_library.h"
#include "platform/calendar.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "platform/console.h"
#include "platform/thread.h"

namespace {

DATE NowUtc() {
  SYSTEMTIME st{};
  plat::GetSystemTime(&st);
  // The conversion below works in whole seconds, so the milliseconds are added afterwards as a
  // fraction of a day: 500 ms is 500 / 86400000, about 0.0000000058.
  const WORD ms = st.wMilliseconds;
  DATE d = 0.0;
  if (!plat::SystemTimeToVariantTime(&st, &d)) return 0.0;
  return d + ms / 86400000.0;
}

// Waits `ms`, in short steps so that the interrupt key is seen at once.
bool Pause(DWORD ms) {
  const DWORD start = plat::GetTickCount();
  while (!plat::InterruptRequested()) {
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 gives
    // 32. Testing `passed` before computing `left` keeps `left` from wrapping below zero.
    const DWORD passed = plat::GetTickCount() - start;
    if (passed >= ms) return true;
    const DWORD left = ms - passed;
    plat::Sleep(left < 50 ? left : 50);
  }
  return false;
}

std::u16string LibraryBesideProgram() {
  const std::u16string self = plat::ProgramFilePath();
  const size_t slash = self.find_last_of(u"\\/");
  if (slash == std::u16string::npos) return std::u16string();
  // The cut is made after the separator, so the file name can be appended directly.
  return self.substr(0, slash + 1) + kiv::cli::ServerLibraryFileName();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kiv::cli;
  plat::CatchInterrupt();
  // A failure here does not end the program; the result is kept because only a successful call,
  // S_FALSE included, may be balanced by CoUninitialize.
  const HRESULT com = plat::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  CliEnv env;
  env.out = [](std::u16string_view t) { plat::WriteStdText(plat::StdStream::output, t); };
  env.err = [](std::u16string_view t) { plat::WriteStdText(plat::StdStream::error, t); };
  env.readInput = [](std::string& bytes) {
    return plat::ReadStdInput(bytes) ? S_OK : LastErrorResult();
  };
  env.outIsTerminal = plat::IsTerminal(plat::StdStream::output);
  env.errIsTerminal = plat::IsTerminal(plat::StdStream::error);
  env.connect = ConnectStore;
  env.openLibrary = OpenServerLibrary;
  env.defaultLibrary = LibraryBesideProgram;
  env.pause = Pause;
  env.interrupted = plat::InterruptRequested;
  env.now = NowUtc;
  env.dataFolder = MachineDataFolder;
  const int status = RunKivuid(plat::ProgramArguments(argc, argv), env);
  // RunKivuid has returned by now, so the component runtime is closed only after the command has
  // finished.
  if (SUCCEEDED(com)) plat::CoUninitialize();
  return status;
}
