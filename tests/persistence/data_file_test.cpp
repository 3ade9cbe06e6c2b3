// Loading and saving the data file through the data manager, alone on the machine.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "persistence/content_hash.h"
#include "persistence/long_path.h"
#include "persistence/record_line.h"
#include "platform/fault.h"
#include "tests/persistence/store_files.h"

namespace {

using kivtest::kT1;
using kivtest::kT2;
using kivtest::StoreFolderTest;

TEST(ToLongPath, OnlyPathsOf260CharactersOrMoreGetThePrefix) {
  const std::u16string drive259 = u"C:\\" + std::u16string(256, u'a');
  const std::u16string drive260 = drive259 + u"b";
  const std::u16string unc260 = u"\\\\server\\share\\" + std::u16string(245, u'a');
  ASSERT_EQ(260u, unc260.size());
  EXPECT_EQ(drive259, kiv::ToLongPath(drive259));
  EXPECT_EQ(u"\\\\?\\" + drive260, kiv::ToLongPath(drive260));
  EXPECT_EQ(u"\\\\?\\UNC" + unc260.substr(1), kiv::ToLongPath(unc260));
  EXPECT_EQ(u"\\\\?\\" + drive260, kiv::ToLongPath(u"\\\\?\\" + drive260));
  EXPECT_EQ(u"C:", kiv::ToLongPath(u"C:"));
}

TEST(ContentHash, TheSameBytesGiveTheSameDigestHoweverTheyAreSplit) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i * 7 + i / 13);
  kiv::CContentHash whole;
  whole.Update(bytes.data(), bytes.size());
  // Cuts on both sides of every word and block boundary, and three pieces of every size.
  for (size_t cut = 0; cut <= 100; ++cut) {
    kiv::CContentHash parts;
    parts.Update(bytes.data(), cut);
    parts.Update(bytes.data() + cut, bytes.size() - cut);
    EXPECT_TRUE(whole == parts) << cut;
    kiv::CContentHash three;
    three.Update(bytes.data(), cut);
    three.Update(bytes.data() + cut, cut);
    three.Update(bytes.data() + 2 * cut, bytes.size() - 2 * cut);
    EXPECT_TRUE(whole == three) << cut;
  }
  kiv::CContentHash bytewise;
  for (char c : bytes) bytewise.Update(&c, 1);
  EXPECT_TRUE(whole == bytewise);
  // One bit in any lane of a block, or in the last partial block, changes the digest.
  for (size_t at : {0u, 8u, 16u, 24u, 31u, 500u, 990u, 999u}) {
    kiv::CContentHash other;
    std::string changed = bytes;
    changed[at] ^= 1;
    other.Update(changed.data(), changed.size());
    EXPECT_FALSE(whole == other) << at;
  }
  // The same words in other lanes or other blocks are other bytes.
  std::string swapped = bytes;
  std::swap_ranges(swapped.begin(), swapped.begin() + 8, swapped.begin() + 8);
  kiv::CContentHash lanes;
  lanes.Update(swapped.data(), swapped.size());
  EXPECT_FALSE(whole == lanes);
  std::string blocks = bytes;
  std::swap_ranges(blocks.begin(), blocks.begin() + 32, blocks.begin() + 32);
  kiv::CContentHash order;
  order.Update(blocks.data(), blocks.size());
  EXPECT_FALSE(whole == order);
  kiv::CContentHash shorter;
  shorter.Update(bytes.data(), bytes.size() - 1);
  EXPECT_FALSE(whole == shorter);
}

class DataFileTest : public StoreFolderTest {
 protected:
  // The records of the store in the folder, as "D?id:name" texts in identifier order.
  std::vector<std::string> Records(kiv::CKivUidTsbDataMgr& s) {
    std::vector<std::string> out;
    std::vector<uint64_t> ids, deleted;
    s.GetUidList(&ids);
    s.GetDeletedUidList(&deleted);
    for (auto* list : {&ids, &deleted}) {
      for (uint64_t id : *list) {
        std::u16string name;
        int32_t kind = 0;
        s.GetUidInfo(id, &kind, &name, nullptr, nullptr);
        out.push_back((list == &deleted ? "D" : "") + std::to_string(id) + ":" +
                      plat::Utf16ToUtf8(name));
      }
    }
    return out;
  }
  // The data file as the next load takes it: a rotation cut between its renames counts as done.
  std::string Effective() {
    if (Exists(DataPath())) return Bytes(DataPath());
    if (Exists(BackupPath()) && Exists(NewPath())) return Bytes(NewPath());
    return "<none>";
  }
  uint64_t Add(kiv::CKivUidTsbDataMgr& s, const std::u16string& name) {
    uint64_t id = 0;
    EXPECT_HR(S_OK, s.AddUid(1, name, kT1, kT2, &id)) << plat::Utf16ToUtf8(name);
    return id;
  }
};

