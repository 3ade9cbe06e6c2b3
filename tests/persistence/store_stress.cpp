// A stress run of many processes sharing the one data file, some of them killed at random
// moments and some inside a save, with a check of the file at the end.
//
//   store_stress run PROCS OPS KILLS SEED [MODE [FOLDER [PAUSE]]]
//     keeps PROCS child processes working, each making OPS operations and then ending
//     normally; kills a random child every 20 to PAUSE ms (default 300; SIGKILL or
//     TerminateProcess) and starts another in its place until KILLS children were killed or
//     ended inside a save; then lets the others end, and checks the data file against what
//     the children's journals say they were told. Exit 0 when every check held.
//     MODE "com" or "comN": the controller registers the component server library with its
//     own DllRegisterServer, and every child is a client of it: CoCreateInstance of
//     CLSID_KivUidTsb, whose one shared object its N threads (default 2) call; the data file
//     is the machine's. MODE a number N: each child has a data manager of its own on the data
//     folder FOLDER (default C:\kivstress\) with N threads on it (-N: each thread with a
//     data manager of its own). FOLDER holds the journals in every mode.
//     Every other kill waits (up to 300 ms) for a moment when the save mutex is held and the
//     victim has a change in flight. Where the fault seam reaches the data manager (direct
//     mode; the component on POSIX) a quarter of the children end themselves inside a save,
//     at a copy or a rename of its rotation (the fault seam's kExitProcess), holding the save
//     mutex.
//   store_stress child FOLDER JOURNAL SEED OPS MODE EXITAT
//     one child: random adds (of its own names and of names that every child adds), finds,
//     deletes, purges, restores, updates and flushes. Each thread works on identifiers of its
//     own. Every operation writes an intent line to JOURNAL before it starts and a result
//     line once it returned (a write reaches the file before the next operation, so a killed
//     child's journal is complete up to its last result). "END" follows the store's end.
//   store_stress check-self
//     the checker on made-up journals and files, one fault each.
//
// What the check holds the file to:
//  - it loads, the check of kivuid check finds nothing in it, and no identifier is in it
//    twice;
//  - a change is acknowledged when a flush that began after its result line succeeded (any
//    thread's flush when the threads share one store), or when its child wrote END; an
//    acknowledged add is in the file (unless a purge of it was attempted), with the
//    acknowledged name or a later attempted one, and the deleted flag of the last
//    acknowledged change of that flag or of a later attempted one; an acknowledged purge is
//    not in the file; no two acknowledged adds made a new record with one identifier;
//  - a shared name is in the file at most once, and every acknowledged add or find of it
//    gave the identifier the file holds for it;
//  - the watchdog: no call took more than 2 s, and no operation was in flight for longer.
//    An identifier given to a process killed before its save may be handed out again (saves
//    are deferred by design), and so may the identifier of a purged record.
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
#include "kivuid/data_check.h"
#include "persistence/data_mgr.h"
#include "persistence/named_object_access.h"
#include "platform/automation.h"
#include "platform/class_loader.h"
#include "platform/com.h"
#include "platform/critical_section.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/module.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "server/ikiv_uid_tsb.h"
#include "tests/support/child_process.h"
#include "thread/plugin_handle.h"

namespace {

constexpr DATE kTime1 = 45000.25;
constexpr DATE kTime2 = 45001.5;
constexpr int kSharedNames = 40;
// The watchdog: no call waits longer for the store, and no operation stays in flight longer.
constexpr long kLongestWaitMs = 2000;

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

// The calls a child makes, either on a data manager of its own or through the component's
// shared object, as every client gets it (CoCreateInstance of CLSID_KivUidTsb).
class StoreCalls {
 public:
  virtual ~StoreCalls() = default;
  virtual HRESULT Add(const std::string& name, uint64_t* id) = 0;
  virtual HRESULT Find(const std::string& name, uint64_t* id) = 0;
  virtual HRESULT Delete(uint64_t id, bool purge) = 0;
  virtual HRESULT Restore(uint64_t id) = 0;
  virtual HRESULT Update(uint64_t id, const std::string& name, uint64_t* out) = 0;
  virtual HRESULT IsDeleted(uint64_t id, bool* deleted) = 0;
  virtual HRESULT Flush() = 0;
};

class DirectCalls : public StoreCalls {
 public:
  explicit DirectCalls(const std::string& folder) : store_(Wide(folder)) {}
  HRESULT Add(const std::string& name, uint64_t* id) override {
    return store_.AddUid(1, Wide(name), kTime1, kTime2, id);
  }
  HRESULT Find(const std::string& name, uint64_t* id) override {
    return store_.FindUid(1, Wide(name), kTime1, id);
  }
  HRESULT Delete(uint64_t id, bool purge) override { return store_.DeleteUid(id, purge); }
  HRESULT Restore(uint64_t id) override { return store_.SetUidState(id, 1, 0); }
  HRESULT Update(uint64_t id, const std::string& name, uint64_t* out) override {
    return store_.UpdateUid(id, 1, Wide(name), 0.0, out);
  }
  HRESULT IsDeleted(uint64_t id, bool* deleted) override {
    int32_t flag = 0;
    const HRESULT hr = store_.IsUidDeleted(id, &flag);
    *deleted = flag != 0;
    return hr;
  }
  HRESULT Flush() override { return store_.Flush(); }

