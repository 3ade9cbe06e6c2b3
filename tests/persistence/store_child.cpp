// The other process of the cross-process store tests. Every command works on the data folder
// FOLDER (a Windows path ending with a backslash) through a data manager of its own.
//   add FOLDER PREFIX COUNT SHARED RESULT  adds COUNT records "PREFIX-i" and, between them,
//                                          records "shared-j" (j < SHARED) that other children
//                                          add too; writes "name<TAB>id" lines to RESULT;
//                                          ends normally (its teardown saves what is pending).
//                                          Exit 0 when every call succeeded.
//   hold FOLDER NAME READY                 adds the record NAME (unsaved while alone), releases
//                                          the semaphore READY, then sleeps until it is killed.
//   crash FOLDER CHANGE N                  loads, makes one change (CHANGE "add": adds "new",
//                                          an append save; "delete": deletes record 1, a whole
//                                          file), then Flush dies at its Nth platform call
//                                          (exit code 77); exit 0 when the save completed.
//   crashload FOLDER N                     dies at the Nth platform call from its start on
//                                          (exit code 77): the construction and the load of
//                                          its first operation, a find of "a"; exit 0 when the
//                                          find answered.
//   cut FOLDER NAME READY                  adds the record NAME and flushes it with the rename
//                                          of the new file (and the one putting the data file
//                                          back) failing: its rotation stops between the two
//                                          renames, and it keeps the save mutex. Then as hold.
//   outsider FOLDER NAME ID                finds NAME with identifier ID, then tries to add,
//                                          update record 1 and flush: exit 0 when the find
//                                          answered and every change was refused with
//                                          ERROR_ACCESS_DENIED, else the failing step.
//   as UID COMMAND ...                     (POSIX, run as root) runs COMMAND as the account
//                                          UID (its group the same number) before anything
//                                          of the platform layer is touched.
//   bulk FOLDER TAG ROUNDS                 per round r, one AddUids of 100 records: "TAG r i"
//                                          for odd i, "shared r i" (that other children add
//                                          too) for even i; then AddUid of "single r". ROUNDS
//                                          0: rounds until it is killed. Exit 0 when every call
//                                          succeeded.
//   names FOLDER RESULT                    loads and writes "name<TAB>id<TAB>live|deleted"
//                                          lines of every record, in identifier order, to
//                                          RESULT. Exit 0 when every call succeeded.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <grp.h>
#include <unistd.h>
#endif

#include "persistence/data_mgr.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace {

constexpr DATE kTime = 45000.25;  // the tests' kT1: a parent finds what a child added

std::u16string Wide(const char* text) { return plat::Utf8ToUtf16(text); }

bool WriteText(const std::u16string& path, const std::string& text) {
  HANDLE h = plat::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = plat::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  plat::CloseHandle(h);
  return ok && written == text.size();
}

int Add(const char* folder, const char* prefix, int count, int shared, const char* result) {
  std::string lines;
  int failures = 0;
  {
    kiv::CKivUidTsbDataMgr store(Wide(folder));
    for (int i = 0; i < count; ++i) {
      std::string name = std::string(prefix) + "-" + std::to_string(i);
      if (shared > 0 && i % 3 == 0) name = "shared-" + std::to_string((i / 3) % shared);
      uint64_t id = 0;
      const HRESULT hr = store.AddUid(1, Wide(name.c_str()), kTime, kTime, &id);
      if (FAILED(hr) || id == 0) {
        ++failures;
        continue;
      }
      lines += name + "\t" + std::to_string(id) + "\n";
    }
  }
  if (!WriteText(Wide(result), lines)) ++failures;
  return failures == 0 ? 0 : 1;
}

int Hold(const char* folder, const char* name, const char* ready, bool cut) {
  kiv::CKivUidTsbDataMgr store(Wide(folder));
  uint64_t id = 0;
  if (FAILED(store.AddUid(1, Wide(name), kTime, kTime, &id))) return 2;
  if (cut) {
    // The data file becomes the backup; every later rename fails.
    plat::fault::ScopedFault renames("MoveFileExW", ERROR_ACCESS_DENIED, 1, 0);
    if (SUCCEEDED(store.Flush())) return 3;
  }
  HANDLE sem = plat::CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, Wide(ready).c_str());
  plat::ReleaseSemaphore(sem, 1, nullptr);
  plat::CloseHandle(sem);
  for (;;) plat::Sleep(1000);
}