TEST_F(DataFileTest, LoadsEveryFormOfFile) {
  const std::string twoLines = File({Line(1, u"a"), Line(7, u"b", true)});
  const std::u16string longName(12000, u'n');
  struct Case {
    const char* what;
    bool present;
    std::string bytes;
    std::vector<std::string> records;
    uint64_t nextId;
  };
  const std::vector<Case> cases = {
      {"no file", false, "", {}, 1},
      {"0 bytes", true, "", {}, 1},
      {"1 byte", true, "\xFF", {}, 1},
      {"only the mark", true, "\xFF\xFE", {}, 1},
      {"two lines", true, twoLines, {"1:a", "D7:b"}, 8},
      {"no mark", true, twoLines.substr(2), {"1:a", "D7:b"}, 8},
      {"odd size", true, twoLines + "\x41", {"1:a", "D7:b"}, 8},
      {"blank lines and runs of line ends", true,
       File({u"\r\n\r\n", Line(3, u"c"), u"\n\r\r\n"}), {"3:c"}, 4},
      {"no line end at the end", true, File({Line(2, u"x").substr(0, Line(2, u"x").size() - 2)}),
       {"2:x"}, 3},
      {"a line of more than 10000 characters", true, File({Line(5, longName)}),
       {"5:" + std::string(12000, 'n')}, 6},
      {"identifiers out of order", true, File({Line(9, u"x"), Line(4, u"y")}), {"9:x", "4:y"}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plat::DeleteFileW(DataPath().c_str());
    if (c.present) Put(DataPath(), c.bytes);
    auto s = Open();
    EXPECT_EQ(c.records, Records(*s));
    EXPECT_EQ(c.nextId, Add(*s, u"next"));
  }
}

TEST_F(DataFileTest, ALoneInstanceSavesOnFlushAndAtItsEnd) {
  {
    auto s = Open();
    const uint64_t a = Add(*s, u"a");
    EXPECT_EQ(1u, a);
    EXPECT_FALSE(Exists(DataPath()));  // alone: the change waits
    EXPECT_HR(S_OK, s->Flush());
    // The first record ever: a new file of the mark and one line, and no backup.
    EXPECT_EQ(File({Line(1, u"a")}), Bytes(DataPath()));
    EXPECT_FALSE(Exists(BackupPath()));
    Add(*s, u"b");
    EXPECT_EQ(File({Line(1, u"a")}), Bytes(DataPath()));
  }
  // The end saved it, appending to a copy of the file.
  EXPECT_EQ(File({Line(1, u"a"), Line(2, u"b")}), Bytes(DataPath()));
  EXPECT_EQ(File({Line(1, u"a")}), Bytes(BackupPath()));
  EXPECT_FALSE(Exists(NewPath()));
}

TEST_F(DataFileTest, EachKindOfChangeReachesTheFile) {
  auto s = Open();
  const uint64_t a = Add(*s, u"a");
  Add(*s, u"b");  // two adds: the whole file
  ASSERT_HR(S_OK, s->Flush());
  EXPECT_EQ(File({Line(1, u"a"), Line(2, u"b")}), Bytes(DataPath()));
  // A change, then an add: both reach the file.
  ASSERT_HR(S_OK, s->DeleteUid(a, false));
  Add(*s, u"c");
  ASSERT_HR(S_OK, s->Flush());
  EXPECT_EQ(File({Line(1, u"a", true), Line(2, u"b"), Line(3, u"c")}), Bytes(DataPath()));
  uint64_t same = 0;
  ASSERT_HR(S_OK, s->UpdateUid(2, 5, u"B\rx", 0.0, &same));
  ASSERT_HR(S_OK, s->Flush());
  EXPECT_EQ(File({Line(1, u"a", true), Line(2, u"B\rx", false, 5), Line(3, u"c")}),
            Bytes(DataPath()));
  // Purged records are not written; a table of purged records only is the mark alone.
  for (uint64_t id : {1u, 2u, 3u}) ASSERT_HR(S_OK, s->DeleteUid(id, true));
  ASSERT_HR(S_OK, s->Flush());
  EXPECT_EQ("\xFF\xFE", Bytes(DataPath()));
  s.reset();
  s = Open();
  EXPECT_EQ(0u, s->GetUidCount());
  EXPECT_EQ(1u, Add(*s, u"d"));  // purged identifiers are gone with the next load
}

// Another program reading the backup (sharing deleting) does not stop a save: on both back ends
// the data file becomes the file after the save, on the append path and the whole-file path.
TEST_F(DataFileTest, ASaveGoesOnWhileAnotherProgramHoldsTheBackup) {
  Put(DataPath(), File({Line(1, u"a")}));
  Put(BackupPath(), File({}));
  auto s = Open();
  HANDLE reader = plat::CreateFileW(BackupPath().c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, reader);
  Add(*s, u"b");  // an append
  EXPECT_HR(S_OK, s->Flush());
  EXPECT_EQ(File({Line(1, u"a"), Line(2, u"b")}), Bytes(DataPath()));
  ASSERT_HR(S_OK, s->DeleteUid(1, false));  // the whole file
  EXPECT_HR(S_OK, s->Flush());
  EXPECT_EQ(File({Line(1, u"a", true), Line(2, u"b")}), Bytes(DataPath()));
  EXPECT_FALSE(Exists(NewPath()));
  plat::CloseHandle(reader);
  s.reset();
  EXPECT_EQ(1u, Open()->GetUidCount());  // record 1 is deleted
}

// A data file removed behind a lone instance that holds an unsaved add: the save writes the
// whole table, not the added line alone.
TEST_F(DataFileTest, AnAppendWithoutItsDataFileWritesTheWholeTable) {
  Put(DataPath(), File({Line(1, u"a"), Line(2, u"b")}));
  auto s = Open();
  EXPECT_EQ(3u, Add(*s, u"c"));
  ASSERT_TRUE(plat::DeleteFileW(DataPath().c_str()));
  EXPECT_HR(S_OK, s->Flush());
  EXPECT_EQ(File({Line(1, u"a"), Line(2, u"b"), Line(3, u"c")}), Bytes(DataPath()));
}

// A table without records is saved as a file of just the byte-order mark (the data file
// before it becomes the backup, as in every save), so that a backup without a data file is
// never a state a save leaves.
TEST_F(DataFileTest, AnEmptyTableIsSavedAsAFileOfJustTheMark) {
  Put(DataPath(), File({Line(1, u"a")}));
  Put(NewPath(), "stale");
  auto s = Open();
  ASSERT_HR(S_OK, s->DeleteUid(1, true));
  ASSERT_HR(S_OK, s->Flush());
  EXPECT_EQ("\xFF\xFE", Bytes(DataPath()));
  ASSERT_HR(S_OK, s->Flush());  // now no records at all, purged ones included
  EXPECT_EQ("\xFF\xFE", Bytes(DataPath()));
  EXPECT_EQ("\xFF\xFE", Bytes(BackupPath()));
  EXPECT_FALSE(Exists(NewPath()));
  s.reset();
  s = Open();
  EXPECT_EQ(1u, Add(*s, u"x"));  // a purged identifier may be handed out again
}

TEST_F(DataFileTest, ManyRecordsAreWrittenInChunksAsOneFile) {
  auto s = Open();
  std::vector<std::u16string> lines;
  for (int i = 1; i <= 2500; ++i) {
    const std::u16string name = u"r" + plat::Utf8ToUtf16(std::to_string(i)) +
                                (i == 1200 ? std::u16string(11000, u'x') : u"");
    ASSERT_EQ(static_cast<uint64_t>(i), Add(*s, name));
    lines.push_back(Line(i, name));
  }
  ASSERT_HR(S_OK, s->Flush());
  EXPECT_TRUE(File(lines) == Bytes(DataPath()));
}

// A body of more than a million characters is parsed on several threads: the table is the
// same as a parse on one thread gives, in file order, with its key index whole.
TEST_F(DataFileTest, ALargeFileLoadsInFileOrderWithEveryKey) {
  std::vector<std::u16string> lines;
  for (int i = 0; i < 24000; ++i) {
    const uint64_t id = i == 5000 ? 3 : static_cast<uint64_t>(i) + 10;  // one out of order
    lines.push_back(Line(id, u"large-" + plat::Utf8ToUtf16(std::to_string(i)), i % 7 == 0));
  }
  const std::string bytes = File(lines);
  ASSERT_GT(bytes.size(), 2u * (size_t{1} << 20));
  Put(DataPath(), bytes);
  auto s = Open();
  EXPECT_EQ(24000u - 3429u, s->GetUidCount());
  EXPECT_EQ(3429u, s->GetDeletedUidCount());
  for (int i : {1, 4999, 5000, 5001, 12345, 23999}) {
    const std::u16string name = u"large-" + plat::Utf8ToUtf16(std::to_string(i));
    const uint64_t id = i == 5000 ? 3 : static_cast<uint64_t>(i) + 10;
    uint64_t found = 0;
    EXPECT_HR(S_OK, s->FindUid(1, name, kT1, &found)) << i;
    EXPECT_EQ(id, found) << i;
    std::u16string back;
    int32_t kind = 0;
    EXPECT_HR(S_OK, s->GetUidInfo(id, &kind, &back, nullptr, nullptr)) << i;
    EXPECT_EQ(name, back);
  }
  std::vector<uint64_t> ids;
  s->GetUidList(&ids);
  ASSERT_EQ(24000u - 3429u, ids.size());
  EXPECT_EQ(11u, ids[0]);  // file order: record 0 is deleted
  EXPECT_EQ(24009u + 1, Add(*s, u"next"));
}

// Damaged files load without harm, and what the store hands out next is never an identifier
// the file holds; a file that holds the highest identifier leaves none to hand out.
TEST_F(DataFileTest, DamagedFilesLoadAndNoIdentifierIsHandedOutTwice) {
  std::string garbage;
  uint32_t x = 12345;
  for (int i = 0; i < 6000; ++i) {
    x = x * 1103515245u + 12345u;
    garbage += static_cast<char>(x >> 24);
  }
  const std::u16string cut = Line(9, u"cut");
  const std::vector<std::string> files = {
      garbage,
      File({Line(2, u"a"), cut.substr(0, 10)}),
      File({Line(4, u"b")}) + garbage.substr(0, 301),
      File({Line(7, u"x"), Line(7, u"y"), u"\t0x\t\t\t\t\t\t\r\n", u"D\r\n"}),
  };
  for (size_t f = 0; f < files.size(); ++f) {
    SCOPED_TRACE("file " + std::to_string(f));
    Put(DataPath(), files[f]);
    auto s = Open();
    std::vector<uint64_t> live, deleted;
    s->GetUidList(&live);
    s->GetDeletedUidList(&deleted);
    uint64_t highest = 0;
    for (auto* list : {&live, &deleted}) {
      for (uint64_t id : *list) highest = std::max(highest, id);
    }
    uint64_t id = 0;
    const HRESULT hr = s->AddUid(1, u"fresh", kT1, kT2, &id);
    if (highest == UINT64_MAX) {
      EXPECT_HR(kiv::kNoIdentifierLeft, hr);
      continue;
    }
    EXPECT_HR(S_OK, hr);
    EXPECT_GT(id, highest);
  }
  // An identifier column of "-1" reads as the highest identifier: no add can follow it.
  Put(DataPath(), File({Line(1, u"a"), u"\t-1\t-1\t0x00000001\ttop\t\t\t\r\n"}));
  auto s = Open();
  uint64_t id = 0;
  EXPECT_HR(kiv::kNoIdentifierLeft, s->AddUid(1, u"fresh", kT1, kT2, &id));
  EXPECT_EQ(0u, id);
  EXPECT_HR(S_OK, s->FindUid(1, u"a", kT1, &id));
  EXPECT_EQ(1u, id);
  EXPECT_EQ(2u, s->GetUidCount());
}

TEST_F(DataFileTest, AFourGigabyteFileIsAnError) {
  HANDLE h = plat::CreateFileW(DataPath().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  LONG high = 1;
  plat::SetFilePointer(h, 0, &high, FILE_BEGIN);
  DWORD written = 0;
  plat::WriteFile(h, "\xFF\xFE", 2, &written, nullptr);
  plat::CloseHandle(h);
  auto s = Open();
  uint64_t id = 0;
  EXPECT_HR(HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE), s->AddUid(1, u"x", kT1, kT2, &id));
  EXPECT_HR(HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE), s->FindUid(1, u"x", kT1, &id));
  plat::DeleteFileW(DataPath().c_str());
}

