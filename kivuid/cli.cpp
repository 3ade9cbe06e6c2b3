/*
 * Turns a command line into one call of a command's function. RunKivuid reads the words in two
 * passes: the first takes the common options and finds the command in kCommands, the second sorts
 * the words left into that command's options and operands. Help, version and usage errors end the
 * run before a command starts. RunCommand then calls the function with an Invocation, which
 * carries the flags and words and writes its messages. For rows on a terminal it puts
 * CAlignedOutput between the command and the output, which holds rows back to pad their columns.
 */
#include "kivuid/cli.h"

#include <algorithm>
#include <functional>
#include <initializer_list>

#include "kivuid/command.h"
#include "kivuid/result_text.h"
#include "kivuid/text_format.h"
#include "kivuid/values.h"

namespace kiv::cli {

namespace {

// The name is compared with the typed word up to any "=", so it carries its dashes.
struct Option {
  const char16_t* name;
  bool takesValue;
};

// Besides its function, a command needs only its row here to be parsed, listed in the help and
// suggested. The operand limits are checked before run is called, so a command can read its first
// minOperands operands without a test.
struct CommandEntry {
  const char16_t* name;
  const char16_t* synopsis;
  const char16_t* help;
  std::initializer_list<Option> options;
  size_t minOperands;
  size_t maxOperands;  // SIZE_MAX: any number
  int (*run)(Invocation&);
};

constexpr size_t kAny = SIZE_MAX;

// The order here is the order in the help and among equally close suggestions. A common option
// such as --json does not belong in a command's list, since the first pass takes it before the
// command's own options are read.
const CommandEntry kCommands[] = {
    {u"add", u"add KIND NAME TIME1 [TIME2]",
     u"Finds the live record with this kind, name and first time, or adds it. Prints its id and\n"
     u"whether it was added or found. TIME2 defaults to now.",
     {}, 3, 4, RunAdd},
    {u"find", u"find KIND NAME TIME1",
     u"Prints the id of the live record with this kind, name and first time. Status 1 when\n"
     u"there is none.",
     {}, 3, 3, RunFind},
    {u"info", u"info ID...",
     u"Prints every column of each record: id, state, kind, name, time1, time2. Status 1 when\n"
     u"an id is not found.",
     {}, 1, kAny, RunInfo},
    {u"update", u"update ID KIND NAME TIME1",
     u"Changes the kind, the name and the first time of a record (a name that differs only in\n"
     u"letter case is kept as stored). TIME1 \"-\" keeps the first time. Prints updated or\n"
     u"unchanged.",
     {}, 4, 4, RunUpdate},
    {u"delete", u"delete [--purge] ID...",
     u"Marks the records deleted; with --purge they are also erased at the next save. Prints\n"
     u"the outcome per id. Status 1 when an id is not found.",
     {{u"--purge", false}}, 1, kAny, RunDelete},
    {u"restore", u"restore ID...",
     u"Brings deleted records back to live. Prints the outcome per id. Status 1 when an id is\n"
     u"not found or was purged.",
     {}, 1, kAny, RunRestore},
    {u"count", u"count", u"Prints the numbers of live and of deleted records.", {}, 0, 0, RunCount},
    {u"list", u"list [--deleted] [--long]",
     u"Lists the ids of the live records, or with --deleted of the deleted ones, in ascending\n"
     u"order; with --long every column of every record (one the store cannot read is named on\n"
     u"the error stream and passed over, status 1).",
     {{u"--deleted", false}, {u"--long", false}}, 0, 0, RunList},
    {u"flush", u"flush", u"Has the table saved now and the other processes told.", {}, 0, 0,
     RunFlush},
    {u"export", u"export [--json]",
     u"Writes every record, live and deleted, as import reads it: kind, name, time1, time2,\n"
     u"state. Ids are not written: the store hands them out. A record the store cannot read is\n"
     u"named on the error stream and passed over (status 1).",
     {}, 0, 0, RunExport},
    {u"import", u"import [--keep-going] FILE",
     u"Adds the records of FILE (\"-\": standard input), in the TSV or JSON that export writes.\n"
     u"A line whose key (kind, name, time1) a record of its state holds already is found, not\n"
     u"added again. Prints added, found or refused per line, once the change is saved (on a\n"
     u"terminal a progress bar and a summary instead; --verbose: the rows too). Saves at least\n"
     u"every 2 seconds and at the end; the summary says how many changes are on disk. A refused\n"
     u"line stops the import (the lines before it stay added) unless --keep-going is given;\n"
     u"the status is then 1.",
     {{u"--keep-going", false}}, 1, 1, RunImport},
    {u"check", u"check [FILE]",
     u"Reads a data file (by default the machine's; \"-\": standard input) without the component\n"
     u"and without changing anything, and reports its records, live and deleted counts, damaged\n"
     u"lines, duplicate and\n"
     u"out-of-order ids, lines a save would write otherwise, and the state of FILE.new and\n"
     u"FILE.bak. Status 0 when sound, 1 when problems were found, 2 on a usage error.",
     {}, 0, 1, RunCheck},
    {u"backup", u"backup [--force] FILE",
     u"Writes a copy of the data file to FILE (a new file; --force writes over one): every\n"
     u"record with its identifier and state, as the store has saved it when the copy is taken\n"
     u"(an instance holding unsaved changes is asked to save them first). Prints its counts;\n"
     u"status 1 when the copy has problems (kivuid check FILE names them). restore-backup puts\n"
     u"it back.",
     {{u"--force", false}}, 1, 1, RunBackup},
    {u"restore-backup", u"restore-backup [--force] FILE",
     u"Puts the records of a backup (or of any sound data file) back into an empty store, each\n"
     u"with its own id and state: they are added in id order, and an id the file skips is\n"
     u"handed out to a filler that is purged at once (at most 1000000 of them). Refused for a\n"
     u"store that is not empty and for a file with problems; --force puts them into a store\n"
     u"that is not empty as import does: new ids, a record whose key a record of its state\n"
     u"holds found instead of added. Another process adding records\n"
     u"meanwhile ends it with status 1 (the records restored so far are saved).",
     {{u"--force", false}}, 1, 1, RunRestoreBackup},
    {u"where", u"where", u"Prints the data folder and the files in it with their sizes.", {}, 0, 0,
     RunWhere},
    {u"watch", u"watch [--interval MS]",
     u"Prints a row for each record that a save of any process added, changed, deleted, restored\n"
     u"or purged, until interrupted. watch reads the data file itself and is no instance of the\n"
     u"store: it slows no other process down and never holds, sets or pulses the store's named\n"
     u"objects. It wakes on the store's change notice, and looks at the file's size and times\n"
     u"every MS milliseconds (1000) for a save that no notice announced.\n"
     u"It sees saves, not operations: changes a process keeps unsaved are seen once saved, and\n"
     u"two saves between two of its reads are seen as one difference (a delete and a restore in\n"
     u"between give no row). A purged record is gone from the file: its row gives its id only.",
     {{u"--interval", true}}, 0, 0, RunWatch},
    {u"register", u"register [--user] [LIBRARY]",
     u"Loads the server library (by default the one beside kivuid) and calls its\n"
     u"DllRegisterServer, or with --user DllInstall(TRUE, \"user\") for the current user only.",
     {{u"--user", false}}, 0, 1, RunRegister},
    {u"unregister", u"unregister [--user] [LIBRARY]",
     u"Loads the server library and calls its DllUnregisterServer, or with --user\n"
     u"DllInstall(FALSE, \"user\").",
     {{u"--user", false}}, 0, 1, RunUnregister},
};

// Stands in the general help and in the help of each command, so an option added to
// ReadCommonWords is described once, here.
constexpr char16_t kCommon[] =
    u"Options of every command:\n"
    u"  --json        one JSON object per line instead of tab-separated values (TSV)\n"
    u"  --no-header   TSV without its header line\n"
    u"  --local       times in local time instead of UTC\n"
    u"  --quiet, -q   no result rows for changes and no summaries; errors still go to stderr\n"
    u"  --verbose     import's rows also when standard output is a terminal\n"
    u"  --root DIR    the machine root of this POSIX build (as KIV_PLATFORM_ROOT does; default\n"
    u"                /var/lib/kivuidtsb); not on Windows\n"
    u"  --help, -h    this help; kivuid --version: the versions of kivuid and the library\n"
    u"Rows: TSV with a header line when standard output is not a terminal, aligned columns when\n"
    u"it is. In TSV a record's fields (names) escape backslash, tab, CR and LF as \\\\ \\t \\r \\n\n"
    u"and other control characters as \\uXXXX, so import reads them back; paths and messages are\n"
    u"written as they are. Every change is saved to disk before it is reported done.\n"
    u"Times: YYYY-MM-DDThh:mm:ss[.mmm] with Z or +hh:mm for UTC or an offset, without a zone for\n"
    u"local time, or \"now\". Ids: decimal or 0x hexadecimal. Kinds: signed decimal or 0x bits.\n"
    u"Ctrl-C or SIGTERM ends any command within a second (status 130 or 143); a closed pipe as\n"
    u"standard output ends it with status 141, any other failure to write it with status 1.\n";

// The caller picks the stream: standard output when help was asked for, the error stream when no
// command was given.
std::u16string Overview() {
  std::u16string out = u"kivuid: the command-line client of the identifier store.\n\nUsage:\n";
  for (const CommandEntry& c : kCommands) out += u"  kivuid " + std::u16string(c.synopsis) + u"\n";
  out += u"\n";
  out += kCommon;
  out += u"kivuid COMMAND --help describes a command.\n";
  return out;
}

std::u16string CommandHelp(const CommandEntry& c) {
  return u"Usage: kivuid " + std::u16string(c.synopsis) + u"\n\n" + c.help + u"\n\n" + kCommon;
}

// Exact and case-sensitive. The pointer is into the static table and stays valid; it is null when
// no command has the name.
const CommandEntry* FindCommand(std::u16string_view name) {
  for (const CommandEntry& c : kCommands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// The edit distance of two short words (insertions, deletions, changes, swaps).
size_t Distance(std::u16string_view a, std::u16string_view b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b, so the
  // answer ends up in the last cell. Row 0 and column 0 stand for an empty beginning, whose
  // distance is the length of the other one.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t change = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, change});
      // Two swapped neighbours cost 1 instead of 2. For "lsit" and "list", i = 3 and j = 3 find
      // the "s" and the "i" crossed, and d[1][1] + 1 gives 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The commands a mistyped word is closest to ("did you mean"), or those it begins.
std::u16string Suggestions(std::u16string_view word) {
  std::u16string out;
  // Starting at 3 lets only distances up to 2 in, so a word unlike the commands brings no
  // suggestion.
  size_t best = 3;
  for (const CommandEntry& c : kCommands) {
    const std::u16string_view name = c.name;
    // A beginning of two or more letters counts as a distance of 1, however much is left out: "re"
    // gives "restore or restore-backup or register". A single letter is measured like other words.
    const size_t d = word.size() >= 2 && name.substr(0, word.size()) == word ? 1
                                                                                : Distance(word, name);
    if (d < best) {
      best = d;
      out = name;
    } else if (d == best && !out.empty()) {
      // The test on out matters while nothing has been found: best is then still 3, and a command
      // at distance 3 would otherwise be added here.
      out += u" or ";
      out += name;
    }
  }
  return out;
}

std::u16string Plural(size_t n, const char16_t* one) {
  return DecimalText(n) + u" " + one + (n == 1 ? u"" : u"s");
}

// Tab-separated rows shown as columns padded with spaces. The widths are those of the rows
// held so far and only grow; rows are held until the command ends (at most kHold of them),
// or written at each write for a command that streams (watch).
class CAlignedOutput {
 public:
  // Compared once per Write, after its complete lines are taken in, so a large write is held whole
  // before it goes out. The widths outlive a block, so later blocks have columns at least as wide.
  static constexpr size_t kHold = 2000;
  CAlignedOutput(std::function<void(std::u16string_view)> out, bool streams)
      : out_(std::move(out)), streams_(streams) {}
  // A write may end in the middle of a line; that part waits in partial_ until a later write or
  // Finish brings the newline.
  void Write(std::u16string_view text) {
    partial_ += text;
    for (size_t end = partial_.find(u'\n'); end != std::u16string::npos;
         end = partial_.find(u'\n')) {
      std::vector<std::u16string> cells;
      // cell is only a view, so its text is copied before the line is erased from partial_ below.
      for (std::u16string_view cell : SplitTabs(std::u16string_view(partial_.data(), end))) {
        cells.emplace_back(cell);
      }
      for (size_t i = 0; i < cells.size(); ++i) {
        // A row may have more cells than those before it; its new columns start at width 0 and
        // take this row's widths.
        if (widths_.size() <= i) widths_.push_back(0);
        widths_[i] = std::max(widths_[i], Width(cells[i]));
      }
      rows_.push_back(std::move(cells));
      partial_.erase(0, end + 1);
    }
    if (streams_ || rows_.size() >= kHold) Emit();
  }
  void Finish() {
    // Gives a last line without a newline its end, so that it becomes a row like the others.
    if (!partial_.empty()) Write(u"\n");
    Emit();
  }

 private:
  // Characters on the screen: a surrogate pair is one.
  static size_t Width(std::u16string_view s) {
    size_t n = 0;
    // Low surrogates are left out, so a pair counts once, through its high half: one letter and
    // one pair are three units and give 2.
    for (char16_t c : s) n += (c < 0xDC00 || c > 0xDFFF) ? 1 : 0;
    return n;
  }
  void Emit() {
    std::u16string text;
    for (const std::vector<std::u16string>& cells : rows_) {
      std::u16string line;
      for (size_t i = 0; i < cells.size(); ++i) {
        line += cells[i];
        // The difference cannot go below zero, since Write raised the width to at least this
        // cell's before holding the row. In a column 6 wide, "add" is followed by 6 - 3 + 2 = 5
        // spaces. The last cell gets none.
        if (i + 1 < cells.size()) line.append(widths_[i] - Width(cells[i]) + 2, u' ');
      }
      while (!line.empty() && line.back() == u' ') line.pop_back();
      text += line + u"\n";
    }
    rows_.clear();
    if (!text.empty()) out_(text);
  }
  std::function<void(std::u16string_view)> out_;
  bool streams_;
  std::u16string partial_;
  std::vector<size_t> widths_;
  std::vector<std::vector<std::u16string>> rows_;
};

}  // namespace

// Returns the status so that a caller can write the error and leave in one statement. This is for
// mistakes in the command line, with kUsage; Fail is for work that failed, with kFailed.
int Invocation::Usage(const std::u16string& what) const {
  env.err(u"kivuid " + command + u": " + ResultText(E_INVALIDARG) + u": " + what + u" (see kivuid " +
          command + u" --help)\n");
  return kUsage;
}

int Invocation::Fail(const std::u16string& what, HRESULT hr) const {
  env.err(u"kivuid " + command + u": " + what + u": " + ResultText(hr) + u"\n");
  return kFailed;
}

// A message alone, with no result text and no status to return.
void Invocation::Note(const std::u16string& what) const {
  env.err(u"kivuid " + command + u": " + what + u"\n");
}

bool ConnectOrFail(const Invocation& inv, CStoreRef& store) {
  const HRESULT hr = inv.env.connect(store.Out());
  // A success that leaves the pointer null is treated as a failure and reported as E_POINTER, so
  // after true the store is there. When this returns false the error is already written, and the
  // caller only has to return its status.
  if (SUCCEEDED(hr) && store.Get() != nullptr) return true;
  inv.Fail(u"cannot create the store object (is the server library registered? see kivuid "
           u"register --help)",
           FAILED(hr) ? hr : E_POINTER);
  return false;
}

namespace {

// The words of a command line after the first pass: the common options read into the
// invocation, the command found, and the words left for the command's own options.
struct CommandLine {
  struct Word {
    std::u16string text;
    bool operand;  // after "--": never an option
  };
  // Null as long as no command word has been read; RunKivuid then prints the general help, the
  // versions or the usage.
  const CommandEntry* entry = nullptr;
  bool help = false;
  bool version = false;
  // Empty means that --root was not given, which holds because ReadCommonWords refuses an empty
  // folder.
  std::u16string root;
  std::vector<Word> rest;
};

// The first pass: options common to every command may stand anywhere before "--"; the first
// other word is the command. Everything after "--" is an operand. False, with the usage
// error written, for an unknown command or a --root without its folder.
bool ReadCommonWords(const std::vector<std::u16string>& args, CliEnv& env, Invocation& inv,
                     CommandLine& line) {
  bool operandsOnly = false;
  for (size_t k = 0; k < args.size(); ++k) {
    const std::u16string& a = args[k];
    if (operandsOnly) {
      line.rest.push_back({a, true});
    } else if (a == u"--") {
      operandsOnly = true;
    } else if (a == u"--help" || a == u"-h") {
      line.help = true;
    } else if (a == u"--json") {
      inv.json = true;
    } else if (a == u"--local") {
      inv.local = true;
    } else if (a == u"--quiet" || a == u"-q") {
      inv.quiet = true;
    } else if (a == u"--no-header") {
      inv.noHeader = true;
    } else if (a == u"--verbose") {
      inv.verbose = true;
    } else if (a == u"--version" && line.entry == nullptr) {
      // Taken only before the command. Behind one, --version goes to rest and the second pass
      // refuses it as an unknown option.
      line.version = true;
    } else if (a == u"--root" || a.rfind(u"--root=", 0) == 0) {
      if (a == u"--root") {
        // The next word is the folder whatever it looks like, and moving k on keeps it from being
        // read as the command.
        if (++k == args.size()) {
          env.err(u"kivuid: " + ResultText(E_INVALIDARG) + u": option --root needs a folder\n");
          return false;
        }
        line.root = args[k];
      } else {
        // 7 is the length of "--root=".
        line.root = a.substr(7);
      }
      // Catches "--root=" and an empty next word. RunKivuid takes an empty root for none, so the
      // command would run on the default root without a word.
      if (line.root.empty()) {
        env.err(u"kivuid: " + ResultText(E_INVALIDARG) + u": option --root needs a folder\n");
        return false;
      }
    } else if (line.entry == nullptr && a == u"help") {
      // entry stays null, so the next word is still read as the command: "kivuid help add" prints
      // the same as "kivuid add --help". After a command, "help" is an ordinary word.
      line.help = true;
    } else if (line.entry == nullptr) {
      line.entry = FindCommand(a);
      inv.command = a;
      if (line.entry == nullptr) {
        // A lone "-" is reported as a command. An option gets no suggestion, since Suggestions
        // compares with command names only.
        const bool option = a.size() > 1 && a[0] == u'-';
        const std::u16string closest = option ? std::u16string() : Suggestions(a);
        env.err(u"kivuid: " + ResultText(E_INVALIDARG) + u": unknown " +
                (option ? u"option " : u"command ") + a +
                (closest.empty() ? std::u16string() : u" (did you mean " + closest + u"?)") +
                u" (see kivuid --help)\n");
        return false;
      }
    } else {
      line.rest.push_back({a, false});
    }
  }
  return true;
}

// The second pass: the command's own options (with their values) and its operands into the
// invocation. kDone, or kUsage with the usage error written for an unknown option, a value
// missing or not taken, or too few or too many operands.
int ReadCommandWords(const CommandEntry& entry, const std::vector<CommandLine::Word>& rest,
                     Invocation& inv) {
  for (size_t i = 0; i < rest.size(); ++i) {
    std::u16string a = rest[i].text;
    // A lone "-" is an operand: check and import take it for standard input, and update takes it
    // to keep the first time.
    if (rest[i].operand || a.size() < 2 || a[0] != u'-') {
      inv.operands.push_back(a);
      continue;
    }
    std::u16string value;
    const size_t eq = a.find(u'=');
    const bool inlineValue = eq != std::u16string::npos;
    // "--interval=500" becomes the name "--interval" and the value "500". The cut is at the first
    // "=", so the value may contain others.
    if (inlineValue) {
      value = a.substr(eq + 1);
      a.resize(eq);
    }
    const Option* option = nullptr;
    for (const Option& o : entry.options) {
      if (a == o.name) option = &o;
    }
    if (option == nullptr) {
      // A negative kind is an operand, not an option.
      int32_t kind = 0;
      // This lets "-5" through as a KIND without "--" before it. A word with "=" has been cut by
      // now and is not tried as a number.
      if (!inlineValue && ParseKind(a, kind)) {
        inv.operands.push_back(a);
        continue;
      }
      return inv.Usage(u"unknown option " + a);
    }
    if (option->takesValue && !inlineValue) {
      if (i + 1 == rest.size()) return inv.Usage(u"option " + a + u" needs a value");
      value = rest[++i].text;
    } else if (!option->takesValue && inlineValue) {
      return inv.Usage(u"option " + a + u" takes no value");
    }
    // When an option is repeated the last value wins. One that takes no value is stored as well,
    // so that a command can see that it was given.
    inv.options[a] = value;
  }
  if (inv.operands.size() < entry.minOperands) {
    return inv.Usage(u"too few operands: usage is kivuid " + std::u16string(entry.synopsis));
  }
  // kAny is SIZE_MAX, which no count exceeds, so a command with that limit is not stopped here.
  if (inv.operands.size() > entry.maxOperands) {
    return inv.Usage(u"too many operands (" + Plural(inv.operands.size(), u"operand") +
                     u"): usage is kivuid " + entry.synopsis);
  }
  return kDone;
}

// Runs the command; on a terminal its rows are shown as aligned columns, the text stays the
// same otherwise.
int RunCommand(const CommandEntry& entry, Invocation& inv) {
  CliEnv& env = inv.env;
  if (!env.outIsTerminal || inv.json) return entry.run(inv);
  // watch runs until interrupted, so its rows must go out at each write; held, they would show
  // only once kHold of them had come. Another command that streams has to be added to this
  // comparison.
  CAlignedOutput aligned(env.out, entry.run == RunWatch);
  // A copy, so that only this command's out is redirected. aligned has its own copy of the former
  // out and still writes to the terminal.
  CliEnv terminal = env;
  terminal.out = [&aligned](std::u16string_view text) { aligned.Write(text); };
  Invocation shown{terminal, inv.command, inv.operands, inv.options, inv.json, inv.local};
  // These flags are not among the values in the braces above. A new flag of Invocation has to be
  // copied here too, or it is lost when the output is a terminal.
  shown.quiet = inv.quiet;
  shown.noHeader = inv.noHeader;
  shown.verbose = inv.verbose;
  const int status = entry.run(shown);
  // Rows short of kHold are still held when run returns, and would be lost with aligned.
  aligned.Finish();
  return status;
}

}  // namespace

int RunKivuid(const std::vector<std::u16string>& args, CliEnv& env) {
  Invocation inv{env, std::u16string(), {}, {}, /*json=*/false, /*local=*/false};
  CommandLine line;
  if (!ReadCommonWords(args, env, inv, line)) return kUsage;
  auto useRoot = [&] {
    if (line.root.empty()) return true;
    // Reached only when --root was given, so a run without it leaves the machine root alone. An
    // unset env.useRoot counts as not implemented.
    const HRESULT hr = env.useRoot ? env.useRoot(line.root) : E_NOTIMPL;
    if (FAILED(hr)) {
      env.err(u"kivuid: --root " + line.root + u": " + ResultText(hr) +
              u" (the machine root can be chosen on POSIX builds only)\n");
      return false;
    }
    return true;
  };
  if (line.entry == nullptr) {
    // Help comes before the version and before the root is chosen, so the general help prints even
    // when the folder of --root cannot be used.
    if (line.help) {
      env.out(Overview());
      return kDone;
    }
    if (line.version) {
      // The library named is the one registered on the machine of --root.
      if (!useRoot()) return kUsage;
      env.out(env.versions ? env.versions() : std::u16string(u"kivuid\n"));
      return kDone;
    }
    // kivuid alone: the usage, as a usage error.
    env.err(Overview());
    return kUsage;
  }
  // Chosen before the command runs, so that the files it opens lie under that root. Here a folder
  // that cannot be used stops the command's help as well.
  if (!useRoot()) return kUsage;
  // Comes before the second pass, so "kivuid add --help" works without the operands that add
  // needs.
  if (line.help) {
    env.out(CommandHelp(*line.entry));
    return kDone;
  }
  // kDone says only that the words are in order; the command has not run yet.
  if (const int status = ReadCommandWords(*line.entry, line.rest, inv); status != kDone) {
    return status;
  }
  return RunCommand(*line.entry, inv);
}

}  // namespace kiv::cli
