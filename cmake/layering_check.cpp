// layering_check ROOT
//   Checks the source tree below ROOT against the rules of docs/ARCHITECTURE.md and prints one
//   line "file:line: what" for every break; exit 0 when there is none, 1 otherwise.
//   - Only the platform back ends include system headers: platform/posix/ and, on Windows,
//     platform/win/windows_support.h alone (tests/ and bench/ may too: they look at the OS
//     to check the layer). Everything else includes the C++ standard library and the
//     project's own headers.
//   - Every fault point fired in platform/win/ is fired in platform/posix/, and the reverse.
//   - A folder includes only from the folders (or single headers) its row of the table
//     "Include directions" in docs/ARCHITECTURE.md allows; every folder holding sources has
//     a row.
//   The check refuses to pass on a tree in which it finds no sources, no includes, no table
//   or no fault points.
// layering_check --self-test ROOT SCRATCH
//   Builds a small tree under SCRATCH with one break of each kind (and the allowed forms
//   beside them), using ROOT's table, and checks that exactly those breaks are reported; then
//   that an empty tree fails.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Reads the include directions out of docs/ARCHITECTURE.md, walks the tree for sources, and tests
// each include line it finds against the row of the file's top folder. While it reads the two
// platform back ends it also collects the fault point names, which can be compared only once the
// whole tree has been read. Breaks gather in one list that decides both the printed report and the
// exit code. The table has to be read first, since a file is opened only if its folder has a row.
// The self-test drives the same run over a small tree and compares that list with the expected
// one.
const std::set<std::string>& StandardHeaders() {
  // Names are compared whole, so a standard header missing from this list is reported as a system
  // header wherever system headers are barred. The set is built once, on the first call.
  static const std::set<std::string> names = {
      "algorithm", "any", "array", "atomic", "barrier", "bit", "bitset", "cassert", "cctype",
      "cerrno", "cfenv", "cfloat", "charconv", "chrono", "cinttypes", "climits", "clocale",
      "cmath", "compare", "complex", "concepts", "condition_variable", "coroutine", "csetjmp",
      "csignal", "cstdarg", "cstddef", "cstdint", "cstdio", "cstdlib", "cstring", "ctime",
      "cuchar", "cwchar", "cwctype", "deque", "exception", "execution", "filesystem", "format",
      "forward_list", "fstream", "functional", "future", "initializer_list", "iomanip", "ios",
      "iosfwd", "iostream", "istream", "iterator", "latch", "limits", "list", "locale", "map",
      "memory", "memory_resource", "mutex", "new", "numbers", "numeric", "optional",
      "ostream", "queue", "random", "ranges", "ratio", "regex", "scoped_allocator",
      "semaphore", "set", "shared_mutex", "source_location", "span", "sstream", "stack",
      "stdexcept", "stop_token", "streambuf", "string", "string_view", "syncstream",
      "system_error", "thread", "tuple", "type_traits", "typeindex", "typeinfo",
      "unordered_map", "unordered_set", "utility", "valarray", "variant", "vector", "version"};
  return names;
}

// Headers from outside the tree: the test and benchmark frameworks, and what the build
// generates from the interface definition.
bool IsFrameworkHeader(const std::string& path) {
  // rfind with position 0 is a prefix test: "gtest/gtest.h" matches, "tests/gtest/x.h" does not.
  return path.rfind("gtest/", 0) == 0 || path.rfind("gmock/", 0) == 0 ||
         path.rfind("benchmark/", 0) == 0;
}
bool IsGeneratedHeader(const std::string& path) {
  // The bulk interface's, from server/ikiv_uid_tsb_bulk.idl.
  if (path == "ikiv_uid_tsb_bulk_idl.h" || path == "server/ikiv_uid_tsb_bulk_ids.h") return true;
  return path == "ikiv_uid_tsb_idl.h" || path == "server/ikiv_uid_tsb_ids.h";
}

// One row of the table. A default Rule allows nothing beyond the folder itself, which is what a
// row holding just a dash gives, because the dash has no backticks and yields no token.
struct Rule {
  bool anything = false;
  std::vector<std::string> allowed;  // "folder/" prefixes or single headers
};

