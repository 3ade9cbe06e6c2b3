#include "tests/support/child_process.h"

#if defined(_WIN32)
#include "platform/win/windows_support.h"
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
extern char** environ;
#endif

namespace kivtest {

#if defined(_WIN32)

ChildProcess::ChildProcess(const std::vector<std::string>& args, const std::string& program) {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  path = path.substr(0, path.find_last_of(L"\\/") + 1) + std::wstring(program.begin(), program.end()) + L".exe";
  std::wstring line = L"\"" + path + L"\"";
  for (const std::string& a : args) line += L" " + std::wstring(a.begin(), a.end());
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  // CreateProcessW may write into the command line, so it gets the mutable buffer of line.
  started_ = ::CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                              nullptr, &si, &pi) != FALSE;
  if (started_) {
    ::CloseHandle(pi.hThread);
    id_ = reinterpret_cast<intptr_t>(pi.hProcess);
  }
}

ChildProcess::~ChildProcess() {
  if (!started_) return;
  if (!ended_) Kill();
  ::CloseHandle(reinterpret_cast<HANDLE>(id_));
}

int ChildProcess::Wait(unsigned timeoutMs) {
  if (!started_) return -1;
  if (ended_) return exitCode_;
  const HANDLE h = reinterpret_cast<HANDLE>(id_);
  // A time-out leaves ended_ false, so the caller may wait again or kill.
  if (::WaitForSingleObject(h, timeoutMs) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  ::GetExitCodeProcess(h, &code);
  ended_ = true;
  exitCode_ = static_cast<int>(code);
  return exitCode_;
}

void ChildProcess::Kill() {
  if (!started_ || ended_) return;
  ::TerminateProcess(reinterpret_cast<HANDLE>(id_), 99);
  Wait(10000);
}

namespace {

// NtSuspendProcess and NtResumeProcess, looked up in ntdll.
bool CallNtProcess(const char* name, HANDLE process) {
  using Call = LONG(WINAPI*)(HANDLE);
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return false;
  const auto call = reinterpret_cast<Call>(reinterpret_cast<void*>(::GetProcAddress(ntdll, name)));
  return call != nullptr && call(process) >= 0;
}

}  // namespace

bool ChildProcess::Suspend() {
  return started_ && !ended_ && CallNtProcess("NtSuspendProcess", reinterpret_cast<HANDLE>(id_));
}

bool ChildProcess::Resume() {
  return started_ && !ended_ && CallNtProcess("NtResumeProcess", reinterpret_cast<HANDLE>(id_));
}

#else

ChildProcess::ChildProcess(const std::vector<std::string>& args, const std::string& program) {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  // readlink adds no terminating null, so the length comes from n.
  std::string dir(self, static_cast<size_t>(n));
  dir = dir.substr(0, dir.rfind('/') + 1);
  // Beside the running program (the tests), or in the tests' folder (the benchmarks).
  std::string path = dir + program;
  if (::access(path.c_str(), X_OK) != 0) path = dir + "../tests/" + program;
  std::vector<char*> argv;
  argv.push_back(path.data());
  // argv needs writable strings. All copies exist before their pointers are taken, and they stay
  // alive through the spawn.
  std::vector<std::string> copies(args);
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  started_ = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
  id_ = pid;
}

ChildProcess::~ChildProcess() {
  if (started_ && !ended_) Kill();
}

int ChildProcess::Wait(unsigned timeoutMs) {
  if (!started_) return -1;
  // The first successful waitpid reaps the child, after which its id may belong to another
  // process, so it must not be used again.
  if (ended_) return exitCode_;
  // Polls about every 5 ms, checking before the time-out: 0 still polls once, and 12 polls at 0,
  // 5, 10 and 15 before giving up.
  for (unsigned waited = 0;; waited += 5) {
    int status = 0;
    const pid_t r = ::waitpid(static_cast<pid_t>(id_), &status, WNOHANG);
    if (r == static_cast<pid_t>(id_)) {
      ended_ = true;
      // Death by a signal gives 128 plus its number, so SIGKILL (9) gives 137.
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exitCode_;
    }
    if (waited >= timeoutMs) return -1;
    struct timespec ts = {0, 5000000};
    ::nanosleep(&ts, nullptr);
  }
}

void ChildProcess::Kill() {
  if (!started_ || ended_) return;
  ::kill(static_cast<pid_t>(id_), SIGKILL);
  Wait(10000);
}

bool ChildProcess::Suspend() {
  return started_ && !ended_ && ::kill(static_cast<pid_t>(id_), SIGSTOP) == 0;
}

bool ChildProcess::Resume() {
  return started_ && !ended_ && ::kill(static_cast<pid_t>(id_), SIGCONT) == 0;
}

#endif

}  // namespace kivtest
