// check: the data file and its companions, read without the component.
#include <optional>

#include "kivuid/command.h"
#include "kivuid/data_check.h"
#include "kivuid/data_files.h"
#include "kivuid/progress_bar.h"
#include "kivuid/values.h"
#include "platform/console.h"

namespace kiv::cli {

namespace {

// What the report tells of one companion file. The defaults stand for a missing one, and standard
// input passes two of them untouched.
struct Companion {
  bool present = false;
  uint64_t bytes = 0;
  uint64_t records = 0;
};

HRESULT ReadCompanion(const std::u16string& path, Companion& c) {
  std::string bytes;
  const HRESULT hr = ReadWholeFile(path, bytes);
  // A missing file comes back as a success other than S_OK and leaves c at its defaults; only a
  // failure code is an error to RunCheck.
  if (hr != S_OK) return hr;
  c.present = true;
  c.bytes = bytes.size();
  // Only the number of records is kept: findings inside a companion do not count as problems of
  // the data file.
  c.records = CheckDataFile(bytes).records;
  return S_OK;
}

std::u16string Describe(const Companion& c) {
  if (!c.present) return u"missing";
  return DecimalText(c.bytes) + u" bytes, " + DecimalText(c.records) + u" records";
}

// The rows of the check; `companions` false for standard input, which has none.
int Report(const Invocation& inv, const std::u16string& path, bool present,
           const std::string& bytes, bool companions, const Companion& next,
           const Companion& backup) {
  // A long check shows its progress over the data file's lines; the bar is gone before the
  // rows are written.
  std::optional<CProgress> progress;
  // An absent file is not checked: a default report stands in for it, and the rows below are
  // written from that.
  const DataFileCheck report =
      present ? CheckDataFile(bytes,
                              [&](size_t done, size_t total) {
                                // The bar is made at the first call, since the total is known only
                                // there; a check that makes no call shows none.
                                if (!progress) progress.emplace(inv, u"check", total);
                                progress->At(done);
                              })
              : DataFileCheck{};
  progress.reset();
  const CRowFormat rows = inv.Rows({u"item", u"line", u"column", u"detail"});
  auto item = [&](const char16_t* name, std::u16string detail) {
    return rows.Row({Field::Text(name), Field::None(), Field::None(), Field::Plain(std::move(detail))});
  };
  std::u16string out = rows.Header();
  out += item(u"file", path);
  out += item(u"bytes", present ? DecimalText(bytes.size()) : u"missing");
  out += item(u"records", DecimalText(report.records));
  out += item(u"live", DecimalText(report.live));
  out += item(u"deleted", DecimalText(report.deleted));
  // Starts from the findings in the data file. The chain of rotation cases below adds at most one
  // more.
  size_t problems = report.findings.size();
  // The details quote the columns already escaped: they are written as they are.
  for (const Finding& f : report.findings) {
    out += rows.Row({Field::Text(FindingName(f.kind)),
                     f.line == 0 ? Field::None() : Field::Number(DecimalText(f.line)),
                     f.column == 0 ? Field::None()
                                   : Field::Number(DecimalText(static_cast<uint64_t>(f.column))),
                     Field::Plain(f.detail)});
  }
  if (companions) {
    out += item(u"new", Describe(next));
    out += item(u"backup", Describe(backup));
  }
  // The new file is looked at before the backup, because a missing data file means something else
  // beside each. With both companions there, only this row is written and not the one about the
  // backup being put back.
  if (!present && next.present) {
    ++problems;
    out += item(u"rotation",
                u"the data file is missing and the new file holds the table of a save that was "
                u"cut between its two renames (the backup holds the table before it); a load "
                u"reads neither");
  } else if (next.present) {
    ++problems;
    out += item(u"rotation",
                u"the new file is stale: a save failed or was cut before its renames; the next "
                u"save removes it");
  } else if ((!present || bytes.empty()) && backup.present) {
    // No save leaves a backup without a data file, nor an empty data file (an empty table is
    // saved as the mark alone).
    ++problems;
    out += item(u"rotation",
                std::u16string(present ? u"the data file is empty beside its backup: it was "
                                         u"emptied from outside"
                                       : u"the data file is missing beside its backup: it was "
                                         u"removed from outside") +
                    u"; the next load puts the backup (the last complete save but one) back as "
                    u"the data file");
  } else if (!present) {
    // Adds no problem, so a store that has saved nothing yet does not fail the check for it.
    out += item(u"rotation", u"no data file: nothing was saved yet, the table is empty");
  }
  out += item(u"problems", DecimalText(problems));
  inv.env.out(out);
  return problems == 0 ? kDone : kFailed;
}

int CheckInput(const Invocation& inv) {
  std::string bytes;
  const HRESULT hr = inv.env.readInput(bytes);
  if (FAILED(hr)) return inv.Fail(u"cannot read standard input", hr);
  // With present true and two missing companions none of the rotation cases applies, so empty
  // input gives no rotation row either.
  return Report(inv, u"-", /*present=*/true, bytes, /*companions=*/false, Companion{},
                Companion{});
}

}  // namespace

int RunCheck(Invocation& inv) {
  std::u16string path;
  const bool given = !inv.operands.empty();
  if (given && inv.operands[0] == u"-") return CheckInput(inv);
  // Messages name a file as the user wrote it.
  std::u16string shown;
  if (given) {
    path = plat::ArgumentPath(inv.operands[0]);
    shown = inv.operands[0];
  } else {
    const std::u16string folder = inv.env.dataFolder();
    if (folder.empty()) {
      return inv.Fail(u"cannot find the data folder", HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
    }
    // Nothing is put between the two, so the separator has to come with one of them.
    path = folder + kDataFileName;
    shown = plat::HostPath(path);
  }
  // The suffixes follow the whole name, extension included, as in FILE.new and FILE.bak.
  const std::u16string newPath = path + kNewSuffix;
  const std::u16string backupPath = path + kBackupSuffix;

  std::string bytes;
  const HRESULT read = ReadWholeFile(path, bytes);
  if (FAILED(read)) return inv.Fail(u"cannot read " + shown + ReadFailureCause(read), read);
  const bool present = read == S_OK;
  Companion next, backup;
  HRESULT hr = ReadCompanion(newPath, next);
  if (FAILED(hr)) return inv.Fail(u"cannot read " + shown + kNewSuffix + ReadFailureCause(hr), hr);
  hr = ReadCompanion(backupPath, backup);
  if (FAILED(hr)) {
    return inv.Fail(u"cannot read " + shown + kBackupSuffix + ReadFailureCause(hr), hr);
  }
  // A FILE that is absent together with both companions is an error. With one of them there the
  // report goes on and names the rotation state, and the default data file may be absent because
  // nothing was saved yet.
  if (given && !present && !next.present && !backup.present) {
    return inv.Fail(u"cannot read " + shown, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  }

  return Report(inv, plat::HostPath(path), present, bytes, /*companions=*/true, next, backup);
}

}  // namespace kiv::cli
