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

// One difference between two versions.
struct Change {
  const char16_t* what;
  uint64_t id;
  bool known;  // the record's columns below are known (not for a purged one)
  UidRecord record;
};

// The data file's versions as watch has seen them.
class CFileVersions {
 public:
  static constexpr size_t kHead = 4096;
  static constexpr size_t kTail = 65536;
  static constexpr size_t kPiece = size_t{1} << 20;

  explicit CFileVersions(std::u16string path) : path_(std::move(path)) {}

  // Reads the file as it is now and gives every difference from the last version read (none
  // for the first read), in id order. S_FALSE when the file was not read again (its stamp is
  // the same as at the last read).
  HRESULT Next(std::vector<Change>& changes) {
    changes.clear();
    const FileStamp stamp = StampOf(path_);
    if (read_ && stamp == stamp_) return S_FALSE;
    CReadOnlyFile file;
    HRESULT hr = file.Open(path_);
    if (FAILED(hr)) return hr;
    const bool exists = hr == S_OK;
    stamp_ = stamp;
    const uint64_t size = file.Size();
    if (exists && read_ && size > size_ && size_ >= kHead + kTail) {
      std::string head, rest;
      hr = file.Read(0, kHead, head);
      if (SUCCEEDED(hr) && head == head_) hr = file.Read(size_ - kTail, size - size_ + kTail, rest);
      if (FAILED(hr)) return hr;
      if (head == head_ && rest.size() >= kTail && rest.compare(0, kTail, tail_) == 0) {
        // Only lines were appended.
        Append(BodyOf(std::string_view(rest).substr(kTail), /*atStart=*/false), changes);
        tail_ = rest.substr(rest.size() - kTail);
        size_ += rest.size() - kTail;
        Order(changes);
        return S_OK;
      }
    }
    hr = Replace(file, exists, changes);
    Order(changes);
    return hr;
  }

 private:
  static void Order(std::vector<Change>& changes) {
    std::stable_sort(changes.begin(), changes.end(),
                     [](const Change& a, const Change& b) { return a.id < b.id; });
  }

  void Append(const std::u16string& body, std::vector<Change>& changes) {
    std::vector<Seen> added;
    size_t position = 0;
    std::u16string_view line;
    while (NextLine(body, position, line)) {
      UidRecord r = ReadRecordLine(line);
      const Seen s{r.id, Digest(r), r.deleted};
      const auto it = std::lower_bound(seen_.begin(), seen_.end(), r.id,
                                       [](const Seen& a, uint64_t id) { return a.id < id; });
      if (it != seen_.end() && it->id == r.id) {
        Compare(*it, s, r, changes);
        *it = s;
      } else {
        added.push_back(s);
        changes.push_back(Change{u"added", r.id, /*known=*/true, std::move(r)});
      }
    }
    const size_t old = seen_.size();
    seen_.insert(seen_.end(), added.begin(), added.end());
    auto byId = [](const Seen& a, const Seen& b) { return a.id < b.id; };
    std::sort(seen_.begin() + static_cast<ptrdiff_t>(old), seen_.end(), byId);
    std::inplace_merge(seen_.begin(), seen_.begin() + static_cast<ptrdiff_t>(old), seen_.end(),
                       byId);
  }

