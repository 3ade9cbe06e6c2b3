/*
 * Starts a child process and waits for it under a time limit, with one implementation over Win32
 * handles and one over POSIX process ids. The constructor spawns the child and records success in
 * started_; Wait collects the exit code once and sets ended_, after which later calls return the
 * stored code. Kill forces the end and then goes through Wait, so both ways of ending leave the
 * same state. RunProgram chains these steps for callers that want just the code.
 */
#include "tests/server/client/run_program.h"

#if defined(_WIN32)
#include "platform/win/windows_support.h"
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
extern char** environ;
#endif

#include "platform/text.h"

namespace kivtest {

int RunProgram(const std::string& path, const std::vector<std::string>& args,
               unsigned timeoutMs) {
  RunningProgram child(path, args);
  if (!child.Started()) return -1;
  const int code = child.Wait(timeoutMs);
  if (code == -1) child.Kill();
  return code;
}

RunningProgram::~RunningProgram() {
  if (started_ && !ended_) Kill();
#if defined(_WIN32)
  // The handle stays open after Wait has seen the end, so it is closed here for ended and killed
  // children alike.
  if (started_) ::CloseHandle(reinterpret_cast<HANDLE>(id_));
#endif
}

#if defined(_WIN32)

std::string ProgramDirectory() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::u16string path(reinterpret_cast<const char16_t*>(self), n);
  return plat::Utf16ToUtf8(path.substr(0, path.find_last_of(u"\\/") + 1));
}

RunningProgram::RunningProgram(const std::string& path, const std::vector<std::string>& args) {
  std::string line = "\"" + path + "\"";
  for (const std::string& a : args) line += " \"" + a + "\"";
  // CreateProcessW may write into its command line, so this buffer is mutable while app can be
  // const.
  std::u16string wide = plat::Utf8ToUtf16(line);
  const std::u16string app = plat::Utf8ToUtf16(path);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  started_ = ::CreateProcessW(plat::win::W(app.c_str()), plat::win::W(wide.data()), nullptr,
                              nullptr, FALSE, 0, nullptr, nullptr, &si, &pi) != FALSE;
  if (started_) {
    ::CloseHandle(pi.hThread);
    id_ = reinterpret_cast<intptr_t>(pi.hProcess);
  }
}

int RunningProgram::Wait(unsigned timeoutMs) {
  if (!started_) return -1;
  if (ended_) return exitCode_;
  const HANDLE h = reinterpret_cast<HANDLE>(id_);
  if (::WaitForSingleObject(h, timeoutMs) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  ::GetExitCodeProcess(h, &code);
  ended_ = true;
  exitCode_ = static_cast<int>(code);
  return exitCode_;
}

void RunningProgram::Kill() {
  if (!started_ || ended_) return;
  ::TerminateProcess(reinterpret_cast<HANDLE>(id_), 99);
  Wait(30000);
}

#else

std::string ProgramDirectory() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::string();
  const std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1);
}

RunningProgram::RunningProgram(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> copies;
  copies.push_back(path);
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of copies, so copies must be complete first: growing it later
  // could move them.
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  started_ = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
  id_ = pid;
}

int RunningProgram::Wait(unsigned timeoutMs) {
  if (!started_) return -1;
  if (ended_) return exitCode_;
  // The child is polled before the limit is checked, so a limit of 0 still polls once; 12 polls at
  // 0, 5, 10 and 15.
  for (unsigned waited = 0;; waited += 5) {
    int status = 0;
    if (::waitpid(static_cast<pid_t>(id_), &status, WNOHANG) == static_cast<pid_t>(id_)) {
      ended_ = true;
      // A child ended by a signal gives 128 plus its number: SIGKILL is 9, so 137.
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exitCode_;
    }
    if (waited >= timeoutMs) return -1;
    struct timespec ts = {0, 5000000};
    ::nanosleep(&ts, nullptr);
  }
}

void RunningProgram::Kill() {
  if (!started_ || ended_) return;
  ::kill(static_cast<pid_t>(id_), SIGKILL);
  Wait(30000);
}

#endif

}  // namespace kivtest
