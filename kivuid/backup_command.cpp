// backup and restore-backup.
// backup: a copy of the data file as the store has saved it, identifiers and states included.
// The store is reached first, so that an instance holding unsaved changes saves them (the load
// asks it to); the copy is then read through one open handle, so it is one whole version of
// the file, and checked before it is reported.
// restore-backup: the records of such a copy put back through the interface with their own
// identifiers. The store hands identifiers out in ascending order, so into an empty store the
// records are added in the order of their ids, and an id that the copy skips is handed out to
// a filler record that is purged at once. A record whose key a live record holds already (a
// deleted one beside a live one of the same key) is added while that record is marked deleted
// for the moment.
#include "kivuid/command.h"
#include "kivuid/data_check.h"
#include "kivuid/data_files.h"
#include "kivuid/result_text.h"
#include "kivuid/values.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/last_error.h"
#include "persistence/record_line.h"
#include "kivuid/store_calls.h"
#include <algorithm>
#include <set>
#include <tuple>

namespace kiv::cli {

namespace {

// Writes the whole file (a new one, or over an existing one when `replace`) and flushes it to
// the disk.
HRESULT WriteNewFile(const std::u16string& path, const std::string& bytes, bool replace) {
  plat::UniqueHandle file(plat::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                                            replace ? CREATE_ALWAYS : CREATE_NEW,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) return plat::HResultFromLastError();
  HRESULT hr = S_OK;
  size_t done = 0;
  while (SUCCEEDED(hr) && done < bytes.size()) {
    const size_t left = bytes.size() - done;
    DWORD written = 0;
    if (!plat::WriteFile(file.Get(), bytes.data() + done,
                         static_cast<DWORD>(left < (1u << 20) ? left : (1u << 20)), &written,
                         nullptr)) {
      hr = plat::HResultFromLastError();
    }
    done += written;
  }
  if (SUCCEEDED(hr) && !plat::FlushFileBuffers(file.Get())) hr = plat::HResultFromLastError();
  file.Close();  // before the delete: an open file cannot be deleted
  if (FAILED(hr)) plat::DeleteFileW(path.c_str());
  return hr;
}

}  // namespace

int RunBackup(Invocation& inv) {
  const std::u16string& typed = inv.operands[0];
  if (typed.empty()) return inv.Usage(u"FILE must not be empty");
  if (typed == u"-") return inv.Usage(u"FILE must be a file: a backup is not written to a stream");
  const std::u16string target = plat::ArgumentPath(typed);
  const DWORD attributes = plat::GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return inv.Fail(u"cannot write " + typed + u" (it is a folder)", kIsFolder);
  }
  const std::u16string folder = inv.env.dataFolder();
  if (folder.empty()) {
    return inv.Fail(u"cannot find the data folder", HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  }
  CStoreRef store;
  if (!ConnectOrFail(inv, store)) return kFailed;
  LONG live = 0;
  HRESULT hr = store->GetUidCount(&live);  // loads: a holder of unsaved changes saves them
  if (FAILED(hr)) return inv.Fail(u"cannot reach the store", hr);
  std::string bytes;
  hr = ReadWholeFile(folder + kDataFileName, bytes);
  if (FAILED(hr)) {
    return inv.Fail(u"cannot read " + plat::HostPath(folder + kDataFileName) + ReadFailureCause(hr),
                    hr);
  }
  if (hr == S_FALSE) bytes = std::string("\xFF\xFE", 2);  // nothing saved yet: an empty table
  const DataFileCheck check = CheckDataFile(bytes);
  hr = WriteNewFile(target, bytes, inv.Has(u"--force"));
  if (hr == HRESULT_FROM_WIN32(ERROR_FILE_EXISTS)) {
    return inv.Fail(u"cannot write " + typed + u": it exists (--force writes over it)", hr);
  }
  if (FAILED(hr)) {
    return inv.Fail(u"cannot write " + typed +
                        (hr == E_ACCESSDENIED ? u" (this account may not write there)" : u""),
                    hr);
  }
  const CRowFormat rows = inv.Rows({u"file", u"bytes", u"records", u"live", u"deleted", u"problems"});
  inv.Report(rows.Header() +
             rows.Row({Field::Plain(plat::HostPath(target)), Field::Number(DecimalText(bytes.size())),
                       Field::Number(DecimalText(check.records)),
                       Field::Number(DecimalText(check.live)),
                       Field::Number(DecimalText(check.deleted)),
                       Field::Number(DecimalText(check.findings.size()))}));
  if (!check.findings.empty()) {
    inv.Note(u"the data file copied has " + DecimalText(check.findings.size()) +
             u" problems: kivuid check " + typed + u" names them");
    return kFailed;
  }
  return kDone;
}

namespace {

constexpr uint64_t kMostFillers = 1000000;

// Adds the record; S_OK with `id` the identifier it was given. When a live record holds its
// key: with `stepAside` that record is marked deleted while this one is added, otherwise the
// record is found (S_FALSE, `id` the live one's), as import finds it.
HRESULT AddAgain(IKivUidTsb* store, const UidRecord& r, bool stepAside, uint64_t& id) {
  bool added = false;
  const std::u16string name(r.name.view());
  HRESULT hr = AddRecord(store, r.kind, name, r.time1, r.time2, id, added);
  if (FAILED(hr) || added) return FAILED(hr) ? hr : S_OK;
  if (!stepAside) return S_FALSE;
  // A live record holds the key: it steps aside while this one is added.
  const uint64_t holder = id;
  hr = store->SetUidState(static_cast<LONGLONG>(holder), 1, 1);
  if (SUCCEEDED(hr)) hr = AddRecord(store, r.kind, name, r.time1, r.time2, id, added);
  const HRESULT back = store->SetUidState(static_cast<LONGLONG>(holder), 1, 0);
  if (FAILED(hr)) return hr;
  if (FAILED(back)) return back;
  return added ? S_OK : E_UNEXPECTED;
}

}  // namespace

int RunRestoreBackup(Invocation& inv) {
  const std::u16string& typed = inv.operands[0];
  std::string bytes;
  if (int status = 0; !ReadOperandFile(inv, typed, bytes, status)) return status;
  HRESULT hr;
  const DataFileCheck check = CheckDataFile(bytes);
  if (!check.findings.empty()) {
    return inv.Fail(typed + u" has " + DecimalText(check.findings.size()) +
                        u" problems (kivuid check " + typed + u" names them): nothing restored",
                    E_INVALIDARG);
  }
  std::u16string body((bytes.size() - 2) / 2, u'\0');
  for (size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 + 2 * i]) |
                                    static_cast<unsigned char>(bytes[3 + 2 * i]) << 8);
  }
  std::vector<UidRecord> records;
  for (std::u16string_view line : SplitLines(body)) records.push_back(ReadRecordLine(line));
  std::sort(records.begin(), records.end(),
            [](const UidRecord& a, const UidRecord& b) { return a.id < b.id; });
  const bool force = inv.Has(u"--force");
  uint64_t fillers = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    fillers += records[i].id - (i == 0 ? 1 : records[i - 1].id + 1);
  }
  if (!force && fillers > kMostFillers) {
    return inv.Fail(u"the ids of " + typed + u" skip " + DecimalText(fillers) +
                        u" ids, more than the " + DecimalText(kMostFillers) +
                        u" that are handed out to fillers (--force: new ids)",
                    E_INVALIDARG);
  }

  if (!force && fillers >= 10000) {
    inv.Info(DecimalText(fillers) + u" ids that " + typed +
             u" skips go to fillers (beside another live instance each costs two saves)");
  }
  CStoreRef store;
  if (!ConnectOrFail(inv, store)) return kFailed;
  LONG live = 0, deleted = 0;
  hr = store->GetUidCount(&live);
  if (SUCCEEDED(hr)) hr = store->GetDeletedUidCount(&deleted);
  if (FAILED(hr)) return inv.Fail(u"cannot count the records", hr);
  if ((live != 0 || deleted != 0) && !force) {
    return inv.Fail(u"the store is not empty (" + DecimalText(static_cast<ULONG>(live)) +
                        u" live, " + DecimalText(static_cast<ULONG>(deleted)) +
                        u" deleted): its ids would not be kept (--force adds the records with "
                        u"new ids)",
                    E_INVALIDARG);
  }
  const bool keepIds = !force || (live == 0 && deleted == 0);
  // Into a store that is not empty a record is found as import finds it: a live one by AddUid,
  // a deleted one among the deleted records of its key.
  std::set<std::tuple<int32_t, std::u16string, double>> deletedKeys;
  auto key = [](int32_t kind, std::u16string_view name, DATE time1) {
    return std::make_tuple(kind, std::u16string(name), time1 == 0.0 ? 0.0 : time1);
  };
  if (!keepIds) {
    std::vector<uint64_t> ids;
    hr = ListIds(store.Get(), /*deletedOnes=*/true, ids);
    if (FAILED(hr)) return inv.Fail(u"cannot list the deleted records", hr);
    for (uint64_t id : ids) {
      RecordInfo info;
      if (ReadRecord(store.Get(), id, info) == S_OK) {
        deletedKeys.insert(key(info.kind, info.name, info.time1));
      }
    }
  }
  uint64_t restored = 0;
  auto fail = [&](const std::u16string& what, HRESULT result) {
    const HRESULT saved = SaveNow(store.Get());
    inv.Note(DecimalText(restored) + u" records restored" +
             (FAILED(saved) ? u", not saved: " + ResultText(saved) : std::u16string()));
    return inv.Fail(what, result);
  };
  for (const UidRecord& r : records) {
    if (inv.env.interrupted()) return fail(u"interrupted", E_ABORT);
    uint64_t id = 0;
    if (!keepIds && r.deleted && !deletedKeys.insert(key(r.kind, r.name.view(), r.time1)).second) {
      ++restored;  // found: a deleted record of the store holds its key
      continue;
    }
    hr = AddAgain(store.Get(), r, keepIds, id);
    if (hr == S_FALSE) {
      ++restored;  // found: a live record of the store holds its key (it stays live)
      continue;
    }
    // Ids below the record's own go to fillers, purged at once: the record is added again
    // until it is given its own id. Whatever ends that early, it is not left live at another.
    bool stray = SUCCEEDED(hr) && keepIds && id != r.id;
    for (uint64_t n = 0; SUCCEEDED(hr) && keepIds && id < r.id; ++n) {
      if (n == kMostFillers) {
        hr = E_UNEXPECTED;
        break;
      }
      if (inv.env.interrupted()) {
        hr = E_ABORT;
        break;
      }
      hr = store->DeleteUid(static_cast<LONGLONG>(id), VARIANT_TRUE);
      if (SUCCEEDED(hr)) {
        stray = false;
        hr = AddAgain(store.Get(), r, keepIds, id);
        stray = SUCCEEDED(hr) && id != r.id;
      }
    }
    if (stray) {
      const HRESULT purged = store->DeleteUid(static_cast<LONGLONG>(id), VARIANT_TRUE);
      if (FAILED(purged) && SUCCEEDED(hr)) hr = purged;
    }
    if (hr == E_ABORT) return fail(u"interrupted at record " + DecimalText(r.id), hr);
    if (FAILED(hr)) return fail(u"cannot restore record " + DecimalText(r.id), hr);
    if (keepIds && id != r.id) {
      return fail(u"record " + DecimalText(r.id) + u" was given id " + DecimalText(id) +
                      u": the store had handed that many ids out already, or another process "
                      u"added records meanwhile",
                  E_UNEXPECTED);
    }
    if (r.deleted) {
      hr = store->SetUidState(static_cast<LONGLONG>(id), 1, 1);
      if (FAILED(hr)) return fail(u"cannot mark record " + DecimalText(id) + u" deleted", hr);
    }
    ++restored;
  }
  hr = SaveNow(store.Get());
  if (FAILED(hr)) {
    return inv.Fail(DecimalText(restored) + u" records restored in memory, but the save failed: "
                                            u"they are not on disk",
                    hr);
  }
  const CRowFormat rows = inv.Rows({u"records", u"live", u"deleted", u"ids"});
  inv.Report(rows.Header() +
             rows.Row({Field::Number(DecimalText(restored)),
                       Field::Number(DecimalText(check.live)),
                       Field::Number(DecimalText(check.deleted)),
                       Field::Text(keepIds ? u"kept" : u"new")}));
  return kDone;
}

}  // namespace kiv::cli
