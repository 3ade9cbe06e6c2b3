// What a data manager knows of its data file (CKnownFile): how a file read again compares
// with the one the table came from, after a load and after a save, and the stamp.
#include "persistence/known_file.h"

#include <string>

#include "persistence/record_line.h"
#include "tests/persistence/store_files.h"

namespace {

using Reading = kiv::CKnownFile::Reading;

class KnownFileTest : public kivtest::StoreFolderTest {
 protected:
  // The reading of the data file as it is now beside `known` and the table.
  Reading Compare(kiv::CKnownFile& known, kiv::CDataFileReader& reader) {
    EXPECT_TRUE(SUCCEEDED(reader.Open(DataPath())));
    Reading reading = Reading::kSame;
    EXPECT_HR(S_OK, known.Compare(reader, table, &reading));
    return reading;
  }
  // Compare with a reader of its own, for a test that reads nothing after it.
  Reading CompareAnew(kiv::CKnownFile& known) {
    kiv::CDataFileReader reader;
    return Compare(known, reader);
  }
  // A whole load of the data file into the table.
  void Load(kiv::CKnownFile& known) {
    table.ClearTable();
    kiv::CDataFileReader reader;
    ASSERT_TRUE(SUCCEEDED(reader.Open(DataPath())));  // S_FALSE: no file
    ASSERT_HR(S_OK, reader.AppendRecords(table));
    known.Loaded(reader, table);
  }
  // A client's AddUid of the next record, as the store makes it.
  size_t Add(const std::u16string& name, DATE time1 = kivtest::kT1) {
    kiv::UidRecord r;
    r.id = table.lastId + 1;
    r.kind = 1;
    r.name.assign(name);
    r.time1 = time1;
    r.time2 = kivtest::kT2;
    const size_t pos = table.AppendRecord(r);
    table.NoteAppend(pos);
    return pos;
  }
  // An append save of the one record added: the line appended to the file, then Saved.
  void SaveAppended(kiv::CKnownFile& known, size_t pos) {
    std::u16string line;
    ASSERT_TRUE(kiv::WriteRecordLine(table.At(pos), line));
    const std::string bytes = Bytes(DataPath()) + Utf16(line);
    Put(DataPath(), bytes);
    kiv::CContentHash hash;
    hash.Update(bytes.data(), bytes.size());
    known.Saved(table, hash, &line);
    table.NoteSaved(true);
  }

  kiv::CUidRecordTable table;
  plat::CriticalSectionLock lock{table.tableLock};
};

TEST_F(KnownFileTest, AFileReadAgainIsTheSameAppendedToOrWhole) {
  Put(DataPath(), File({Line(1, u"one"), Line(2, u"two")}));
  kiv::CKnownFile known(DataPath());
  // Nothing loaded yet: the table is not current, every reading is whole.
  EXPECT_FALSE(known.Current());
  EXPECT_EQ(Reading::kWhole, CompareAnew(known));
  Load(known);
  EXPECT_TRUE(known.Current());
  EXPECT_EQ(Reading::kSame, CompareAnew(known));
  // Lines another instance appended: only they are read, after the known bytes.
  Put(DataPath(), File({Line(1, u"one"), Line(2, u"two"), Line(3, u"three")}));
  {
    kiv::CDataFileReader reader;
    ASSERT_EQ(Reading::kAppended, Compare(known, reader));
    ASSERT_HR(S_OK, reader.AppendRecords(table));
    ASSERT_EQ(3u, table.Count());
    EXPECT_EQ(u"three", table.At(2).name.view());
    known.Loaded(reader, table);
  }
  // The same length with other bytes, and a shorter file: whole loads.
  Put(DataPath(), File({Line(1, u"one"), Line(2, u"two"), Line(3, u"thrEe")}));
  EXPECT_EQ(Reading::kWhole, CompareAnew(known));
  Load(known);
  Put(DataPath(), File({Line(1, u"one")}));
  EXPECT_EQ(Reading::kWhole, CompareAnew(known));
  // A table with an unsaved change of its own (as many records, the same last identifier) is
  // no image: lines appended to its file load it whole.
  Put(DataPath(), File({Line(1, u"one")}));
  Load(known);
  table.SetDeleted(0, true);
  table.NoteChange();
  Put(DataPath(), File({Line(1, u"one"), Line(2, u"other")}));
  EXPECT_EQ(Reading::kWhole, CompareAnew(known));
  // A failed load: not current, whole again.
  Load(known);
  known.LoadFailed();
  EXPECT_FALSE(known.Current());
  EXPECT_EQ(Reading::kWhole, CompareAnew(known));
}

TEST_F(KnownFileTest, AnAppendSaveKeepsTheImageOnlyWhenItsRecordReadsBackAsItIs) {
  Put(DataPath(), File({Line(1, u"one")}));
  kiv::CKnownFile known(DataPath());
  Load(known);
  ASSERT_TRUE(known.Appendable());
  SaveAppended(known, Add(u"two"));
  const std::string saved = Bytes(DataPath());
  Put(DataPath(), saved + Utf16(Line(3, u"three")));
  EXPECT_EQ(Reading::kAppended, CompareAnew(known));
  // A time that its text rounds: the table keeps more than the file says, no image any more.
  Put(DataPath(), saved);
  Load(known);
  SaveAppended(known, Add(u"rounded", kivtest::kT1 + 0.1 / 86400000.0));
  Put(DataPath(), Bytes(DataPath()) + Utf16(Line(9, u"nine")));
  EXPECT_EQ(Reading::kWhole, CompareAnew(known));
}

TEST_F(KnownFileTest, AWholeSaveLeavesNoImageButTheSameFileStaysTheSame) {
  Put(DataPath(), File({Line(1, u"one")}));
  kiv::CKnownFile known(DataPath());
  Load(known);
  Add(u"two");
  const std::string bytes = File({Line(1, u"one"), Line(2, u"two")});
  Put(DataPath(), bytes);
  kiv::CContentHash hash;
  hash.Update(bytes.data(), bytes.size());
  known.Saved(table, hash, nullptr);
  table.NoteSaved(true);
  EXPECT_EQ(bytes.size(), known.Bytes());
  EXPECT_EQ(Reading::kSame, CompareAnew(known));
  Put(DataPath(), bytes + Utf16(Line(3, u"three")));
  EXPECT_EQ(Reading::kWhole, CompareAnew(known));
}

TEST_F(KnownFileTest, TheStampTellsAChangedFileAndNoFileIsStillNoFile) {
  kiv::CKnownFile known(DataPath());
  EXPECT_EQ(2u, known.Bytes());
  Load(known);  // no file: an empty table, current
  EXPECT_TRUE(known.Current());
  EXPECT_FALSE(known.Appendable());
  EXPECT_TRUE(known.StampIs(known.StampNow()));
  EXPECT_EQ(Reading::kSame, CompareAnew(known));
  Put(DataPath(), File({Line(1, u"one")}));
  const kiv::FileStamp written = known.StampNow();
  EXPECT_FALSE(known.StampIs(written));
  EXPECT_EQ(Reading::kWhole, CompareAnew(known));
  Load(known);
  EXPECT_TRUE(known.StampIs(written));
  Put(DataPath(), File({Line(1, u"one"), Line(2, u"two")}));
  EXPECT_FALSE(known.StampIs(known.StampNow()));
}

}  // namespace
