// A stress run of many processes sharing the one data file, some of them killed at random
// moments and some inside a save, some stopped for a moment, with a check of the file and of
// what every process read at the end.
//
//   store_stress run PROCS OPS KILLS SEED [MODE [FOLDER [PAUSE]]] [--phases=LIST] [--mutant=M] [--no-stops]
//     runs the phases of LIST in order (default "lone,visible,main"), then checks the data
//     file against what the children's journals say they were told. Exit 0 when every check
//     held.
//      lone     two children one after the other, each the only live instance (its changes
//               stay unsaved until its Flush or its end); with KILLS above 0 a third one is
//               killed part way. Needs a machine on which no instance is live: killed
//               processes keep their live-instance unit, so it runs first.
//      visible  two writers (adds of their own names, each flushed, for 1.5 s, the hold
//               going back and forth between them) and a reader that only finds names the
//               other journals show: every find that began more than kVisibleMs after another
//               process's change was acknowledged must see it.
//      main     PROCS children at work, each making OPS operations and then ending normally,
//               and one reader; kills a random child every 20 to PAUSE ms (default 300;
//               SIGKILL or TerminateProcess) and starts another in its place until KILLS
//               children were killed or ended inside a save. On POSIX (unless --no-stops) a
//               random child is also stopped (SIGSTOP) for 20 to 300 ms every 100 to 400 ms
//               and let go on, from a thread of the controller's own.
//      longstop (POSIX) a child that holds the save mutex is stopped for 25 s while another
//               works: no call may wait longer than the store's documented bound
//               (kSaveMutexWaitMs), and no read may answer from a table it could not load.
//      full     (POSIX, root) a tmpfs of 2 MiB mounted as a data folder of its own and filled
//               up to 24 KiB: one lone child, then three together, on a disk that runs full.
//               Disk-full failures are answers; no process may crash or hang, every flushed
//               change must be in the file, and no "UidTsb.dat.new" may be left behind.
//      account  (POSIX, root) one child of an outside account (useradd kivstress-out; the
//               machine root opened to others for the phase) works beside two others: it may
//               fail, but neither hang nor harm the others' records.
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
//     --mutant=M arms a fault in every child that switches a safeguard of the store off, so
//     that the run must fail: "notice" (no change notice: a save pulses nothing, and the
//     data file's stamp is never read), "digest" (a hold is taken on the table as it is,
//     without reading the data file's digest), "teardown" (the save at a data manager's end
//     fails, as on a full disk, and nobody hears of it).
//   store_stress child FOLDER JOURNAL SEED OPS MODE EXITAT ROLE MUTANT
//     one child. ROLE "mix": random adds (of its own names and of names that every child
//     adds), finds, deletes, purges, restores, updates and flushes, each thread on
//     identifiers of its own, and one add more before its end; "read": finds of names that
//     the other journals show, until JOURNAL.stop appears; "write": adds of its own names,
//     each flushed; "hold": one add, then nothing until JOURNAL.stop appears; "stall",
//     "full", "out:UID:GID": as "mix", with time-outs, disk-full failures or any failure
//     taken as answers ("out" first becomes that account). Every operation writes an intent
//     line to JOURNAL before it starts and a result line once it returned (a write reaches
//     the file before the next operation, so a killed child's journal is complete up to its
//     last result). "END" follows the store's end.
//   store_stress check-self
//     the checker on made-up journals and files, one fault each.
//   store_stress self-test
//     the mutant self-test: a small run (direct mode, no kills) must pass, and the same run
//     with each mutant must fail with the fault it stands for.
//
// What the check holds the file to:
//  - it loads, the check of kivuid check finds nothing in it, and no identifier is in it
//    twice;
//  - a change is acknowledged when a flush that began after its result line succeeded (any
//    thread's flush when the threads share one store), or when its child wrote END (not in
//    the full phase, where a failed end cannot be told); an acknowledged add is in the file
//    (unless a purge of it was attempted), with the acknowledged name or a later attempted
//    one, and the deleted flag of the last acknowledged change of that flag or of a later
//    attempted one; an acknowledged purge is not in the file; no two acknowledged adds made a
//    new record with one identifier;
//  - a shared name is in the file at most once, and every acknowledged add or find of it
//    gave the identifier the file holds for it;
//  - what other processes completed is seen: a find (of any process) that began more than
//    kVisibleMs after an add of that name was acknowledged finds it, with that identifier,
//    unless a change of the record was attempted before the find ended; one that began more
//    than kVisibleMs after an acknowledged delete or purge (the record's last change) does
//    not find it;
//  - the watchdog: no call took more than 2 s (the documented 20 s in the longstop phase),
//    and no operation was in flight for longer.
//    An identifier given to a process killed before its save may be handed out again (saves
//    are deferred by design), and so may the identifier of a purged record, but only while no
//    higher identifier was in the file: an add that got it after a higher record's add was
//    acknowledged (and before any purge of that one was attempted) is a duplicate.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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
// Under a stopped holder (the longstop phase) the bound is the store's own, with a margin.
constexpr long kStalledWaitMs = static_cast<long>(kiv::CKivUidTsbDataMgr::kSaveMutexWaitMs) + 2000;
constexpr int64_t kLongStopMs = 25000;
// Another process's acknowledged change is seen by a find that begins this long after it: a
// change notice reaches the others at once, and one that was missed is made up by the stamp
// check within kStampCheckMs (100 ms); the rest is a margin for a loaded machine.
constexpr int64_t kVisibleMs = 500;
// How long the visible phase's writer works.
constexpr int64_t kWriterMs = 1500;
// A reader or holder ends when its stop file appears, or after this long.
constexpr int64_t kWaitForStopMs = 180000;

using Clock = std::chrono::steady_clock;

std::u16string Wide(const std::string& text) { return plat::Utf8ToUtf16(text); }

std::string Hex(HRESULT hr) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%08X", static_cast<unsigned>(hr));
  return buffer;
}

// Milliseconds of the steady clock, one clock for every process of the machine: the journals'
// times line up across processes.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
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

// The whole lines among the last `bytes` bytes of a file that is being written (a line cut by
// a write in progress is not read); empty when the file cannot be read.
std::string ReadTail(const std::string& path, DWORD bytes) {
  HANDLE h = plat::CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string out;
  const DWORD size = plat::GetFileSize(h, nullptr);
  const DWORD from = size != INVALID_FILE_SIZE && size > bytes ? size - bytes : 0;
  if (size != INVALID_FILE_SIZE && size > from &&
      plat::SetFilePointer(h, static_cast<LONG>(from), nullptr, FILE_BEGIN) == from) {
    std::string tail(size - from, '\0');
    DWORD got = 0;
    if (plat::ReadFile(h, tail.data(), static_cast<DWORD>(tail.size()), &got, nullptr)) {
      tail.resize(got);
      const size_t first = from == 0 ? 0 : tail.find('\n');
      const size_t end = tail.rfind('\n');
      if (first != std::string::npos && end != std::string::npos && end >= first) {
        const size_t start = from == 0 ? 0 : first + 1;
        if (end + 1 > start) out = tail.substr(start, end + 1 - start);
      }
    }
  }
  plat::CloseHandle(h);
  return out;
}