TEST_F(DataFileTest, ALongFolderPathIsUsedInItsLongForm) {
  // Folders of 200 characters each bring the data file's path past 260 characters.
  std::u16string folder = Dir();
  for (int i = 0; i < 2; ++i) {
    folder += u"\\" + std::u16string(120, static_cast<char16_t>(u'a' + i));
    ASSERT_TRUE(plat::CreateDirectoryW((u"\\\\?\\" + folder).c_str(), nullptr));
  }
  folder += u"\\";
  ASSERT_GE((folder + u"UidTsb.dat").size(), 260u);
  {
    kiv::CKivUidTsbDataMgr s(folder);
    uint64_t id = 0;
    ASSERT_HR(S_OK, s.AddUid(1, u"deep", kT1, kT2, &id));
    ASSERT_HR(S_OK, s.Flush());
  }
  EXPECT_EQ(File({Line(1, u"deep")}), Bytes(u"\\\\?\\" + folder + u"UidTsb.dat"));
}

// A file held open by another program without sharing makes the load fail: the operation
// reports it, nothing is saved over the file, and the next operation loads it.
TEST_F(DataFileTest, AFailedLoadIsReportedRetriedAndNeverSavedOver) {
  const std::string stored = File({Line(1, u"a"), Line(2, u"b"), Line(3, u"c")});
  Put(DataPath(), stored);
  auto s = Open();
  HANDLE blocker = plat::CreateFileW(DataPath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, blocker);
  uint64_t id = 0;
  EXPECT_HR(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION), s->AddUid(1, u"x", kT1, kT2, &id));
  EXPECT_HR(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION), s->Flush());
  plat::CloseHandle(blocker);
  EXPECT_EQ(stored, Bytes(DataPath()));
  {
    plat::fault::ScopedFault readFails("ReadFile", ERROR_READ_FAULT);
    EXPECT_HR(HRESULT_FROM_WIN32(ERROR_READ_FAULT), s->AddUid(1, u"x", kT1, kT2, &id));
  }
  EXPECT_EQ(4u, Add(*s, u"x"));
  ASSERT_HR(S_OK, s->Flush());
  EXPECT_EQ(File({Line(1, u"a"), Line(2, u"b"), Line(3, u"c"), Line(4, u"x")}), Bytes(DataPath()));
}

