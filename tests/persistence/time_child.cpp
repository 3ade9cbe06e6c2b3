// The other process of the cross-process tests of record times (tests/persistence/
// client_times.h), through a data manager of its own on the data folder FOLDER:
//   add FOLDER RESULT    adds record "t<i>" of kind 7 for every client time i; then tries every
//                        refused time with AddUid (as time1 and as time2), FindUid and UpdateUid
//                        of record "t0". Lines "i<TAB>hr<TAB>id" and "refused<TAB>j<TAB>hr..."
//   find FOLDER RESULT   for every client time i, FindUid with the time, FindUid with `other`,
//                        AddUid with the time: "i<TAB>hr id<TAB>hr id<TAB>hr id".
//   stress FOLDER SEED N adds the N keys of NextStressKey from SEED: exit 0 when every add gave
//                        S_OK or S_FALSE.
// Results go to RESULT as text; add and find exit 0 when it could be written.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "persistence/data_mgr.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/text.h"
#include "tests/persistence/client_times.h"

namespace {

std::u16string Wide(const std::string& text) { return plat::Utf8ToUtf16(text); }

bool WriteText(const std::u16string& path, const std::string& text) {
  HANDLE h = plat::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok =
      plat::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  plat::CloseHandle(h);
  return ok && written == text.size();
}

std::string Hr(HRESULT hr) { return std::to_string(static_cast<uint32_t>(hr)); }

std::u16string NameOf(size_t i) { return Wide("t" + std::to_string(i)); }

int Add(const char* folder, const char* result) {
  std::string out;
  {
    kiv::CKivUidTsbDataMgr store(Wide(folder));
    const auto times = kivtest::ClientTimes();
    for (size_t i = 0; i < times.size(); ++i) {
      uint64_t id = 0;
      const HRESULT hr = store.AddUid(7, NameOf(i), times[i].time, times[i].time, &id);
      out += std::to_string(i) + "\t" + Hr(hr) + "\t" + std::to_string(id) + "\n";
    }
    const auto refused = kivtest::RefusedTimes();
    for (size_t j = 0; j < refused.size(); ++j) {
      const DATE t = refused[j].time;
      uint64_t id = 0;
      out += "refused\t" + std::to_string(j);
      out += "\t" + Hr(store.AddUid(7, u"r", t, 1.0, &id));
      out += "\t" + Hr(store.AddUid(7, u"r", 1.0, t, &id));
      out += "\t" + Hr(store.FindUid(7, NameOf(0), t, &id));
      out += "\t" + Hr(store.UpdateUid(1, 7, NameOf(0), t, &id)) + "\n";
    }
  }  // the teardown saves
  return WriteText(Wide(result), out) ? 0 : 1;
}

int Find(const char* folder, const char* result) {
  std::string out;
  {
    kiv::CKivUidTsbDataMgr store(Wide(folder));
    const auto times = kivtest::ClientTimes();
    for (size_t i = 0; i < times.size(); ++i) {
      uint64_t found = 0, other = 0, added = 0;
      const HRESULT f = store.FindUid(7, NameOf(i), times[i].time, &found);
      const HRESULT o = store.FindUid(7, NameOf(i), times[i].other, &other);
      const HRESULT a = store.AddUid(7, NameOf(i), times[i].time, times[i].time, &added);
      out += std::to_string(i) + "\t" + Hr(f) + " " + std::to_string(found) + "\t" + Hr(o) +
             " " + std::to_string(other) + "\t" + Hr(a) + " " + std::to_string(added) + "\n";
    }
  }
  return WriteText(Wide(result), out) ? 0 : 1;
}

int Stress(const char* folder, uint64_t seed, int n) {
  kiv::CKivUidTsbDataMgr store(Wide(folder));
  int failures = 0;
  for (int i = 0; i < n; ++i) {
    std::u16string name;
    DATE t = 0.0;
    kivtest::NextStressKey(seed, name, t);
    uint64_t id = 0;
    const HRESULT hr = store.AddUid(9, name, t, t, &id);
    if (hr != S_OK && hr != S_FALSE) ++failures;
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  const std::string command = argv[1];
  if (command == "add" && argc == 4) return Add(argv[2], argv[3]);
  if (command == "find" && argc == 4) return Find(argv[2], argv[3]);
  if (command == "stress" && argc == 5) {
    return Stress(argv[2], std::strtoull(argv[3], nullptr, 10), std::atoi(argv[4]));
  }
  return 100;
}
