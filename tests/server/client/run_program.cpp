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

#if defined(_WIN32)

std::string ProgramDirectory() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::u16string path(reinterpret_cast<const char16_t*>(self), n);
  return plat::Utf16ToUtf8(path.substr(0, path.find_last_of(u"\\/") + 1));
}

int RunProgram(const std::string& path, const std::vector<std::string>& args,
               unsigned timeoutMs) {
  std::string line = "\"" + path + "\"";
  for (const std::string& a : args) line += " \"" + a + "\"";
  std::u16string wide = plat::Utf8ToUtf16(line);
  const std::u16string app = plat::Utf8ToUtf16(path);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!::CreateProcessW(plat::win::W(app.c_str()), plat::win::W(wide.data()), nullptr, nullptr,
                        FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return -1;
  }
  ::CloseHandle(pi.hThread);
  int result = -1;
  if (::WaitForSingleObject(pi.hProcess, timeoutMs) == WAIT_OBJECT_0) {
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    result = static_cast<int>(code);
  } else {
    ::TerminateProcess(pi.hProcess, 99);
    ::WaitForSingleObject(pi.hProcess, 10000);
  }
  ::CloseHandle(pi.hProcess);
  return result;
}

#else

std::string ProgramDirectory() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::string();
  const std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1);
}

int RunProgram(const std::string& path, const std::vector<std::string>& args,
               unsigned timeoutMs) {
  std::vector<std::string> copies;
  copies.push_back(path);
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  for (unsigned waited = 0;; waited += 5) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (waited >= timeoutMs) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    struct timespec ts = {0, 5000000};
    ::nanosleep(&ts, nullptr);
  }
}

#endif

}  // namespace kivtest
