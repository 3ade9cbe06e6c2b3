#pragma once
// One command line being run: the command's name, its options and operands, and the helpers
// every command uses for its rows and its messages.
#include <map>
#include <string>
#include <vector>

#include "kivuid/cli_env.h"
#include "kivuid/text_format.h"

namespace kiv::cli {

enum ExitStatus { kDone = 0, kFailed = 1, kUsage = 2 };

struct Invocation {
  CliEnv& env;
  std::u16string command;
  std::vector<std::u16string> operands;
  std::map<std::u16string, std::u16string> options;  // "--purge" -> "", "--interval" -> "500"
  bool json = false;
  bool local = false;
  bool quiet = false;     // --quiet: no result rows of changes, no summaries
  bool noHeader = false;  // --no-header: TSV without its header line
  bool verbose = false;   // --verbose: import's result rows also on a terminal

  bool Has(const char16_t* option) const { return options.count(option) != 0; }

  // "kivuid <command>: E_INVALIDARG (...): <what> (see kivuid <command> --help)"; kUsage.
  int Usage(const std::u16string& what) const;
  // "kivuid <command>: <what>: <result in words>"; kFailed.
  int Fail(const std::u16string& what, HRESULT hr) const;
  // "kivuid <command>: <what>" on the error stream.
  void Note(const std::u16string& what) const;
  // A note that --quiet leaves out (a summary, a count of what was done).
  void Info(const std::u16string& what) const {
    if (!quiet) Note(what);
  }
  // The rows that report what a change did; --quiet leaves them out.
  void Report(const std::u16string& rows) const {
    if (!quiet) env.out(rows);
  }

  CRowFormat Rows(std::vector<std::u16string> columns) const {
    return CRowFormat(json, std::move(columns), !noHeader);
  }
};

// One reference to the store, released with its holder.
class CStoreRef {
 public:
  CStoreRef() = default;
  ~CStoreRef() {
    if (p_ != nullptr) p_->Release();
  }
  CStoreRef(const CStoreRef&) = delete;
  CStoreRef& operator=(const CStoreRef&) = delete;
  IKivUidTsb** Out() { return &p_; }
  IKivUidTsb* operator->() const { return p_; }
  IKivUidTsb* Get() const { return p_; }

 private:
  IKivUidTsb* p_ = nullptr;
};

// Obtains the store; on failure writes the message and returns false.
bool ConnectOrFail(const Invocation& inv, CStoreRef& store);

// Has the store save its table now (Flush), so that a change is on disk before it is
// reported done. S_OK, or the save's failure.
HRESULT SaveNow(IKivUidTsb* store);

// The commands.
int RunAdd(Invocation& inv);
int RunFind(Invocation& inv);
int RunInfo(Invocation& inv);
int RunUpdate(Invocation& inv);
int RunDelete(Invocation& inv);
int RunRestore(Invocation& inv);
int RunCount(Invocation& inv);
int RunList(Invocation& inv);
int RunFlush(Invocation& inv);
int RunExport(Invocation& inv);
int RunImport(Invocation& inv);
int RunCheck(Invocation& inv);
int RunBackup(Invocation& inv);
int RunRestoreBackup(Invocation& inv);
int RunWhere(Invocation& inv);
int RunWatch(Invocation& inv);
int RunRegister(Invocation& inv);
int RunUnregister(Invocation& inv);

}  // namespace kiv::cli
