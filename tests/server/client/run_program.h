#pragma once
// Test helper: runs a program as a real child process and gives its exit code, or -1 when it
// could not be started or did not end within the time-out (it is then killed). Each argument
// reaches the child as it is, blanks included. Windows: CreateProcessW; POSIX: posix_spawn.
#include <string>
#include <vector>

namespace kivtest {

int RunProgram(const std::string& path, const std::vector<std::string>& args,
               unsigned timeoutMs = 60000);

// The directory of the running test program, with a trailing separator.
std::string ProgramDirectory();

}  // namespace kivtest
