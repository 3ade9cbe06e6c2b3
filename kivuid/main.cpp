// kivuid's main: the console, the component and the machine's data folder around the
// commands.
#include <atomic>

#include "kivuid/cli.h"
#include "kivuid/command.h"
#include "kivuid/text_format.h"
#include "kivuid/values.h"
#include "kivuid/connect.h"
#include "kivuid/data_files.h"
#include "kivuid/library_version.h"
#include "kivuid/result_text.h"
#include "kivuid/server_library.h"
#include "persistence/named_object_access.h"
#include "platform/calendar.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/last_error.h"
#include "platform/object_security.h"
#include "platform/sync.h"
#include "platform/text.h"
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

// The store's change notice: the changed event that every instance pulses after a save. It
// is opened asking only to wait on it (created as an instance creates it, with the same
// access list, when no instance made it yet). Waiting on it changes nothing for anybody: it is
// a manual-reset event, so a pulse wakes every waiter at once and leaves it reset.
HANDLE ChangeNotice() {
  static const HANDLE notice = [] {
    kiv::CNamedObjectAccess access(EVENT_MODIFY_STATE);
    return plat::CreateEventExW(access.Attributes(), u"Global\\KivUidTsbData_Evt_Changed",
                                CREATE_EVENT_MANUAL_RESET, SYNCHRONIZE);
  }();
  return notice;
}

// Waits for the change notice or `ms`, in steps of at most kKeyStepMs so that the interrupt
// key is seen at once; false when it was pressed.
constexpr DWORD kKeyStepMs = 50;
bool WaitForChange(DWORD ms) {
  const HANDLE notice = ChangeNotice();
  const DWORD start = plat::GetTickCount();
  while (!plat::InterruptRequested()) {
    const DWORD passed = plat::GetTickCount() - start;
    if (passed >= ms) return true;
    const DWORD left = ms - passed;
    const DWORD step = left < kKeyStepMs ? left : kKeyStepMs;
    if (notice == nullptr) {
      plat::Sleep(step);
    } else if (plat::WaitForSingleObject(notice, step) == WAIT_OBJECT_0) {
      return !plat::InterruptRequested();
    }
  }
  return false;
}

// The number (from 1) of the first argument that is not UTF-8; 0 when all are. POSIX hands the
// arguments over as bytes; Windows as UTF-16, already checked.
size_t FirstArgumentNotUtf8(int argc, char** argv) {
#if defined(_WIN32)
  (void)argc;
  (void)argv;
#else
  for (int i = 1; i < argc; ++i) {
    if (!plat::IsUtf8(argv[i])) return static_cast<size_t>(i);
  }
#endif
  return 0;
}

// The server library beside the program, or (an installed layout) in the lib/ beside its bin/.
std::u16string LibraryBesideProgram() {
  const std::u16string self = plat::ProgramFilePath();
  const size_t slash = self.find_last_of(u"\\/");
  if (slash == std::u16string::npos) return std::u16string();
  const std::u16string beside = self.substr(0, slash + 1) + kiv::cli::ServerLibraryFileName();
  const std::string libdir = KIV_INSTALL_LIBDIR;
  if (libdir.empty() || plat::GetFileAttributesW(beside.c_str()) != INVALID_FILE_ATTRIBUTES) {
    return beside;
  }
  const size_t up = self.find_last_of(u"\\/", slash == 0 ? 0 : slash - 1);
  if (up == std::u16string::npos) return beside;
  std::u16string installed = self.substr(0, up + 1);
  for (char c : libdir) installed.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  installed += u"\\";
  installed += kiv::cli::ServerLibraryFileName();
  return plat::GetFileAttributesW(installed.c_str()) != INVALID_FILE_ATTRIBUTES ? installed : beside;
}

// Ends the program within a second of the interrupt key when the command has not ended by
// itself: a command looks at the key between rows, but one that waits for the store (another
// process holding it up) does not come back. What it changed is on disk already, since every
// change is saved before it is reported.
std::atomic<bool> finished{false};
constexpr DWORD kGraceMs = 800;
// How often the watch looks at the interrupt key, and at the command's end during the grace.
constexpr DWORD kKeyPollMs = 20;
constexpr DWORD kGracePollMs = 10;

