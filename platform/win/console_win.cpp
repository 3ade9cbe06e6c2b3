/*
 * Connects the process to its standard streams, command line, console control events and own file
 * path. Output takes one of two routes, UTF-16 to a console or UTF-8 bytes to a file or pipe, and
 * both write in pieces until nothing is left. Control events arrive on a thread of the system's,
 * so the handler only records an exit status in an atomic, which the program polls once
 * CatchInterrupt has installed the handler.
 */
#include "platform/win/windows_support.h"
#include "platform/console.h"

#include <atomic>

#include "platform/text.h"

namespace plat {

namespace {

std::atomic<int> interrupted{0};  // the exit status it asks for

HANDLE StdHandle(StdStream stream) {
  switch (stream) {
    case StdStream::input:
      return ::GetStdHandle(STD_INPUT_HANDLE);
    case StdStream::output:
      return ::GetStdHandle(STD_OUTPUT_HANDLE);
    case StdStream::error:
      break;
  }
  return ::GetStdHandle(STD_ERROR_HANDLE);
}

BOOL WINAPI OnControl(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
    int none = 0;
    // The first event wins, since the exchange succeeds only while the value is 0: Ctrl+C followed
    // by Ctrl+Break leaves 130.
    interrupted.compare_exchange_strong(none, type == CTRL_C_EVENT ? 130 : 143);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

std::vector<std::u16string> ProgramArguments(int, char**) {
  std::vector<std::u16string> out;
  int count = 0;
  LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (args == nullptr) return out;
  // Element 0 is the program's own name, so the arguments start at 1.
  for (int i = 1; i < count; ++i) out.emplace_back(win::U(args[i]));
  ::LocalFree(args);
  return out;
}

bool IsTerminal(StdStream stream) {
  DWORD mode = 0;
  // The call succeeds only for a console handle, so a stream redirected to a file or pipe gives
  // false.
  return ::GetConsoleMode(StdHandle(stream), &mode) != FALSE;
}

BOOL WriteStdText(StdStream stream, std::u16string_view text) {
  HANDLE h = StdHandle(stream);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (IsTerminal(stream)) {
    while (!text.empty()) {
      const DWORD chunk = static_cast<DWORD>(text.size() < 8192 ? text.size() : 8192);
      DWORD written = 0;
      if (!::WriteConsoleW(h, text.data(), chunk, &written, nullptr)) return FALSE;
      // The view advances by what the console took, which may be less than the chunk offered.
      text.remove_prefix(written);
    }
    return TRUE;
  }
  const std::string bytes = Utf16ToUtf8(text);
  size_t done = 0;
  while (done < bytes.size()) {
    const size_t left = bytes.size() - done;
    const DWORD chunk = static_cast<DWORD>(left < (1u << 20) ? left : (1u << 20));
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data() + done, chunk, &written, nullptr)) return FALSE;
    done += written;
  }
  return TRUE;
}

BOOL ReadStdInput(std::string& bytes) {
  HANDLE h = StdHandle(StdStream::input);
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, buffer, sizeof buffer, &got, nullptr)) {
      if (::GetLastError() == ERROR_BROKEN_PIPE) return TRUE;  // the writer closed the pipe
      return FALSE;
    }
    // A successful read of no bytes is the end of the input.
    if (got == 0) return TRUE;
    bytes.append(buffer, got);
  }
}

void CatchInterrupt() { ::SetConsoleCtrlHandler(OnControl, TRUE); }

bool InterruptRequested() { return interrupted != 0; }

int InterruptStatus() { return interrupted; }

void EndProcessNow(int status) { ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status)); ::ExitProcess(static_cast<UINT>(status)); }

BOOL UseMachineRoot(std::u16string_view) {
  ::SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

std::u16string ProgramFilePath() {
  std::u16string path(260, u'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, win::W(path.data()), static_cast<DWORD>(path.size()));
    if (n == 0) return std::u16string();
    // A result equal to the buffer's size means the path was cut off, so the buffer doubles (260,
    // 520, 1040) and the call is repeated. A smaller result is the length without the terminating
    // NUL.
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::u16string ArgumentPath(std::u16string_view typed) { return std::u16string(typed); }

std::u16string HostPath(std::u16string_view path) { return std::u16string(path); }

}  // namespace plat