TEST_F(DataFileTest, ARotationCutBetweenItsRenamesIsCompletedByTheLoad) {
  const std::string before = File({Line(1, u"a")});
  const std::string after = File({Line(1, u"a"), Line(2, u"b")});
  Put(BackupPath(), before);
  Put(NewPath(), after);
  auto s = Open();
  EXPECT_EQ(3u, Add(*s, u"c"));
  EXPECT_EQ(after, Bytes(DataPath()));
  EXPECT_FALSE(Exists(NewPath()));
}

// A platform call failing with an error it can give: the disk full, access denied, the file
// held by another program (a sharing violation), a file that is not there.
struct CallFault {
  const char* call;
  DWORD error;
};

// Each platform call of a save fails, once and from then on: the data file is always the file
// before or after the save, the result is a failure whenever it is not the file after, and once
// the fault is gone the next save makes it current.
TEST_F(DataFileTest, ASaveFailingAtAnyCallLeavesTheFileBeforeOrAfter) {
  const CallFault faults[] = {
      {"CreateFileW", ERROR_ACCESS_DENIED},     {"CreateFileW", ERROR_SHARING_VIOLATION},
      {"CreateFileW", ERROR_DISK_FULL},         {"WriteFile", ERROR_DISK_FULL},
      {"FlushFileBuffers", ERROR_DISK_FULL},    {"CopyFileW", ERROR_DISK_FULL},
      {"CopyFileW", ERROR_SHARING_VIOLATION},   {"MoveFileExW", ERROR_ACCESS_DENIED},
      {"MoveFileExW", ERROR_SHARING_VIOLATION}, {"DeleteFileW", ERROR_ACCESS_DENIED},
      {"DeleteFileW", ERROR_FILE_NOT_FOUND},    {"SetFilePointer", ERROR_ACCESS_DENIED},
      {"GetFileAttributesW", ERROR_ACCESS_DENIED}, {"ReadFile", ERROR_ACCESS_DENIED},
      {"GetFileSize", ERROR_ACCESS_DENIED}};
  int tried = 0;
  for (const bool appendPath : {true, false}) {
    for (const auto& [call, error] : faults) {
      for (const uint64_t times : {uint64_t{1}, uint64_t{0}}) {
        for (uint64_t skip = 0;; ++skip) {
          SCOPED_TRACE(std::string(call) + " error " + std::to_string(error) + " skip " +
                       std::to_string(skip) + " times " + std::to_string(times) +
                       (appendPath ? " append" : " whole"));
          plat::DeleteFileW(BackupPath().c_str());
          plat::DeleteFileW(NewPath().c_str());
          const std::string before = File({Line(1, u"a"), Line(2, u"b")});
          Put(DataPath(), before);
          auto s = Open();
          ASSERT_EQ(2u, s->GetUidCount());
          std::string after;
          if (appendPath) {
            Add(*s, u"c");
            after = File({Line(1, u"a"), Line(2, u"b"), Line(3, u"c")});
          } else {
            ASSERT_HR(S_OK, s->DeleteUid(2, false));
            after = File({Line(1, u"a"), Line(2, u"b", true)});
          }
          HRESULT hr;
          uint64_t seen;
          {
            plat::fault::ScopedFault fault(call, error, skip, times);
            hr = s->Flush();
            seen = fault.Seen();
          }
          ++tried;
          const std::string now = Effective();
          if (now != after) {
            EXPECT_EQ(before, now);
            EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
          }
          EXPECT_HR(S_OK, s->Flush());
          EXPECT_EQ(after, Bytes(DataPath()));
          s.reset();
          EXPECT_EQ(after, Bytes(DataPath()));
          if (seen <= skip) break;  // the save no longer reaches this call
        }
      }
    }
  }
  EXPECT_GT(tried, 40);
  std::printf("save fault points tried: %d, each before or after\n", tried);
}

