// export and import: every record as text, and records added from that text through the
// interface. export writes kind, name, time1, time2 and state (ids belong to the store that
// hands them out); import reads the TSV or JSON that export writes, and also the rows of
// list --long and info (their id column is not read).
#include <algorithm>
#include <map>
#include <tuple>

#include "kivuid/batch_import.h"
#include "kivuid/command.h"
#include "kivuid/data_files.h"
#include "kivuid/progress_bar.h"
#include "kivuid/record_rows.h"
#include "kivuid/result_text.h"
#include "kivuid/store_calls.h"
#include "kivuid/text_format.h"
#include "kivuid/values.h"
#include "platform/console.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "store/uid_store.h"

namespace kiv::cli {

namespace {

// The order must match the fields RunExport puts in each row. Import finds columns by name, so it
// does not depend on this order.
const std::vector<std::u16string> kExportColumns = {u"kind", u"name", u"time1", u"time2",
                                                    u"state"};

// The text of an import file: UTF-16 LE after FF FE, otherwise UTF-8 (a BOM EF BB BF is
// passed over). The numbers of the UTF-8 lines that are not valid UTF-8 go to `badLines`, in
// ascending order.
std::u16string DecodeText(const std::string& bytes, std::vector<uint64_t>& badLines) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::u16string text((bytes.size() - 2) / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i) {
      text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 + 2 * i]) |
                                      static_cast<unsigned char>(bytes[3 + 2 * i]) << 8);
    }
    return text;
  }
  std::string_view utf8(bytes);
  if (utf8.size() >= 3 && utf8.substr(0, 3) == "\xEF\xBB\xBF") utf8.remove_prefix(3);
  uint64_t lineNumber = 1;
  for (size_t start = 0; start <= utf8.size(); ++lineNumber) {
    size_t end = utf8.find('\n', start);
    if (end == std::string_view::npos) end = utf8.size();
    if (!plat::IsUtf8(utf8.substr(start, end - start))) badLines.push_back(lineNumber);
    start = end + 1;
  }
  return plat::Utf8ToUtf16(utf8);
}

// One line of an import file, read into the values AddUid takes.
struct ImportLine {
  int32_t kind = 0;
  std::u16string name;
  DATE time1 = 0.0;
  DATE time2 = 0.0;
  bool deleted = false;
};

// The named values of one line, before they are checked.
using Values = std::map<std::u16string, std::u16string>;

bool CheckValues(const Values& values, DATE now, ImportLine& line, std::u16string& reason) {
  auto get = [&](const char16_t* key) -> const std::u16string* {
    const auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
  };
  const std::u16string* kind = get(u"kind");
  const std::u16string* name = get(u"name");
  const std::u16string* time1 = get(u"time1");
  const std::u16string* time2 = get(u"time2");
  const std::u16string* state = get(u"state");
  if (kind == nullptr || !ParseKind(*kind, line.kind)) {
    reason = u"kind is missing or not a 32-bit number";
    return false;
  }
  if (name == nullptr) {
    reason = u"name is missing";
    return false;
  }
  line.name = *name;
  std::u16string refusal;
  if (time1 == nullptr) {
    reason = u"time1 is missing";
    return false;
  }
  if (!ParseTime(*time1, now, line.time1, &refusal)) {
    reason = u"time1 " + refusal;
    return false;
  }
  if (time2 == nullptr || time2->empty()) {
    line.time2 = now;
  } else if (!ParseTime(*time2, now, line.time2, &refusal)) {
    reason = u"time2 " + refusal;
    return false;
  }
  if (state == nullptr || state->empty() || *state == u"live") {
    line.deleted = false;
  } else if (*state == u"deleted") {
    line.deleted = true;
  } else {
    reason = u"state is neither live nor deleted";
    return false;
  }
  return true;
}



