#pragma once
// kivuid: the command-line client of the store. RunKivuid runs one command line (the
// arguments after the program's name) and returns the exit status:
//   0 done; 1 the command failed or found problems (a result code, a record not found, a
//   refused line, a damaged data file); 2 a usage error (nothing was done).
// Every failure writes one line to the error stream naming the result code in words.
#include <string>
#include <vector>

#include "kivuid/cli_env.h"

namespace kiv::cli {

int RunKivuid(const std::vector<std::u16string>& args, CliEnv& env);

}  // namespace kiv::cli