bool FileThere(const std::string& path) {
  return plat::GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool WriteText(const std::string& path, const std::string& text) {
  HANDLE h = plat::CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = plat::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  plat::CloseHandle(h);
  return ok && written == text.size();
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
// The journal: "I seq thread op id name began" before a call, "R seq thread op id name hr ms
// began" after it (began: when the call began, in NowMs), tab-separated.

struct Line {
  char kind;  // 'I' or 'R'
  uint64_t seq;
  int thread;
  std::string op;
  uint64_t id;
  std::string name;
  HRESULT hr = S_OK;
  long ms = 0;
  int64_t began = 0;
  int64_t End() const { return began + ms; }
};

struct ChildJournal {
  std::vector<Line> lines;
  bool ended = false;
  // What the controller knows of the child: its phase and role, and for the longstop phase
  // the moment its stopped holder was let go on (0: none).
  std::string phase = "main";
  std::string role = "mix";
  unsigned seed = 0;
  int64_t holderResumed = 0;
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
    if (l.kind == 'I' && f.size() >= 7) l.began = std::strtoll(f[6].c_str(), nullptr, 10);
    if (l.kind == 'R') {
      if (f.size() < 8) continue;
      l.hr = static_cast<HRESULT>(std::strtoul(f[6].c_str(), nullptr, 16));
      l.ms = std::atol(f[7].c_str());
      if (f.size() >= 9) l.began = std::strtoll(f[8].c_str(), nullptr, 10);
    }
    j.lines.push_back(l);
  }
  return j;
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
  // A change of the record failed after the store had made it in memory (its save failed: the
  // change stays pending and is saved later), so its flag is not known until a change succeeds.
  bool flagUnknown = false;
};

bool IsChange(const std::string& op) {
  return op == "add" || op == "delete" || op == "purge" || op == "restore" || op == "update" ||
         op == "flush";
}

// The failures a role takes as answers, not as faults of the store.
bool Expected(const std::string& role, HRESULT hr) {
  if (SUCCEEDED(hr)) return true;
  if (role == "stall") return hr == HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  if (role == "full") {
    return hr == HRESULT_FROM_WIN32(ERROR_DISK_FULL) || hr == HRESULT_FROM_WIN32(ERROR_HANDLE_DISK_FULL);
  }
  return role.rfind("out", 0) == 0;
}

bool MixRole(const std::string& role) {
  return role == "mix" || role == "stall" || role == "full" || role.rfind("out", 0) == 0;
}

// One thread's journal lines: the intent before a call (which the controller reads from the
// journal's tail: kills timed at a save, the watchdog), the result after it.
class Recorder {
 public:
  Recorder(Journal& journal, int thread, const std::string& role, std::atomic<int>& unexpected)
      : journal_(journal), thread_(thread), role_(role), unexpected_(unexpected) {}
  uint64_t Intent(const char* op, uint64_t id, const std::string& name) {
    began_ = Clock::now();
    return journal_.Write("I", Fields(op, id, name) + "\t" + std::to_string(Ms(began_)));
  }
  void Result(const char* op, uint64_t id, const std::string& name, HRESULT hr, uint64_t seq = 0) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began_).count();
    journal_.Write("R", Fields(op, id, name) + "\t" + Hex(hr) + "\t" + std::to_string(ms) + "\t" +
                            std::to_string(Ms(began_)),
                   seq);
    if (!Expected(role_, hr)) ++unexpected_;
  }
  void Unexpected() { ++unexpected_; }

 private:
  static int64_t Ms(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  }
  std::string Fields(const char* op, uint64_t id, const std::string& name) const {
    return std::to_string(thread_) + "\t" + op + "\t" + std::to_string(id) + "\t" + name;
  }
  Journal& journal_;
  int thread_;
  const std::string& role_;
  std::atomic<int>& unexpected_;
  Clock::time_point began_;
};

void MixThread(StoreCalls& store, Recorder& rec, unsigned seed, int thread, int ops) {
  ComThread com;
  std::mt19937 random(seed * 7919u + static_cast<unsigned>(thread));
  std::vector<OwnRecord> own;
  int next = 0;
  const std::string prefix = "p" + std::to_string(seed) + "-" + std::to_string(thread) + "-";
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
      rec.Intent("add", 0, name);
      uint64_t id = 0;
      const HRESULT hr = store.Add(name, &id);
      rec.Result("add", id, name, hr);
      if (hr == S_OK) own.push_back({id, name});
    } else if (roll < 45) {
      const std::string name = "s" + std::to_string(random() % kSharedNames);
      rec.Intent("add", 0, name);
      uint64_t id = 0;
      const HRESULT hr = store.Add(name, &id);
      rec.Result("add", id, name, hr);
    } else if (roll < 60) {
      const std::string name = "s" + std::to_string(random() % kSharedNames);
      rec.Intent("find", 0, name);
      uint64_t id = 0;
      const HRESULT hr = store.Find(name, &id);
      rec.Result("find", id, name, hr);
    } else if (roll < 92) {
      OwnRecord* r = pickOwn();
      if (r == nullptr) continue;
      const unsigned what = random() % 4;
      const char* op = what == 0 ? "delete" : what == 1 ? "purge" : what == 2 ? "restore" : "update";
      std::string name = r->name;
      if (what == 3) name = r->name.substr(0, r->name.find('u')) + "u" + std::to_string(i);
      rec.Intent(op, r->id, name);
      HRESULT hr = S_OK;
      uint64_t out = r->id;
      if (what == 0) hr = store.Delete(r->id, false);
      if (what == 1) hr = store.Delete(r->id, true);
      if (what == 2) hr = store.Restore(r->id);
      if (what == 3) hr = store.Update(r->id, name, &out);
      rec.Result(op, r->id, name, hr);
      if (FAILED(hr) && what != 3) r->flagUnknown = true;
      if (SUCCEEDED(hr)) {
        if (what != 3) r->flagUnknown = false;
        if (what == 0) r->deleted = true;
        if (what == 1) r->purged = true;
        if (what == 2 && hr == S_OK) r->deleted = false;
        if (what == 3 && hr == S_OK) r->name = name;
      }
    } else if (roll < 97) {
      OwnRecord* r = pickOwn();
      if (r == nullptr) continue;
      rec.Intent("isdeleted", r->id, r->name);
      bool deleted = false;
      const HRESULT hr = store.IsDeleted(r->id, &deleted);
      rec.Result("isdeleted", r->id, r->name, hr);
      if (hr == S_OK && !r->flagUnknown && deleted != r->deleted) {
        std::fprintf(stderr, "child %u: %s reads %s deleted\n", seed, r->name.c_str(),
                     deleted ? "" : "not");
        rec.Unexpected();
      }
    } else {
      // The flush's result line carries the seq of its intent: it acknowledges every change
      // whose result line came before that intent.
      const uint64_t seq = rec.Intent("flush", 0, "-");
      const HRESULT hr = store.Flush();
      rec.Result("flush", 0, "-", hr, seq);
    }
  }
}

// Finds of names that the journals of the children started just before and after this one
// show (their adds and the finds that found), one a millisecond, until the stop file appears.
void ReadThread(StoreCalls& store, Recorder& rec, unsigned seed, const std::string& journalFolder,
                const std::string& stopPath) {
  ComThread com;
  std::mt19937 random(seed * 7919u);
  const int64_t until = NowMs() + kWaitForStopMs;
  unsigned turn = 0;
  // Every name seen so far, so that old changes are read as well as the latest.
  std::vector<std::string> seen;
  std::set<std::string> known;
  while (!FileThere(stopPath) && NowMs() < until) {
    std::string name;
    for (int k = 0; k < 17 && name.empty(); ++k) {
      const unsigned other = seed - 8 + turn++ % 17;
      if (other == seed) continue;
      const ChildJournal tail = ParseJournal(
          ReadTail(journalFolder + "journal-" + std::to_string(other) + ".txt", 8192));
      std::vector<const std::string*> names;
      for (const Line& l : tail.lines) {
        if (l.kind == 'R' && ((l.op == "add" && (l.hr == S_OK || l.hr == S_FALSE)) ||
                              (l.op == "find" && l.hr == S_OK))) {
          names.push_back(&l.name);
          if (seen.size() < 100000 && known.insert(l.name).second) seen.push_back(l.name);
        }
      }
      if (!names.empty()) name = *names[random() % names.size()];
    }
    if (!seen.empty() && random() % 2 == 0) name = seen[random() % seen.size()];
    if (!name.empty()) {
      rec.Intent("find", 0, name);
      uint64_t id = 0;
      const HRESULT hr = store.Find(name, &id);
      rec.Result("find", id, name, hr);
    }
    plat::Sleep(1);
  }
}

// Adds of its own names, each flushed at once, for kWriterMs.
void WriteThread(StoreCalls& store, Recorder& rec, unsigned seed) {
  ComThread com;
  const std::string prefix = "p" + std::to_string(seed) + "-0-";
  const int64_t until = NowMs() + kWriterMs;
  for (int n = 0; NowMs() < until; ++n) {
    const std::string name = prefix + std::to_string(n);
    rec.Intent("add", 0, name);
    uint64_t id = 0;
    HRESULT hr = store.Add(name, &id);
    rec.Result("add", id, name, hr);
    const uint64_t seq = rec.Intent("flush", 0, "-");
    hr = store.Flush();
    rec.Result("flush", 0, "-", hr, seq);
    plat::Sleep(5);
  }
}

// One add, which leaves this instance holding the save mutex; then nothing until told.
void HoldThread(StoreCalls& store, Recorder& rec, unsigned seed, const std::string& stopPath) {
  ComThread com;
  const std::string name = "p" + std::to_string(seed) + "-0-0";
  rec.Intent("add", 0, name);
  uint64_t id = 0;
  const HRESULT hr = store.Add(name, &id);
  rec.Result("add", id, name, hr);
  const int64_t until = NowMs() + kWaitForStopMs;
  while (!FileThere(stopPath) && NowMs() < until) plat::Sleep(10);
}

// The faults of a mutant, armed for the child's whole life ("teardown": for its end only).
std::vector<std::unique_ptr<plat::fault::ScopedFault>> ArmMutant(const std::string& mutant,
                                                                  bool atEnd) {
  std::vector<std::unique_ptr<plat::fault::ScopedFault>> faults;
  auto arm = [&](const char* call, DWORD error) {
    faults.push_back(std::make_unique<plat::fault::ScopedFault>(call, error, 0, 0));
  };
  if (!atEnd && mutant == "notice") {
    arm("AnnounceChange", ERROR_INVALID_FUNCTION);
    arm("GetFileAttributesExW", ERROR_ACCESS_DENIED);  // the stamp check reads nothing
  }
  if (!atEnd && mutant == "digest") arm("CheckFileAtHold", ERROR_INVALID_FUNCTION);
  if (atEnd && mutant == "teardown") {
    arm("CreateFileW", ERROR_DISK_FULL);
    arm("CopyFileW", ERROR_DISK_FULL);
  }
  return faults;
}