// The keys of the deleted records, so that a deleted line whose key a deleted record holds
// already is found, as a live line is found by AddUid. Keys compare as the store's do: kind,
// name code unit by code unit, time1 as a double.
class CDeletedKeys {
 public:
  HRESULT Load(IKivUidTsb* store) {
    std::vector<uint64_t> ids;
    const HRESULT hr = ListIds(store, /*deletedOnes=*/true, ids);
    if (FAILED(hr)) return hr;
    for (uint64_t id : ids) {
      RecordInfo r;
      const HRESULT read = ReadRecord(store, id, r);
      if (read == S_OK) Add(r.kind, r.name, r.time1, id);  // an unreadable one is not matched
    }
    return S_OK;
  }
  uint64_t Find(int32_t kind, const std::u16string& name, DATE time1) const {
    const auto it = keys_.find(Key{kind, name, Time(time1)});
    return it == keys_.end() ? 0 : it->second;
  }
  void Add(int32_t kind, const std::u16string& name, DATE time1, uint64_t id) {
    keys_[Key{kind, name, Time(time1)}] = id;
  }
  // A deleted line queued for the store, whose id is known once its batch is sent.
  void Queue(int32_t kind, const std::u16string& name, DATE time1) {
    keys_.emplace(Key{kind, name, Time(time1)}, 0);
  }
  bool Pending(int32_t kind, const std::u16string& name, DATE time1) const {
    const auto it = keys_.find(Key{kind, name, Time(time1)});
    return it != keys_.end() && it->second == 0;
  }

 private:
  using Key = std::tuple<int32_t, std::u16string, double>;
  static double Time(DATE t) { return t == 0.0 ? 0.0 : t; }  // -0.0 is 0.0
  std::map<Key, uint64_t> keys_;
};

// The saves of a long import: at least every kSaveEveryMs while changes are made, and at the
// end, so that a killed import loses at most the changes of the last interval and its summary
// can say how many changes are on disk.
class CPeriodicSave {
 public:
  static constexpr DWORD kSaveEveryMs = 2000;
  explicit CPeriodicSave(IKivUidTsb* store) : store_(store), last_(plat::GetTickCount()) {}

  void Changed() { ++changes_; }
  // Saves when the interval has passed; the save's failure, which ends the import.
  HRESULT Tick() {
    if (changes_ == durable_ || plat::GetTickCount() - last_ < kSaveEveryMs) return S_OK;
    return Save();
  }
  HRESULT Finish() { return failed_ != S_OK ? failed_ : changes_ == durable_ ? S_OK : Save(); }
  uint64_t Changes() const { return changes_; }
  uint64_t Durable() const { return durable_; }

 private:
  HRESULT Save() {
    const HRESULT hr = SaveNow(store_);
    last_ = plat::GetTickCount();
    if (FAILED(hr)) {
      failed_ = hr;
    } else {
      durable_ = changes_;
    }
    return hr;
  }
  IKivUidTsb* store_;
  DWORD last_;
  uint64_t changes_ = 0;
  uint64_t durable_ = 0;
  HRESULT failed_ = S_OK;
};

