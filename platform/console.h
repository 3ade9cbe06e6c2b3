#pragma once
// The console of a command-line program: its arguments, its standard streams, the interrupt
// key and its own file. Helpers over the Win32 calls (GetCommandLineW with CommandLineToArgvW,
// GetStdHandle, GetConsoleMode, WriteConsoleW, ReadFile, SetConsoleCtrlHandler,
// GetModuleFileNameW); the POSIX back end gives the same from argv, isatty, write, read,
// signals and /proc/self/exe. Failures leave the last error as the calls do.
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace plat {

enum class StdStream { input, output, error };

// The arguments after the program's name, as UTF-16. Windows: parsed from the wide command
// line (argc and argv are not used); POSIX: argv[1..] read as UTF-8.
std::vector<std::u16string> ProgramArguments(int argc, char** argv);

// Whether the stream is a terminal (a console on Windows).
bool IsTerminal(StdStream stream);

// Writes the whole text to the output or error stream: to a console as text, otherwise as
// UTF-8 bytes (an unpaired surrogate becomes U+FFFD). FALSE with the last error.
BOOL WriteStdText(StdStream stream, std::u16string_view text);

// Appends every byte of standard input up to its end to `bytes`. FALSE with the last error.
BOOL ReadStdInput(std::string& bytes);

// From this call on, the interrupt key (Ctrl+C or Ctrl+Break; SIGINT or SIGTERM) no longer
// ends the process: it sets the flag that InterruptRequested reads. A write to a pipe whose
// reader is gone fails with ERROR_NO_DATA, as on Windows, instead of ending the process (POSIX:
// SIGPIPE is ignored).
void CatchInterrupt();
bool InterruptRequested();
// The exit status that tells how the program was asked to stop: 128 + the signal's number,
// 130 for Ctrl+C / SIGINT, 143 for Ctrl+Break / SIGTERM; 0 while no request came.
int InterruptStatus();

// Ends the process at once with `status`, without running destructors or the library's
// teardown, as a killed process ends (the named objects it held are abandoned).
[[noreturn]] void EndProcessNow(int status);

// Makes `dir` this process's machine root (POSIX: as KIV_PLATFORM_ROOT does); only before
// the first call that reaches the root. Windows has no machine root: FALSE with
// ERROR_NOT_SUPPORTED. FALSE with ERROR_INVALID_PARAMETER for an empty dir.
BOOL UseMachineRoot(std::u16string_view dir);

// The full path of the program's own file in Windows form; empty on failure.
std::u16string ProgramFilePath();

// A path as typed on the command line, in the form the file calls take. Windows: unchanged.
// POSIX: an absolute POSIX path "/a/b" becomes "Z:\a\b" (the drive of the POSIX root); every
// other path is left as it is.
std::u16string ArgumentPath(std::u16string_view typed);

// The path as the user's own tools name it. Windows: unchanged. POSIX: the file below the
// machine root that the path maps to (the path unchanged when it cannot be mapped).
std::u16string HostPath(std::u16string_view path);

}  // namespace plat