// The state of one run over one tree. The list of breaks and the counters only grow, so each run
// needs a new Checker.
struct Checker {
  explicit Checker(fs::path treeRoot) : root(std::move(treeRoot)) {}

  fs::path root;
  // In the order found; Run prints them at its end, and SelfTest reads them afterwards.
  std::vector<std::string> breaks;
  size_t sources = 0;
  size_t includes = 0;

  void Break(const std::string& file, size_t line, const std::string& what) {
    breaks.push_back(file + ":" + std::to_string(line) + ": " + what);
  }

  // The table under "### Include directions": | `folder/` | `a/`, `b/x.h` | ... ("*": anything,
  // "–": nothing but itself).
  std::map<std::string, Rule> ReadTable() {
    std::map<std::string, Rule> rules;
    const std::string doc = "docs/ARCHITECTURE.md";
    std::ifstream in(root / doc);
    std::string text;
    bool inSection = false;
    // The current line number; after the loop it is where reading stopped, which is the place a
    // missing table is reported at.
    size_t n = 0;
    const std::regex tick("`([^`]+)`");
    while (std::getline(in, text)) {
      ++n;
      if (text.rfind("### Include directions", 0) == 0) {
        inSection = true;
        continue;
      }
      if (!inSection) continue;
      // A heading of any level ends the section, so a later table in the document cannot add rows.
      if (text.rfind("#", 0) == 0) break;
      // Only rows whose first cell starts with a backtick count; this passes over the column
      // titles, the dashes below them and ordinary text.
      if (text.rfind("| `", 0) != 0) continue;
      // The search starts at 1 to skip the row's opening bar. For "| `a/` | `b/`, `c/x.h` |" the
      // first cell gives the key "a/" and the rest gives the tokens "b/" and "c/x.h".
      const size_t bar = text.find('|', 1);
      const std::string first = text.substr(1, bar - 1);
      const std::string rest = text.substr(bar + 1);
      std::smatch m;
      if (!std::regex_search(first, m, tick)) continue;
      Rule rule;
      for (auto it = std::sregex_iterator(rest.begin(), rest.end(), tick);
           it != std::sregex_iterator(); ++it) {
        const std::string token = (*it)[1];
        if (token == "*") {
          rule.anything = true;
        } else {
          rule.allowed.push_back(token);
        }
      }
      // emplace keeps the first row of a folder, so a second one changes no permission and is
      // itself a break.
      if (!rules.emplace(m[1], rule).second) Break(doc, n, "folder " + std::string(m[1]) + " has two rows");
    }
    // Too few rows mean that the heading or the row format was not recognised; without this break
    // a changed document could leave the run with next to no rules.
    if (rules.size() < 3) Break(doc, n, "no table \"### Include directions\" with its rows found");
    return rules;
  }