// The lines of an import file's text: they end at LF, and a CR before the LF is dropped.
std::vector<std::u16string_view> SplitImportLines(std::u16string_view text) {
  std::vector<std::u16string_view> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find(u'\n', start);
    if (end == std::u16string_view::npos) end = text.size();
    std::u16string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The column names of a TSV header line. False, with the first one missing, unless it names
// kind, name and time1.
bool ReadImportHeader(std::u16string_view line, std::vector<std::u16string>& header,
                      std::u16string& missing) {
  for (std::u16string_view name : SplitTabs(line)) header.emplace_back(name);
  for (const char16_t* need : {u"kind", u"name", u"time1"}) {
    if (std::find(header.begin(), header.end(), need) == header.end()) {
      missing = need;
      return false;
    }
  }
  return true;
}

// The values of a JSON line (a null is no value). False, with the reason, for a line that is
// no flat JSON object.
bool ReadJsonValues(std::u16string_view line, Values& values, std::u16string& reason) {
  std::map<std::u16string, JsonValue> object;
  const bool ok = ParseJsonObject(line, object, reason);
  for (auto& [key, value] : object) {
    if (value.isString || value.text != u"null") values[key] = value.text;
  }
  return ok;
}

// The values of a TSV line, one per header column. False, with the reason, for another number
// of fields or a bad escape.
bool ReadTsvValues(std::u16string_view line, const std::vector<std::u16string>& header,
                   Values& values, std::u16string& reason) {
  const std::vector<std::u16string_view> fields = SplitTabs(line);
  if (fields.size() != header.size()) {
    reason = u"the line has " + DecimalText(fields.size()) + u" fields, the header " +
             DecimalText(header.size());
    return false;
  }
  for (size_t f = 0; f < fields.size(); ++f) {
    std::u16string value;
    if (!UnescapeField(fields[f], value)) {
      reason = u"column " + header[f] + u" has a bad escape";
      return false;
    }
    values[header[f]] = std::move(value);
  }
  return true;
}

// An import file's text in lines: the lines to import from First() on, TSV ones read by the
// header line before them. The lines are views of the text this holds.
class CImportText {
 public:
  CImportText() = default;
  CImportText(const CImportText&) = delete;
  CImportText& operator=(const CImportText&) = delete;

  // Decodes the file's bytes and reads a TSV file's header line. kDone, or the failure
  // reported for a header line that is not UTF-8 or lacks a column the import needs.
  int Read(const Invocation& inv, const std::string& bytes) {
    text_ = DecodeText(bytes, badUtf8_);
    lines_ = SplitImportLines(text_);
    while (first_ < lines_.size() && lines_[first_].empty()) ++first_;
    json_ = first_ < lines_.size() && lines_[first_].substr(0, 1) == u"{";
    if (json_ || first_ == lines_.size()) return kDone;
    if (IsBadUtf8(first_ + 1)) {
      return inv.Fail(u"line " + DecimalText(first_ + 1) + u": the header line is not UTF-8",
                      E_INVALIDARG);
    }
    std::u16string missing;
    if (!ReadImportHeader(lines_[first_], header_, missing)) {
      return inv.Fail(u"line " + DecimalText(first_ + 1) + u": the header line has no column " +
                          missing,
                      E_INVALIDARG);
    }
    ++first_;
    return kDone;
  }

  const std::vector<std::u16string_view>& Lines() const { return lines_; }
  size_t First() const { return first_; }

  // Line i (counted from 0) read and checked into `line`. False, with the reason, for a line
  // that is not UTF-8, cannot be read as its format says, or holds values AddUid refuses.
  bool ReadLine(size_t i, DATE now, ImportLine& line, std::u16string& reason) const {
    if (IsBadUtf8(i + 1)) {
      reason = u"the line is not UTF-8";
      return false;
    }
    Values values;
    const bool read = json_ ? ReadJsonValues(lines_[i], values, reason)
                            : ReadTsvValues(lines_[i], header_, values, reason);
    return read && CheckValues(values, now, line, reason);
  }

 private:
  bool IsBadUtf8(uint64_t lineNumber) const {
    return std::binary_search(badUtf8_.begin(), badUtf8_.end(), lineNumber);
  }

  std::u16string text_;
  std::vector<uint64_t> badUtf8_;  // the numbers of the lines that are not UTF-8, ascending
  std::vector<std::u16string_view> lines_;
  size_t first_ = 0;
  bool json_ = false;
  std::vector<std::u16string> header_;
};

// The detail of a refused line: why, the result in words, and what the result means here.
std::u16string RefusalDetail(const std::u16string& reason, HRESULT result,
                             const std::u16string& why) {
  return reason + u": " + ResultText(result) + (why.empty() ? u"" : u": " + why);
}

// The store's own rule for names, said in words, for its refusal of a record.
std::u16string StoreRefusalWhy(const std::u16string& name, HRESULT result) {
  if (result != E_INVALIDARG) return std::u16string();
  if (name.empty()) return u"the name is empty";
  if (!IsStorableName(name)) return u"the name holds a tab or a CR LF pair";
  return std::u16string();
}

// What an import reports: a row per line (on a terminal only with --verbose: there the rows
// give way to the progress bar and the summary), a note per refused line, and the summary.
// Rows are held until the changes before them are on disk, so that a failed last save
// writes none of the rows after the last save that succeeded.
class CImportReport {
 public:
  CImportReport(const Invocation& inv, size_t total)
      : inv_(inv),
        showRows_(!inv.quiet && (!inv.env.outIsTerminal || inv.verbose)),
        rows_(inv.Rows({u"line", u"result", u"id", u"detail"})),
        out_(showRows_ ? rows_.Header() : std::u16string()),
        durableRows_(out_.size()),
        progress_(inv, u"import", total) {}

  CProgress& Progress() { return progress_; }
  size_t RefusedLines() const { return refused_; }

  // A line added (isNew) or found as the record `id`.
  void Imported(uint64_t lineNumber, bool isNew, uint64_t id, const char16_t* detail) {
    ++(isNew ? added_ : found_);
    if (showRows_) {
      out_ += rows_.Row({Field::Number(DecimalText(lineNumber)),
                         Field::Text(isNew ? u"added" : u"found"), IdField(id),
                         Field::Text(detail)});
    }
  }
  // A line refused: its row and its note.
  void Refused(uint64_t lineNumber, const std::u16string& detail) {
    ++refused_;
    if (showRows_) {
      out_ += rows_.Row({Field::Number(DecimalText(lineNumber)), Field::Text(u"refused"),
                         Field::None(), Field::Text(detail)});
    }
    progress_.Clear();
    inv_.Note(u"line " + DecimalText(lineNumber) + u" refused: " + detail);
  }
  // Every change of the rows so far is on disk: they may be written (they are, once many).
  void RowsDurable() {
    if (out_.size() > (1u << 16)) {
      inv_.env.out(out_);
      out_.clear();
    }
    durableRows_ = out_.size();
  }
  // The rows (when the final save failed, only those before the last save that succeeded) and
  // the summary.
  void Finish(HRESULT saved, const CPeriodicSave& saves) {
    // A batch's lines after a refused one are not imported: they are in none of the counts.
    const size_t done = added_ + found_ + refused_;
    progress_.Clear();
    inv_.env.out(FAILED(saved) ? std::u16string_view(out_).substr(0, durableRows_)
                               : std::u16string_view(out_));
    inv_.Info(DecimalText(done) + u" lines: " + DecimalText(added_) + u" added, " +
              DecimalText(found_) + u" found, " + DecimalText(refused_) + u" refused; " +
              DecimalText(saves.Durable()) + u" of " + DecimalText(saves.Changes()) +
              u" changes saved");
  }

 private:
  const Invocation& inv_;
  const bool showRows_;
  const CRowFormat rows_;
  std::u16string out_;
  size_t durableRows_;  // the text of out_ whose changes are all on disk
  size_t added_ = 0, found_ = 0, refused_ = 0;
  CProgress progress_;
};

}  // namespace