// Each platform call of a load fails, once and from then on: the operation fails with the
// failure (a wait that fails is not taken for a time-out), or it sees the whole table, never a
// part of it; once the fault is gone the next operation sees the whole table, and a change of
// it keeps every record.
TEST_F(DataFileTest, ALoadFailingAtAnyCallShowsAllOrNothing) {
  const CallFault faults[] = {
      {"CreateFileW", ERROR_ACCESS_DENIED},       {"CreateFileW", ERROR_SHARING_VIOLATION},
      {"ReadFile", ERROR_ACCESS_DENIED},          {"GetFileSize", ERROR_ACCESS_DENIED},
      {"GetFileAttributesW", ERROR_ACCESS_DENIED}, {"GetFileAttributesExW", ERROR_ACCESS_DENIED},
      {"CreateDirectoryW", ERROR_ACCESS_DENIED},  {"CreateDirectoryW", ERROR_DISK_FULL},
      {"WaitForSingleObject", ERROR_ACCESS_DENIED}};
  const std::string stored = File({Line(1, u"a"), Line(2, u"b"), Line(3, u"c")});
  Put(DataPath(), stored);
  int tried = 0;
  for (const auto& [call, error] : faults) {
    for (const uint64_t times : {uint64_t{1}, uint64_t{0}}) {
      for (uint64_t skip = 0;; ++skip) {
        SCOPED_TRACE(std::string(call) + " error " + std::to_string(error) + " skip " +
                     std::to_string(skip) + " times " + std::to_string(times));
        auto s = Open();
        uint64_t seen;
        HRESULT hr;
        uint64_t id = 0;
        {
          plat::fault::ScopedFault fault(call, error, skip, times);
          hr = s->FindUid(1, u"c", kT1, &id);
          seen = fault.Seen();
        }
        if (SUCCEEDED(hr)) {
          EXPECT_HR(S_OK, hr);
          EXPECT_EQ(3u, id);
        } else {
          // A failing call is reported as what it is, never waited out as a time-out.
          EXPECT_NE(HRESULT_FROM_WIN32(ERROR_TIMEOUT), hr);
        }
        EXPECT_EQ(3u, s->GetUidCount());
        EXPECT_EQ(4u, Add(*s, u"d"));
        s.reset();
        EXPECT_EQ(File({Line(1, u"a"), Line(2, u"b"), Line(3, u"c"), Line(4, u"d")}),
                  Bytes(DataPath()));
        Put(DataPath(), stored);
        ++tried;
        if (seen <= skip) break;
      }
    }
  }
  std::printf("load fault points tried: %d, each all or nothing\n", tried);
}

}  // namespace