 private:
  kiv::CKivUidTsbDataMgr store_;
};

// A BSTR freed with its holder.
class Text {
 public:
  explicit Text(const std::string& text) : b_(plat::SysAllocString(Wide(text).c_str())) {}
  ~Text() { plat::SysFreeString(b_); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  BSTR Get() const { return b_; }

 private:
  BSTR b_;
};

// The reference is released with the holder; every thread of the child calls the one object.
class ComponentCalls : public StoreCalls {
 public:
  explicit ComponentCalls(IKivUidTsb* object) : object_(object) {}
  ~ComponentCalls() override { object_->Release(); }
  ComponentCalls(const ComponentCalls&) = delete;
  ComponentCalls& operator=(const ComponentCalls&) = delete;
  HRESULT Add(const std::string& name, uint64_t* id) override {
    LONGLONG out = 0;
    const HRESULT hr = object_->AddUid(0, 1, Text(name).Get(), kTime1, kTime2, &out);
    *id = static_cast<uint64_t>(out);
    return hr;
  }
  HRESULT Find(const std::string& name, uint64_t* id) override {
    LONGLONG out = 0;
    const HRESULT hr = object_->FindUid(0, 1, Text(name).Get(), kTime1, &out);
    *id = static_cast<uint64_t>(out);
    return hr;
  }
  HRESULT Delete(uint64_t id, bool purge) override {
    return object_->DeleteUid(static_cast<LONGLONG>(id), purge ? VARIANT_TRUE : VARIANT_FALSE);
  }
  HRESULT Restore(uint64_t id) override {
    return object_->SetUidState(static_cast<LONGLONG>(id), 1, 0);
  }
  HRESULT Update(uint64_t id, const std::string& name, uint64_t* out) override {
    LONGLONG found = 0;
    const HRESULT hr =
        object_->UpdateUid(static_cast<LONGLONG>(id), 1, Text(name).Get(), 0.0, &found);
    *out = static_cast<uint64_t>(found);
    return hr;
  }
  HRESULT IsDeleted(uint64_t id, bool* deleted) override {
    LONG flag = 0;
    const HRESULT hr = object_->IsUidDeleted(static_cast<LONGLONG>(id), &flag);
    *deleted = flag != 0;
    return hr;
  }
  HRESULT Flush() override {
    VARIANT reserved;
    plat::VariantInit(&reserved);
    return object_->Flush(&reserved);
  }