int RunExport(Invocation& inv) {
  CStoreRef store;
  if (!ConnectOrFail(inv, store)) return kFailed;
  std::vector<uint64_t> live, deleted;
  HRESULT hr = ListIds(store.Get(), /*deletedOnes=*/false, live);
  if (SUCCEEDED(hr)) hr = ListIds(store.Get(), /*deletedOnes=*/true, deleted);
  if (FAILED(hr)) return inv.Fail(u"cannot list the records", hr);
  std::sort(live.begin(), live.end());
  std::sort(deleted.begin(), deleted.end());
  std::vector<uint64_t> ids(live.size() + deleted.size());
  std::merge(live.begin(), live.end(), deleted.begin(), deleted.end(), ids.begin());

  const CRowFormat rows = inv.Rows(kExportColumns);
  std::u16string out = rows.Header();
  int status = kDone;
  CProgress progress(inv, u"export", ids.size(), /*rowsOnTerminal=*/true);
  size_t done = 0;
  for (uint64_t id : ids) {
    progress.At(done++);
    if (inv.env.interrupted()) {
      progress.Clear();
      inv.env.out(out);
      if (!inv.env.outputClosed || !inv.env.outputClosed()) {
        inv.Note(u"interrupted: the export is incomplete");
      }
      return kFailed;
    }
    RecordInfo r;
    hr = ReadRecord(store.Get(), id, r);
    if (FAILED(hr)) {
      // A record the interface cannot read (a damaged line) is named and passed over.
      progress.Clear();
      inv.Note(u"cannot read record " + DecimalText(id) + u": " + ResultText(hr));
      status = kFailed;
      continue;
    }
    if (hr != S_OK) continue;  // gone since the list was made
    out += rows.Row({Field::Number(KindText(r.kind)), Field::Text(r.name),
                     TimeField(r.time1, inv.local), TimeField(r.time2, inv.local),
                     Field::Text(r.deleted ? u"deleted" : u"live")});
    if (out.size() > (1u << 16)) {
      inv.env.out(out);
      out.clear();
    }
  }
  progress.Clear();
  inv.env.out(out);
  return status;
}

