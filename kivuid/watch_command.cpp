// watch: the data file read version by version, without the component, and each difference
// between two versions printed as rows.
//
// watch is not an instance of the store: it takes no unit of the live-instance count, so the
// other processes keep saving as they would without it, and it never holds, pulses or resets
// the store's named objects. It wakes on the store's change notice (it waits on the changed
// event, which is a manual-reset event that only a pulse signals, so its wait takes the notice
// from nobody) and, when no notice comes, looks at the file's stamp every --interval ms, since
// a lone instance saves at its end or at a flush without a notice to anybody. The file is read
// only when its stamp changed; a version that only appended lines (the start and the end of the
// last version are found unchanged) costs the reading of the new lines. What it keeps of each
// record is its id, its state and a digest of its other columns.
#include <algorithm>
#include <cstring>

#include "kivuid/command.h"
#include "kivuid/data_files.h"
#include "kivuid/record_rows.h"
#include "kivuid/values.h"
#include "persistence/data_file.h"
#include "persistence/record_line.h"
#include "platform/console.h"

namespace kiv::cli {

namespace {

// What watch keeps of a record between two versions.
struct Seen {
  uint64_t id;
  uint64_t digest;  // of kind, name, time1 and time2
  bool deleted;
};

uint64_t Digest(const UidRecord& r) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  };
  mix(&r.kind, sizeof r.kind);
  const std::u16string_view name = r.name.view();
  const uint64_t size = name.size();
  mix(&size, sizeof size);
  mix(name.data(), name.size() * sizeof(char16_t));
  mix(&r.time1, sizeof r.time1);
  mix(&r.time2, sizeof r.time2);
  return h;
}

// The UTF-16 LE text of file bytes (the byte-order mark, when first, left out).
std::u16string BodyOf(std::string_view bytes, bool atStart) {
  if (atStart && bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    bytes.remove_prefix(2);
  }
  std::u16string text(bytes.size() / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), bytes.data(), text.size() * sizeof(char16_t));
  return text;
}

// The data file's versions as watch has seen them.
class CFileVersions {
 public:
  static constexpr size_t kHead = 4096;
  static constexpr size_t kTail = 65536;

  explicit CFileVersions(std::u16string path) : path_(std::move(path)) {}

  // Reads the file as it is now and calls `row` for every difference from the last version
  // (none for the first read). S_FALSE when the file was not read again (its stamp is the same).
  template <typename Row>
  HRESULT Next(Row&& row) {
    const FileStamp stamp = StampOf(path_);
    if (read_ && stamp == stamp_) return S_FALSE;
    uint64_t size = 0;
    if (read_ && stamp.exists && size_ > kHead + kTail) {
      std::string head, rest;
      HRESULT hr = ReadFileRange(path_, 0, kHead, head, size);
      if (SUCCEEDED(hr) && size > size_ && head == head_) {
        hr = ReadFileRange(path_, size_ - kTail, size - (size_ - kTail), rest, size);
        if (SUCCEEDED(hr) && rest.size() >= kTail && rest.compare(0, kTail, tail_) == 0) {
          // Only lines were appended.
          stamp_ = stamp;
          Append(std::string_view(rest).substr(kTail), row);
          Keep(head, rest, size_ + rest.size() - kTail);
          return S_OK;
        }
      }
      if (FAILED(hr)) return hr;
    }
    std::string bytes;
    const HRESULT hr = ReadWholeFile(path_, bytes);
    if (FAILED(hr)) return hr;
    stamp_ = stamp;
    Replace(bytes, row);
    Keep(bytes.substr(0, kHead), bytes.substr(bytes.size() > kTail ? bytes.size() - kTail : 0),
         bytes.size());
    return S_OK;
  }

 private:
  void Keep(std::string head, std::string tailEnd, uint64_t size) {
    head_ = std::move(head);
    tail_ = tailEnd.size() > kTail ? tailEnd.substr(tailEnd.size() - kTail) : std::move(tailEnd);
    size_ = size;
    read_ = true;
  }

  template <typename Row>
  void Append(std::string_view bytes, Row& row) {
    const std::u16string body = BodyOf(bytes, false);
    std::vector<Seen> added;
    size_t position = 0;
    std::u16string_view line;
    while (NextLine(body, position, line)) {
      const UidRecord r = ReadRecordLine(line);
      const Seen s{r.id, Digest(r), r.deleted};
      const auto it = std::lower_bound(seen_.begin(), seen_.end(), r.id,
                                       [](const Seen& a, uint64_t id) { return a.id < id; });
      if (it != seen_.end() && it->id == r.id) {
        Compare(*it, s, r, row);
        *it = s;
      } else {
        row(u"added", &r, r.id);
        added.push_back(s);
      }
    }
    const size_t old = seen_.size();
    seen_.insert(seen_.end(), added.begin(), added.end());
    Sort(old);
  }

