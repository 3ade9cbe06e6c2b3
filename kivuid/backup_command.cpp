// backup: a copy of the data file as the store has saved it, identifiers and states included.
// The store is reached first, so that an instance holding unsaved changes saves them (the load
// asks it to); the copy is then read through one open handle, so it is one whole version of
// the file, and checked before it is reported.
#include "kivuid/command.h"
#include "kivuid/data_check.h"
#include "kivuid/data_files.h"
#include "kivuid/result_text.h"
#include "kivuid/values.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/handle.h"

namespace kiv::cli {

namespace {

// Writes the whole file (a new one, or over an existing one when `replace`) and flushes it to
// the disk.
HRESULT WriteNewFile(const std::u16string& path, const std::string& bytes, bool replace) {
  const HANDLE h = plat::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                                     replace ? CREATE_ALWAYS : CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                     nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastErrorResult();
  HRESULT hr = S_OK;
  size_t done = 0;
  while (SUCCEEDED(hr) && done < bytes.size()) {
    const size_t left = bytes.size() - done;
    DWORD written = 0;
    if (!plat::WriteFile(h, bytes.data() + done,
                         static_cast<DWORD>(left < (1u << 20) ? left : (1u << 20)), &written,
                         nullptr)) {
      hr = LastErrorResult();
    }
    done += written;
  }
  if (SUCCEEDED(hr) && !plat::FlushFileBuffers(h)) hr = LastErrorResult();
  plat::CloseHandle(h);
  if (FAILED(hr)) plat::DeleteFileW(path.c_str());
  return hr;
}

}  // namespace

int RunBackup(Invocation& inv) {
  const std::u16string& typed = inv.operands[0];
  if (typed == u"-") return inv.Usage(u"FILE must be a file: a backup is not written to a stream");
  const std::u16string target = plat::ArgumentPath(typed);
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
  if (FAILED(hr)) return inv.Fail(u"cannot write " + typed + ReadFailureCause(hr), hr);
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

}  // namespace kiv::cli
