// A stress run of the data managers of many processes sharing one data file, some of them
// killed at random moments, with a check of the file at the end.
//
//   store_stress run PROCS OPS KILLS SEED [THREADS [FOLDER]]
//     keeps PROCS child processes working on the data folder FOLDER (default
//     C:\kivstress\), each making OPS operations over THREADS threads (default 2) of one data
//     manager (-THREADS: each thread with a data manager of its own) and then ending normally; kills a random child every 20 to 300 ms and starts
//     another in its place until KILLS children were killed; then lets the others end, and
//     checks the file against what the children's journals say they were told. Exit 0 when
//     every check held.
//   store_stress child FOLDER JOURNAL SEED OPS THREADS
//     one child: random adds (of its own names and of names that every child adds), finds,
//     deletes, purges, restores, updates and flushes. Each thread works on identifiers of its
//     own. Every operation that may change a record writes an intent line to JOURNAL before
//     it starts, and every operation a result line once it returned (a write reaches the file
//     before the next operation, so a killed child's journal is complete up to its last
//     result). "END" follows the data manager's end.
//
// What the check holds the file to:
//  - it loads, and no identifier is in it twice;
//  - a change is acknowledged when a flush that began after its result line succeeded, or
//    when its child wrote END; an acknowledged add is in the file (unless a purge of it was
//    attempted), with the acknowledged name or a later attempted one, and the deleted flag
//    of the last acknowledged change of that flag or of a later attempted one; an
//    acknowledged purge is not in the file;
//  - a shared name is in the file at most once, and every acknowledged add or find of it
//    gave the identifier the file holds for it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "persistence/data_file.h"
#include "persistence/data_mgr.h"
#include "platform/critical_section.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "tests/support/child_process.h"

namespace {

constexpr DATE kTime1 = 45000.25;
constexpr DATE kTime2 = 45001.5;
constexpr int kSharedNames = 40;

using Clock = std::chrono::steady_clock;

std::u16string Wide(const std::string& text) { return plat::Utf8ToUtf16(text); }

std::string Hex(HRESULT hr) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%08X", static_cast<unsigned>(hr));
  return buffer;
}