  // Keeps the slash so that the result equals a table key: "platform/win/x.h" gives "platform/". A
  // path without a slash gives the empty string, which stands for the top of the tree.
  static std::string TopFolder(const std::string& path) {
    const size_t slash = path.find('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  }

  static bool MaySeeSystemHeaders(const std::string& file) {
    return file.rfind("platform/posix/", 0) == 0 || file == "platform/win/windows_support.h" ||
           file.rfind("server/win/proxy_", 0) == 0 || file.rfind("tests/", 0) == 0 ||
           file.rfind("bench/", 0) == 0;
  }

  static bool Allows(const Rule& rule, const std::string& from, const std::string& header) {
    // A folder may include from itself without its row saying so.
    if (rule.anything || TopFolder(header) == from) return true;
    for (const std::string& a : rule.allowed) {
      // An entry ending in a slash is a prefix anchored at the start, so "platform/" allows
      // "platform/win/x.h" but not "tests/platform/helper.h"; any other entry must equal the
      // header exactly.
      if (a.back() == '/' ? header.rfind(a, 0) == 0 : header == a) return true;
    }
    return false;
  }

  // Judges one include line, at most one break each. The file's folder must have a row, since
  // rules.at throws otherwise; Run makes sure of it. The order of the tests matters: framework and
  // generated headers are settled before the folder lookup, which would report them as belonging
  // to no folder of the table.
  void CheckInclude(const std::map<std::string, Rule>& rules, const std::string& file,
                    size_t line, bool angle, const std::string& header) {
    // Counted before any test, so that allowed includes also show that the include pattern still
    // matches something.
    ++includes;
    const std::string from = TopFolder(file);
    // Angle brackets are decided here entirely; the folder table applies to quoted includes alone.
    if (angle) {
      // The compiler's SSE2 intrinsics are the compiler's, not the system's; a plain C header
      // for C callers (capi/) takes the C forms of <cstddef> and <cstdint>.
      if (StandardHeaders().count(header) != 0 || header == "emmintrin.h" ||
          (from == "capi/" && (header == "stddef.h" || header == "stdint.h")) ||
          MaySeeSystemHeaders(file)) {
        return;
      }
      if (from == "platform/") {
        Break(file, line, "includes the system header <" + header +
                              ">: in platform/ only the back ends' own files may "
                              "(platform/posix/, platform/win/windows_support.h)");
      } else {
        Break(file, line, "includes the system header <" + header +
                              ">: only platform/ may include system headers");
      }
      return;
    }
    if (IsFrameworkHeader(header)) {
      if (from != "tests/" && from != "bench/") {
        Break(file, line, "includes \"" + header + "\": test frameworks belong to tests/ and bench/");
      }
      return;
    }
    if (IsGeneratedHeader(header)) {
      // Some generated names have no folder part, so outside server/ they pass only when the row
      // is "*" or lists the name itself; a prefix entry can match only the ones written with a
      // folder.
      if (from != "server/" && !Allows(rules.at(from), from, header)) {
        Break(file, line, "includes the generated \"" + header + "\", which " + from + " may not use");
      }
      return;
    }
    const std::string to = TopFolder(header);
    if (to.empty() || rules.count(to) == 0) {
      Break(file, line, "includes \"" + header + "\", which is no header of a folder of the table");
      return;
    }
    if (!Allows(rules.at(from), from, header)) {
      Break(file, line, from + " may not include from " + to + " (\"" + header +
                            "\"; see the include directions in docs/ARCHITECTURE.md)");
    }
  }

  // Reads one file line by line as text, with no preprocessing, so includes in every #if branch
  // are checked whichever platform runs the tool.
  void CheckFile(const std::map<std::string, Rule>& rules, const std::string& file,
                 std::map<std::string, std::pair<std::string, size_t>>* winFaults,
                 std::map<std::string, std::pair<std::string, size_t>>* posixFaults) {
    ++sources;
    std::ifstream in(root / file);
    static const std::regex include(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
    // The word boundary accepts both Fire("X") and fault::Fire("X"). The opening bracket and the
    // quoted name must be on one line to be seen.
    static const std::regex fire(R"(\bFire\(\s*"([^"]+)\")");
    const bool win = file.rfind("platform/win/", 0) == 0;
    const bool posix = file.rfind("platform/posix/", 0) == 0;
    std::string text;
    size_t n = 0;
    while (std::getline(in, text)) {
      ++n;
      std::smatch m;
      if (std::regex_search(text, m, include)) {
        CheckInclude(rules, file, n, m[1] == "<", m[2]);
      }
      // Past this point exactly one of the two flags is true, which lets the choice of map below
      // test win alone. emplace keeps the first place a name was fired, the one a break then
      // points to.
      if (!win && !posix) continue;
      for (auto it = std::sregex_iterator(text.begin(), text.end(), fire);
           it != std::sregex_iterator(); ++it) {
        (win ? winFaults : posixFaults)->emplace((*it)[1], std::make_pair(file, n));
      }
    }
  }

  int Run() {
    const std::map<std::string, Rule> rules = ReadTable();
    std::map<std::string, std::pair<std::string, size_t>> winFaults, posixFaults;
    std::vector<std::string> files;
    std::error_code ec;
    // With an error code the walk does not throw: a root that cannot be opened gives the end
    // iterator at once, no files are collected, and the run fails below for having no sources.
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string rel = fs::relative(it->path(), root).generic_string();
      const std::string name = it->path().filename().string();
      // Hidden folders are skipped at any depth, but "build" only directly below the root, because
      // the whole relative path is compared.
      if (it->is_directory() && (name.front() == '.' || rel == "build")) {
        it.disable_recursion_pending();
        continue;
      }
      const std::string ext = it->path().extension().string();
      if (it->is_regular_file() && (ext == ".h" || ext == ".cpp" || ext == ".c")) files.push_back(rel);
    }
    // Directory order is unspecified; sorting makes the report the same on each run and fixes
    // which file stands for an unknown folder.
    std::sort(files.begin(), files.end());
    std::set<std::string> unknownFolders;
    for (const std::string& file : files) {
      const std::string from = TopFolder(file);
      if (rules.count(from) == 0) {
        // One break for each folder without a row, placed at its first file. The files there are
        // not read and do not count as sources.
        if (unknownFolders.insert(from).second) {
          Break(file, 1, "folder " + (from.empty() ? std::string("(top)") : from) +
                             " has no row in the include directions of docs/ARCHITECTURE.md");
        }
        continue;
      }
      CheckFile(rules, file, &winFaults, &posixFaults);
    }
    for (const auto& [name, where] : winFaults) {
      if (posixFaults.count(name) == 0) {
        Break(where.first, where.second, "fault point \"" + name + "\" is fired in platform/win/ but nowhere in platform/posix/");
      }
    }
    for (const auto& [name, where] : posixFaults) {
      if (winFaults.count(name) == 0) {
        Break(where.first, where.second, "fault point \"" + name + "\" is fired in platform/posix/ but nowhere in platform/win/");
      }
    }
    // These guards keep a run that looked at nothing from passing. The later two require sources,
    // so an empty tree gives just the first of them.
    if (sources == 0) Break(root.generic_string(), 0, "no source files found: nothing was checked");
    if (sources != 0 && includes == 0) Break(root.generic_string(), 0, "no include lines found: nothing was checked");
    // If both maps were empty, the two comparisons above would find no difference and pass, for
    // instance after the fire call was renamed.
    if (sources != 0 && (winFaults.empty() || posixFaults.empty())) {
      Break(root.generic_string(), 0, "no fault points found in platform/win/ or platform/posix/");
    }
    for (const std::string& b : breaks) std::printf("%s\n", b.c_str());
    std::printf("layering check: %zu source files, %zu includes, fault points %zu (win) and %zu (posix): "
                "%zu %s\n",
                sources, includes, winFaults.size(), posixFaults.size(), breaks.size(),
                breaks.size() == 1 ? "break" : "breaks");
    return breaks.empty() ? 0 : 1;
  }
};

void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the text is on disk before a
  // Checker reads it.
  std::ofstream(path) << text;
}

// Uses the real table, so the expected breaks depend on its rows: a change there, such as letting
// thread/ include from persistence/, needs a change here too. The included headers need not exist,
// as only the text of the include lines is read.
int SelfTest(const fs::path& realRoot, const fs::path& scratch) {
  // Deletes everything below scratch, so it must be a folder used for nothing else. It is also
  // needed for a second run, since copy_file fails when its target exists.
  fs::remove_all(scratch);
  const fs::path t = scratch / "tree";
  fs::create_directories(t / "docs");
  fs::copy_file(realRoot / "docs/ARCHITECTURE.md", t / "docs/ARCHITECTURE.md");
  Write(t / "store/a.cpp", "#include <vector>\n#include <unistd.h>\n#include \"server/kiv_uid_tsb.h\"\n#include \"platform/types.h\"\n");
  Write(t / "platform/security.h", "#include \"platform/types.h\"\n#include <aclapi.h>\n");
  Write(t / "platform/win/windows_support.h", "#include <windows.h>\n");
  Write(t / "platform/win/com_win.cpp", "#include \"platform/win/windows_support.h\"\n#include <objbase.h>\n");
  // "WriteFile" is fired on both sides and must stay unreported; "OnlyOnWindows" has no partner
  // and must be reported.
  Write(t / "platform/win/file_win.cpp", "bool a = Fire(\"WriteFile\");\nbool b = fault::Fire(\"OnlyOnWindows\");\n");
  Write(t / "platform/posix/file_posix.cpp", "#include <unistd.h>\nbool a = Fire(\"WriteFile\");\n");
  Write(t / "bench/b.cpp", "#include \"tests/support/child_process.h\"\n#include \"benchmark/benchmark.h\"\n#include \"tests/platform/helper.h\"\n");
  Write(t / "kivuid/main.cpp", "#include \"server/ikiv_uid_tsb.h\"\n#include \"server/kiv_uid_tsb.h\"\n");
  Write(t / "tests/store/x_test.cpp", "#include <unistd.h>\n#include \"gtest/gtest.h\"\n#include \"server/kiv_uid_tsb.h\"\n");
  Write(t / "persistence/p.cpp", "#include \"gtest/gtest.h\"\n#include \"thread/plugin_thread.h\"\n");
  Write(t / "thread/q.cpp", "#include \"persistence/record_line.h\"\n");
  Write(t / "newfolder/x.cpp", "#include <vector>\n");
  // Beginnings of the report lines; the wording after them can change without touching the test.
  const std::vector<std::string> expected = {
      "store/a.cpp:2: includes the system header <unistd.h>",
      "store/a.cpp:3: store/ may not include from server/",
      "platform/security.h:2: includes the system header <aclapi.h>: in platform/ only",
      "platform/win/com_win.cpp:2: includes the system header <objbase.h>: in platform/ only",
      "platform/win/file_win.cpp:2: fault point \"OnlyOnWindows\" is fired in platform/win/",
      "bench/b.cpp:3: bench/ may not include from tests/",
      "kivuid/main.cpp:2: kivuid/ may not include from server/",
      "persistence/p.cpp:1: includes \"gtest/gtest.h\": test frameworks",
      "thread/q.cpp:1: thread/ may not include from persistence/",
      "newfolder/x.cpp:1: folder newfolder/ has no row",
  };
  Checker bad(t);
  int failures = 0;
  // Run prints its breaks, so these lines appear in the output of a self-test that succeeds.
  if (bad.Run() == 0) {
    std::printf("self-test: the tree with breaks passed\n");
    ++failures;
  }
  for (const std::string& e : expected) {
    const bool found = std::any_of(bad.breaks.begin(), bad.breaks.end(),
                                   [&](const std::string& b) { return b.rfind(e, 0) == 0; });
    if (!found) {
      std::printf("self-test: not reported: %s\n", e.c_str());
      ++failures;
    }
  }
  // The loop above finds missing breaks; the count finds surplus ones, such as an allowed form
  // that was reported.
  if (bad.breaks.size() != expected.size()) {
    std::printf("self-test: %zu breaks reported, %zu expected\n", bad.breaks.size(), expected.size());
    ++failures;
  }
  const fs::path empty = scratch / "empty";
  fs::create_directories(empty / "docs");
  // The table is copied here as well, so the absence of sources is what makes this tree fail, not
  // the absence of a table.
  fs::copy_file(realRoot / "docs/ARCHITECTURE.md", empty / "docs/ARCHITECTURE.md");
  Checker none(empty);
  if (none.Run() == 0) {
    std::printf("self-test: a tree without sources passed\n");
    ++failures;
  }
  std::printf("self-test: %s\n", failures == 0 ? "every break was reported" : "FAILED");
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) return Checker(fs::path(argv[1])).Run();
  if (argc == 4 && std::string(argv[1]) == "--self-test") {
    return SelfTest(fs::path(argv[2]), fs::path(argv[3]));
  }
  std::fprintf(stderr, "usage: layering_check ROOT | layering_check --self-test ROOT SCRATCH\n");
  // Wrong usage has its own exit code, distinct from the 1 of a tree with breaks.
  return 2;
}