int Crash(const char* folder, const std::string& change, uint64_t n) {
  kiv::CKivUidTsbDataMgr store(Wide(folder));
  uint64_t id = 0;
  const HRESULT changed = change == "add" ? store.AddUid(1, u"new", kTime, kTime, &id)
                                         : store.DeleteUid(1, false);
  if (FAILED(changed)) return 2;
  HRESULT hr;
  {
    plat::fault::ScopedFault dies("*", plat::fault::kExitProcess, n, 1);
    hr = store.Flush();
  }
  return SUCCEEDED(hr) ? 0 : 1;
}

int CrashLoad(const char* folder, uint64_t n) {
  plat::fault::ScopedFault dies("*", plat::fault::kExitProcess, n, 1);
  kiv::CKivUidTsbDataMgr store(Wide(folder));
  uint64_t id = 0;
  return SUCCEEDED(store.FindUid(1, u"a", kTime, &id)) ? 0 : 1;
}

int Names(const char* folder, const char* result) {
  kiv::CKivUidTsbDataMgr store(Wide(folder));
  std::vector<uint64_t> live, deleted;
  if (FAILED(store.GetUidList(&live)) || FAILED(store.GetDeletedUidList(&deleted))) return 2;
  std::vector<std::pair<uint64_t, bool>> ids;
  for (const uint64_t id : live) ids.emplace_back(id, false);
  for (const uint64_t id : deleted) ids.emplace_back(id, true);
  std::sort(ids.begin(), ids.end());
  std::string lines;
  for (const auto& [id, isDeleted] : ids) {
    std::u16string name;
    if (store.GetUidInfo(id, nullptr, &name, nullptr, nullptr) != S_OK) return 3;
    lines += plat::Utf16ToUtf8(name) + "\t" + std::to_string(id) + "\t" +
             (isDeleted ? "deleted" : "live") + "\n";
  }
  return WriteText(Wide(result), lines) ? 0 : 4;
}

int Outsider(const char* folder, const char* name, uint64_t expected) {
  constexpr HRESULT kRefused = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  kiv::CKivUidTsbDataMgr store(Wide(folder));
  uint64_t id = 0;
  if (store.FindUid(1, Wide(name), kTime, &id) != S_OK || id != expected) return 1;
  if (store.AddUid(1, u"outsider", kTime, kTime, &id) != kRefused) return 2;
  if (store.UpdateUid(1, 1, u"changed", kTime, &id) != kRefused) return 3;
  if (store.Flush() != kRefused) return 4;
  return 0;
}

int Bulk(const char* folder, const std::string& tag, int rounds) {
  kiv::CKivUidTsbDataMgr store(Wide(folder));
  int failures = 0;
  for (int r = 0; rounds == 0 || r < rounds; ++r) {
    const std::string round = " " + std::to_string(r) + " ";
    std::vector<std::u16string> names;
    for (int i = 0; i < 100; ++i) {
      names.push_back(Wide(((i % 2 == 0 ? "shared" : tag) + round + std::to_string(i)).c_str()));
    }
    std::vector<kiv::BulkRecord> batch;
    for (const std::u16string& name : names) batch.push_back({1, name, kTime, kTime});
    std::vector<kiv::BulkResult> results(batch.size());
    failures += FAILED(store.AddUids(batch, results));
    uint64_t id = 0;
    failures += FAILED(store.AddUid(1, Wide(("single " + std::to_string(r)).c_str()), kTime, kTime, &id));
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 100;
#if !defined(_WIN32)
  if (std::string(argv[1]) == "as" && argc > 3) {
    const auto id = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
    if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) return 101;
    argv += 2;
    argc -= 2;
  }
#endif
  const std::string command = argv[1];
  if (command == "outsider" && argc == 5) {
    return Outsider(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
  }
  if (command == "add" && argc == 7) {
    return Add(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), argv[6]);
  }
  if ((command == "hold" || command == "cut") && argc == 5) {
    return Hold(argv[2], argv[3], argv[4], command == "cut");
  }
  if (command == "crashload" && argc == 4) {
    return CrashLoad(argv[2], std::strtoull(argv[3], nullptr, 10));
  }
  if (command == "names" && argc == 4) return Names(argv[2], argv[3]);
  if (command == "bulk" && argc == 5) return Bulk(argv[2], argv[3], std::atoi(argv[4]));
  if (command == "crash" && argc == 5) return Crash(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
  return 100;
}