namespace {

// A backup without a data file (differing from a rotation cut between its renames only by the
// new file) is damage: the backup comes back as the data file first. A save that then stops
// while it writes its new file leaves no part of its table to be taken for the data file, and
// no new file at all.
TEST_F(DataFileTest, ASaveFromNoDataFileThatStopsInItsWritingLeavesNoPartToBeLoaded) {
  constexpr int kRecords = 1001;  // two chunks: the first one reaches the new file
  Put(BackupPath(), File({Line(1, u"old")}));
  {
    auto s = Open();
    for (int i = 0; i < kRecords; ++i) Add(*s, u"r" + plat::Utf8ToUtf16(std::to_string(i)));
    // The mark and the first chunk are written, every later write fails: the flush fails, and
    // so does the save at the end.
    plat::fault::ScopedFault full("WriteFile", ERROR_DISK_FULL, 2, 0);
    EXPECT_HR(HRESULT_FROM_WIN32(ERROR_DISK_FULL), s->Flush());
    s.reset();
  }
  EXPECT_FALSE(Exists(NewPath()));
  auto s = Open();
  const uint64_t count = s->GetUidCount();
  EXPECT_EQ(1u, count);
  uint64_t id = 0;
  EXPECT_HR(S_OK, s->FindUid(1, u"old", kT1, &id));
}

// A rotation cut between its renames that cannot be completed (the rename fails) is a load that
// failed: no change is made on an empty table, and no save writes over the stored records.
TEST_F(DataFileTest, ACutRotationThatCannotBeCompletedIsAFailedLoad) {
  Put(BackupPath(), File({Line(1, u"a")}));
  Put(NewPath(), File({Line(1, u"a"), Line(2, u"b")}));
  auto s = Open();
  uint64_t id = 0;
  HRESULT hr;
  {
    // The load's and the hold's attempts fail; the save's succeeds.
    plat::fault::ScopedFault renames("MoveFileExW", ERROR_SHARING_VIOLATION, 0, 2);
    hr = s->AddUid(1, u"c", kT1, kT2, &id);
  }
  if (SUCCEEDED(hr)) {
    EXPECT_EQ(3u, id);
  } else {
    EXPECT_HR(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION), hr);
  }
  EXPECT_HR(S_OK, s->Flush());
  s.reset();
  auto t = Open();
  std::vector<std::string> expected = {"1:a", "2:b"};
  if (SUCCEEDED(hr)) expected.push_back("3:c");
  EXPECT_EQ(expected, Records(*t));
}

}  // namespace

