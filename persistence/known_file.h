#pragma once
// CKnownFile: the data file a data manager's table came from (the file it last loaded or
// wrote) and how the table stands to it. The owner keeps it under its table's tableLock; every
// member that takes the table REQUIRES that lock (asserted), the others are read under it too.
//
// Two properties of the table, each set and dropped here only:
//  - current: the table is that file as it was loaded or written, plus the changes made under
//    the save mutex since. Set by a load (Loaded), kept by a save (Saved), dropped by a failed
//    load (LoadFailed). A table that is not current is never changed nor saved.
//  - image: the table is exactly what a full load of that file gives (no purged record in
//    memory, every record as its line reads back, lastId the file's highest identifier), as
//    long as it still has the file's record count and lastId and nothing is unsaved. Set by a
//    load; kept by a save that appended one line whose record reads back from it as it is;
//    dropped by a whole-file save (purged records stay in memory). Only an image is brought up
//    to date by appending the records of the lines added to its file; any other difference
//    loads the whole file.
//
// The stamp (size and times, StampOf) is taken after every load, save and check that found the
// file unchanged; a stamp that differs from it later means that somebody changed the file.
#include <string>
#include <utility>

#include "persistence/content_hash.h"
#include "persistence/data_file.h"
#include "store/record_table.h"

namespace kiv {

class CKnownFile {
 public:
  // `dataPath`: the data file (DataFilePaths::data).
  explicit CKnownFile(std::u16string dataPath) : path_(std::move(dataPath)) {}

  bool Current() const { return current_; }
  // The data file's stamp now (no lock needed), and whether it is the one last taken.
  FileStamp StampNow() const { return StampOf(path_); }
  bool StampIs(const FileStamp& stamp) const { return stamp == stamp_; }
  // The size of the known file; 2 (the byte-order mark a save starts with) when there is none.
  uint64_t Bytes() const { return exists_ ? hash_.Length() : 2; }

  // --- The load, with `reader` opened on the data file and nothing read yet.
  enum class Reading {
    kSame,      // the known file as it was, or still no file: nothing to read (stamp taken)
    kAppended,  // the known file with lines added, the table its image: the reader stands
                // after the known bytes, and only the rest is to be appended to the table
    kWhole,     // anything else, or a table that is not current: the reader at the start
  };
  // REQUIRES table.tableLock. S_OK with *reading set, or the HRESULT of a failed read.
  HRESULT Compare(CDataFileReader& reader, const CUidRecordTable& table, Reading* reading);
  // REQUIRES table.tableLock, after reader.AppendRecords succeeded: the table is current and
  // the image of the file the reader read.
  void Loaded(const CDataFileReader& reader, const CUidRecordTable& table);
  // A load failed: the table is not current until a load succeeds.
  void LoadFailed() { current_ = false; }

  // --- The save.
  // A line may be appended to a copy of the known file: it exists and is the byte-order mark
  // and whole lines. Hash() is then the digest a copy's hash starts from.
  bool Appendable() const { return exists_ && appendable_; }
  const CContentHash& Hash() const { return hash_; }
  // REQUIRES table.tableLock, after a save put a new file in place, before the table's
  // NoteSaved: `hash` is that file's digest; `appendedLine` the line (with its CR LF) appended
  // to a copy of the known file, or null for a whole file.
  void Saved(const CUidRecordTable& table, const CContentHash& hash,
             const std::u16string* appendedLine);

 private:
  // REQUIRES table.tableLock. The table is the image of the known file plus `added` records
  // (0 or 1) appended since, and nothing else unsaved.
  bool IsImagePlus(const CUidRecordTable& table, size_t added) const;

  const std::u16string path_;
  bool current_ = false;
  bool exists_ = false;
  bool appendable_ = false;  // the file is the mark and whole lines
  bool image_ = false;
  size_t count_ = 0;
  uint64_t lastId_ = 0;
  CContentHash hash_;
  FileStamp stamp_;
};

}  // namespace kiv
