#pragma once
// What a kivuid command reaches outside itself: its output and error streams, standard input,
// the store, the server library, the clock and the interrupt key. The program's main fills it
// with the console and the component; the tests fill it with strings and an object of their
// own, and so run every command in-process.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kivuid/server_library.h"
#include "platform/types.h"
#include "server/ikiv_uid_tsb.h"

namespace kiv::cli {

struct CliEnv {
  // Standard output and standard error; text without any conversion of line ends.
  std::function<void(std::u16string_view)> out;
  std::function<void(std::u16string_view)> err;
  // Every byte of standard input (for "import -"); false with a result code on failure.
  std::function<HRESULT(std::string& bytes)> readInput;
  // Whether standard output / standard error is a terminal (the import's progress bar).
  bool outIsTerminal = false;
  bool errIsTerminal = false;
  // The store: one new reference on success (the caller releases it).
  std::function<HRESULT(IKivUidTsb** store)> connect;
  // The server library for register and unregister.
  std::function<HRESULT(const std::u16string& path, std::unique_ptr<CServerLibrary>& library)>
      openLibrary;
  // The default server library: the one installed beside the program.
  std::function<std::u16string()> defaultLibrary;
  // watch's wait for the next version of the data file: until the store's change notice or
  // `ms` have passed; false when the user asked to stop.
  std::function<bool(DWORD ms)> pause;
  // Whether the user asked to stop (the interrupt key), or standard output can no longer be
  // written; long commands look between rows.
  std::function<bool()> interrupted;
  // Whether standard output is a pipe whose reader is gone (kivuid list | head): a stop that
  // needs no note. None: never.
  std::function<bool()> outputClosed;
  // The current time in UTC.
  std::function<DATE()> now;
  // The data folder with its trailing backslash; empty when it cannot be found.
  std::function<std::u16string()> dataFolder;
  // --root DIR: makes DIR this process's machine root before the store is reached (POSIX);
  // a failure where the root cannot be chosen.
  std::function<HRESULT(const std::u16string& dir)> useRoot;
  // The lines that --version prints: kivuid's version and the server library's.
  std::function<std::u16string()> versions;
};

}  // namespace kiv::cli