std::string ReadAll(const std::u16string& path) {
  HANDLE h = plat::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string bytes;
  char buffer[65536];
  DWORD got = 0;
  while (plat::ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  plat::CloseHandle(h);
  return bytes;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// ---------------------------------------------------------------------------------------
// The child.

class Journal {
 public:
  explicit Journal(const std::u16string& path)
      : h_(plat::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~Journal() {
    if (Valid()) plat::CloseHandle(h_);
  }
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  bool Valid() const { return h_ != INVALID_HANDLE_VALUE; }

  // Writes "<kind> <seq> <rest>" and returns seq; fields are tab-separated.
  uint64_t Write(const char* kind, const std::string& rest, uint64_t seq = 0) {
    plat::CriticalSectionLock lock(lock_);
    if (seq == 0) seq = ++seq_;
    const std::string line = std::string(kind) + "\t" + std::to_string(seq) + "\t" + rest + "\n";
    DWORD written = 0;
    plat::WriteFile(h_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    return seq;
  }
  void End() {
    plat::CriticalSectionLock lock(lock_);
    DWORD written = 0;
    plat::WriteFile(h_, "END\n", 4, &written, nullptr);
    plat::FlushFileBuffers(h_);
  }

 private:
  HANDLE h_;
  plat::CriticalSection lock_;
  uint64_t seq_ = 0;
};

struct OwnRecord {
  uint64_t id;
  std::string name;
  bool deleted = false;
  bool purged = false;
};

void ChildThread(kiv::CKivUidTsbDataMgr& store, Journal& journal, unsigned seed, int thread,
                 int ops, std::atomic<int>& unexpected) {
  std::mt19937 random(seed * 7919u + static_cast<unsigned>(thread));
  std::vector<OwnRecord> own;
  int next = 0;
  const std::string prefix = "p" + std::to_string(seed) + "-" + std::to_string(thread) + "-";
  auto result = [&](const char* op, uint64_t id, const std::string& name, HRESULT hr,
                    Clock::time_point start) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    journal.Write("R", std::to_string(thread) + "\t" + op + "\t" + std::to_string(id) + "\t" +
                           name + "\t" + Hex(hr) + "\t" + std::to_string(ms));
    if (FAILED(hr)) ++unexpected;
  };
  auto pickOwn = [&]() -> OwnRecord* {
    std::vector<OwnRecord*> open;
    for (OwnRecord& r : own) {
      if (!r.purged) open.push_back(&r);
    }
    if (open.empty()) return nullptr;
    return open[random() % open.size()];
  };
  for (int i = 0; i < ops; ++i) {
    const unsigned roll = random() % 100;
    if (roll < 30) {
      const std::string name = prefix + std::to_string(next++);
      journal.Write("I", std::to_string(thread) + "\tadd\t0\t" + name);
      uint64_t id = 0;
      const auto start = Clock::now();
      const HRESULT hr = store.AddUid(1, Wide(name), kTime1, kTime2, &id);
      result("add", id, name, hr, start);
      if (hr == S_OK) own.push_back({id, name});
    } else if (roll < 45) {
      const std::string name = "s" + std::to_string(random() % kSharedNames);
      journal.Write("I", std::to_string(thread) + "\tadd\t0\t" + name);
      uint64_t id = 0;
      const auto start = Clock::now();
      const HRESULT hr = store.AddUid(1, Wide(name), kTime1, kTime2, &id);
      result("add", id, name, hr, start);
    } else if (roll < 60) {
      const std::string name = "s" + std::to_string(random() % kSharedNames);
      uint64_t id = 0;
      const auto start = Clock::now();
      const HRESULT hr = store.FindUid(1, Wide(name), kTime1, &id);
      result("find", id, name, hr, start);
    } else if (roll < 92) {
      OwnRecord* r = pickOwn();
      if (r == nullptr) continue;
      const unsigned what = random() % 4;
      const char* op = what == 0 ? "delete" : what == 1 ? "purge" : what == 2 ? "restore" : "update";
      std::string name = r->name;
      if (what == 3) name = r->name.substr(0, r->name.find('u')) + "u" + std::to_string(i);
      journal.Write("I", std::to_string(thread) + "\t" + op + "\t" + std::to_string(r->id) + "\t" +
                             name);
      const auto start = Clock::now();
      HRESULT hr = S_OK;
      uint64_t out = r->id;
      if (what == 0) hr = store.DeleteUid(r->id, false);
      if (what == 1) hr = store.DeleteUid(r->id, true);
      if (what == 2) hr = store.SetUidState(r->id, 1, 0);
      if (what == 3) hr = store.UpdateUid(r->id, 1, Wide(name), 0.0, &out);
      result(op, r->id, name, hr, start);
      if (SUCCEEDED(hr)) {
        if (what == 0) r->deleted = true;
        if (what == 1) r->purged = true;
        if (what == 2 && hr == S_OK) r->deleted = false;
        if (what == 3 && hr == S_OK) r->name = name;
      }
    } else if (roll < 97) {
      int32_t deleted = 0;
      OwnRecord* r = pickOwn();
      if (r == nullptr) continue;
      const auto start = Clock::now();
      const HRESULT hr = store.IsUidDeleted(r->id, &deleted);
      result("isdeleted", r->id, r->name, hr, start);
      if (hr == S_OK && (deleted != 0) != r->deleted) {
        std::fprintf(stderr, "child %u: %s reads %s deleted\n", seed, r->name.c_str(),
                     deleted ? "" : "not");
        ++unexpected;
      }
    } else {
      const uint64_t seq = journal.Write("I", std::to_string(thread) + "\tflush\t0\t-");
      const auto start = Clock::now();
      const HRESULT hr = store.Flush();
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      journal.Write("R", std::to_string(thread) + "\tflush\t0\t-\t" + Hex(hr) + "\t" +
                             std::to_string(ms),
                    seq);
      if (FAILED(hr)) ++unexpected;
    }
  }
}

int Child(const std::string& folder, const std::string& journalPath, unsigned seed, int ops,
          int threads) {
  Journal journal(Wide(journalPath));
  if (!journal.Valid()) return 2;
  std::atomic<int> unexpected{0};
  {
    // threads < 0: each thread has a data manager of its own (instances of one process).
    const bool separate = threads < 0;
    if (separate) threads = -threads;
    std::vector<std::unique_ptr<kiv::CKivUidTsbDataMgr>> stores;
    for (int t = 0; t < (separate ? threads : 1); ++t) {
      stores.push_back(std::make_unique<kiv::CKivUidTsbDataMgr>(Wide(folder)));
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        ChildThread(*stores[separate ? t : 0], journal, seed, t, ops / threads, unexpected);
      });
    }
    for (auto& w : workers) w.join();
  }
  journal.End();
  return unexpected.load() == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------------------
// The controller and the check.

struct Line {
  char kind;  // 'I' or 'R'
  uint64_t seq;
  int thread;
  std::string op;
  uint64_t id;
  std::string name;
  HRESULT hr = S_OK;
  long ms = 0;
};

struct ChildJournal {
  std::vector<Line> lines;
  bool ended = false;
};

ChildJournal ParseJournal(const std::string& text) {
  ChildJournal j;
  for (const std::string& row : Split(text, '\n')) {
    if (row == "END") {
      j.ended = true;
      continue;
    }
    const std::vector<std::string> f = Split(row, '\t');
    if (f.size() < 6) continue;  // a line cut by the kill
    Line l;
    l.kind = f[0][0];
    l.seq = std::strtoull(f[1].c_str(), nullptr, 10);
    l.thread = std::atoi(f[2].c_str());
    l.op = f[3];
    l.id = std::strtoull(f[4].c_str(), nullptr, 10);
    l.name = f[5];
    if (l.kind == 'R') {
      if (f.size() < 8) continue;
      l.hr = static_cast<HRESULT>(std::strtoul(f[6].c_str(), nullptr, 16));
      l.ms = std::atol(f[7].c_str());
    }
    j.lines.push_back(l);
  }
  return j;
}

struct FileRecord {
  uint64_t id;
  std::string name;
  bool deleted;
};

class Checker {
 public:
  // perThread: each thread of a child had a data manager of its own, so that a flush
  // acknowledges the changes of its own thread only.
  Checker(std::vector<ChildJournal> journals, bool perThread)
      : journals_(std::move(journals)), perThread_(perThread) {}

  int failures = 0;

  void Fail(const std::string& what) {
    if (++failures <= 40) std::printf("FAIL: %s\n", what.c_str());
  }

  void Run(const std::vector<FileRecord>& file) {
    std::map<uint64_t, FileRecord> byId;
    std::map<std::string, std::vector<uint64_t>> liveByName;
    for (const FileRecord& r : file) {
      if (!byId.emplace(r.id, r).second) Fail("identifier " + std::to_string(r.id) + " twice");
      if (!r.deleted) liveByName[r.name].push_back(r.id);
    }
    // What was attempted on each identifier, by anyone.
    std::set<uint64_t> purgeAttempted;
    for (const ChildJournal& j : journals_) {
      for (const Line& l : j.lines) {
        if (l.kind == 'I' && l.op == "purge") purgeAttempted.insert(l.id);
      }
    }
    std::map<std::string, uint64_t> sharedSeen;  // name -> acknowledged identifier
    std::map<uint64_t, std::string> ackedAdds;   // id -> name of an acknowledged add
    for (const ChildJournal& j : journals_) {
      // The latest flush intent that succeeded, by seq (per thread when each had its own
      // data manager; -1 stands for every thread).
      std::map<int, uint64_t> ackedUpTo;
      for (const Line& l : j.lines) {
        if (l.kind == 'R' && l.op == "flush" && SUCCEEDED(l.hr)) {
          uint64_t& upTo = ackedUpTo[perThread_ ? l.thread : -1];
          upTo = std::max(upTo, l.seq);
        }
      }
      auto isAcked = [&](const Line& l) {
        if (j.ended) return true;
        const auto it = ackedUpTo.find(perThread_ ? l.thread : -1);
        return it != ackedUpTo.end() && l.seq < it->second;
      };
      // Per identifier of this child: the history of its own changes in order.
      struct History {
        std::string name;
        bool added = false;       // acknowledged add
        bool purgeAcked = false;
        std::set<std::string> names;   // the acknowledged name and every later attempted one
        std::set<bool> flags;          // the same for the deleted flag
      };
      // Keyed by thread and identifier: each thread changes only what it added, and an
      // identifier purged as the highest one may come back for another add.
      std::map<std::pair<int, uint64_t>, History> own;
      for (const Line& l : j.lines) {
        if (l.kind != 'R') continue;
        ++results_;
        maxMs_[l.op] = std::max(maxMs_[l.op], l.ms);
        if (FAILED(l.hr)) ++failedByCode_[Hex(l.hr) + " " + l.op];
        const bool acked = isAcked(l);
        if (l.op == "add" || l.op == "find") {
          if (l.name[0] == 's' && acked && (l.hr == S_OK || (l.op == "add" && l.hr == S_FALSE))) {
            const auto [it, fresh] = sharedSeen.emplace(l.name, l.id);
            if (!fresh && it->second != l.id) {
              Fail(l.name + " acknowledged as " + std::to_string(it->second) + " and as " +
                   std::to_string(l.id));
            }
          }
          if (l.op == "add" && l.hr == S_OK) {
            ++changes_;
            if (l.name[0] == 'p') {
              History& h = own[{l.thread, l.id}];
              h = History{};
              h.name = l.name;
              h.names = {l.name};
              h.flags = {false};
              h.added = acked;
            }
            if (acked) {
              ++ackedChanges_;
              const auto [it, fresh] = ackedAdds.emplace(l.id, l.name);
              if (!fresh && purgeAttempted.count(l.id) == 0) {
                Fail("identifier " + std::to_string(l.id) + " acknowledged for " + it->second +
                     " and for " + l.name);
              }
            }
          }
          continue;
        }
        if (l.op == "flush" || l.op == "isdeleted") continue;
        auto hit = own.find({l.thread, l.id});
        if (hit == own.end()) continue;
        History& h = hit->second;
        if (SUCCEEDED(l.hr)) ++changes_;
        if (acked && SUCCEEDED(l.hr)) ++ackedChanges_;
        // A failed change may still be in the table and saved later: it counts as attempted.
        if (l.op == "purge") {
          if (acked && SUCCEEDED(l.hr)) h.purgeAcked = true;
          if (acked && SUCCEEDED(l.hr)) h.flags = {true};
          else h.flags.insert(true);
        } else if (l.op == "delete" || l.op == "restore") {
          const bool flag = l.op == "delete";
          if (acked && SUCCEEDED(l.hr) && !(l.op == "restore" && l.hr == S_FALSE)) h.flags = {flag};
          else h.flags.insert(flag);
        } else if (l.op == "update") {
          if (acked && l.hr == S_OK) h.names = {l.name};
          else h.names.insert(l.name);
        }
      }
      // An intent without a result (the kill came during the call) is an attempt too; each
      // thread's results follow its intents one for one.
      std::map<int, const Line*> pending;
      for (const Line& l : j.lines) pending[l.thread] = l.kind == 'I' ? &l : nullptr;
      for (const auto& [thread, intent] : pending) {
        if (intent == nullptr) continue;
        const Line& l = *intent;
        auto hit = own.find({l.thread, l.id});
        if (hit == own.end()) continue;
        if (l.op == "purge" || l.op == "delete") hit->second.flags.insert(true);
        if (l.op == "restore") hit->second.flags.insert(false);
        if (l.op == "update") hit->second.names.insert(l.name);
      }
      for (const auto& [key, h] : own) {
        const uint64_t id = key.second;
        if (!h.added) continue;
        const auto it = byId.find(id);
        if (h.purgeAcked) {
          // A purged identifier that was the highest in the file may be handed out again.
          if (it != byId.end() && h.names.count(it->second.name) != 0) Fail("purged " + h.name + " (" + std::to_string(id) + ") is in the file");
          continue;
        }
        if (it == byId.end()) {
          if (purgeAttempted.count(id) == 0) Fail("acknowledged " + h.name + " (" + std::to_string(id) + ") is not in the file");
          continue;
        }
        // A purge of the identifier that was saved (its child killed before it wrote the
        // result) frees it: as the highest in the file it may be handed out again.
        if (purgeAttempted.count(id) != 0) continue;
        if (h.names.count(it->second.name) == 0) {
          Fail(std::to_string(id) + " is named " + it->second.name + ", not " + *h.names.begin());
        }
        if (h.flags.count(it->second.deleted) == 0) {
          Fail(std::to_string(id) + " (" + h.name + ") has the deleted flag " +
               (it->second.deleted ? "set" : "clear"));
        }
      }
    }
    for (const auto& [name, ids] : liveByName) {
      if (name[0] == 's' && ids.size() > 1) Fail(name + " is in the file " + std::to_string(ids.size()) + " times");
    }
    for (const auto& [name, id] : sharedSeen) {
      const auto it = liveByName.find(name);
      if (it == liveByName.end() || it->second.front() != id) {
        Fail(name + " acknowledged as " + std::to_string(id) + " but the file holds " +
             (it == liveByName.end() ? std::string("none") : std::to_string(it->second.front())));
      }
    }
  }

  void Report() const {
    std::printf("results %llu, changes %llu, acknowledged changes %llu\n",
                static_cast<unsigned long long>(results_), static_cast<unsigned long long>(changes_),
                static_cast<unsigned long long>(ackedChanges_));
    std::printf("longest operation (ms):");
    for (const auto& [op, ms] : maxMs_) std::printf(" %s %ld", op.c_str(), ms);
    std::printf("\n");
    for (const auto& [code, n] : failedByCode_) std::printf("failed %s: %d\n", code.c_str(), n);
  }

 private:
  std::vector<ChildJournal> journals_;
  uint64_t results_ = 0, changes_ = 0, ackedChanges_ = 0;
  std::map<std::string, long> maxMs_;
  std::map<std::string, int> failedByCode_;
  bool perThread_;
};

bool ReadFileRecords(const std::u16string& folder, std::vector<FileRecord>& out) {
  const kiv::DataFilePaths paths = kiv::DataFilePaths::In(folder);
  kiv::CDataFileReader reader;
  if (FAILED(reader.Open(paths.data))) return false;
  kiv::CUidRecordTable table;
  plat::CriticalSectionLock lock(table.tableLock);
  if (FAILED(reader.AppendRecords(table))) return false;
  for (const kiv::UidRecord& r : table.Records()) {
    out.push_back({r.id, plat::Utf16ToUtf8(std::u16string(r.name)), r.deleted});
  }
  return true;
}

int Run(int procs, int ops, int kills, unsigned seed, int threads, const std::string& folder) {
  plat::CreateDirectoryW(Wide(folder).c_str(), nullptr);
  std::mt19937 random(seed);
  struct Running {
    std::unique_ptr<kivtest::ChildProcess> process;
    unsigned seed;
  };
  std::vector<Running> running;
  std::vector<std::string> journals;
  unsigned nextSeed = seed * 1000u + 1u;
  int killed = 0, endedNormally = 0, endedBadly = 0;
  auto start = [&] {
    const unsigned s = nextSeed++;
    const std::string journal = folder + "journal-" + std::to_string(s) + ".txt";
    journals.push_back(journal);
    auto p = std::make_unique<kivtest::ChildProcess>(
        std::vector<std::string>{"child", folder, journal, std::to_string(s), std::to_string(ops),
                                 std::to_string(threads)},
        "store_stress");
    if (!p->Started()) std::printf("a child did not start\n");
    running.push_back({std::move(p), s});
  };
  const auto began = Clock::now();
  for (int i = 0; i < procs; ++i) start();
  auto nextKill = Clock::now() + std::chrono::milliseconds(20 + random() % 280);
  while (!running.empty()) {
    for (size_t i = 0; i < running.size();) {
      const int code = running[i].process->Wait(0);
      if (code < 0) {
        ++i;
        continue;
      }
      if (code == 0) {
        ++endedNormally;
      } else {
        ++endedBadly;
        std::printf("child %u ended with %d\n", running[i].seed, code);
      }
      running.erase(running.begin() + static_cast<long>(i));
      if (killed < kills) start();
    }
    if (killed < kills && !running.empty() && Clock::now() >= nextKill) {
      const size_t victim = random() % running.size();
      running[victim].process->Kill();
      running.erase(running.begin() + static_cast<long>(victim));
      ++killed;
      start();
      nextKill = Clock::now() + std::chrono::milliseconds(20 + random() % 280);
    }
    plat::Sleep(5);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  std::printf("children %zu: killed %d, ended normally %d, ended otherwise %d, %.1f s\n",
              journals.size(), killed, endedNormally, endedBadly, seconds);

  std::vector<ChildJournal> parsed;
  for (const std::string& j : journals) parsed.push_back(ParseJournal(ReadAll(Wide(j))));
  std::vector<FileRecord> file;
  Checker checker(std::move(parsed), threads < 0);
  const std::u16string wideFolder = Wide(folder);
  if (!ReadFileRecords(wideFolder, file)) checker.Fail("the data file cannot be read");
  {
    kiv::CKivUidTsbDataMgr store(wideFolder);
    if (store.Load() != S_FALSE) checker.Fail("the data file does not load");
    std::vector<uint64_t> live, deleted;
    store.GetUidList(&live);
    store.GetDeletedUidList(&deleted);
    if (live.size() + deleted.size() != file.size()) checker.Fail("the store lists another count than the file holds");
  }
  checker.Run(file);
  std::printf("records in the file %zu\n", file.size());
  checker.Report();
  if (endedBadly > 0) checker.Fail(std::to_string(endedBadly) + " children reported a failed call");
  std::printf("%s: %d check failures\n", checker.failures == 0 ? "PASS" : "FAIL", checker.failures);
  return checker.failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const std::string command = argv[1];
  if (command == "child" && argc == 7) {
    return Child(argv[2], argv[3], static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)),
                 std::atoi(argv[5]), std::atoi(argv[6]));
  }
  if (command == "run" && argc >= 6) {
    const int threads = argc >= 7 ? std::atoi(argv[6]) : 2;
    const std::string folder = argc >= 8 ? argv[7] : "C:\\kivstress\\";
    return Run(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
               static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10)), threads, folder);
  }
  std::fprintf(stderr, "usage: store_stress run PROCS OPS KILLS SEED [THREADS [FOLDER]]\n");
  return 100;
}
