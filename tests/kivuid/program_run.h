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
// The same for any program, by its Windows-form path.
ProgramResult RunProgramCapturing(const std::u16string& program,
                                  const std::vector<std::u16string>& args,
                                  const std::u16string& scratch);
// The folder of the kivuid program and the server library, ending with a separator.
std::u16string ToolDirectory();

}  // namespace kivtest