 private:
  IKivUidTsb* object_;
};

// COM for the calling thread (a no-op where the platform needs none), undone with the holder.
class ComThread {
 public:
  ComThread() : hr_(plat::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComThread() {
    if (SUCCEEDED(hr_)) plat::CoUninitialize();
  }
  ComThread(const ComThread&) = delete;
  ComThread& operator=(const ComThread&) = delete;
  HRESULT Result() const { return hr_; }

 private:
  HRESULT hr_;
};

struct OwnRecord {
  uint64_t id;
  std::string name;
  bool deleted = false;
  bool purged = false;
};

bool IsChange(const std::string& op) {
  return op == "add" || op == "delete" || op == "purge" || op == "restore" || op == "update" ||
         op == "flush";
}

// Every operation writes its intent line before the call, so that the controller sees from the
// journal's tail what each thread is in (kills timed at a save, the hang watchdog).
void ChildThread(StoreCalls& store, Journal& journal, unsigned seed, int thread, int ops,
                 std::atomic<int>& unexpected) {
  ComThread com;
  std::mt19937 random(seed * 7919u + static_cast<unsigned>(thread));
  std::vector<OwnRecord> own;
  int next = 0;
  const std::string prefix = "p" + std::to_string(seed) + "-" + std::to_string(thread) + "-";
  auto intent = [&](const char* op, uint64_t id, const std::string& name) {
    return journal.Write("I", std::to_string(thread) + "\t" + op + "\t" + std::to_string(id) +
                                  "\t" + name);
  };
  auto result = [&](const char* op, uint64_t id, const std::string& name, HRESULT hr,
                    Clock::time_point start, uint64_t seq = 0) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // The last field: when the call began, in ms of the steady clock (one clock for every
    // process of the machine), to line up the journals when a wait was long.
    const auto began =
        std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count();
    journal.Write("R", std::to_string(thread) + "\t" + op + "\t" + std::to_string(id) + "\t" +
                           name + "\t" + Hex(hr) + "\t" + std::to_string(ms) + "\t" +
                           std::to_string(began),
                  seq);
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
      intent("add", 0, name);
      uint64_t id = 0;
      const auto start = Clock::now();
      const HRESULT hr = store.Add(name, &id);
      result("add", id, name, hr, start);
      if (hr == S_OK) own.push_back({id, name});
    } else if (roll < 45) {
      const std::string name = "s" + std::to_string(random() % kSharedNames);
      intent("add", 0, name);
      uint64_t id = 0;
      const auto start = Clock::now();
      const HRESULT hr = store.Add(name, &id);
      result("add", id, name, hr, start);
    } else if (roll < 60) {
      const std::string name = "s" + std::to_string(random() % kSharedNames);
      intent("find", 0, name);
      uint64_t id = 0;
      const auto start = Clock::now();
      const HRESULT hr = store.Find(name, &id);
      result("find", id, name, hr, start);
    } else if (roll < 92) {
      OwnRecord* r = pickOwn();
      if (r == nullptr) continue;
      const unsigned what = random() % 4;
      const char* op = what == 0 ? "delete" : what == 1 ? "purge" : what == 2 ? "restore" : "update";
      std::string name = r->name;
      if (what == 3) name = r->name.substr(0, r->name.find('u')) + "u" + std::to_string(i);
      intent(op, r->id, name);
      const auto start = Clock::now();
      HRESULT hr = S_OK;
      uint64_t out = r->id;
      if (what == 0) hr = store.Delete(r->id, false);
      if (what == 1) hr = store.Delete(r->id, true);
      if (what == 2) hr = store.Restore(r->id);
      if (what == 3) hr = store.Update(r->id, name, &out);
      result(op, r->id, name, hr, start);
      if (SUCCEEDED(hr)) {
        if (what == 0) r->deleted = true;
        if (what == 1) r->purged = true;
        if (what == 2 && hr == S_OK) r->deleted = false;
        if (what == 3 && hr == S_OK) r->name = name;
      }
    } else if (roll < 97) {
      OwnRecord* r = pickOwn();
      if (r == nullptr) continue;
      intent("isdeleted", r->id, r->name);
      bool deleted = false;
      const auto start = Clock::now();
      const HRESULT hr = store.IsDeleted(r->id, &deleted);
      result("isdeleted", r->id, r->name, hr, start);
      if (hr == S_OK && deleted != r->deleted) {
        std::fprintf(stderr, "child %u: %s reads %s deleted\n", seed, r->name.c_str(),
                     deleted ? "" : "not");
        ++unexpected;
      }
    } else {
      // The flush's result line carries the seq of its intent: it acknowledges every change
      // whose result line came before that intent.
      const uint64_t seq = intent("flush", 0, "-");
      const auto start = Clock::now();
      const HRESULT hr = store.Flush();
      result("flush", 0, "-", hr, start, seq);
    }
  }
}

// mode: a number of threads, each on the one data manager of the process (negative: each
// with a data manager of its own); or "com" / "comN": N threads (default 2) calling the
// component's one shared object of the process.
// exitAt "CALL:N" (or "-"): the process ends at once (exit code kExitProcessCode, no cleanup)
// at the (N+1)th platform call CALL of its data manager, one made only inside a save, while it
// holds the save mutex.
int Child(const std::string& folder, const std::string& journalPath, unsigned seed, int ops,
          const std::string& mode, const std::string& exitAt) {
  Journal journal(Wide(journalPath));
  if (!journal.Valid()) return 2;
  std::unique_ptr<plat::fault::ScopedFault> exitPoint;
  const size_t colon = exitAt.find(':');
  if (colon != std::string::npos) {
    static std::string call;
    call = exitAt.substr(0, colon);
    exitPoint = std::make_unique<plat::fault::ScopedFault>(
        call.c_str(), plat::fault::kExitProcess, std::strtoull(exitAt.c_str() + colon + 1, nullptr, 10));
  }
  std::atomic<int> unexpected{0};
  const bool component = mode.rfind("com", 0) == 0;
  int threads = component ? (mode.size() > 3 ? std::atoi(mode.c_str() + 3) : 2) : std::atoi(mode.c_str());
  const bool separate = !component && threads < 0;
  if (separate) threads = -threads;
  if (threads <= 0) return 2;
  {
    ComThread com;
    std::vector<std::unique_ptr<StoreCalls>> stores;
    if (component) {
      IKivUidTsb* object = nullptr;
      const HRESULT hr = plat::CoCreateInstance(CLSID_KivUidTsb, nullptr, CLSCTX_INPROC_SERVER,
                                                IID_IKivUidTsb, reinterpret_cast<void**>(&object));
      if (FAILED(hr)) {
        std::fprintf(stderr, "child %u: CoCreateInstance: %s\n", seed, Hex(hr).c_str());
        return 3;
      }
      stores.push_back(std::make_unique<ComponentCalls>(object));
    } else {
      for (int t = 0; t < (separate ? threads : 1); ++t) {
        stores.push_back(std::make_unique<DirectCalls>(folder));
      }
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        ChildThread(*stores[separate ? t : 0], journal, seed, t, ops / threads, unexpected);
      });
    }
    for (auto& w : workers) w.join();
    // The end saves what is pending; the watchdog sees it as an operation too.
    const uint64_t seq = journal.Write("I", "-1\tend\t0\t-");
    const auto start = Clock::now();
    stores.clear();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    journal.Write("R", "-1\tend\t0\t-\t00000000\t" + std::to_string(ms), seq);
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
  // Of the failures: acknowledged changes not in the file, identifiers given twice, waits for
  // the store of more than kLongestWaitMs.
  int lost = 0, duplicates = 0, longWaits = 0;

