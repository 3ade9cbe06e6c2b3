#pragma once
// Test helper: runs a program as a real child process. Each argument reaches the child as it
// is, blanks included. Windows: CreateProcessW; POSIX: posix_spawn.
#include <cstdint>
#include <string>
#include <vector>

namespace kivtest {

class RunningProgram {
 public:
  RunningProgram(const std::string& path, const std::vector<std::string>& args);
  ~RunningProgram();  // kills the child if it still runs
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  bool Started() const { return started_; }
  // The exit code, or -1 when the child did not end within timeoutMs (it still runs).
  int Wait(unsigned timeoutMs);
  // Ends the child at once, wherever it is, and waits for it.
  void Kill();

 private:
  bool started_ = false;
  bool ended_ = false;
  int exitCode_ = -1;
  intptr_t id_ = 0;
};

// Runs the program to its end: its exit code, or -1 when it could not be started or did not
// end within the time-out (it is then killed).
int RunProgram(const std::string& path, const std::vector<std::string>& args,
               unsigned timeoutMs = 60000);

// The directory of the running test program, with a trailing separator.
std::string ProgramDirectory();

}  // namespace kivtest
