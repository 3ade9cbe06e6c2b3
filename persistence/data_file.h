#pragma once
// The data file "UidTsb.dat" and its companions "UidTsb.dat.new" (a save being written) and
// "UidTsb.dat.bak" (the file before the last save) on disk: reading it in pieces, writing a new
// one, and putting a new one in place.
//
// Every step here REQUIRES that this instance holds the machine-wide save mutex: nobody else
// writes, renames or deletes these files meanwhile. Results are HRESULTs; a failing system call
// gives the HRESULT of its error.
//
// On disk, whatever a save is cut by (a failure, a killed process, a power cut), the data file
// is the complete file before or after that save, or there is none and the new file is the
// complete file after it (a rotation cut between its two renames, see RecoverCutRotation).
#include <string>
#include <string_view>

#include "persistence/content_hash.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "store/record_table.h"

namespace kiv {

// The data file's name and its companions' suffixes: the new file of a save, the backup.
inline constexpr char16_t kDataFileName[] = u"UidTsb.dat";
inline constexpr char16_t kNewSuffix[] = u".new";
inline constexpr char16_t kBackupSuffix[] = u".bak";

// The machine's data folder below the common application-data folder, with its trailing
// backslash; empty when the shell cannot give the common application-data folder.
std::u16string MachineDataFolder();

struct DataFilePaths {
  std::u16string data;    // "UidTsb.dat"
  std::u16string backup;  // "UidTsb.dat.bak"
  std::u16string fresh;   // "UidTsb.dat.new"

  // The three paths in `folder` (which ends with a backslash), in their long-path form.
  static DataFilePaths In(std::u16string_view folder);
};

// What OpenForReading gives for a name that is a folder: ERROR_DIRECTORY_NOT_SUPPORTED.
inline constexpr HRESULT kIsFolder = static_cast<HRESULT>(0x80070150u);

// How OpenForReading shares the file with other openers.
enum class ReadSharing {
  // With other readers only, so that nobody writes the file while it is read; an open that
  // fails because somebody holds the file is tried again for about 0.6 s (a process that is
  // ending, a backup or scanning program).
  kReadersOnly,
  // With every other opener, writers and deleters too, so that the reader never stands in a
  // save's way; one try.
  kEveryone,
};

// Opens an existing file for reading: S_OK with `file` holding it and `size` its size when
// opened; S_FALSE when the name or its folder is not there; kIsFolder when the name is a
// folder; otherwise the HRESULT of the failed open or size query. `file` is empty and `size`
// 0 unless S_OK. Needs no save mutex.
HRESULT OpenForReading(const std::u16string& path, ReadSharing sharing, plat::UniqueHandle& file,
                       uint64_t& size);

// Reads the data file front to back in pieces of bounded size, hashing every byte, and
// appends the records of its lines to a table: all of them, or only those after a prefix that
// the table already holds (the file this instance last loaded or wrote, when the new file is
// that file plus appended lines). At most about kBodySlots * kPieceBytes of the file's text are
// in memory at a time (more only for a line longer than a piece), beside the table and the
// records being parsed. The records are exactly those of ReadRecordLine over SplitLines(body),
// in file order, where the body is every character after the byte-order mark (a last odd byte
// is dropped).
class CDataFileReader {
 public:
  static constexpr size_t kPieceBytes = size_t{2} << 20;

  // `pieceBytes`: how much of the file is read at a time (tests use small pieces).
  explicit CDataFileReader(size_t pieceBytes = kPieceBytes)
      : pieceBytes_(pieceBytes < 4 ? 4 : pieceBytes) {}
  CDataFileReader(const CDataFileReader&) = delete;
  CDataFileReader& operator=(const CDataFileReader&) = delete;

  // S_OK when the file exists and is open for reading; S_FALSE when there is none (or the name
  // is a folder): the reader then gives no records and an empty digest. Failures: the HRESULT
  // of the open's error (another program holds the file without sharing reading, access
  // refused) or of a failed size query; HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE) for 4 GiB or
  // more.
  HRESULT Open(const std::u16string& path);
  bool Exists() const { return file_.Valid(); }
  uint64_t Size() const { return size_; }

  // Reads and hashes the first prefix.Length() bytes (nothing is parsed). S_OK when their
  // digest equals `prefix`: the reader stands after them. S_FALSE when the file is shorter or
  // the bytes differ: the reader stands at the start again with nothing hashed. The HRESULT of a
  // failed read or seek. REQUIRES a reader that was opened and has read nothing yet.
  HRESULT SkipPrefix(const CContentHash& prefix);

  // REQUIRES tableLock. Reads the rest of the file in pieces cut after CR LF pairs and appends
  // the records of its lines to `table` in file order: every record of the file, or after
  // SkipPrefix's S_OK those after the prefix, which must then end with a whole line (an even
  // offset, just after a CR LF pair or the byte-order mark). A large rest is read, hashed and
  // parsed on up to four threads at the same time (ParsePieces); the table takes the records on
  // the calling thread. When the rest is at least as large as the prefix the key index is built
  // once at the end (CUidRecordTable::BeginBulkAppend), else each record is indexed as it is
  // appended. S_OK; E_OUTOFMEMORY; the HRESULT of a failed read. After a failure the table
  // holds part of the records (and may be in bulk append): the caller clears it.
  HRESULT AppendRecords(CUidRecordTable& table);