  void Fail(const std::string& what) {
    if (++failures <= 40) std::printf("FAIL: %s\n", what.c_str());
  }
  void Lost(const std::string& what) {
    ++lost;
    Fail(what);
  }
  void Duplicate(const std::string& what) {
    ++duplicates;
    Fail(what);
  }
  long LongestWait() const {
    long ms = 0;
    for (const auto& [op, m] : maxMs_) ms = std::max(ms, m);
    return ms;
  }

  void Run(const std::vector<FileRecord>& file) {
    std::map<uint64_t, FileRecord> byId;
    std::map<std::string, std::vector<uint64_t>> liveByName;
    for (const FileRecord& r : file) {
      if (!byId.emplace(r.id, r).second) Duplicate("identifier " + std::to_string(r.id) + " twice in the file");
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
        if (l.ms > kLongestWaitMs) {
          ++longWaits;
          Fail(l.op + " of " + l.name + " waited " + std::to_string(l.ms) + " ms for the store");
        }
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
              // Two acknowledged new records with one identifier (the same name included: a
              // shared name added anew while its record was in the file).
              if (!fresh && purgeAttempted.count(l.id) == 0) {
                Duplicate("identifier " + std::to_string(l.id) + " acknowledged for " +
                          it->second + " and for " + l.name);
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
          if (it != byId.end() && h.names.count(it->second.name) != 0) Lost("purged " + h.name + " (" + std::to_string(id) + ") is in the file");
          continue;
        }
        if (it == byId.end()) {
          if (purgeAttempted.count(id) == 0) Lost("acknowledged " + h.name + " (" + std::to_string(id) + ") is not in the file");
          continue;
        }
        // A purge of the identifier that was saved (its child killed before it wrote the
        // result) frees it: as the highest in the file it may be handed out again.
        if (purgeAttempted.count(id) != 0) continue;
        if (h.names.count(it->second.name) == 0) {
          Lost(std::to_string(id) + " is named " + it->second.name + ", not " + *h.names.begin());
        }
        if (h.flags.count(it->second.deleted) == 0) {
          Lost(std::to_string(id) + " (" + h.name + ") has the deleted flag " +
               (it->second.deleted ? "set" : "clear"));
        }
      }
    }
    for (const auto& [name, ids] : liveByName) {
      if (name[0] == 's' && ids.size() > 1) Duplicate(name + " is in the file " + std::to_string(ids.size()) + " times");
    }
    for (const auto& [name, id] : sharedSeen) {
      const auto it = liveByName.find(name);
      if (it == liveByName.end() || it->second.front() != id) {
        Lost(name + " acknowledged as " + std::to_string(id) + " but the file holds " +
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

// The last line of each thread found in the journal's tail (a line cut by a write in progress
// is not read).
std::map<int, Line> LastLines(const std::string& journalPath) {
  std::map<int, Line> last;
  HANDLE h = plat::CreateFileW(Wide(journalPath).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last;
  const DWORD size = plat::GetFileSize(h, nullptr);
  const DWORD from = size > 4096 ? size - 4096 : 0;
  std::string tail(size - from, '\0');
  DWORD got = 0;
  if (size != INVALID_FILE_SIZE && !tail.empty() &&
      plat::SetFilePointer(h, static_cast<LONG>(from), nullptr, FILE_BEGIN) == from &&
      plat::ReadFile(h, tail.data(), static_cast<DWORD>(tail.size()), &got, nullptr)) {
    tail.resize(got);
    const size_t first = from == 0 ? 0 : tail.find('\n') + 1;
    const size_t end = tail.rfind('\n');
    if (first != std::string::npos + 1 && end != std::string::npos && end >= first) {
      for (const Line& l : ParseJournal(tail.substr(first, end + 1 - first)).lines) {
        last[l.thread] = l;
      }
    }
  }
  plat::CloseHandle(h);
  return last;
}

#if defined(_WIN32)
#define KIV_ENTRY_API STDAPICALLTYPE
#else
#define KIV_ENTRY_API
#endif

// Registers the component server library machine-wide with its own DllRegisterServer, as the
// platform's registration tool does.
HRESULT RegisterServerLibrary() {
  std::string path = KIV_SERVER_LIBRARY;
#if defined(_WIN32)
  path = "Z:" + path;
  std::replace(path.begin(), path.end(), '/', '\\');
#endif
  HMODULE module = plat::LoadLibraryExW(Wide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  typedef HRESULT(KIV_ENTRY_API * RegisterFn)();
  const auto entry = plat::GetProcAddressAs<RegisterFn>(module, "DllRegisterServer");
  const HRESULT hr = entry != nullptr ? entry() : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  plat::FreeLibrary(module);
  return hr;
}

// mode: see Child. Component mode registers the server library and works on the machine's
// data folder; `folder` then holds the journals only.
int Run(int procs, int ops, int kills, unsigned seed, const std::string& mode,
        const std::string& folder, unsigned killPauseMs) {
  plat::CreateDirectoryW(Wide(folder).c_str(), nullptr);
  const bool component = mode.rfind("com", 0) == 0;
  ComThread com;
  if (component) {
    const HRESULT hr = RegisterServerLibrary();
    if (FAILED(hr)) {
      std::printf("FAIL: registering the server library: %s\n", Hex(hr).c_str());
      return 1;
    }
  }
  // The save mutex as the data managers name it: the controller looks whether it is held
  // (a zero wait) to time kills inside a save.
  kiv::CNamedObjectAccess mutexAccess(MUTEX_MODIFY_STATE);
  kiv::CPluginMutex saveMutex;
  saveMutex.Create(mutexAccess.Attributes(), u"Global\\KivUidTsbData_Mut_Save", mutexAccess.Rights());

  std::mt19937 random(seed);
  struct InFlight {
    uint64_t seq;
    Clock::time_point since;
    std::string what;
    bool reported = false;
  };
  struct Running {
    std::unique_ptr<kivtest::ChildProcess> process;
    unsigned seed;
    std::string journal;
    // The watchdog: the operations in flight (thread -> seq of the intent) and since when.
    std::map<int, InFlight> inFlight;
  };
  std::vector<Running> running;
  std::vector<std::string> journals;
  unsigned nextSeed = seed * 1000u + 1u;
  int killed = 0, killedAtSave = 0, exitedInSave = 0, endedNormally = 0, endedBadly = 0;
  int hangs = 0;
  // Where the fault seam reaches the data manager (its own in direct mode; the component's
  // on POSIX, where the platform layer is one shared library), every fourth child ends
  // itself inside one of its saves, between the copy or the renames of the rotation.
#if defined(_WIN32)
  const bool exitPoints = !component;
#else
  const bool exitPoints = true;
#endif
  auto start = [&] {
    const unsigned s = nextSeed++;
    const std::string journal = folder + "journal-" + std::to_string(s) + ".txt";
    journals.push_back(journal);
    std::string exitAt = "-";
    if (exitPoints && killed + exitedInSave < kills && random() % 4 == 0) {
      exitAt = std::string(random() % 2 == 0 ? "MoveFileExW" : "CopyFileW") + ":" +
               std::to_string(random() % (static_cast<unsigned>(ops) / 8 + 1));
    }
    auto p = std::make_unique<kivtest::ChildProcess>(
        std::vector<std::string>{"child", folder, journal, std::to_string(s), std::to_string(ops),
                                 mode, exitAt},
        "store_stress");
    if (!p->Started()) std::printf("a child did not start\n");
    running.push_back({std::move(p), s, journal, {}});
  };
  // A change (or flush) of the child in flight, per its journal.
  auto changeInFlight = [&](const Running& r) {
    for (const auto& [thread, l] : LastLines(r.journal)) {
      if (l.kind == 'I' && (IsChange(l.op) || l.op == "end")) return true;
    }
    return false;
  };
  auto saveMutexHeld = [&] {
    kiv::CPluginMutexLock probe(&saveMutex);
    return probe.LockResult(0) == WAIT_TIMEOUT;
  };
  const auto began = Clock::now();
  for (int i = 0; i < procs; ++i) start();
  auto pause = [&] { return std::chrono::milliseconds(20 + random() % (killPauseMs - 19)); };
  auto nextKill = Clock::now() + pause();
  auto nextWatch = Clock::now();
  while (!running.empty()) {
    for (size_t i = 0; i < running.size();) {
      const int code = running[i].process->Wait(0);
      if (code < 0) {
        ++i;
        continue;
      }
      if (code == 0) {
        ++endedNormally;
      } else if (code == plat::fault::kExitProcessCode) {
        ++exitedInSave;
      } else {
        ++endedBadly;
        std::printf("child %u ended with %d\n", running[i].seed, code);
      }
      running.erase(running.begin() + static_cast<long>(i));
      if (killed + exitedInSave < kills) start();
    }
    if (Clock::now() >= nextWatch) {
      // An operation in flight for longer than kLongestWaitMs is a hang; one in flight for
      // ten times as long will not end: its child is ended so that the run ends.
      const auto now = Clock::now();
      for (size_t i = 0; i < running.size();) {
        Running& r = running[i];
        std::map<int, InFlight> still;
        bool stuck = false;
        const std::map<int, Line> last = LastLines(r.journal);
        // A thread in flight whose intent the other threads' lines pushed out of the tail
        // is in flight still.
        for (const auto& [thread, f] : r.inFlight) {
          if (last.count(thread) == 0) still[thread] = f;
        }
        for (const auto& [thread, l] : last) {
          if (l.kind != 'I') continue;
          const auto was = r.inFlight.find(thread);
          still[thread] = was != r.inFlight.end() && was->second.seq == l.seq
                              ? was->second
                              : InFlight{l.seq, now, l.op + " of " + l.name};
        }
        for (auto& [thread, f] : still) {
          const long ms = static_cast<long>(
              std::chrono::duration_cast<std::chrono::milliseconds>(now - f.since).count());
          if (ms > kLongestWaitMs && !f.reported) {
            f.reported = true;
            ++hangs;
            std::printf("HANG: child %u, %s in flight for more than %ld ms\n", r.seed,
                        f.what.c_str(), kLongestWaitMs);
          }
          if (ms > 10 * kLongestWaitMs) stuck = true;
        }
        r.inFlight = std::move(still);
        if (stuck) {
          std::printf("HANG: child %u ended after %ld ms in one operation\n", r.seed, 10 * kLongestWaitMs);
          r.process->Kill();
          running.erase(running.begin() + static_cast<long>(i));
          ++endedBadly;
          continue;
        }
        ++i;
      }
      nextWatch = now + std::chrono::milliseconds(100);
    }
    if (killed + exitedInSave < kills && !running.empty() && Clock::now() >= nextKill) {
      // Every other kill waits (up to 300 ms) for a moment when the save mutex is held and the
      // victim has a change in flight: a kill inside its save or while it waits for one.
      size_t victim = random() % running.size();
      bool atSave = false;
      if (random() % 2 == 0) {
        const auto until = Clock::now() + std::chrono::milliseconds(300);
        while (!atSave && Clock::now() < until) {
          const size_t first = random() % running.size();
          for (size_t k = 0; k < running.size() && !atSave; ++k) {
            const size_t c = (first + k) % running.size();
            if (changeInFlight(running[c]) && saveMutexHeld()) {
              victim = c;
              atSave = true;
            }
          }
          if (!atSave) plat::Sleep(1);
        }
      }
      running[victim].process->Kill();
      running.erase(running.begin() + static_cast<long>(victim));
      ++killed;
      if (atSave) ++killedAtSave;
      start();
      nextKill = Clock::now() + pause();
    }
    plat::Sleep(5);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  std::printf("children %zu: killed %d (%d while the save mutex was held and the victim had a "
              "change in flight), ended inside a save at a fault point %d, ended normally %d, "
              "ended otherwise %d, hangs %d, %.1f s\n",
              journals.size(), killed, killedAtSave, exitedInSave, endedNormally, endedBadly,
              hangs, seconds);

  std::vector<ChildJournal> parsed;
  for (const std::string& j : journals) parsed.push_back(ParseJournal(ReadAll(Wide(j))));
  std::vector<FileRecord> file;
  Checker checker(std::move(parsed), !component && std::atoi(mode.c_str()) < 0);
  std::u16string dataFolder = Wide(folder);
  if (component) dataFolder = kiv::CKivUidTsbDataMgr().DataFolder();
  if (!ReadFileRecords(dataFolder, file)) checker.Fail("the data file cannot be read");
  {
    kiv::CKivUidTsbDataMgr store(dataFolder);
    if (store.Load() != S_FALSE) checker.Fail("the data file does not load");
    std::vector<uint64_t> live, deleted;
    store.GetUidList(&live);
    store.GetDeletedUidList(&deleted);
    if (live.size() + deleted.size() != file.size()) checker.Fail("the store lists another count than the file holds");
  }
  {
    // The check that kivuid check makes: every line as a save writes it, in ascending order,
    // no identifier twice.
    const kiv::cli::DataFileCheck check =
        kiv::cli::CheckDataFile(ReadAll(kiv::DataFilePaths::In(dataFolder).data));
    if (check.records != file.size()) checker.Fail("the file check counts " + std::to_string(check.records) + " records");
    for (const kiv::cli::Finding& f : check.findings) {
      checker.Fail("file check: " + plat::Utf16ToUtf8(kiv::cli::FindingName(f.kind)) + " line " +
                   std::to_string(f.line) + ": " + plat::Utf16ToUtf8(f.detail));
    }
  }
  checker.Run(file);
  std::printf("records in the file %zu\n", file.size());
  checker.Report();
  if (endedBadly > 0) checker.Fail(std::to_string(endedBadly) + " children reported a failed call");
  if (hangs > 0) checker.Fail(std::to_string(hangs) + " operations in flight for more than 2 s");
  std::printf("lost changes %d, duplicate identifiers %d, waits over %ld ms %d, hangs %d, "
              "longest wait %ld ms\n",
              checker.lost, checker.duplicates, kLongestWaitMs, checker.longWaits, hangs,
              checker.LongestWait());
  std::printf("%s: %d check failures\n", checker.failures == 0 ? "PASS" : "FAIL", checker.failures);
  return checker.failures == 0 ? 0 : 1;
}

// The checker against journals and files made up for it: each case holds one fault the
// checker must name, and the last none. Exit 0 when it told every case right.
int CheckSelf() {
  struct Case {
    const char* what;
    const char* journal;  // lines as a child writes them, "|" for the line end
    std::vector<FileRecord> file;
    int lost, duplicates, longWaits;
  };
  const std::vector<Case> cases = {
      {"sound", "I\t1\t0\tadd\t0\tp1-0-0|R\t2\t0\tadd\t5\tp1-0-0\t00000000\t3|END|",
       {{5, "p1-0-0", false}}, 0, 0, 0},
      {"an add of an ended child missing", "I\t1\t0\tadd\t0\tp1-0-0|R\t2\t0\tadd\t5\tp1-0-0\t00000000\t3|END|",
       {}, 1, 0, 0},
      {"a flushed delete missing",
       "I\t1\t0\tadd\t0\tp1-0-0|R\t2\t0\tadd\t5\tp1-0-0\t00000000\t3|I\t3\t0\tdelete\t5\tp1-0-0|"
       "R\t4\t0\tdelete\t5\tp1-0-0\t00000000\t3|I\t5\t1\tflush\t0\t-|R\t5\t1\tflush\t0\t-\t00000000\t3|",
       {{5, "p1-0-0", false}}, 1, 0, 0},
      {"an unflushed delete of a killed child may be lost",
       "I\t1\t0\tadd\t0\tp1-0-0|R\t2\t0\tadd\t5\tp1-0-0\t00000000\t3|I\t3\t0\tflush\t0\t-|"
       "R\t3\t0\tflush\t0\t-\t00000000\t3|I\t4\t0\tdelete\t5\tp1-0-0|R\t5\t0\tdelete\t5\tp1-0-0\t00000000\t3|",
       {{5, "p1-0-0", false}}, 0, 0, 0},
      {"one identifier twice in the file", "I\t1\t0\tadd\t0\tp1-0-0|R\t2\t0\tadd\t5\tp1-0-0\t00000000\t3|END|",
       {{5, "p1-0-0", false}, {5, "x", false}}, 0, 1, 0},
      {"one identifier for two acknowledged records",
       "I\t1\t0\tadd\t0\tp1-0-0|R\t2\t0\tadd\t5\tp1-0-0\t00000000\t3|I\t3\t1\tadd\t0\ts1|"
       "R\t4\t1\tadd\t5\ts1\t00000000\t3|END|",
       {{5, "p1-0-0", false}}, 1, 1, 0},
      {"a flush acknowledges only what came before its intent",
       "I\t1\t0\tadd\t0\tp1-0-0|I\t2\t1\tflush\t0\t-|R\t3\t0\tadd\t5\tp1-0-0\t00000000\t3|"
       "R\t2\t1\tflush\t0\t-\t00000000\t3|",
       {}, 0, 0, 0},
      {"a wait of more than 2 s", "I\t1\t0\tfind\t0\ts1|R\t2\t0\tfind\t0\ts1\t80004005\t2500|END|", {}, 0, 0, 1},
  };
  int wrong = 0;
  for (const Case& c : cases) {
    std::string text = c.journal;
    std::replace(text.begin(), text.end(), '|', '\n');
    Checker checker({ParseJournal(text)}, false);
    checker.Run(c.file);
    const bool right = checker.lost == c.lost && checker.duplicates == c.duplicates &&
                       checker.longWaits == c.longWaits &&
                       (checker.failures == 0) == (c.lost + c.duplicates + c.longWaits == 0);
    std::printf("%s: %s (lost %d, duplicates %d, long waits %d)\n", right ? "ok" : "WRONG", c.what,
                checker.lost, checker.duplicates, checker.longWaits);
    if (!right) ++wrong;
  }
  return wrong == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const std::string command = argv[1];
  if (command == "child" && argc == 8) {
    return Child(argv[2], argv[3], static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)),
                 std::atoi(argv[5]), argv[6], argv[7]);
  }
  if (command == "check-self") return CheckSelf();
  if (command == "run" && argc >= 6) {
    const std::string mode = argc >= 7 ? argv[6] : "2";
    const std::string folder = argc >= 8 ? argv[7] : "C:\\kivstress\\";
    const unsigned killPauseMs =
        std::max(20ul, argc >= 9 ? std::strtoul(argv[8], nullptr, 10) : 300ul);
    return Run(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
               static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10)), mode, folder,
               static_cast<unsigned>(killPauseMs));
  }
  std::fprintf(stderr, "usage: store_stress run PROCS OPS KILLS SEED [MODE [FOLDER [PAUSE]]]\n"
                       "       store_stress check-self\n");
  return 100;
}