namespace {

// An add saved by appending its line to a copy of the data file reads back as its own record
// whatever form the file had: one that does not end with a line end, or that has a last odd
// byte, takes the new line as a line of its own at a character boundary.
TEST_F(DataFileTest, AnAppendedLineReadsBackWhateverTheFileEndedWith) {
  const std::u16string a = Line(1, u"a");
  const std::u16string cut = a.substr(0, a.size() - 2);
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"a line end", File({a})},
      {"no line end", File({cut})},
      {"a lone CR", File({cut + u"\r"})},
      {"a last odd byte", File({a}) + "\x41"},
      {"no mark", File({a}).substr(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put(DataPath(), c.bytes);
    {
      auto s = Open();
      EXPECT_EQ(2u, Add(*s, u"x"));
    }  // its end saves the one added record
    auto s = Open();
    EXPECT_EQ((std::vector<std::string>{"1:a", "2:x"}), Records(*s));
    EXPECT_EQ(3u, Add(*s, u"y"));
  }
}

// The reader's pieces: whatever the piece size, the records, the digest and whether the file
// ends with a whole line are those of the whole file read at once; a prefix is accepted only
// when its bytes are the file's first bytes, and then only the lines after it are appended.
TEST_F(DataFileTest, TheReaderGivesTheWholeFilesRecordsWhateverItsPieces) {
  std::u16string lines;
  for (int i = 1; i <= 40; ++i) {
    lines += Line(static_cast<uint64_t>(i), std::u16string(static_cast<size_t>(i % 7 * 9 + 1), u'a' + i % 26));
    if (i % 9 == 0) lines += u"\r\n\n\r";  // a run of line ends between lines
  }
  const std::u16string longName(300, u'L');  // a line longer than the small pieces
  const std::u16string last = Line(41, longName);
  struct Case {
    const char* what;
    std::string bytes;
    bool wholeLines;
  };
  const std::vector<Case> cases = {
      {"whole lines", File({lines, last}), true},
      {"no mark", File({lines, last}).substr(2), false},
      {"a last line without its line end", File({lines, last.substr(0, last.size() - 2)}), false},
      {"a last lone CR", File({lines, last, u"\r"}), false},
      {"a last odd byte", File({lines, last}) + "x", false},
      {"only the mark", File({}), true},
      {"one byte", "\xFF", false},
  };
  for (const Case& c : cases) {
    Put(DataPath(), c.bytes);
    // The whole body at once.
    std::u16string body(c.bytes.size() / 2, u'\0');
    std::copy_n(c.bytes.data(), body.size() * 2, reinterpret_cast<char*>(body.data()));
    const size_t bodyStart = c.bytes.rfind("\xFF\xFE", 0) == 0 ? 1 : 0;
    kiv::CUidRecordTable expected;
    plat::CriticalSectionLock expectedLock(expected.tableLock);
    ASSERT_HR(S_OK, kiv::AppendRecordsOfBody(std::u16string_view(body).substr(bodyStart), expected));
    kiv::CContentHash digest;
    digest.Update(c.bytes.data(), c.bytes.size());
    for (const size_t piece : {size_t{4}, size_t{5}, size_t{64}, size_t{101}, size_t{1000},
                               kiv::CDataFileReader::kPieceBytes}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      kiv::CDataFileReader reader(piece);
      ASSERT_HR(S_OK, reader.Open(DataPath()));
      kiv::CUidRecordTable table;
      plat::CriticalSectionLock lock(table.tableLock);
      ASSERT_HR(S_OK, reader.AppendRecords(table));
      ASSERT_EQ(expected.Count(), table.Count());
      for (size_t i = 0; i < table.Count(); ++i) {
        EXPECT_EQ(expected.At(i).id, table.At(i).id);
        EXPECT_EQ(expected.At(i).name.view(), table.At(i).name.view());
      }
      EXPECT_TRUE(reader.Hash() == digest);
      EXPECT_EQ(c.wholeLines, reader.EndsWithWholeLine());
    }
  }
  // A prefix: the file's first lines (accepted; the rest appended after what the table holds),
  // other bytes of the same length, a prefix longer than the file.
  const std::string prefixBytes = File({Line(1, u"one"), Line(2, u"two")});
  const std::string tail = Utf16(Line(3, u"three") + Line(4, u"four"));
  Put(DataPath(), prefixBytes + tail);
  kiv::CContentHash prefix, other, longer;
  prefix.Update(prefixBytes.data(), prefixBytes.size());
  std::string changed = prefixBytes;
  changed[10] ^= 1;
  other.Update(changed.data(), changed.size());
  const std::string tooLong = prefixBytes + tail + "ab";
  longer.Update(tooLong.data(), tooLong.size());
  for (const size_t piece : {size_t{6}, kiv::CDataFileReader::kPieceBytes}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    {
      kiv::CDataFileReader reader(piece);
      ASSERT_HR(S_OK, reader.Open(DataPath()));
      ASSERT_HR(S_OK, reader.SkipPrefix(prefix));
      kiv::CUidRecordTable table;
      plat::CriticalSectionLock lock(table.tableLock);
      ASSERT_HR(S_OK, reader.AppendRecords(table));
      ASSERT_EQ(2u, table.Count());
      EXPECT_EQ(3u, table.At(0).id);
      EXPECT_EQ(u"four", table.At(1).name.view());
      kiv::CContentHash all;
      all.Update(prefixBytes.data(), prefixBytes.size());
      all.Update(tail.data(), tail.size());
      EXPECT_TRUE(reader.Hash() == all);
      EXPECT_TRUE(reader.EndsWithWholeLine());
    }
    for (const kiv::CContentHash* notPrefix : {&other, &longer}) {
      kiv::CDataFileReader reader(piece);
      ASSERT_HR(S_OK, reader.Open(DataPath()));
      ASSERT_HR(S_FALSE, reader.SkipPrefix(*notPrefix));
      kiv::CUidRecordTable table;
      plat::CriticalSectionLock lock(table.tableLock);
      ASSERT_HR(S_OK, reader.AppendRecords(table));
      EXPECT_EQ(4u, table.Count());
    }
  }
}

// A file large enough to be read, hashed and parsed on several threads at the same time: the
// table (records in file order, counters, key lookups) and the digest are those of the file
// read on one thread, whatever the pieces: small ones, odd ones, and pieces shorter than one
// of its lines.
TEST_F(DataFileTest, ALargeFileReadOnSeveralThreadsGivesWhatOneThreadGives) {
  std::u16string body;
  for (uint64_t i = 1; body.size() < (size_t{5} << 20) / 2; ++i) {
    const bool twin = i % 5 == 0;  // a key an earlier record holds too
    const uint64_t keyOf = twin ? i / 2 : i;
    std::u16string name = u"n" + std::u16string(1, static_cast<char16_t>(u'a' + keyOf % 26)) +
                          std::u16string(static_cast<size_t>(keyOf % 13), u'x');
    if (i == 7000) name = std::u16string(40000, u'L');  // longer than the small pieces
    body += Line(i, name, i % 7 == 0);
    if (i % 11 == 0) body += u"\r\n\n\r";  // a run of line ends between lines
  }
  const std::string whole = File({body});
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {{"whole lines", whole},
                        {"no mark", whole.substr(2)},
                        {"a last odd byte, no last line end", whole.substr(0, whole.size() - 4) + "x"}};
  for (const Case& c : cases) {
    Put(DataPath(), c.bytes);
    std::u16string text(c.bytes.size() / 2, u'\0');
    std::copy_n(c.bytes.data(), text.size() * 2, reinterpret_cast<char*>(text.data()));
    const std::u16string_view bodyView = std::u16string_view(text).substr(c.bytes[0] == '\xFF' ? 1 : 0);
    std::vector<kiv::UidRecord> expected;
    for (std::u16string_view line : kiv::SplitLines(bodyView)) expected.push_back(kiv::ReadRecordLine(line));
    kiv::CContentHash digest;
    digest.Update(c.bytes.data(), c.bytes.size());
    for (const size_t piece : {size_t{1001}, size_t{65537}, kiv::CDataFileReader::kPieceBytes}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      kiv::CDataFileReader reader(piece);
      ASSERT_HR(S_OK, reader.Open(DataPath()));
      kiv::CUidRecordTable table;
      plat::CriticalSectionLock lock(table.tableLock);
      ASSERT_HR(S_OK, reader.AppendRecords(table));
      ASSERT_EQ(expected.size(), table.Count());
      uint64_t live = 0, deleted = 0;
      for (size_t i = 0; i < table.Count(); ++i) {
        const kiv::UidRecord& r = table.At(i);
        ASSERT_EQ(expected[i].id, r.id) << i;
        ASSERT_EQ(expected[i].deleted, r.deleted) << i;
        ASSERT_EQ(expected[i].name.view(), r.name.view()) << i;
        ++(r.deleted ? deleted : live);
      }
      EXPECT_EQ(live, table.liveCount);
      EXPECT_EQ(deleted, table.deletedCount);
      EXPECT_EQ(expected.back().id, table.lastId);
      // Every key finds its first live record.
      for (size_t i = 0; i < expected.size(); i += 3) {
        const kiv::UidRecord& r = expected[i];
        size_t first = kiv::CUidRecordTable::kNoPosition;
        for (size_t k = 0; k < expected.size(); ++k) {
          const kiv::UidRecord& e = expected[k];
          if (!e.deleted && e.kind == r.kind && e.name.view() == r.name.view() && e.time1 == r.time1) {
            first = k;
            break;
          }
        }
        ASSERT_EQ(first, table.FindByKeyLocked(r.kind, r.name, r.time1)) << i;
        if (i > 3000) break;
      }
      EXPECT_TRUE(reader.Hash() == digest);
    }
  }
  // A read that fails on one of the threads, early or late, and memory that runs out in the
  // table's append are the load's result.
  struct Failure {
    const char* call;
    uint64_t skip;
    HRESULT expected;
  };
  for (const Failure& f : {Failure{"ReadFile", 0, HRESULT_FROM_WIN32(ERROR_READ_FAULT)},
                           Failure{"ReadFile", 3, HRESULT_FROM_WIN32(ERROR_READ_FAULT)},
                           Failure{"ReadFile", 60, HRESULT_FROM_WIN32(ERROR_READ_FAULT)},
                           Failure{"AllocateMemory", 9000, E_OUTOFMEMORY}}) {
    SCOPED_TRACE(std::string(f.call) + " skip " + std::to_string(f.skip));
    kiv::CDataFileReader reader(65537);
    ASSERT_HR(S_OK, reader.Open(DataPath()));
    kiv::CUidRecordTable table;
    plat::CriticalSectionLock lock(table.tableLock);
    plat::fault::ScopedFault fault(f.call, ERROR_READ_FAULT, f.skip, 1);
    EXPECT_HR(f.expected, reader.AppendRecords(table));
    EXPECT_EQ(1u, fault.Fired());
  }
}

}  // namespace

