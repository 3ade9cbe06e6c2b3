/*
 * Starts a program as a child process with its output and error redirected, waits for it with a
 * time limit, and returns exit status and text. Each platform half has its own Spawn and
 * AwaitChild, and the public functions are built from that pair. A blocking run spawns, awaits,
 * then reads the files back, in that order, so that the text is complete. StartedProgram splits
 * the same steps between constructor and Wait and holds the child in between. Runs sharing a
 * scratch folder reuse the same file names, so a later run overwrites an earlier one's files.
 */
#include "tests/kivuid/program_run.h"

#include "platform/console.h"
#include "platform/text.h"
#include "kivuid/data_files.h"

#if defined(_WIN32)
#include "platform/win/windows_support.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
// POSIX leaves this declaration to the program; Spawn passes it on so that the child gets the
// test's own environment.
extern char** environ;
#endif

namespace kivtest {

namespace {

std::u16string ProgramPath() {
#if defined(_WIN32)
  return ToolDirectory() + u"kivuid.exe";
#else
  return ToolDirectory() + u"kivuid";
#endif
}

std::string ReadBack(const std::u16string& path) {
  std::string bytes;
  kiv::cli::ReadWholeFile(path, bytes);
  return bytes;
}

}  // namespace

std::u16string ToolDirectory() {
  const std::u16string self = plat::ProgramFilePath();
  const std::u16string dir = self.substr(0, self.find_last_of(u"\\/"));
  return dir.substr(0, dir.find_last_of(u"\\/") + 1);
}

ProgramResult RunKivuidProgram(const std::vector<std::u16string>& args,
                               const std::u16string& scratch) {
  return RunProgramCapturing(ProgramPath(), args, scratch);
}

#if defined(_WIN32)

namespace {

// Starts `program` with its output and error going to the two files; its process handle, or
// null.
// `outPipe`, when given (inheritable), is the output instead of the file; it is closed here.
HANDLE Spawn(const std::u16string& program, const std::vector<std::u16string>& args,
             const std::u16string& outPath, const std::u16string& errPath,
             HANDLE outPipe = nullptr) {
  // The TRUE makes the file handles inheritable, without which the child could not use them as its
  // standard handles.
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE out = outPipe != nullptr
                   ? outPipe
                   : ::CreateFileW(plat::win::W(outPath.c_str()), GENERIC_WRITE, FILE_SHARE_READ,
                                   &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE err = ::CreateFileW(plat::win::W(errPath.c_str()), GENERIC_WRITE, FILE_SHARE_READ,
                             &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Arguments without quotes or backslashes before a quote need only the outer quotes.
  std::u16string line = u"\"" + program + u"\"";
  for (const std::u16string& a : args) line += u" \"" + a + u"\"";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi = {};
  // CreateProcessW may write into the command line, hence the mutable line.data(). The child has
  // its own inherited handles once started, so the parent's copies are closed whether or not the
  // start succeeded.
  const BOOL started = ::CreateProcessW(plat::win::W(program.c_str()), plat::win::W(line.data()),
                                        nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  ::CloseHandle(out);
  ::CloseHandle(err);
  if (!started) return nullptr;
  ::CloseHandle(pi.hThread);
  // The caller owns this handle; AwaitChild closes it.
  return pi.hProcess;
}

// Waits for the process and closes its handle; its exit code, or -1 after timeoutMs (the
// process then ended).
int AwaitChild(HANDLE process, DWORD timeoutMs) {
  int status = -1;
  if (::WaitForSingleObject(process, timeoutMs) == WAIT_OBJECT_0) {
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    // Codes above 0x7FFFFFFF turn negative: 0xC0000005 is returned as -1073741819. On a timeout
    // status stays -1, and the 99 given to TerminateProcess is not reported.
    status = static_cast<int>(code);
  } else {
    ::TerminateProcess(process, 99);
    ::WaitForSingleObject(process, INFINITE);
  }
  ::CloseHandle(process);
  return status;
}

}  // namespace

ProgramResult RunProgramCapturing(const std::u16string& program,
                                  const std::vector<std::u16string>& args,
                                  const std::u16string& scratch) {
  ProgramResult result;
  const std::u16string outPath = scratch + u"\\program.out";
  const std::u16string errPath = scratch + u"\\program.err";
  const HANDLE process = Spawn(program, args, outPath, errPath);
  if (process == nullptr) return result;
  result.status = AwaitChild(process, 60000);
  result.out = ReadBack(outPath);
  result.err = ReadBack(errPath);
  return result;
}

ProgramResult RunKivuidToClosedPipe(const std::vector<std::u16string>& args,
                                    const std::u16string& scratch) {
  ProgramResult result;
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE reader = nullptr, writer = nullptr;
  // Both pipe ends are inheritable, so the reader must be closed before Spawn; otherwise the child
  // would inherit a reader too and its writes would not fail.
  if (!::CreatePipe(&reader, &writer, &inherit, 0)) return result;
  ::CloseHandle(reader);
  const std::u16string errPath = scratch + u"\\program.err";
  // The output path is empty because the pipe replaces the file. Spawn closes the writer, so it
  // must not be closed again here.
  const HANDLE process = Spawn(ProgramPath(), args, std::u16string(), errPath, writer);
  if (process == nullptr) return result;
  result.status = AwaitChild(process, 60000);
  result.err = ReadBack(errPath);
  return result;
}

StartedProgram::StartedProgram(const std::vector<std::u16string>& args,
                               const std::u16string& scratch)
    : outPath_(scratch + u"\\started.out"), errPath_(scratch + u"\\started.err") {
  process_ = Spawn(ProgramPath(), args, outPath_, errPath_);
}

StartedProgram::~StartedProgram() {
  // A zero wait just closes the handle of a child that has ended, and terminates one still
  // running.
  if (process_ != nullptr) AwaitChild(process_, 0);
}

void StartedProgram::Stop() {
  if (process_ != nullptr) ::TerminateProcess(process_, 130);
}

ProgramResult StartedProgram::Wait(unsigned timeoutMs) {
  ProgramResult result;
  if (process_ == nullptr) return result;
  result.status = AwaitChild(process_, timeoutMs);
  // AwaitChild has closed the handle; clearing it keeps the destructor from closing it twice and
  // makes a second Wait return an empty result with status -1.
  process_ = nullptr;
  result.out = ReadBack(outPath_);
  result.err = ReadBack(errPath_);
  return result;
}

#else

namespace {

// Starts `program` with its output and error going to the two files; its process id, or 0.
// `outFd`, when given, is the output instead of the file.
int Spawn(const std::u16string& program, const std::vector<std::string>& args,
          const std::u16string& outPath, const std::u16string& errPath, int outFd = -1) {
  const std::string path = plat::Utf16ToUtf8(plat::HostPath(program));
  const std::string outFile = plat::Utf16ToUtf8(plat::HostPath(outPath));
  const std::string errFile = plat::Utf16ToUtf8(plat::HostPath(errPath));
  std::vector<std::string> copies = {path};
  copies.insert(copies.end(), args.begin(), args.end());
  // argv points into the strings of copies, so copies must be complete before the pointers are
  // taken and stay unchanged until posix_spawn returns.
  std::vector<char*> argv;
  for (std::string& c : copies) argv.push_back(c.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null, so a child that reads it gets end of file at once instead of
  // waiting on the test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) {
    // The duplicate made as descriptor 1 stays open across exec even when outFd itself is
    // close-on-exec.
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const bool started =
      ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  return started ? static_cast<int>(pid) : 0;
}

std::vector<std::string> Utf8(const std::vector<std::u16string>& args) {
  std::vector<std::string> out;
  for (const std::u16string& a : args) out.push_back(plat::Utf16ToUtf8(a));
  return out;
}

// Waits for the child; its status (128 + the signal for one ended by a signal), or -1 after
// timeoutMs, the child then killed.
int AwaitChild(pid_t pid, unsigned timeoutMs) {
  int status = 0;
  // Polls about every 5 ms: a timeout of 60000 allows 12000 polls, 7 allows two, and 0 none, going
  // straight to the kill. The sleeps alone are counted, so the real limit is slightly longer.
  for (unsigned waited = 0; waited < timeoutMs; waited += 5) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A child ended by SIGINT (2) gives 130, the same status that Stop produces on Windows.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    struct timespec ts = {0, 5000000};
    ::nanosleep(&ts, nullptr);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  // The waitpid after the kill reaps the child, so no zombie is left. Its status is dropped, even
  // if the child had ended by itself just before the kill.
  return -1;
}

}  // namespace

ProgramResult RunProgramCapturing(const std::u16string& program,
                                  const std::vector<std::u16string>& args,
                                  const std::u16string& scratch) {
  ProgramResult result;
  const std::u16string outPath = scratch + u"\\program.out";
  const std::u16string errPath = scratch + u"\\program.err";
  const int pid = Spawn(program, Utf8(args), outPath, errPath);
  if (pid == 0) return result;
  result.status = AwaitChild(pid, 60000);
  result.out = ReadBack(outPath);
  result.err = ReadBack(errPath);
  return result;
}

namespace {

// kivuid with standard output `fd`, which is closed here.
ProgramResult RunKivuidToDescriptor(const std::vector<std::u16string>& args,
                                    const std::u16string& scratch, int fd) {
  ProgramResult result;
  // A failed open in the caller arrives here as a negative descriptor and gives the "not started"
  // result.
  if (fd < 0) return result;
  const std::u16string errPath = scratch + u"\\program.err";
  // With fd given, Spawn ignores the program.out path and creates no such file. The parent's fd
  // can be closed right afterwards, since the child holds its own duplicate.
  const int pid = Spawn(ProgramPath(), Utf8(args), scratch + u"\\program.out", errPath, fd);
  ::close(fd);
  if (pid == 0) return result;
  result.status = AwaitChild(pid, 60000);
  result.err = ReadBack(errPath);
  return result;
}

}  // namespace

ProgramResult RunKivuidToClosedPipe(const std::vector<std::u16string>& args,
                                    const std::u16string& scratch) {
  int fds[2];
  // Close-on-exec keeps the original pipe descriptors out of the child, which is left with just
  // the duplicate on its standard output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return ProgramResult{};
  ::close(fds[0]);
  return RunKivuidToDescriptor(args, scratch, fds[1]);
}

ProgramResult RunKivuidToFullDevice(const std::vector<std::u16string>& args,
                                    const std::u16string& scratch) {
  return RunKivuidToDescriptor(args, scratch, ::open("/dev/full", O_WRONLY | O_CLOEXEC));
}

StartedProgram::StartedProgram(const std::vector<std::u16string>& args,
                               const std::u16string& scratch)
    : outPath_(scratch + u"\\started.out"), errPath_(scratch + u"\\started.err") {
  pid_ = Spawn(ProgramPath(), Utf8(args), outPath_, errPath_);
}

StartedProgram::StartedProgram(const std::vector<std::string>& bytes,
                               const std::u16string& scratch)
    : outPath_(scratch + u"\\started.out"), errPath_(scratch + u"\\started.err") {
  pid_ = Spawn(ProgramPath(), bytes, outPath_, errPath_);
}

StartedProgram::~StartedProgram() {
  if (pid_ > 0) AwaitChild(pid_, 0);
}

void StartedProgram::Signal(int signal) {
  // The guard matters: kill with process id 0 would signal the test's whole process group, the
  // test included.
  if (pid_ > 0) ::kill(pid_, signal);
}

void StartedProgram::Stop() { Signal(SIGINT); }

ProgramResult StartedProgram::Wait(unsigned timeoutMs) {
  ProgramResult result;
  if (pid_ <= 0) return result;
  result.status = AwaitChild(pid_, timeoutMs);
  // The child has been reaped and its id may be reused by the system, so it is forgotten here;
  // Signal and the destructor then do nothing.
  pid_ = 0;
  result.out = ReadBack(outPath_);
  result.err = ReadBack(errPath_);
  return result;
}

#endif

}  // namespace kivtest