  template <typename Row>
  void Replace(const std::string& bytes, Row& row) {
    const std::u16string body = BodyOf(bytes, true);
    std::vector<UidRecord> records;
    size_t position = 0;
    std::u16string_view line;
    while (NextLine(body, position, line)) records.push_back(ReadRecordLine(line));
    std::stable_sort(records.begin(), records.end(),
                     [](const UidRecord& a, const UidRecord& b) { return a.id < b.id; });
    std::vector<Seen> now;
    now.reserve(records.size());
    auto old = seen_.begin();
    for (const UidRecord& r : records) {
      if (!now.empty() && now.back().id == r.id) continue;  // a repeated id: its first line
      const Seen s{r.id, Digest(r), r.deleted};
      if (read_) {
        for (; old != seen_.end() && old->id < r.id; ++old) row(u"purged", nullptr, old->id);
        if (old != seen_.end() && old->id == r.id) {
          Compare(*old, s, r, row);
          ++old;
        } else {
          row(u"added", &r, r.id);
        }
      }
      now.push_back(s);
    }
    if (read_) {
      for (; old != seen_.end(); ++old) row(u"purged", nullptr, old->id);
    }
    seen_ = std::move(now);
  }

  template <typename Row>
  static void Compare(const Seen& before, const Seen& after, const UidRecord& r, Row& row) {
    if (before.deleted != after.deleted) row(after.deleted ? u"deleted" : u"restored", &r, r.id);
    if (before.digest != after.digest) row(u"changed", &r, r.id);
  }

  // Sorts the entries from `from` on into the sorted ones before them.
  void Sort(size_t from) {
    auto byId = [](const Seen& a, const Seen& b) { return a.id < b.id; };
    std::sort(seen_.begin() + static_cast<ptrdiff_t>(from), seen_.end(), byId);
    std::inplace_merge(seen_.begin(), seen_.begin() + static_cast<ptrdiff_t>(from), seen_.end(),
                       byId);
  }

  std::u16string path_;
  bool read_ = false;
  FileStamp stamp_;
  uint64_t size_ = 0;
  std::string head_, tail_;
  std::vector<Seen> seen_;  // ascending ids
};

}  // namespace

int RunWatch(Invocation& inv) {
  uint64_t interval = 1000;
  if (inv.Has(u"--interval")) {
    const std::u16string& text = inv.options[u"--interval"];
    if (!ParseId(text, interval) || interval > 3600000) {
      return inv.Usage(u"--interval \"" + EscapeField(text) +
                       u"\" is not a number of milliseconds from 1 to 3600000");
    }
  }
  const std::u16string folder = inv.env.dataFolder();
  if (folder.empty()) {
    return inv.Fail(u"cannot find the data folder", HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  }
  CFileVersions versions(folder + kDataFileName);
  std::vector<std::u16string> columns = RecordColumns();
  columns.insert(columns.begin(), u"change");
  const CRowFormat rows = inv.Rows(columns);
  std::u16string out;
  auto row = [&](const char16_t* change, const UidRecord* r, uint64_t id) {
    std::vector<Field> fields;
    if (r == nullptr) {
      // A purged record is gone from the file: its id is all that is left of it.
      fields = {IdField(id), Field::Text(u"purged")};
    } else {
      RecordInfo info;
      info.id = r->id;
      info.deleted = r->deleted;
      info.kind = r->kind;
      info.name = std::u16string(r->name.view());
      info.time1 = r->time1;
      info.time2 = r->time2;
      fields = RecordFields(info, inv.local);
    }
    fields.insert(fields.begin(), Field::Text(change));
    out += rows.Row(fields);
  };
  HRESULT hr = versions.Next(row);
  if (FAILED(hr)) return inv.Fail(u"cannot read " + plat::HostPath(folder + kDataFileName), hr);
  inv.env.out(rows.Header());
  while (inv.env.pause(static_cast<DWORD>(interval))) {
    hr = versions.Next(row);
    if (FAILED(hr)) {
      inv.env.out(out);
      return inv.Fail(u"cannot read " + plat::HostPath(folder + kDataFileName), hr);
    }
    if (!out.empty()) inv.env.out(out);
    out.clear();
  }
  return kDone;
}

}  // namespace kiv::cli