  // The whole file, read in pieces so that only a piece of its text is held at a time.
  HRESULT Replace(CReadOnlyFile& file, bool exists, std::vector<Change>& changes) {
    std::vector<Seen> now;
    std::vector<bool> matched(seen_.size(), false);
    std::u16string text;
    std::string bytes;
    std::string head;
    uint64_t offset = 0;
    const uint64_t size = exists ? file.Size() : 0;
    while (offset < size) {
      const HRESULT hr = file.Read(offset, kPiece, bytes);
      if (FAILED(hr)) return hr;
      if (bytes.empty()) break;
      if (offset == 0) head = bytes.substr(0, kHead);
      const bool last = offset + bytes.size() >= size;
      text += BodyOf(bytes, offset == 0);
      offset += bytes.size();
      // The lines up to the last line end of the text; the rest waits for the next piece.
      size_t end = text.size();
      if (!last) {
        end = text.rfind(u"\r\n");
        if (end == std::u16string::npos) continue;
        end += 2;
      }
      const std::u16string_view lines(text.data(), end);
      size_t position = 0;
      std::u16string_view line;
      while (NextLine(lines, position, line)) {
        UidRecord r = ReadRecordLine(line);
        const Seen s{r.id, Digest(r), r.deleted};
        now.push_back(s);
        if (!read_) continue;
        const auto it = std::lower_bound(seen_.begin(), seen_.end(), r.id,
                                         [](const Seen& a, uint64_t id) { return a.id < id; });
        const size_t at = static_cast<size_t>(it - seen_.begin());
        if (it != seen_.end() && it->id == r.id) {
          if (!matched[at]) Compare(*it, s, r, changes);
          matched[at] = true;
        } else {
          changes.push_back(Change{u"added", r.id, /*known=*/true, std::move(r)});
        }
      }
      text.erase(0, end);
    }
    for (size_t i = 0; read_ && i < seen_.size(); ++i) {
      if (!matched[i]) {
        changes.push_back(Change{u"purged", seen_[i].id, /*known=*/false, UidRecord{}});
      }
    }
    // A repeated id counts with its first line, as the store's lookups find it.
    std::stable_sort(now.begin(), now.end(),
                     [](const Seen& a, const Seen& b) { return a.id < b.id; });
    now.erase(std::unique(now.begin(), now.end(),
                          [](const Seen& a, const Seen& b) { return a.id == b.id; }),
              now.end());
    seen_ = std::move(now);
    // Where the next version is compared from: the start and the end of this one.
    head_ = head;
    tail_.clear();
    if (size >= kTail) {
      const HRESULT hr = file.Read(size - kTail, kTail, tail_);
      if (FAILED(hr)) return hr;
    }
    size_ = size;
    read_ = true;
    return S_OK;
  }

  static void Compare(const Seen& before, const Seen& after, const UidRecord& r,
                      std::vector<Change>& changes) {
    if (before.deleted != after.deleted) {
      changes.push_back(Change{after.deleted ? u"deleted" : u"restored", r.id, /*known=*/true, r});
    }
    if (before.digest != after.digest) {
      changes.push_back(Change{u"changed", r.id, /*known=*/true, r});
    }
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
  auto show = [&](const std::vector<Change>& changes) {
    std::u16string out;
    for (const Change& c : changes) {
      std::vector<Field> fields;
      if (!c.known) {
        // A purged record is gone from the file: its id is all that is left of it.
        fields = {IdField(c.id), Field::Text(u"purged")};
      } else {
        RecordInfo info;
        info.id = c.record.id;
        info.deleted = c.record.deleted;
        info.kind = c.record.kind;
        info.name = std::u16string(c.record.name.view());
        info.time1 = c.record.time1;
        info.time2 = c.record.time2;
        fields = RecordFields(info, inv.local);
      }
      fields.insert(fields.begin(), Field::Text(c.what));
      out += rows.Row(fields);
    }
    if (!out.empty()) inv.env.out(out);
  };
  const std::u16string shown = plat::HostPath(folder + kDataFileName);
  std::vector<Change> changes;
  HRESULT hr = versions.Next(changes);
  if (FAILED(hr)) return inv.Fail(u"cannot read " + shown, hr);
  inv.env.out(rows.Header());
  while (inv.env.pause(static_cast<DWORD>(interval))) {
    hr = versions.Next(changes);
    if (FAILED(hr)) return inv.Fail(u"cannot read " + shown, hr);
    show(changes);
  }
  return kDone;
}

}  // namespace kiv::cli
