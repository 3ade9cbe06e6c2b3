/*
 * Gives a command-line program its arguments, standard streams, interrupt state and path forms,
 * converting text between UTF-16 and the system's UTF-8. CatchInterrupt installs OnSignal, which
 * records a signal in one atomic flag; InterruptRequested and InterruptStatus only read it, so the
 * program has to poll. Until CatchInterrupt runs, signals keep their earlier handling and the flag
 * stays zero.
 */
#include "platform/console.h"

#include <atomic>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/last_error.h"
#include "platform/posix/errno_posix.h"
#include "platform/posix/path_posix.h"
#include "platform/text.h"

namespace plat {

namespace {

// Written by the signal handler, read by any thread: a lock-free atomic (async-signal-safe).
std::atomic<int> interrupted{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

void OnSignal(int signal) {
  const int saved = errno;
  int none = 0;
  // Only the exchange from 0 succeeds, so the first signal decides the status and later ones leave
  // it unchanged.
  interrupted.compare_exchange_strong(none, signal);
  errno = saved;
}

int DescriptorOf(StdStream stream) {
  switch (stream) {
    case StdStream::input:
      return 0;
    case StdStream::output:
      return 1;
    case StdStream::error:
      break;
  }
  return 2;
}

}  // namespace

std::vector<std::u16string> ProgramArguments(int argc, char** argv) {
  std::vector<std::u16string> out;
  for (int i = 1; i < argc; ++i) out.push_back(Utf8ToUtf16(argv[i]));
  return out;
}

bool IsTerminal(StdStream stream) { return ::isatty(DescriptorOf(stream)) == 1; }

BOOL WriteStdText(StdStream stream, std::u16string_view text) {
  const std::string bytes = Utf16ToUtf8(text);
  const int fd = DescriptorOf(stream);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) {
        SetLastError(ERROR_NO_DATA);  // the reader of the pipe is gone
        return FALSE;
      }
      return posix::FailFromErrno(errno);
    }
    // write may take only part of the bytes; the next round sends the rest.
    done += static_cast<size_t>(n);
  }
  return TRUE;
}

// Appends to what bytes already holds; on failure the part read so far stays in it.
BOOL ReadStdInput(std::string& bytes) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return posix::FailFromErrno(errno);
    }
    if (n == 0) return TRUE;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

void CatchInterrupt() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  // With SIGPIPE ignored, a write to a closed pipe fails with EPIPE, which WriteStdText reports,
  // instead of ending the process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

bool InterruptRequested() { return interrupted != 0; }

int InterruptStatus() {
  const int signal = interrupted.load();
  // SIGINT (2) gives 130 and SIGTERM (15) gives 143, the shell's convention for a process ended by
  // a signal.
  return signal == 0 ? 0 : 128 + signal;
}

void EndProcessNow(int status) { ::_exit(status); }

BOOL UseMachineRoot(std::u16string_view dir) {
  if (dir.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (::setenv("KIV_PLATFORM_ROOT", Utf16ToUtf8(dir).c_str(), 1) != 0) {
    return posix::FailFromErrno(errno);
  }
  return TRUE;
}

std::u16string ProgramFilePath() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  // readlink cuts a long target without saying so, so a completely filled buffer counts as too
  // small.
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) {
    SetLastError(n < 0 ? posix::Win32ErrorFromErrno(errno) : ERROR_INSUFFICIENT_BUFFER);
    return std::u16string();
  }
  path.resize(static_cast<size_t>(n));
  return posix::UnmapPath(path);
}

// An absolute path typed as /tmp/a becomes Z:\tmp\a; anything not starting with a slash comes back
// unchanged.
std::u16string ArgumentPath(std::u16string_view typed) {
  if (typed.empty() || typed[0] != u'/') return std::u16string(typed);
  std::u16string out = u"Z:";
  for (char16_t c : typed) out.push_back(c == u'/' ? u'\\' : c);
  return out;
}

std::u16string HostPath(std::u16string_view path) {
  std::string mapped;
  DWORD error = 0;
  if (!posix::MapPath(path, mapped, error)) return std::u16string(path);
  return Utf8ToUtf16(mapped);
}

}  // namespace plat
