// A process that dies at any platform call of a save (no cleanup, as a kill or a power cut at
// that point) leaves the table as it was before the save or as it is after it, never anything
// else, and the next instance saves again. One that dies at any call of its load changes no
// record: a load only completes a rotation that was cut between its renames.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/text.h"
#include "tests/persistence/store_files.h"
#include "tests/support/child_process.h"

namespace {

using kivtest::kT1;
using kivtest::kT2;

class CrashTest : public kivtest::StoreFolderTest {
 protected:
  // "D?id:name" of every record that a fresh instance loads.
  std::vector<std::string> Loaded() {
    auto s = Open();
    std::vector<std::string> out;
    std::vector<uint64_t> live, deleted;
    s->GetUidList(&live);
    s->GetDeletedUidList(&deleted);
    for (auto* list : {&live, &deleted}) {
      for (uint64_t id : *list) {
        std::u16string name;
        int32_t kind = 0;
        s->GetUidInfo(id, &kind, &name, nullptr, nullptr);
        out.push_back((list == &deleted ? "D" : "") + std::to_string(id) + ":" +
                      plat::Utf16ToUtf8(name));
      }
    }
    return out;
  }
};

TEST_F(CrashTest, DyingAtAnyCallOfASaveLeavesTheTableBeforeOrAfter) {
  const std::string stored = File({Line(1, u"a"), Line(2, u"b"), Line(3, u"c")});
  const std::vector<std::string> before = {"1:a", "2:b", "3:c"};
  struct Change {
    const char* name;
    std::vector<std::string> after;
  };
  const Change changes[] = {{"add", {"1:a", "2:b", "3:c", "4:new"}},
                            {"delete", {"2:b", "3:c", "D1:a"}}};
  int points = 0;
  for (const Change& change : changes) {
    for (uint64_t n = 0;; ++n) {
      SCOPED_TRACE(std::string(change.name) + " dies at call " + std::to_string(n));
      for (const std::u16string& p : {DataPath(), BackupPath(), NewPath()}) plat::DeleteFileW(p.c_str());
      Put(DataPath(), stored);
      Put(BackupPath(), File({Line(1, u"a")}));
      kivtest::ChildProcess child(
          {"crash", plat::Utf16ToUtf8(Folder()), change.name, std::to_string(n)}, "store_child");
      ASSERT_TRUE(child.Started());
      const int code = child.Wait(60000);
      ASSERT_TRUE(code == 0 || code == plat::fault::kExitProcessCode) << code;
      const std::vector<std::string> now = Loaded();
      if (code == 0) {
        EXPECT_EQ(change.after, now);
        break;
      }
      ++points;
      EXPECT_TRUE(now == before || now == change.after) << ::testing::PrintToString(now);
      // A later save makes the file current again.
      {
        auto s = Open();
        uint64_t id = 0;
        ASSERT_HR(S_OK, s->AddUid(1, u"later", kT1, kT2, &id));
        ASSERT_HR(S_OK, s->Flush());
      }
      std::vector<std::string> expected = now;
      expected.insert(expected.begin() + static_cast<long>(now.size() - (now.back()[0] == 'D')),
                      std::string(now.size() == 4 && now[3] == "4:new" ? "5" : "4") + ":later");
      EXPECT_EQ(expected, Loaded());
      ASSERT_LT(n, 200u) << "the save never completed";
    }
  }
  EXPECT_GT(points, 10);
  std::printf("crash points tried: %d, each before or after\n", points);
}

// The load of a process that dies at any of its calls, from a whole data file and from a
// rotation cut between its renames (the new file and the backup, no data file), leaves the
// records that a completed load sees; the next instance saves again.
TEST_F(CrashTest, DyingAtAnyCallOfALoadChangesNoRecord) {
  const std::string stored = File({Line(1, u"a"), Line(2, u"b")});
  const std::vector<std::string> records = {"1:a", "2:b"};
  int points = 0;
  for (const bool cut : {false, true}) {
    for (uint64_t n = 0;; ++n) {
      SCOPED_TRACE(std::string(cut ? "cut rotation" : "data file") + ", dies at call " +
                   std::to_string(n));
      for (const std::u16string& p : {DataPath(), BackupPath(), NewPath()}) {
        plat::DeleteFileW(p.c_str());
      }
      if (cut) {
        Put(BackupPath(), File({Line(1, u"a")}));
        Put(NewPath(), stored);
      } else {
        Put(DataPath(), stored);
      }
      kivtest::ChildProcess child({"crashload", plat::Utf16ToUtf8(Folder()), std::to_string(n)},
                                  "store_child");
      ASSERT_TRUE(child.Started());
      const int code = child.Wait(60000);
      ASSERT_TRUE(code == 0 || code == plat::fault::kExitProcessCode) << code;
      EXPECT_EQ(records, Loaded());
      {
        auto s = Open();
        uint64_t id = 0;
        ASSERT_HR(S_OK, s->AddUid(1, u"later", kT1, kT2, &id));
        EXPECT_EQ(3u, id);
        ASSERT_HR(S_OK, s->Flush());
      }
      EXPECT_EQ((std::vector<std::string>{"1:a", "2:b", "3:later"}), Loaded());
      if (code == 0) break;
      ++points;
      ASSERT_LT(n, 400u) << "the load never completed";
    }
  }
  EXPECT_GT(points, 10);
  std::printf("load crash points tried: %d, no record changed\n", points);
}

}  // namespace