// mode: a number of threads, each on the one data manager of the process (negative: each
// with a data manager of its own); or "com" / "comN": N threads (default 2) calling the
// component's one shared object of the process. The roles but "mix" and its kin run one thread.
// exitAt "CALL:N" (or "-"): the process ends at once (exit code kExitProcessCode, no cleanup)
// at the (N+1)th platform call CALL of its data manager, one made only inside a save, while it
// holds the save mutex.
int Child(const std::string& folder, const std::string& journalPath, unsigned seed, int ops,
          const std::string& mode, const std::string& exitAt, const std::string& role,
          const std::string& mutant) {
  Journal journal(Wide(journalPath));
  if (!journal.Valid()) return 2;
#if !defined(_WIN32)
  // A child stopped when its process group is left orphaned gets SIGHUP with its SIGCONT; the
  // stops are the controller's, and so is the end.
  ::signal(SIGHUP, SIG_IGN);
  if (role.rfind("out:", 0) == 0) {
    // The outside account, with the journal already open.
    const std::vector<std::string> f = Split(role, ':');
    if (f.size() != 3 || ::setgroups(0, nullptr) != 0 ||
        ::setgid(static_cast<gid_t>(std::strtoul(f[2].c_str(), nullptr, 10))) != 0 ||
        ::setuid(static_cast<uid_t>(std::strtoul(f[1].c_str(), nullptr, 10))) != 0) {
      return 4;
    }
  }
#endif
  const std::string journalFolder = journalPath.substr(0, journalPath.find_last_of("\\/") + 1);
  const std::string stopPath = journalPath + ".stop";
  std::unique_ptr<plat::fault::ScopedFault> exitPoint;
  const size_t colon = exitAt.find(':');
  if (colon != std::string::npos) {
    static std::string call;
    call = exitAt.substr(0, colon);
    exitPoint = std::make_unique<plat::fault::ScopedFault>(
        call.c_str(), plat::fault::kExitProcess, std::strtoull(exitAt.c_str() + colon + 1, nullptr, 10));
  }
  const auto mutantFaults = ArmMutant(mutant, false);
  std::atomic<int> unexpected{0};
  const bool component = mode.rfind("com", 0) == 0;
  int threads = component ? (mode.size() > 3 ? std::atoi(mode.c_str() + 3) : 2) : std::atoi(mode.c_str());
  const bool separate = !component && threads < 0;
  if (separate) threads = -threads;
  if (threads <= 0) return 2;
  if (!MixRole(role)) threads = 1;
  {
    ComThread com;
    std::vector<std::unique_ptr<StoreCalls>> stores;
    if (component) {
      IKivUidTsb* object = nullptr;
      Recorder rec(journal, 0, role, unexpected);
      rec.Intent("create", 0, "-");
      const HRESULT hr = plat::CoCreateInstance(CLSID_KivUidTsb, nullptr, CLSCTX_INPROC_SERVER,
                                                IID_IKivUidTsb, reinterpret_cast<void**>(&object));
      rec.Result("create", 0, "-", hr);
      if (FAILED(hr)) {
        std::fprintf(stderr, "child %u: CoCreateInstance: %s\n", seed, Hex(hr).c_str());
        journal.End();
        return Expected(role, hr) ? 0 : 3;
      }
      stores.push_back(std::make_unique<ComponentCalls>(object));
    } else {
      for (int t = 0; t < (separate ? threads : 1); ++t) {
        stores.push_back(std::make_unique<DirectCalls>(folder));
      }
    }
    std::vector<std::unique_ptr<Recorder>> recorders;
    for (int t = 0; t < threads; ++t) {
      recorders.push_back(std::make_unique<Recorder>(journal, t, role, unexpected));
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        StoreCalls& store = *stores[separate ? t : 0];
        if (MixRole(role)) MixThread(store, *recorders[t], seed, t, ops / threads);
        if (role == "read") ReadThread(store, *recorders[t], seed, journalFolder, stopPath);
        if (role == "write") WriteThread(store, *recorders[t], seed);
        if (role == "hold") HoldThread(store, *recorders[t], seed, stopPath);
      });
    }
    for (auto& w : workers) w.join();
    Recorder last(journal, -1, role, unexpected);
    if (MixRole(role)) {
      // One change more just before the end, which a lone instance saves only at its end.
      const std::string name = "p" + std::to_string(seed) + "--1-end";
      last.Intent("add", 0, name);
      uint64_t id = 0;
      const HRESULT hr = stores[0]->Add(name, &id);
      last.Result("add", id, name, hr);
    }
    // The end saves what is pending; the watchdog sees it as an operation too.
    const uint64_t seq = last.Intent("end", 0, "-");
    {
      const auto endFaults = ArmMutant(mutant, true);
      stores.clear();
    }
    last.Result("end", 0, "-", S_OK, seq);
  }
  journal.End();
  return unexpected.load() == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------------------
