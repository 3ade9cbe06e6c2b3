// A reload that parses only the lines added to the file an instance knew gives the table that a
// full load of the file gives: after random changes of several instances, and after lines,
// partial lines and odd bytes that another program appended.
#include <bit>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/text.h"
#include "tests/persistence/store_files.h"

namespace {

using kiv::CKivUidTsbDataMgr;
using kivtest::kT1;
using kivtest::kT2;

// What a table shows: its records with every field, its counters, and what FindById and
// FindByKey give for every identifier up to two past the highest and for every record's key.
struct TableView {
  std::vector<std::string> records;
  uint64_t live = 0, deleted = 0, lastId = 0;
  std::vector<size_t> byId, byKey;

  bool operator==(const TableView&) const = default;
};

TableView ViewOf(CKivUidTsbDataMgr& s) {
  TableView v;
  plat::CriticalSectionLock lock(s.tableLock);
  uint64_t highest = 0;
  for (const kiv::UidRecord& r : s.Records()) {
    v.records.push_back(std::to_string(r.id) + " " + std::to_string(r.kind) + " " +
                        plat::Utf16ToUtf8(std::u16string(r.name.view())) + " " +
                        std::to_string(std::bit_cast<uint64_t>(r.time1)) + " " +
                        std::to_string(std::bit_cast<uint64_t>(r.time2)) +
                        (r.deleted ? " D" : "") + (r.purged ? " P" : ""));
    if (r.id > highest) highest = r.id;
    v.byKey.push_back(s.FindByKey(r.kind, r.name.view(), r.time1));
  }
  for (uint64_t id = 0; id <= highest + 2; ++id) v.byId.push_back(s.FindById(id));
  v.live = s.liveCount;
  v.deleted = s.deletedCount;
  v.lastId = s.lastId;
  return v;
}

std::ostream& operator<<(std::ostream& out, const TableView& v) {
  out << "live " << v.live << " deleted " << v.deleted << " lastId " << v.lastId << "\n";
  for (const std::string& r : v.records) out << "  " << r << "\n";
  return out;
}

class ReloadTest : public kivtest::StoreFolderTest {
 protected:
  // A fresh instance's full load of the data file.
  TableView FullLoad() {
    auto fresh = Open();
    EXPECT_HR(S_FALSE, fresh->Load());
    return ViewOf(*fresh);
  }
  // Bytes appended to the data file by another program; no instance holds the save mutex
  // meanwhile (a fresh instance's load took it from the holder).
  void AppendBytes(const std::string& bytes) {
    FullLoad();
    Put(DataPath(), Bytes(DataPath()) + bytes);
  }
};

TEST_F(ReloadTest, AReloadOfAddedLinesGivesWhatAFullLoadGives) {
  std::vector<std::unique_ptr<CKivUidTsbDataMgr>> instances;
  for (int i = 0; i < 3; ++i) instances.push_back(Open());
  std::mt19937 random(14);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  int compared = 0;
  for (int step = 0; step < 160; ++step) {
    const int actor = pick(3);
    CKivUidTsbDataMgr& s = *instances[actor];
    const uint64_t someId = 1 + random() % (s.GetUidCount() + s.GetDeletedUidCount() + 3);
    const int what = pick(20);
    std::string did;
    if (what < 11) {
      // Mostly adds, some of a name already there; a time the line rounds keeps the adder's
      // table from being its file's image.
      uint64_t id = 0;
      const DATE time1 = what == 10 ? kT1 + 1e-9 : kT1;
      const std::u16string name = plat::Utf8ToUtf16("n" + std::to_string(pick(120)));
      const HRESULT hr = s.AddUid(1 + pick(2), name, time1, kT2, &id);
      EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;
      did = "add";
    } else if (what < 13) {
      EXPECT_TRUE(SUCCEEDED(s.SetUidState(someId, 1, pick(2))));
      did = "state";
    } else if (what < 15) {
      EXPECT_TRUE(SUCCEEDED(s.DeleteUid(someId, what == 14)));
      did = what == 14 ? "purge" : "delete";
    } else if (what == 15) {
      uint64_t id = 0;
      const std::u16string name = u"renamed" + plat::Utf8ToUtf16(std::to_string(step));
      EXPECT_TRUE(SUCCEEDED(s.UpdateUid(someId, 3, name, kT2, &id)));
      did = "update";
    } else if (what == 16) {
      EXPECT_HR(S_OK, s.Flush());
      did = "flush";
    } else {
      // Another program appends: a line with the next identifier, one with an identifier that
      // is there already (the order breaks), a line without its line end, an odd byte, a run of
      // line ends before a line.
      const uint64_t next = ViewOf(s).lastId + 1;
      const int kind = pick(5);
      const std::u16string line = Line(kind == 1 ? 1 : next, u"foreign" + plat::Utf8ToUtf16(std::to_string(step)));
      if (kind <= 1) AppendBytes(Utf16(line));
      if (kind == 2) AppendBytes(Utf16(line.substr(0, line.size() - 2)));
      if (kind == 3) AppendBytes(Utf16(line) + "x");
      if (kind == 4) AppendBytes(Utf16(u"\r\n\n\r\n" + line));
      did = "foreign " + std::to_string(kind);
    }
    // Every instance but the one that changed the file reloads it; the one that did keeps its
    // table when the file is the one it wrote.
    const TableView full = FullLoad();
    for (int i = 0; i < 3; ++i) {
      if (i == actor && did.rfind("foreign", 0) != 0) continue;
      ASSERT_HR(S_FALSE, instances[i]->Load());
      const TableView reloaded = ViewOf(*instances[i]);
      ASSERT_EQ(full, reloaded) << "step " << step << " " << did << " by " << actor
                                << ", instance " << i;
      ++compared;
    }
  }
  uint64_t whole = 0, appended = 0;
  for (auto& s : instances) {
    whole += s->Loads().whole;
    appended += s->Loads().appended;
  }
  // Both kinds of reload ran, and most reloads after adds parsed only the added lines.
  EXPECT_GT(whole, 20u);
  EXPECT_GT(appended, 100u);
  EXPECT_GT(compared, 300);
}

// The reload of added lines keeps what follows from them: the next identifier, the live
// count, the key lookup, and an append save of the reloaded instance that another reloads.
TEST_F(ReloadTest, AnInstanceThatReloadedAddedLinesGoesOnFromThem) {
  auto a = Open();
  auto b = Open();
  uint64_t id = 0;
  ASSERT_HR(S_OK, a->AddUid(1, u"first", kT1, kT2, &id));
  ASSERT_HR(S_FALSE, b->Load());
  const auto before = b->Loads();
  ASSERT_HR(S_OK, a->AddUid(1, u"second", kT1, kT2, &id));
  ASSERT_EQ(2u, id);
  ASSERT_HR(S_FALSE, b->Load());
  EXPECT_EQ(before.appended + 1, b->Loads().appended);
  EXPECT_EQ(before.whole, b->Loads().whole);
  uint64_t found = 0;
  EXPECT_HR(S_OK, b->FindUid(1, u"second", kT1, &found));
  EXPECT_EQ(2u, found);
  ASSERT_HR(S_OK, b->AddUid(1, u"third", kT1, kT2, &id));
  EXPECT_EQ(3u, id);
  EXPECT_EQ(File({Line(1, u"first"), Line(2, u"second"), Line(3, u"third")}), Bytes(DataPath()));
  ASSERT_HR(S_FALSE, a->Load());
  EXPECT_EQ(FullLoad(), ViewOf(*a));
  EXPECT_EQ(3u, a->GetUidCount());
}


// Edits of another program to a file that an instance holds as its image: each reload gives
// the table of a full load, and the instance's next add takes the identifier after the file's
// highest and leaves no identifier twice.
TEST_F(ReloadTest, AReloadAfterAnyEditGivesWhatAFullLoadGives) {
  const std::u16string one = Line(1, u"one"), two = Line(2, u"two"), three = Line(3, u"three");
  const std::string known = File({one, two, three});
  std::string sameLength = known;
  sameLength[sameLength.size() - 40] ^= 1;
  const std::u16string lastOpen = three.substr(0, three.size() - 2);  // no line end yet
  struct Case {
    const char* what;
    std::string before;  // the file the instance loads
    std::string after;   // the file another program leaves
  };
  const std::vector<Case> cases = {
      {"same length, other bytes", known, sameLength},
      {"shorter than the known file", known, File({one, two})},
      {"only the mark", known, File({})},
      {"no mark any more", known, known.substr(2)},
      {"a last line without its line end, then more", File({one, two, lastOpen}),
       File({one, two, lastOpen, u"\r\n", Line(4, u"four")})},
      {"a last line ending in a lone CR, then LF and a line", File({one, two, lastOpen, u"\r"}),
       File({one, two, lastOpen, u"\r\n", Line(4, u"four")})},
      {"a last odd byte, then a line", known + "x", known + "x" + Utf16(Line(4, u"four"))},
      {"added lines with identifiers there already and lower", known,
       File({one, two, three, Line(2, u"again"), Line(1, u"one"), Line(7, u"seven"),
             Line(5, u"five")})},
      {"an added line of a deleted record with the highest identifier", known,
       File({one, two, three, Line(9, u"gone", true)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::u16string& p : {DataPath(), BackupPath(), NewPath()}) plat::DeleteFileW(p.c_str());
    Put(DataPath(), c.before);
    auto s = Open();
    ASSERT_HR(S_FALSE, s->Load());
    ASSERT_EQ(FullLoad(), ViewOf(*s));
    Put(DataPath(), c.after);
    ASSERT_HR(S_FALSE, s->Load());
    const TableView full = FullLoad();
    ASSERT_EQ(full, ViewOf(*s));
    uint64_t id = 0;
    ASSERT_HR(S_OK, s->AddUid(1, u"next", kT1, kT2, &id));
    EXPECT_EQ(full.lastId + 1, id);
    ASSERT_HR(S_OK, s->Flush());
    const TableView saved = FullLoad();
    EXPECT_EQ(saved.lastId, id);
    EXPECT_EQ(saved, ViewOf(*s)) << "after the add";
  }
}


// A read that fails after the first piece of a file larger than one piece, in a full load and
// in a reload of added lines: the load fails, nothing is changed or saved while the table is
// not current, and the next load gives the full load's table.
TEST_F(ReloadTest, AReadFailingAfterThePiecesBeforeItLeavesNothingBehind) {
  std::u16string many;
  const size_t lines = kiv::CDataFileReader::kPieceBytes / 2 / Line(1, u"n").size() * 5 / 4;
  for (size_t i = 1; i <= lines; ++i) many += Line(i + 1, u"n" + plat::Utf8ToUtf16(std::to_string(i)));
  const std::string small = File({Line(1, u"first")});
  const std::string large = small + Utf16(many);
  for (const bool added : {false, true}) {
    SCOPED_TRACE(added ? "a reload of added lines" : "a full load");
    int failed = 0;
    for (uint64_t skip = added ? 1 : 0;; ++skip) {
      SCOPED_TRACE("reads let through: " + std::to_string(skip));
      Put(DataPath(), added ? small : large);
      auto s = Open();
      ASSERT_HR(S_FALSE, s->Load());
      if (added) Put(DataPath(), large);
      HRESULT hr;
      {
        plat::fault::ScopedFault reads("ReadFile", ERROR_READ_FAULT, skip, 0);
        hr = s->Load();
        if (SUCCEEDED(hr)) {
          ASSERT_EQ(0u, reads.Fired());
          break;
        }
        EXPECT_HR(HRESULT_FROM_WIN32(ERROR_READ_FAULT), hr);
        uint64_t id = 0;
        EXPECT_TRUE(FAILED(s->AddUid(1, u"while failing", kT1, kT2, &id)));
        EXPECT_TRUE(FAILED(s->DeleteUid(1, true)));
        EXPECT_TRUE(FAILED(s->Flush()));
      }
      ++failed;
      EXPECT_EQ(large, Bytes(DataPath()));
      ASSERT_HR(S_FALSE, s->Load());
      EXPECT_EQ(FullLoad(), ViewOf(*s));
      ASSERT_LT(skip, 10u);
    }
    // Besides the first read, at least one later piece failed.
    EXPECT_GE(failed, 2);
  }
}

}  // namespace