namespace {

// The writers never make a file of the limit's size (4 GiB, a size no load reads): the whole
// file and the appended copy stop before it with ERROR_FILE_TOO_LARGE.
TEST_F(DataFileTest, NoWriterReachesTheLimitALoadCanRead) {
  constexpr HRESULT kTooLarge = HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
  const std::string two = File({Line(1, u"a"), Line(2, u"b")});
  const std::u16string body = Line(1, u"a") + Line(2, u"b");
  kiv::CUidRecordTable table;
  plat::CriticalSectionLock lock(table.tableLock);
  ASSERT_HR(S_OK, kiv::AppendRecordsOfBody(body, table));
  kiv::CContentHash hash;
  EXPECT_HR(kTooLarge, kiv::WriteWholeFile(NewPath(), table, hash, two.size()));
  kiv::CContentHash exact;
  EXPECT_HR(S_OK, kiv::WriteWholeFile(NewPath(), table, exact, two.size() + 1));
  EXPECT_EQ(two, Bytes(NewPath()));
  ASSERT_TRUE(plat::MoveFileW(NewPath().c_str(), DataPath().c_str()));
  const std::u16string third = Line(3, u"c");
  const kiv::DataFilePaths paths = kiv::DataFilePaths::In(Folder());
  kiv::CContentHash appended = exact;
  EXPECT_HR(kTooLarge, kiv::WriteAppendedCopy(paths, third, appended,
                                              two.size() + third.size() * 2));
  EXPECT_FALSE(Exists(NewPath()));
  EXPECT_HR(S_OK, kiv::WriteAppendedCopy(paths, third, appended,
                                         two.size() + third.size() * 2 + 1));
}

}  // namespace