// The check.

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
  // the store of more than kLongestWaitMs, reads that missed another process's acknowledged
  // change (or answered from a table that could not be loaded).
  int lost = 0, duplicates = 0, longWaits = 0, stale = 0;
  // The finds that the visibility rules held to.
  uint64_t visibleChecks = 0;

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
  void Stale(const std::string& what) {
    ++stale;
    Fail(what);
  }
  long LongestWait() const {
    long ms = 0;
    for (const auto& [op, m] : maxMs_) ms = std::max(ms, m);
    return ms;
  }

  void Run(const std::vector<FileRecord>& file) {
    ComputeAcks();
    std::map<uint64_t, FileRecord> byId;
    std::map<std::string, std::vector<uint64_t>> liveByName;
    for (const FileRecord& r : file) {
      if (!byId.emplace(r.id, r).second) Duplicate("identifier " + std::to_string(r.id) + " twice in the file");
      if (!r.deleted) liveByName[r.name].push_back(r.id);
    }
    // What was attempted on each identifier, by anyone: the first purge's intent, and every
    // acknowledged add (for the reuse of a purged identifier), and when each add was made.
    purgeFrom_.clear();
    ackedAddList_.clear();
    std::map<std::pair<uint64_t, std::string>, const Line*> addedAt;
    for (size_t ji = 0; ji < journals_.size(); ++ji) {
      const ChildJournal& j = journals_[ji];
      for (size_t i = 0; i < j.lines.size(); ++i) {
        const Line& l = j.lines[i];
        if (l.kind == 'I' && l.op == "purge") {
          auto [it, fresh] = purgeFrom_.emplace(l.id, l.began);
          if (!fresh) it->second = std::min(it->second, l.began);
        }
        if (l.kind == 'R' && l.op == "add" && l.hr == S_OK) {
          addedAt.emplace(std::make_pair(l.id, l.name), &l);
          if (ackAt_[ji][i] != kNever) ackedAddList_.push_back({l.id, ackAt_[ji][i]});
        }
      }
    }
    std::map<std::string, uint64_t> sharedSeen;  // name -> acknowledged identifier
    std::map<uint64_t, const Line*> ackedAdds;  // id -> the first acknowledged add of it
    for (size_t ji = 0; ji < journals_.size(); ++ji) {
      const ChildJournal& j = journals_[ji];
      const long bound = j.role == "stall" ? kStalledWaitMs : kLongestWaitMs;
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
      for (size_t i = 0; i < j.lines.size(); ++i) {
        const Line& l = j.lines[i];
        if (l.kind != 'R') continue;
        ++results_;
        maxMs_[l.op] = std::max(maxMs_[l.op], l.ms);
        if (l.ms > bound) {
          ++longWaits;
          Fail(l.op + " of " + l.name + " waited " + std::to_string(l.ms) + " ms for the store");
        }
        if (FAILED(l.hr)) ++failedByCode_[Hex(l.hr) + " " + l.op];
        if (j.holderResumed != 0 && SUCCEEDED(l.hr) && l.End() < j.holderResumed &&
            l.op != "create" && l.op != "flush" && l.op != "end") {
          Stale(l.op + " of " + l.name + " by child " + std::to_string(j.seed) + " answered " +
                Hex(l.hr) + " while the holder of the save mutex was stopped");
        }
        const bool acked = ackAt_[ji][i] != kNever;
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
              const auto [it, fresh] = ackedAdds.emplace(l.id, &l);
              // Two acknowledged new records with one identifier (the same name included: a
              // shared name added anew while its record was in the file), unless the later
              // came after a purge of the earlier, while no higher identifier was in the file
              // (either may have been the later: each add was made at some moment of its call).
              if (!fresh && !ReuseAllowed(l.id, l) && !ReuseAllowed(l.id, *it->second)) {
                Duplicate("identifier " + std::to_string(l.id) + " acknowledged for " +
                          it->second->name + " and for " + l.name);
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
          if (purgeFrom_.count(id) == 0) Lost("acknowledged " + h.name + " (" + std::to_string(id) + ") is not in the file");
          continue;
        }
        if (purgeFrom_.count(id) != 0 && h.names.count(it->second.name) == 0) {
          // A purge of the identifier that was saved (its child killed before it wrote the
          // result) frees it: as the highest in the file it may be handed out again.
          const auto made = addedAt.find({id, it->second.name});
          if (made == addedAt.end()) {
            Lost(std::to_string(id) + " is named " + it->second.name + ", which no add gave it, not " + h.name);
          } else if (!ReuseAllowed(id, *made->second)) {
            Duplicate(std::to_string(id) + " of purged " + h.name + " went to " + it->second.name +
                      " while a higher identifier was in the file");
          }
          continue;
        }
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
    CheckVisibility();
  }

  void Report() const {
    std::printf("results %llu, changes %llu, acknowledged changes %llu, finds held to what "
                "others completed %llu\n",
                static_cast<unsigned long long>(results_), static_cast<unsigned long long>(changes_),
                static_cast<unsigned long long>(ackedChanges_),
                static_cast<unsigned long long>(visibleChecks));
    std::printf("longest operation (ms):");
    for (const auto& [op, ms] : maxMs_) std::printf(" %s %ld", op.c_str(), ms);
    std::printf("\n");
    for (const auto& [code, n] : failedByCode_) std::printf("failed %s: %d\n", code.c_str(), n);
  }

 private:
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

  // When each line was acknowledged (kNever: not): the end of the first successful flush
  // whose intent came after it (of its own thread when perThread_), or the child's end.
  void ComputeAcks() {
    ackAt_.assign(journals_.size(), {});
    for (size_t ji = 0; ji < journals_.size(); ++ji) {
      const ChildJournal& j = journals_[ji];
      int64_t endAt = kNever;
      if (j.ended && j.phase != "full") {
        endAt = 0;
        for (const Line& l : j.lines) endAt = std::max(endAt, l.kind == 'R' ? l.End() : l.began);
      }
      // Per thread key: the successful flushes by seq, with the earliest end from each on.
      std::map<int, std::vector<std::pair<uint64_t, int64_t>>> flushes;
      for (const Line& l : j.lines) {
        if (l.kind == 'R' && l.op == "flush" && SUCCEEDED(l.hr)) {
          flushes[perThread_ ? l.thread : -1].push_back({l.seq, l.End()});
        }
      }
      for (auto& [key, list] : flushes) {
        std::sort(list.begin(), list.end());
        for (size_t k = list.size(); k-- > 1;) list[k - 1].second = std::min(list[k - 1].second, list[k].second);
      }
      std::vector<int64_t>& acks = ackAt_[ji];
      acks.resize(j.lines.size(), endAt);
      for (size_t i = 0; i < j.lines.size(); ++i) {
        const auto it = flushes.find(perThread_ ? j.lines[i].thread : -1);
        if (it == flushes.end()) continue;
        const auto next = std::upper_bound(
            it->second.begin(), it->second.end(), std::make_pair(j.lines[i].seq, kNever));
        if (next != it->second.end()) acks[i] = std::min(acks[i], next->second);
      }
    }
  }

  // The add (made at some moment of its call) may have got the identifier of a purged
  // record: a purge of it was attempted before the add returned, and a higher identifier was
  // not in the file for certain when the add began (one whose add was acknowledged before,
  // with no purge of it attempted before the add returned).
  bool ReuseAllowed(uint64_t id, const Line& add) const {
    const auto purge = purgeFrom_.find(id);
    if (purge == purgeFrom_.end() || purge->second > add.End()) return false;
    for (const auto& [higher, ack] : ackedAddList_) {
      if (higher <= id || ack >= add.began) continue;
      const auto p = purgeFrom_.find(higher);
      if (p == purgeFrom_.end() || p->second > add.End()) return false;
    }
    return true;
  }

  // An acknowledgement at `ack` came more than kVisibleMs before `began`.
  static bool LongBefore(int64_t ack, int64_t began) {
    return ack != kNever && ack < began - kVisibleMs;
  }

  // Every find is held to what other processes completed before it began (kVisibleMs).
  void CheckVisibility() {
    struct Seen {
      int64_t ack = kNever;
      uint64_t id = 0;
      unsigned seed = 0;
    };
    struct Change {
      int64_t intent;
      std::string op;
      bool answered = false;
      HRESULT hr = S_OK;
      int64_t ack = kNever;
    };
    struct OwnAdd {
      Seen seen;
      std::vector<Change>* changes;
    };
    std::map<std::string, Seen> shared;
    std::map<std::tuple<size_t, int, uint64_t>, std::vector<Change>> changes;
    std::map<std::string, OwnAdd> ownAdds;
    for (size_t ji = 0; ji < journals_.size(); ++ji) {
      const ChildJournal& j = journals_[ji];
      for (size_t i = 0; i < j.lines.size(); ++i) {
        const Line& l = j.lines[i];
        const int64_t ack = ackAt_[ji][i];
        const bool change = l.op == "delete" || l.op == "purge" || l.op == "update" || l.op == "restore";
        if (change) {
          std::vector<Change>& list = changes[{ji, l.thread, l.id}];
          if (l.kind == 'I') list.push_back({l.began, l.op});
          if (l.kind == 'R' && !list.empty()) {
            list.back().answered = true;
            list.back().hr = l.hr;
            list.back().ack = ack;
          }
          continue;
        }
        if (l.kind != 'R' || ack == kNever) continue;
        if (l.name[0] == 's' && ((l.op == "add" && (l.hr == S_OK || l.hr == S_FALSE)) ||
                                 (l.op == "find" && l.hr == S_OK))) {
          Seen& s = shared[l.name];
          if (ack < s.ack) s = {ack, l.id, j.seed};
        }
        if (l.name[0] == 'p' && l.op == "add" && l.hr == S_OK) {
          ownAdds[l.name] = {{ack, l.id, j.seed}, &changes[{ji, l.thread, l.id}]};
        }
      }
    }
    for (const ChildJournal& j : journals_) {
      for (const Line& f : j.lines) {
        if (f.kind != 'R' || f.op != "find" || (f.hr != S_OK && f.hr != S_FALSE)) continue;
        const std::string who = "find of " + f.name + " by child " + std::to_string(j.seed);
        if (f.name[0] == 's') {
          const auto it = shared.find(f.name);
          if (it == shared.end() || !LongBefore(it->second.ack, f.began)) continue;
          ++visibleChecks;
          if (f.hr != S_OK || f.id != it->second.id) {
            Stale(who + " gave " + Hex(f.hr) + " " + std::to_string(f.id) + " " +
                  std::to_string(f.began - it->second.ack) + " ms after child " +
                  std::to_string(it->second.seed) + "'s add of it (" +
                  std::to_string(it->second.id) + ") was acknowledged");
          }
          continue;
        }
        const auto it = ownAdds.find(f.name);
        if (it == ownAdds.end()) continue;
        // The record's last change attempted before the find ended decides; one attempted
        // while the find ran may go either way.
        const Change* last = nullptr;
        for (const Change& c : *it->second.changes) {
          if (c.intent < f.End()) last = &c;
        }
        if (last != nullptr && last->intent >= f.began) continue;
        const Seen& add = it->second.seen;
        if (last == nullptr) {
          if (!LongBefore(add.ack, f.began)) continue;
          ++visibleChecks;
          if (f.hr != S_OK || f.id != add.id) {
            Stale(who + " gave " + Hex(f.hr) + " " + std::to_string(f.id) + " " +
                  std::to_string(f.began - add.ack) + " ms after child " +
                  std::to_string(add.seed) + "'s add of it (" + std::to_string(add.id) +
                  ") was acknowledged");
          }
        } else if ((last->op == "delete" || last->op == "purge") && last->answered &&
                   SUCCEEDED(last->hr) && LongBefore(last->ack, f.began)) {
          ++visibleChecks;
          if (f.hr != S_FALSE) {
            Stale(who + " found it " + std::to_string(f.began - last->ack) + " ms after child " +
                  std::to_string(add.seed) + "'s " + last->op + " of it was acknowledged");
          }
        }
      }
    }
  }

  std::vector<ChildJournal> journals_;
  std::vector<std::vector<int64_t>> ackAt_;
  std::map<uint64_t, int64_t> purgeFrom_;
  std::vector<std::pair<uint64_t, int64_t>> ackedAddList_;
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

// The last line of each thread found in the journal's tail.
std::map<int, Line> LastLines(const std::string& journalPath) {
  std::map<int, Line> last;
  for (const Line& l : ParseJournal(ReadTail(journalPath, 4096)).lines) last[l.thread] = l;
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

// ---------------------------------------------------------------------------------------
// The controller.

struct RunPlan {
  int procs = 3;
  int ops = 60;
  int kills = 3;
  unsigned seed = 1;
  std::string mode = "2";
  std::string folder = "C:\\kivstress\\";
  unsigned killPauseMs = 300;
  std::vector<std::string> phases = {"lone", "visible", "main"};
  std::string mutant;  // empty: none
  bool stops = true;  // the main phase's short stops (POSIX)
};

// Lets stopped children go on at their time, from a thread of its own: a controller held up
// behind a stopped child (a named call of it blocked on what the child holds) still lets it go.
class Resumer {
 public:
  Resumer() : thread_([this] { Loop(); }) {}
  ~Resumer() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      done_ = true;
    }
    thread_.join();
  }
  Resumer(const Resumer&) = delete;
  Resumer& operator=(const Resumer&) = delete;
  // Stops the child until `at`; false when it cannot be stopped.
  bool Stop(kivtest::ChildProcess* child, Clock::time_point at) {
    std::lock_guard<std::mutex> guard(mutex_);
#if defined(_WIN32)
    (void)child;
    return false;  // the short stops are a POSIX phase
#else
    if (!child->Suspend()) return false;
#endif
    due_[child] = at;
    return true;
  }
  // Lets the child go on now (when stopped); `resume` false: forgets it (it is to be killed).
  void Release(kivtest::ChildProcess* child, bool resume) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (due_.erase(child) != 0 && resume) child->Resume();
  }
  bool Stopped(kivtest::ChildProcess* child) {
    std::lock_guard<std::mutex> guard(mutex_);
    return due_.count(child) != 0;
  }

 private:
  void Loop() {
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (done_) return;
        const auto now = Clock::now();
        for (auto it = due_.begin(); it != due_.end();) {
          if (now < it->second) {
            ++it;
            continue;
          }
          it->first->Resume();
          it = due_.erase(it);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::mutex mutex_;
  std::map<kivtest::ChildProcess*, Clock::time_point> due_;
  bool done_ = false;
  std::thread thread_;
};

struct RunOutcome {
  int failures = 0, lost = 0, duplicates = 0, longWaits = 0, stale = 0, hangs = 0;
};

// The journals of one data folder, checked against its file. Adds the counts to `outcome`.
void CheckFolder(std::vector<ChildJournal> parsed, const std::u16string& dataFolder, bool perThread,
                 RunOutcome& outcome) {
  std::vector<FileRecord> file;
  Checker checker(std::move(parsed), perThread);
  {
    // A load first, as any process would: it completes a rotation that the last child's end
    // inside a save cut between its renames.
    kiv::CKivUidTsbDataMgr store(dataFolder);
    if (store.Load() != S_FALSE) checker.Fail("the data file does not load");
    if (!ReadFileRecords(dataFolder, file)) checker.Fail("the data file cannot be read");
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
  std::printf("lost changes %d, duplicate identifiers %d, stale reads %d, waits over the bound "
              "%d, longest wait %ld ms\n",
              checker.lost, checker.duplicates, checker.stale, checker.longWaits,
              checker.LongestWait());
  outcome.failures += checker.failures;
  outcome.lost += checker.lost;
  outcome.duplicates += checker.duplicates;
  outcome.longWaits += checker.longWaits;
  outcome.stale += checker.stale;
}

RunOutcome Run(const RunPlan& plan) {
  RunOutcome outcome;
  const std::string& folder = plan.folder;
  plat::CreateDirectoryW(Wide(folder).c_str(), nullptr);
  const bool component = plan.mode.rfind("com", 0) == 0;
  const bool perThread = !component && std::atoi(plan.mode.c_str()) < 0;
  auto setupFail = [&](const std::string& what) {
    std::printf("FAIL: %s\n", what.c_str());
    ++outcome.failures;
  };
  ComThread com;
  if (component) {
    const HRESULT hr = RegisterServerLibrary();
    if (FAILED(hr)) {
      setupFail("registering the server library: " + Hex(hr));
      return outcome;
    }
  }
  const std::u16string mainData = component ? kiv::CKivUidTsbDataMgr().DataFolder() : Wide(folder);
  // The save mutex as the data managers name it: the controller looks whether it is held
  // (a zero wait) to time kills inside a save.
  kiv::CNamedObjectAccess mutexAccess(MUTEX_MODIFY_STATE);
  kiv::CPluginMutex saveMutex;
  saveMutex.Create(mutexAccess.Attributes(), u"Global\\KivUidTsbData_Mut_Save", mutexAccess.Rights());

  std::mt19937 random(plan.seed);
  struct InFlight {
    uint64_t seq;
    Clock::time_point since;
    std::string what;
    bool reported = false;
  };
  struct Kid {
    std::unique_ptr<kivtest::ChildProcess> process;
    unsigned seed;
    std::string journal;
    std::string role, phase;
    size_t index;  // into journals
    // The watchdog: the operations in flight (thread -> seq of the intent) and since when.
    std::map<int, InFlight> inFlight;
    bool paused = false;  // stopped (by the resumer) at the last turn
  };
  struct JournalInfo {
    std::string path;
    std::u16string dataFolder;
    ChildJournal meta;  // phase, role, seed, holderResumed
  };
  std::vector<Kid> kids;
  std::vector<JournalInfo> journals;
  Resumer resumer;
  unsigned nextSeed = plan.seed * 1000u + 1u;
  int killed = 0, killedAtSave = 0, exitedInSave = 0, endedNormally = 0, endedBadly = 0;
  int hangs = 0, stops = 0;
  const std::string mutant = plan.mutant.empty() ? "-" : plan.mutant;
  // Where the fault seam reaches the data manager (its own in direct mode; the component's
  // on POSIX, where the platform layer is one shared library), every fourth child ends
  // itself inside one of its saves, between the copy or the renames of the rotation.
#if defined(_WIN32)
  const bool exitPoints = !component;
  const bool canStop = false;
#else
  const bool exitPoints = true;
  const bool canStop = true;
#endif
  const bool shortStops = canStop && plan.stops;
  auto start = [&](const std::string& role, const std::string& phase, const std::u16string& data,
                   const std::string& childMode, int ops, const std::string& exitAt) {
    const unsigned s = nextSeed++;
    const std::string journal = folder + "journal-" + std::to_string(s) + ".txt";
    JournalInfo info{journal, data, {}};
    info.meta.phase = phase;
    info.meta.role = role.rfind("out", 0) == 0 ? "out" : role;
    info.meta.seed = s;
    journals.push_back(info);
    // A component's child works on the machine's folder (whose path has spaces in it).
    const std::string dataArg = component && data == mainData ? folder : plat::Utf16ToUtf8(data);
    auto p = std::make_unique<kivtest::ChildProcess>(
        std::vector<std::string>{"child", dataArg, journal, std::to_string(s),
                                 std::to_string(ops), childMode, exitAt, role, mutant},
        "store_stress");
    if (!p->Started()) std::printf("a child did not start\n");
    kids.push_back({std::move(p), s, journal, role, phase, journals.size() - 1, {}, false});
    return s;
  };
  auto startMix = [&](const std::string& phase) {
    std::string exitAt = "-";
    if (exitPoints && killed + exitedInSave < plan.kills && random() % 4 == 0) {
      exitAt = std::string(random() % 2 == 0 ? "MoveFileExW" : "CopyFileW") + ":" +
               std::to_string(random() % (static_cast<unsigned>(plan.ops) / 8 + 1));
    }
    return start("mix", phase, mainData, plan.mode, plan.ops, exitAt);
  };
  auto running = [&](unsigned seed) {
    for (const Kid& k : kids) {
      if (k.seed == seed) return true;
    }
    return false;
  };
  auto find = [&](unsigned seed) -> Kid* {
    for (Kid& k : kids) {
      if (k.seed == seed) return &k;
    }
    return nullptr;
  };
  auto mainMix = [&](const Kid& k) { return k.role == "mix" && k.phase == "main"; };
  // A change (or flush) of the child in flight, per its journal.
  auto changeInFlight = [&](const Kid& k) {
    for (const auto& [thread, l] : LastLines(k.journal)) {
      if (l.kind == 'I' && (IsChange(l.op) || l.op == "end")) return true;
    }
    return false;
  };
  auto saveMutexHeld = [&] {
    kiv::CPluginMutexLock probe(&saveMutex);
    return probe.LockResult(0) == WAIT_TIMEOUT;
  };
  // Notes a child that the resumer let go on: the time it was stopped is not the store's.
  auto noteResumed = [&](Kid& k) {
    const bool stopped = resumer.Stopped(k.process.get());
    if (k.paused && !stopped) {
      const auto now = Clock::now();
      for (auto& [thread, f] : k.inFlight) f.since = now;
    }
    k.paused = stopped;
  };
  auto drop = [&](size_t i) {
    resumer.Release(kids[i].process.get(), false);
    kids.erase(kids.begin() + static_cast<long>(i));
  };
  auto pause = [&] { return std::chrono::milliseconds(20 + random() % (plan.killPauseMs - 19)); };
  auto nextKill = Clock::now() + pause();
  auto nextStop = Clock::now() + std::chrono::milliseconds(100 + random() % 300);
  auto nextWatch = Clock::now();
  // One turn of the controller: children that ended, the watchdog, the resumes due, and in
  // the main phase the kills and the stops.
  auto turn = [&](bool inMain) {
    for (size_t i = 0; i < kids.size();) {
      const int code = kids[i].process->Wait(0);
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
        std::printf("child %u (%s, %s) ended with %d\n", kids[i].seed, kids[i].role.c_str(),
                    kids[i].phase.c_str(), code);
      }
      const bool replace = mainMix(kids[i]) && killed + exitedInSave < plan.kills;
      drop(i);
      if (replace) startMix("main");
    }
    const auto now = Clock::now();
    for (Kid& k : kids) noteResumed(k);
    if (now >= nextWatch) {
      // An operation in flight for longer than the bound is a hang; one in flight for ten
      // times as long will not end: its child is ended so that the run ends.
      for (size_t i = 0; i < kids.size();) {
        Kid& k = kids[i];
        if (k.paused) {
          ++i;
          continue;
        }
        const long bound = k.role == "stall" ? kStalledWaitMs : kLongestWaitMs;
        std::map<int, InFlight> still;
        bool stuck = false;
        const std::map<int, Line> last = LastLines(k.journal);
        // A thread in flight whose intent the other threads' lines pushed out of the tail
        // is in flight still.
        for (const auto& [thread, f] : k.inFlight) {
          if (last.count(thread) == 0) still[thread] = f;
        }
        for (const auto& [thread, l] : last) {
          if (l.kind != 'I') continue;
          const auto was = k.inFlight.find(thread);
          still[thread] = was != k.inFlight.end() && was->second.seq == l.seq
                              ? was->second
                              : InFlight{l.seq, now, l.op + " of " + l.name};
        }
        for (auto& [thread, f] : still) {
          const long ms = static_cast<long>(
              std::chrono::duration_cast<std::chrono::milliseconds>(now - f.since).count());
          if (ms > bound && !f.reported) {
            f.reported = true;
            ++hangs;
            std::printf("HANG: child %u, %s in flight for more than %ld ms\n", k.seed,
                        f.what.c_str(), bound);
          }
          if (ms > 10 * kLongestWaitMs && ms > 2 * bound) stuck = true;
        }
        k.inFlight = std::move(still);
        if (stuck) {
          std::printf("HANG: child %u ended after %ld ms in one operation\n", k.seed, 2 * bound);
          resumer.Release(k.process.get(), false);
          k.process->Kill();
          drop(i);
          ++endedBadly;
          continue;
        }
        ++i;
      }
      nextWatch = now + std::chrono::milliseconds(100);
    }
    std::vector<size_t> victims;
    for (size_t i = 0; i < kids.size(); ++i) {
      if (mainMix(kids[i])) victims.push_back(i);
    }
    if (inMain && killed + exitedInSave < plan.kills && !victims.empty() && Clock::now() >= nextKill) {
      // Every other kill waits (up to 300 ms) for a moment when the save mutex is held and the
      // victim has a change in flight: a kill inside its save or while it waits for one.
      size_t victim = victims[random() % victims.size()];
      bool atSave = false;
      if (random() % 2 == 0) {
        const auto until = Clock::now() + std::chrono::milliseconds(300);
        while (!atSave && Clock::now() < until) {
          const size_t first = random() % victims.size();
          for (size_t k = 0; k < victims.size() && !atSave; ++k) {
            const size_t c = victims[(first + k) % victims.size()];
            if (!kids[c].paused && changeInFlight(kids[c]) && saveMutexHeld()) {
              victim = c;
              atSave = true;
            }
          }
          if (!atSave) plat::Sleep(1);
        }
      }
      resumer.Release(kids[victim].process.get(), false);
      kids[victim].process->Kill();
      drop(victim);
      ++killed;
      if (atSave) ++killedAtSave;
      startMix("main");
      nextKill = Clock::now() + pause();
    } else if (inMain && shortStops && !victims.empty() && Clock::now() >= nextStop) {
      // A child stopped where it is (holding the save mutex or not) for 20 to 300 ms.
      Kid& k = kids[victims[random() % victims.size()]];
      if (!k.paused &&
          resumer.Stop(k.process.get(), Clock::now() + std::chrono::milliseconds(20 + random() % 281))) {
        k.paused = true;
        ++stops;
      }
      nextStop = Clock::now() + std::chrono::milliseconds(100 + random() % 300);
    }
    plat::Sleep(5);
  };
  auto untilEnded = [&](unsigned seed, bool inMain) {
    while (running(seed)) turn(inMain);
  };
  auto untilNone = [&](bool inMain) {
    while (!kids.empty()) turn(inMain);
  };
  auto tell = [&](unsigned seed) {
    if (const Kid* k = find(seed)) WriteText(k->journal + ".stop", "");
  };
  const std::string childMode = plan.mode;
  const auto began = Clock::now();
  for (const std::string& phase : plan.phases) {
    const auto phaseBegan = Clock::now();
    if (phase == "lone") {
      LONG live = 0;
      if (component) {
        kiv::CKivUidTsbDataMgr probe;
        live = probe.LiveInstances();
      } else {
        kiv::CKivUidTsbDataMgr probe(mainData);
        live = probe.LiveInstances();
      }
      if (live != 0) {
        setupFail("the lone phase needs a machine with no live instance; " + std::to_string(live) +
                  " units of the live-instance count are taken (killed processes keep theirs)");
        continue;
      }
      for (int k = 0; k < 2; ++k) untilEnded(start("mix", "lone", mainData, childMode, plan.ops, "-"), false);
      if (plan.kills > 0) {
        // Killed part way: its unsaved changes are lost, as they may be.
        const unsigned s = start("mix", "lone", mainData, childMode, plan.ops, "-");
        const auto at = Clock::now() + std::chrono::milliseconds(30 + random() % 200);
        while (running(s) && Clock::now() < at) turn(false);
        if (Kid* k = find(s)) {
          k->process->Kill();
          drop(static_cast<size_t>(k - kids.data()));
          ++killed;
        }
      }
    } else if (phase == "visible") {
      // Two writers, so that the hold goes back and forth between processes that change.
      const unsigned writer = start("write", "visible", mainData, childMode, plan.ops, "-");
      const unsigned other = start("write", "visible", mainData, childMode, plan.ops, "-");
      const unsigned reader = start("read", "visible", mainData, childMode, plan.ops, "-");
      untilEnded(writer, false);
      untilEnded(other, false);
      tell(reader);
      untilNone(false);
    } else if (phase == "main") {
      const unsigned reader = start("read", "main", mainData, childMode, plan.ops, "-");
      for (int i = 0; i < plan.procs; ++i) startMix("main");
      for (;;) {
        bool any = false;
        for (const Kid& k : kids) any = any || mainMix(k);
        if (!any) break;
        turn(true);
      }
      tell(reader);
      untilNone(false);
    } else if (phase == "longstop") {
      if (!canStop) {
        std::printf("longstop: skipped, no way to stop a process on this platform\n");
        continue;
      }
      const unsigned holder = start("hold", "longstop", mainData, childMode, plan.ops, "-");
      const auto deadline = Clock::now() + std::chrono::seconds(20);
      bool holds = false;
      while (running(holder) && !holds && Clock::now() < deadline) {
        for (const auto& [thread, l] : LastLines(find(holder)->journal)) {
          holds = holds || (l.kind == 'R' && l.op == "add" && l.hr == S_OK);
        }
        turn(false);
      }
      Kid* h = find(holder);
      // Looked at before the stop: a named call may block behind a stopped process.
      const bool held = saveMutexHeld();
      const int64_t stoppedAt = NowMs();  // the resumer's moment comes no earlier than this + kLongStopMs
      if (!holds || h == nullptr ||
          !resumer.Stop(h->process.get(), Clock::now() + std::chrono::milliseconds(kLongStopMs))) {
        setupFail("longstop: the holder did not add its record");
        untilNone(false);
        continue;
      }
      h->paused = true;
      const unsigned stalled = start("stall", "longstop", mainData, childMode, std::min(plan.ops, 40), "-");
      const size_t stalledJournal = find(stalled)->index;
      while (NowMs() < stoppedAt + kLongStopMs) turn(false);
      if (Kid* again = find(holder)) resumer.Release(again->process.get(), true);
      // The resumer lets it go on at that moment at the earliest: what ended before was
      // answered while the holder was stopped.
      journals[stalledJournal].meta.holderResumed = stoppedAt + kLongStopMs;
      std::printf("longstop: the holder (child %u) stopped for %lld ms, the save mutex %s\n", holder,
                  static_cast<long long>(NowMs() - stoppedAt), held ? "held" : "not held");
      tell(holder);
      untilNone(false);
    } else if (phase == "full" || phase == "account") {
#if defined(_WIN32)
      std::printf("%s: skipped, POSIX only\n", phase.c_str());
#else
      const char* rootEnv = std::getenv("KIV_PLATFORM_ROOT");
      const std::string root = rootEnv != nullptr && *rootEnv != '\0' ? rootEnv : "/var/lib/kivuidtsb";
      if (::geteuid() != 0) {
        std::printf("%s: skipped, needs root (a mount, an account)\n", phase.c_str());
        continue;
      }
      if (phase == "full") {
        const std::string name = "kivfull-" + std::to_string(plan.seed);
        const std::string winFolder = "C:\\" + name + "\\";
        const std::string host = root + "/drives/c/" + name;
        plat::CreateDirectoryW(Wide(winFolder).c_str(), nullptr);
        if (std::system(("mount -t tmpfs -o size=2m,mode=0777 kivfull " + host).c_str()) != 0) {
          std::printf("full: skipped, the tmpfs could not be mounted at %s\n", host.c_str());
          continue;
        }
        // All but 24 KiB taken by a filler: the data file's three copies soon fill the rest.
        const std::string filler = winFolder + "filler";
        {
          HANDLE f = plat::CreateFileW(Wide(filler).c_str(), GENERIC_WRITE, 0, nullptr,
                                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
          const std::string chunk(8192, 'x');
          DWORD written = 0;
          for (int k = 0; k < (2048 - 24) / 8 &&
                          plat::WriteFile(f, chunk.data(), static_cast<DWORD>(chunk.size()), &written, nullptr);
               ++k) {
          }
          plat::CloseHandle(f);
        }
        const std::string fullMode = component ? "2" : childMode;
        const std::u16string data = Wide(winFolder);
        const size_t first = journals.size();
        untilEnded(start("full", "full", data, fullMode, plan.ops, "-"), false);
        for (int k = 0; k < 3; ++k) start("full", "full", data, fullMode, plan.ops, "-");
        untilNone(false);
        plat::DeleteFileW(Wide(filler).c_str());
        if (FileThere(winFolder + "UidTsb.dat.new")) {
          setupFail("full: a UidTsb.dat.new was left behind after every process ended");
        }
        std::vector<ChildJournal> parsed;
        for (size_t k = first; k < journals.size(); ++k) {
          ChildJournal j = ParseJournal(ReadAll(Wide(journals[k].path)));
          j.phase = journals[k].meta.phase;
          j.role = journals[k].meta.role;
          j.seed = journals[k].meta.seed;
          parsed.push_back(std::move(j));
          journals[k].dataFolder.clear();  // checked here
        }
        std::printf("full: the check of %s\n", winFolder.c_str());
        CheckFolder(std::move(parsed), data, perThread, outcome);
        if (std::system(("umount " + host).c_str()) != 0) std::printf("full: umount %s failed\n", host.c_str());
      } else {
        if (std::system("id -u kivstress-out >/dev/null 2>&1") != 0 &&
            std::system("useradd -r -M -N -s /usr/sbin/nologin kivstress-out >/dev/null 2>&1") != 0) {
          std::printf("account: skipped, useradd kivstress-out failed\n");
          continue;
        }
        const struct passwd* account = ::getpwnam("kivstress-out");
        if (account == nullptr) {
          std::printf("account: skipped, no account kivstress-out\n");
          continue;
        }
        const std::string out = "out:" + std::to_string(account->pw_uid) + ":" + std::to_string(account->pw_gid);
        // The machine root opened to others for the phase (a private root is 0700).
        struct stat st{};
        const bool statted = ::stat(root.c_str(), &st) == 0;
        if (statted) ::chmod(root.c_str(), (st.st_mode & 07777) | 0005);
        start("mix", "account", mainData, childMode, plan.ops, "-");
        start(out, "account", mainData, childMode, plan.ops, "-");
        start("mix", "account", mainData, childMode, plan.ops, "-");
        untilNone(false);
        if (statted) ::chmod(root.c_str(), st.st_mode & 07777);
      }
#endif
    } else {
      setupFail("no phase " + phase);
      continue;
    }
    std::printf("phase %s: %.1f s\n", phase.c_str(),
                std::chrono::duration<double>(Clock::now() - phaseBegan).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  std::printf("children %zu: killed %d (%d while the save mutex was held and the victim had a "
              "change in flight), ended inside a save at a fault point %d, ended normally %d, "
              "ended otherwise %d, stopped for a moment %d, hangs %d, %.1f s\n",
              journals.size(), killed, killedAtSave, exitedInSave, endedNormally, endedBadly,
              stops, hangs, seconds);

  std::vector<ChildJournal> parsed;
  for (const JournalInfo& info : journals) {
    if (info.dataFolder.empty()) continue;
    ChildJournal j = ParseJournal(ReadAll(Wide(info.path)));
    j.phase = info.meta.phase;
    j.role = info.meta.role;
    j.seed = info.meta.seed;
    j.holderResumed = info.meta.holderResumed;
    parsed.push_back(std::move(j));
  }
  CheckFolder(std::move(parsed), mainData, perThread, outcome);
  if (endedBadly > 0) setupFail(std::to_string(endedBadly) + " children reported a failed call or crashed");
  if (hangs > 0) setupFail(std::to_string(hangs) + " operations in flight for longer than the bound");
  outcome.hangs = hangs;
  std::printf("%s: %d check failures\n", outcome.failures == 0 ? "PASS" : "FAIL", outcome.failures);
  return outcome;
}

// ---------------------------------------------------------------------------------------
// The checker's own checks.

// The checker against journals and files made up for it: each case holds one fault the
// checker must name, or none. Exit 0 when it told every case right.
int CheckSelf() {
  struct Case {
    const char* what;
    const char* journals;  // lines as a child writes them, "|" for the line end, "#" between journals
    std::vector<FileRecord> file;
    int lost, duplicates, longWaits, stale;
  };
  // Child 1 adds p1-0-0 as 5 at 1000 ms and flushes it: acknowledged at 1006 ms.
  const std::string flushedAdd =
      "I\t1\t0\tadd\t0\tp1-0-0\t1000|R\t2\t0\tadd\t5\tp1-0-0\t00000000\t3\t1000|"
      "I\t3\t0\tflush\t0\t-\t1004|R\t3\t0\tflush\t0\t-\t00000000\t2\t1004|";
  const std::string missedAt2000 = flushedAdd + "#I\t1\t0\tfind\t0\tp1-0-0\t2000|R\t2\t0\tfind\t0\tp1-0-0\t00000001\t1\t2000|";
  const std::string missedAt1200 = flushedAdd + "#I\t1\t0\tfind\t0\tp1-0-0\t1200|R\t2\t0\tfind\t0\tp1-0-0\t00000001\t1\t1200|";
  const std::string foundAfterDelete =
      flushedAdd +
      "I\t4\t0\tdelete\t5\tp1-0-0\t1010|R\t5\t0\tdelete\t5\tp1-0-0\t00000000\t3\t1010|"
      "I\t6\t0\tflush\t0\t-\t1014|R\t6\t0\tflush\t0\t-\t00000000\t2\t1014|"
      "#I\t1\t0\tfind\t0\tp1-0-0\t2000|R\t2\t0\tfind\t5\tp1-0-0\t00000000\t1\t2000|";
  const std::string foundAfterUnackedPurge =
      flushedAdd +
      "I\t4\t0\tpurge\t5\tp1-0-0\t1010|R\t5\t0\tpurge\t5\tp1-0-0\t00000000\t3\t1010|"
      "#I\t1\t0\tfind\t0\tp1-0-0\t2000|R\t2\t0\tfind\t5\tp1-0-0\t00000000\t1\t2000|";
  // Child 1 purges 5 (and keeps 6 or not); child 2 then gets 5 for a new record.
  auto reuse = [](bool higher) {
    return std::string("I\t1\t0\tadd\t0\tp1-0-0\t1000|R\t2\t0\tadd\t5\tp1-0-0\t00000000\t1\t1000|") +
           (higher ? "I\t3\t0\tadd\t0\tp1-0-1\t1001|R\t4\t0\tadd\t6\tp1-0-1\t00000000\t1\t1001|" : "") +
           "I\t5\t0\tflush\t0\t-\t1002|R\t5\t0\tflush\t0\t-\t00000000\t1\t1002|"
           "I\t6\t0\tpurge\t5\tp1-0-0\t1003|R\t7\t0\tpurge\t5\tp1-0-0\t00000000\t1\t1003|"
           "I\t8\t0\tflush\t0\t-\t1005|R\t8\t0\tflush\t0\t-\t00000000\t1\t1005|"
           "#I\t1\t0\tadd\t0\tp2-0-0\t2000|R\t2\t0\tadd\t5\tp2-0-0\t00000000\t1\t2000|END|";
  };
  const std::string reuseBelowHigher = reuse(true), reuseAsHighest = reuse(false);
  const std::vector<Case> cases = {
      {"sound", "I\t1\t0\tadd\t0\tp1-0-0|R\t2\t0\tadd\t5\tp1-0-0\t00000000\t3|END|",
       {{5, "p1-0-0", false}}, 0, 0, 0, 0},
      {"an add of an ended child missing", "I\t1\t0\tadd\t0\tp1-0-0|R\t2\t0\tadd\t5\tp1-0-0\t00000000\t3|END|",
       {}, 1, 0, 0, 0},
      {"a flushed delete missing",
       "I\t1\t0\tadd\t0\tp1-0-0|R\t2\t0\tadd\t5\tp1-0-0\t00000000\t3|I\t3\t0\tdelete\t5\tp1-0-0|"
       "R\t4\t0\tdelete\t5\tp1-0-0\t00000000\t3|I\t5\t1\tflush\t0\t-|R\t5\t1\tflush\t0\t-\t00000000\t3|",
       {{5, "p1-0-0", false}}, 1, 0, 0, 0},
      {"an unflushed delete of a killed child may be lost",
       "I\t1\t0\tadd\t0\tp1-0-0|R\t2\t0\tadd\t5\tp1-0-0\t00000000\t3|I\t3\t0\tflush\t0\t-|"
       "R\t3\t0\tflush\t0\t-\t00000000\t3|I\t4\t0\tdelete\t5\tp1-0-0|R\t5\t0\tdelete\t5\tp1-0-0\t00000000\t3|",
       {{5, "p1-0-0", false}}, 0, 0, 0, 0},
      {"one identifier twice in the file", "I\t1\t0\tadd\t0\tp1-0-0|R\t2\t0\tadd\t5\tp1-0-0\t00000000\t3|END|",
       {{5, "p1-0-0", false}, {5, "x", false}}, 0, 1, 0, 0},
      {"one identifier for two acknowledged records",
       "I\t1\t0\tadd\t0\tp1-0-0|R\t2\t0\tadd\t5\tp1-0-0\t00000000\t3|I\t3\t1\tadd\t0\ts1|"
       "R\t4\t1\tadd\t5\ts1\t00000000\t3|END|",
       {{5, "p1-0-0", false}}, 1, 1, 0, 0},
      {"a flush acknowledges only what came before its intent",
       "I\t1\t0\tadd\t0\tp1-0-0|I\t2\t1\tflush\t0\t-|R\t3\t0\tadd\t5\tp1-0-0\t00000000\t3|"
       "R\t2\t1\tflush\t0\t-\t00000000\t3|",
       {}, 0, 0, 0, 0},
      {"a wait of more than 2 s", "I\t1\t0\tfind\t0\ts1|R\t2\t0\tfind\t0\ts1\t80004005\t2500|END|", {}, 0, 0, 1, 0},
      {"a find that missed another process's acknowledged add", missedAt2000.c_str(),
       {{5, "p1-0-0", false}}, 0, 0, 0, 1},
      {"a find soon after the acknowledgement may miss it", missedAt1200.c_str(),
       {{5, "p1-0-0", false}}, 0, 0, 0, 0},
      {"a find that found a record after its acknowledged delete", foundAfterDelete.c_str(),
       {{5, "p1-0-0", true}}, 0, 0, 0, 1},
      {"a find after a purge that was not acknowledged may find the record", foundAfterUnackedPurge.c_str(),
       {{5, "p1-0-0", false}}, 0, 0, 0, 0},
      {"a purged identifier given again while a higher one was in the file", reuseBelowHigher.c_str(),
       {{5, "p2-0-0", false}, {6, "p1-0-1", false}}, 0, 1, 0, 0},
      {"a purged identifier given again as the highest", reuseAsHighest.c_str(),
       {{5, "p2-0-0", false}}, 0, 0, 0, 0},
  };
  int wrong = 0;
  for (const Case& c : cases) {
    std::vector<ChildJournal> journals;
    for (std::string text : Split(c.journals, '#')) {
      std::replace(text.begin(), text.end(), '|', '\n');
      journals.push_back(ParseJournal(text));
      journals.back().seed = static_cast<unsigned>(journals.size());
    }
    Checker checker(std::move(journals), false);
    checker.Run(c.file);
    const bool right = checker.lost == c.lost && checker.duplicates == c.duplicates &&
                       checker.longWaits == c.longWaits && checker.stale == c.stale &&
                       (checker.failures == 0) == (c.lost + c.duplicates + c.longWaits + c.stale == 0);
    std::printf("%s: %s (lost %d, duplicates %d, long waits %d, stale reads %d)\n",
                right ? "ok" : "WRONG", c.what, checker.lost, checker.duplicates, checker.longWaits,
                checker.stale);
    if (!right) ++wrong;
  }
  return wrong == 0 ? 0 : 1;
}

// The mutant self-test: a small run must pass, and with each mutant it must fail with the
// fault the mutant stands for. Direct mode, so that the fault seam reaches every child's data
// manager on both platforms; no kills, so that no killed process keeps a live-instance unit
// and every run's lone phase is alone; one data folder per run.
int SelfTest(const std::string& mode) {
  struct Case {
    const char* mutant;
    const char* fault;
    int (*count)(const RunOutcome&);
  };
  const Case cases[] = {
      {"", "none", [](const RunOutcome& o) { return o.failures; }},
      {"notice", "stale reads", [](const RunOutcome& o) { return o.stale; }},
      {"digest", "duplicate identifiers, lost changes or stale reads",
       [](const RunOutcome& o) { return o.duplicates + o.lost + o.stale; }},
      {"teardown", "lost changes", [](const RunOutcome& o) { return o.lost; }},
  };
  int wrong = 0;
  unsigned k = 0;
  std::string summary;
  for (const Case& c : cases) {
    RunPlan plan;
    plan.procs = 3;
    plan.ops = 60;
    plan.kills = 0;
    plan.seed = 900 + k;
    plan.mode = mode;
    plan.folder = "C:\\kivself-" + std::to_string(k++) + "\\";
    plan.mutant = c.mutant;
    for (const char* name : {"UidTsb.dat", "UidTsb.dat.bak", "UidTsb.dat.new"}) {
      plat::DeleteFileW(Wide(plan.folder + name).c_str());
    }
    std::printf("---- the run %s\n", *c.mutant != 0 ? (std::string("with the mutant ") + c.mutant).c_str() : "without a mutant");
    const RunOutcome o = Run(plan);
    const int n = c.count(o);
    const bool right = *c.mutant == 0 ? n == 0 : n > 0;
    char line[256];
    std::snprintf(line, sizeof line, "%s: %s%s: %d check failures, %s %d\n", right ? "ok" : "WRONG",
                  *c.mutant != 0 ? "mutant " : "no mutant", c.mutant, o.failures, c.fault, n);
    summary += line;
    if (!right) ++wrong;
  }
  std::printf("----\n%s", summary.c_str());
  return wrong == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const std::string command = argv[1];
  if (command == "child" && argc == 10) {
    return Child(argv[2], argv[3], static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)),
                 std::atoi(argv[5]), argv[6], argv[7], argv[8],
                 std::string(argv[9]) == "-" ? std::string() : std::string(argv[9]));
  }
  if (command == "check-self") return CheckSelf();
  if (command == "self-test") return SelfTest(argc >= 3 ? argv[2] : "2");
  if (command == "run") {
    std::vector<std::string> positional;
    RunPlan plan;
    for (int i = 2; i < argc; ++i) {
      const std::string a = argv[i];
      if (a.rfind("--phases=", 0) == 0) {
        plan.phases = Split(a.substr(9), ',');
      } else if (a == "--no-stops") {
        plan.stops = false;
      } else if (a.rfind("--mutant=", 0) == 0) {
        plan.mutant = a.substr(9);
      } else {
        positional.push_back(a);
      }
    }
    if (positional.size() >= 4) {
      plan.procs = std::atoi(positional[0].c_str());
      plan.ops = std::atoi(positional[1].c_str());
      plan.kills = std::atoi(positional[2].c_str());
      plan.seed = static_cast<unsigned>(std::strtoul(positional[3].c_str(), nullptr, 10));
      if (positional.size() >= 5) plan.mode = positional[4];
      if (positional.size() >= 6) plan.folder = positional[5];
      if (positional.size() >= 7) {
        plan.killPauseMs = static_cast<unsigned>(std::max(20ul, std::strtoul(positional[6].c_str(), nullptr, 10)));
      }
      return Run(plan).failures == 0 ? 0 : 1;
    }
  }
  std::fprintf(stderr, "usage: store_stress run PROCS OPS KILLS SEED [MODE [FOLDER [PAUSE]]] "
                       "[--phases=lone,visible,main,longstop,full,account] "
                       "[--mutant=notice|digest|teardown] [--no-stops]\n"
                       "       store_stress check-self\n"
                       "       store_stress self-test [MODE]\n");
  return 100;
}