unsigned InterruptWatch(void*) {
  while (!plat::InterruptRequested()) {
    if (finished) return 0;
    plat::Sleep(kKeyPollMs);
  }
  const DWORD start = plat::GetTickCount();
  while (plat::GetTickCount() - start < kGraceMs) {
    if (finished) return 0;
    plat::Sleep(kGracePollMs);
  }
  if (finished) return 0;
  plat::WriteStdText(plat::StdStream::error,
                     u"kivuid: interrupted while waiting for the store: ended without waiting "
                     u"further (changes reported done are on disk; nothing else was changed)\n");
  plat::EndProcessNow(plat::InterruptStatus());
}

// The first failure to write standard output (a full disk, a pipe whose reader is gone); once
// it failed nothing more is written, and the commands stop as if interrupted.
std::atomic<DWORD> outputError{0};

void WriteOutput(std::u16string_view text) {
  if (outputError != 0) return;
  if (!plat::WriteStdText(plat::StdStream::output, text)) {
    const DWORD e = plat::GetLastError();
    outputError = e == 0 ? ERROR_WRITE_FAULT : e;
  }
}

bool OutputBroken() { return outputError != 0; }

bool OutputClosed() { return outputError == ERROR_NO_DATA || outputError == ERROR_BROKEN_PIPE; }

// A closed pipe ends kivuid quietly, with the status of a process that SIGPIPE ended (141);
// any other failure to write its output is named, with status 1.
constexpr int kClosedPipeStatus = 141;

// kivuid's own version, then the registered library's file version.
std::u16string Versions() {
  return u"kivuid " KIV_VERSION_TEXT "\n" + kiv::cli::LibraryVersionLine();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kiv::cli;
  plat::CatchInterrupt();
  const HRESULT com = plat::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  CliEnv env;
  env.out = WriteOutput;
  env.err = [](std::u16string_view t) { plat::WriteStdText(plat::StdStream::error, t); };
  env.readInput = [](std::string& bytes) {
    return plat::ReadStdInput(bytes) ? S_OK : plat::HResultFromLastError();
  };
  env.outIsTerminal = plat::IsTerminal(plat::StdStream::output);
  env.errIsTerminal = plat::IsTerminal(plat::StdStream::error);
  env.connect = ConnectStore;
  env.openLibrary = OpenServerLibrary;
  env.defaultLibrary = LibraryBesideProgram;
  env.pause = [](DWORD ms) { return !OutputBroken() && WaitForChange(ms) && !OutputBroken(); };
  env.interrupted = [] { return plat::InterruptRequested() || OutputBroken(); };
  env.outputClosed = OutputClosed;
  env.now = NowUtc;
  env.dataFolder = MachineDataFolder;
  env.useRoot = [](const std::u16string& dir) {
    return plat::UseMachineRoot(dir) ? S_OK : plat::HResultFromLastError();
  };
  env.versions = Versions;
  DWORD watchId = 0;
  const plat::UniqueHandle watch(plat::BeginThreadEx(InterruptWatch, nullptr, &watchId));
  int status = kUsage;
  std::vector<std::u16string> args = plat::ProgramArguments(argc, argv);
  const size_t bad = FirstArgumentNotUtf8(argc, argv);
  if (bad != 0) {
    env.err(u"kivuid: " + ResultText(E_INVALIDARG) + u": argument " + DecimalText(bad) +
            u" is not valid UTF-8\n");
  } else {
    status = RunKivuid(args, env);
  }
  if (SUCCEEDED(com)) plat::CoUninitialize();
  if (OutputBroken() && status != kUsage) {
    const DWORD e = outputError;
    if (OutputClosed()) {
      status = kClosedPipeStatus;
    } else {
      env.err(u"kivuid: the output is incomplete: cannot write standard output: " +
              ResultText(HRESULT_FROM_WIN32(e)) + u"\n");
      status = kFailed;
    }
  }
  if (plat::InterruptRequested()) status = plat::InterruptStatus();
  finished = true;
  if (watch.Valid()) plat::WaitForSingleObject(watch.Get(), INFINITE);
  return status;
}
