#pragma once
// Test helper: runs the kivuid program (built one folder above the test programs) as a real
// child process with its standard output and error going to files, and reads them back.
// Windows: CreateProcessW with inherited file handles. POSIX: posix_spawn.
#include <string>
#include <vector>

namespace kivtest {

struct ProgramResult {
  int status = -1;  // -1: not started or did not end in time
  std::string out;
  std::string err;
};

// `scratch` is a Windows-form folder for the two output files.
ProgramResult RunKivuidProgram(const std::vector<std::u16string>& args,
                               const std::u16string& scratch);
// The same with standard output a pipe whose reader is gone before the program starts (no
// output is read back).
ProgramResult RunKivuidToClosedPipe(const std::vector<std::u16string>& args,
                                    const std::u16string& scratch);
#if !defined(_WIN32)
// The same with standard output /dev/full, where every write fails as on a full disk.
ProgramResult RunKivuidToFullDevice(const std::vector<std::u16string>& args,
                                    const std::u16string& scratch);
#endif
// The same for any program, by its Windows-form path.
ProgramResult RunProgramCapturing(const std::u16string& program,
                                  const std::vector<std::u16string>& args,
                                  const std::u16string& scratch);
// The folder of the kivuid program and the server library, ending with a separator.
std::u16string ToolDirectory();

// The kivuid program started without waiting for it; Wait gives its result (-1: not ended
// within timeoutMs, then ended). POSIX: Signal sends it a signal, Stop is SIGINT. Windows: Stop
// ends the process (TerminateProcess, exit code 130), which has no signals to send.
class StartedProgram {
 public:
  StartedProgram(const std::vector<std::u16string>& args, const std::u16string& scratch);
  ~StartedProgram();
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;
  void Stop();
  ProgramResult Wait(unsigned timeoutMs);
#if defined(_WIN32)
  bool Started() const { return process_ != nullptr; }

 private:
  void* process_ = nullptr;
#else
  // The arguments as the bytes given (which need not be UTF-8).
  StartedProgram(const std::vector<std::string>& bytes, const std::u16string& scratch);
  bool Started() const { return pid_ > 0; }
  void Signal(int signal);

 private:
  int pid_ = 0;
#endif
  std::u16string outPath_, errPath_;
};

}  // namespace kivtest