  // After AppendRecords: the digest of every byte of the file, the byte-order mark included.
  const CContentHash& Hash() const { return hash_; }
  // After AppendRecords: the file is the byte-order mark and whole lines, so a line appended to
  // a copy reads back as a line of its own (not after a last odd byte, nor joined to a last line
  // without its line end). After SkipPrefix's S_OK the prefix is taken to end with a whole line.
  bool EndsWithWholeLine() const;

 private:
  class Pieces;
  // Reads up to `want` bytes (less only at the end of the file); ReadSome hashes them too.
  HRESULT ReadRaw(unsigned char* into, size_t want, size_t& got);
  HRESULT ReadSome(unsigned char* into, size_t want, size_t& got);

  size_t pieceBytes_;
  plat::UniqueHandle file_;
  uint64_t size_ = 0;    // as the size query gave it; no more is read
  uint64_t offset_ = 0;  // bytes read and hashed so far
  uint64_t prefix_ = 0;  // the bytes SkipPrefix accepted
  CContentHash hash_;
  bool mark_ = false;          // the file begins with the byte-order mark
  bool lastEndsLine_ = true;  // the body is empty or its last characters are CR LF
};

// REQUIRES tableLock. Appends the records of a body's lines to the table in file order.
// E_OUTOFMEMORY when the table cannot grow (the records appended so far stay).
HRESULT AppendRecordsOfBody(std::u16string_view body, CUidRecordTable& table);

// A data file of this many bytes or more is not loaded (CDataFileReader::Open); no save
// writes one.
inline constexpr uint64_t kLoadableLimitBytes = uint64_t{1} << 32;

// Writes the byte-order mark and the line of every record that is not purged to a new file
// at `path` (replacing a stale one), in chunks of 1000 records, and flushes it to the disk.
// `hash` receives every byte written. HRESULT_FROM_WIN32(ERROR_DISK_FULL) when a write fails
// or the buffer cannot grow; HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE) when the file would
// reach `limitBytes` (nothing more is written; the caller removes the new file); the HRESULT
// of the error when the file cannot be made or flushed.
HRESULT WriteWholeFile(const std::u16string& path, const CUidRecordTable& table,
                       CContentHash& hash, uint64_t limitBytes = kLoadableLimitBytes);

// Copies the data file to the new file, appends `line` to the copy and flushes it. `hash`
// holds the data file's digest state on entry and receives the appended bytes. A failed copy
// is a failure, with the copy's error; a copy that would reach `limitBytes` is
// HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE), nothing copied.
HRESULT WriteAppendedCopy(const DataFilePaths& paths, std::u16string_view line,
                          CContentHash& hash, uint64_t limitBytes = kLoadableLimitBytes);

// Puts the complete, flushed new file in place: the old backup goes, the data file becomes
// the backup, the new file becomes the data file, each rename written through to the disk.
// When the backup's name cannot be freed (a holder keeps a deleted backup's name taken), the
// new file replaces the data file in one step and the backup stays as it was. A failure leaves
// the data file as it was before.
HRESULT RotateIntoPlace(const DataFilePaths& paths);

// DeleteFileW, tried again for about 0.6 s while somebody holds the file (a process that is
// ending, a backup or scanning program); false with the last error of the last try.
bool DeleteHeldOrNot(const std::u16string& path);

// Every step below that opens, copies, renames or deletes a file tries again the same way.

// A rotation cut between its two renames leaves the backup and a complete new file but no data
// file: the new file is put in place. S_OK when it was, S_FALSE when the files are not in that
// state, the HRESULT of the rename's error when it failed (the table is then in neither file
// that a load reads, so the load fails). A save never writes a new file while there is a
// backup and no data file (PrepareNewFile), so the state means a completed new file.
HRESULT RecoverCutRotation(const DataFilePaths& paths);

// A backup with neither a data file nor a new file is damage, never a state a save leaves (a
// table without records is saved as a file of just the byte-order mark): the data file was
// removed from outside. The backup, the last complete save but one, is renamed back into place
// (one step, so that a cut restore leaves no part of a file). S_OK when it was, S_FALSE when
// the files are not in that state, the HRESULT of the rename's error when it failed.
// A data file of no bytes at all counts as missing here (every save writes the mark and
// flushes before its rename, so only damage leaves one): the backup replaces it.
// REQUIRES RecoverCutRotation first.
HRESULT RestoreFromBackup(const DataFilePaths& paths);

// No data file, or a data file of no bytes (a folder or any other thing in its place is not
// missing: it fails the load).
bool DataFileLacking(const DataFilePaths& paths);

// Deletes a stale new file (one left by a failed or interrupted save). S_OK when none is left,
// else the HRESULT of the deletion's error.
HRESULT DeleteStaleNewFile(const DataFilePaths& paths);

// Before a new file is written: DeleteStaleNewFile. The new file, while it is being written,
// is never beside a backup with no data file: that state (damage, see RestoreFromBackup) fails
// with ERROR_FILE_NOT_FOUND and nothing is written; no save deletes or replaces the backup then.
// S_OK, or the HRESULT of the deletion that failed.
HRESULT PrepareNewFile(const DataFilePaths& paths);

// What the file's name shows without opening it: whether it exists, its size and its times.
// Two stamps that differ mean the file changed; equal stamps make a change unlikely, not
// impossible (two writes within one tick of the file system's clock, at equal sizes).
struct FileStamp {
  bool exists = false;
  DWORD sizeHigh = 0, sizeLow = 0;
  FILETIME written{}, changed{};

  friend bool operator==(const FileStamp& a, const FileStamp& b);
};
FileStamp StampOf(const std::u16string& path);

}  // namespace kiv
