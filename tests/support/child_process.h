#pragma once
// Test helper: starts the kernel_child program (built beside the test programs) as a real
// child process, waits for it and kills it. Windows: CreateProcessW. POSIX: posix_spawn.
#include <cstdint>
#include <string>
#include <vector>

namespace kivtest {

class ChildProcess {
 public:
  // Starts `program` (a program built beside the tests) with these arguments.
  explicit ChildProcess(const std::vector<std::string>& args,
                        const std::string& program = "kernel_child");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return started_; }
  // The exit code, or -1 when the child did not end within timeoutMs.
  int Wait(unsigned timeoutMs);
  void Kill();
  // Stops every thread of the child where it is (POSIX: SIGSTOP; Windows: the process
  // suspended), and lets it go on again.
  bool Suspend();
  bool Resume();

 private:
  bool started_ = false;
  bool ended_ = false;
  int exitCode_ = -1;
  intptr_t id_ = 0;
};

}  // namespace kivtest