int RunImport(Invocation& inv) {
  const std::u16string& source = inv.operands[0];
  std::string bytes;
  if (int status = 0; !ReadOperandFile(inv, source, bytes, status)) return status;
  CImportText file;
  if (const int status = file.Read(inv, bytes); status != kDone) return status;
  const std::vector<std::u16string_view>& lines = file.Lines();
  const size_t first = file.First();

  CStoreRef store;
  if (!ConnectOrFail(inv, store)) return kFailed;
  const bool keepGoing = inv.Has(u"--keep-going");
  size_t total = 0;
  bool anyDeleted = false;
  for (size_t i = first; i < lines.size(); ++i) {
    total += !lines[i].empty();
    anyDeleted = anyDeleted || lines[i].find(u"deleted") != std::u16string_view::npos;
  }
  CDeletedKeys deletedKeys;
  if (anyDeleted) {
    const HRESULT hr = deletedKeys.Load(store.Get());
    if (FAILED(hr)) return inv.Fail(u"cannot read the deleted records", hr);
  }
  CImportReport report(inv, total);
  CPeriodicSave saves(store.Get());
  size_t done = 0;
  const DATE now = inv.env.now();
  bool stopped = false;
  // A line refused: its row, its note, and the stop unless --keep-going.
  auto refuse = [&](uint64_t lineNumber, const std::u16string& detail) {
    report.Refused(lineNumber, detail);
    if (!keepGoing) {
      inv.Note(u"stopped at line " + DecimalText(lineNumber) +
               u": the lines before it stay imported (--keep-going goes on past refused lines)");
      stopped = true;
    }
  };
  // The store's answers come per batch (kivuid/batch_import.h), in line order.
  CImportBatches batches(store.Get(), keepGoing,
                         [&](const ImportRecord& line, HRESULT result, uint64_t id, bool live) {
    if (FAILED(result)) {
      refuse(line.line, RefusalDetail(u"the store refused it", result,
                                      StoreRefusalWhy(line.name, result)));
      return;
    }
    const bool isNew = result == S_OK;
    if (isNew) saves.Changed();
    if (isNew && line.deleted) deletedKeys.Add(line.kind, line.name, line.time1, id);
    report.Imported(line.line, isNew, id,
                    !isNew && line.deleted && live ? u"a live record has this key: it stays live"
                                                   : u"");
  });
  for (size_t i = first; i < lines.size() && !stopped; ++i) {
    if (lines[i].empty()) continue;
    const uint64_t lineNumber = i + 1;
    if (inv.env.interrupted()) {
      if (!batches.Send()) break;
      report.Progress().Clear();
      inv.Note(u"interrupted at line " + DecimalText(lineNumber) +
               u": the lines before it stay imported");
      stopped = true;
      break;
    }
    ImportLine line;
    std::u16string reason;
    const bool ok = file.ReadLine(i, now, line, reason);
    if (ok && line.deleted) {
      // Found among the deleted records (those of the lines queued before it are known once
      // their batch is sent).
      uint64_t id = deletedKeys.Find(line.kind, line.name, line.time1);
      if (id == 0 && deletedKeys.Pending(line.kind, line.name, line.time1)) {
        if (!batches.Send()) break;
        id = deletedKeys.Find(line.kind, line.name, line.time1);
      }
      if (id != 0) {
        // Its row may come before those of lines still queued: sending the queue for it would
        // make a batch, and with other instances live a save, of every such line.
        report.Imported(lineNumber, /*isNew=*/false, id, u"");
        report.Progress().At(++done);
        continue;
      }
      deletedKeys.Queue(line.kind, line.name, line.time1);
    }
    if (ok) {
      batches.Add({lineNumber, line.kind, std::move(line.name), line.time1, line.time2,
                   line.deleted});
    } else if (batches.Send()) {
      refuse(lineNumber, RefusalDetail(reason, E_INVALIDARG, std::u16string()));
    }
    report.Progress().At(++done);
    if (FAILED(saves.Tick())) break;
    // A row is written once its change is on disk (or it changed nothing).
    if (saves.Durable() == saves.Changes()) report.RowsDurable();
  }
  if (!stopped) batches.Send();
  const HRESULT saved = saves.Finish();
  report.Finish(saved, saves);
  if (FAILED(saved)) {
    return inv.Fail(DecimalText(saves.Changes() - saves.Durable()) +
                        u" changes are not on disk: the save failed",
                    saved);
  }
  return report.RefusedLines() == 0 && !stopped ? kDone : kFailed;
}

}  // namespace kiv::cli
