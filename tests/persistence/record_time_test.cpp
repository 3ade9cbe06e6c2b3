// One key, one identifier, in every process, for times as clients make them: real child
// processes (time_child) add, find and add again through data managers of their own, and a new
// instance loads what they left. Run on both back ends.
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "datetime/file_time.h"
#include "platform/text.h"
#include "tests/persistence/client_times.h"
#include "tests/persistence/store_files.h"
#include "tests/support/child_process.h"

namespace {

using kivtest::ClientTime;

class RecordTimeTest : public kivtest::StoreFolderTest {
 protected:
  // Runs time_child with these arguments after the command and the folder; its exit code.
  int Child(const std::vector<std::string>& args) {
    std::vector<std::string> all = {args[0], plat::Utf16ToUtf8(Folder())};
    all.insert(all.end(), args.begin() + 1, args.end());
    kivtest::ChildProcess child(all, "time_child");
    EXPECT_TRUE(child.Started());
    return child.Wait(120000);
  }
  // The result file's lines, each cut at its tabs.
  std::vector<std::vector<std::string>> Lines(const std::u16string& name) {
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(Bytes(P(name)));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> cols;
      std::istringstream cut(line);
      for (std::string col; std::getline(cut, col, '\t');) cols.push_back(col);
      lines.push_back(cols);
    }
    return lines;
  }
  static std::string Hr(HRESULT hr) { return std::to_string(static_cast<uint32_t>(hr)); }
};

// Process A adds each client time; process B, a new process that loads A's file, finds the key
// with the same time and with the same millisecond made another way, and adds it again: the
// same identifier, S_FALSE. A new instance after both ended: the same, and GetUidInfo gives the
// time the file keeps. The refused times: E_INVALIDARG from each call, nothing changed.
TEST_F(RecordTimeTest, OneKeyOneIdentifierInEveryProcessForTheTimesClientsMake) {
  const std::vector<ClientTime> times = kivtest::ClientTimes();
  const std::vector<ClientTime> refused = kivtest::RefusedTimes();
  ASSERT_EQ(0, Child({"add", plat::Utf16ToUtf8(P(u"a.txt"))}));
  const auto added = Lines(u"a.txt");
  ASSERT_EQ(times.size() + refused.size(), added.size());
  std::vector<std::string> ids;
  for (size_t i = 0; i < times.size(); ++i) {
    ASSERT_EQ(3u, added[i].size());
    EXPECT_EQ(Hr(S_OK), added[i][1]) << times[i].how;
    ids.push_back(added[i][2]);
  }
  for (size_t j = 0; j < refused.size(); ++j) {
    const std::vector<std::string> expected = {"refused", std::to_string(j), Hr(E_INVALIDARG),
                                               Hr(E_INVALIDARG), Hr(E_INVALIDARG),
                                               Hr(E_INVALIDARG)};
    EXPECT_EQ(expected, added[times.size() + j]) << refused[j].how;
  }

  ASSERT_EQ(0, Child({"find", plat::Utf16ToUtf8(P(u"b.txt"))}));
  const auto found = Lines(u"b.txt");
  ASSERT_EQ(times.size(), found.size());
  for (size_t i = 0; i < times.size(); ++i) {
    const std::vector<std::string> expected = {std::to_string(i), Hr(S_OK) + " " + ids[i],
                                               Hr(S_OK) + " " + ids[i],
                                               Hr(S_FALSE) + " " + ids[i]};
    EXPECT_EQ(expected, found[i]) << times[i].how;
  }

  auto s = Open();
  EXPECT_EQ(times.size(), s->GetUidCount());
  for (size_t i = 0; i < times.size(); ++i) {
    const std::u16string name = plat::Utf8ToUtf16("t" + std::to_string(i));
    for (DATE t : {times[i].time, times[i].other}) {
      uint64_t id = 0;
      EXPECT_HR(S_OK, s->FindUid(7, name, t, &id)) << times[i].how;
      EXPECT_EQ(ids[i], std::to_string(id)) << times[i].how;
    }
    DATE t1 = 0.0, t2 = 0.0, kept = 0.0;
    ASSERT_TRUE(kiv::FileTime(times[i].time, kept)) << times[i].how;
    ASSERT_HR(S_OK, s->GetUidInfo(std::strtoull(ids[i].c_str(), nullptr, 10), nullptr, nullptr,
                                  &t1, &t2));
    EXPECT_EQ(kept, t1) << times[i].how;
    EXPECT_EQ(kept, t2) << times[i].how;
  }
  // The refused update changed nothing: record 1 keeps its time.
  DATE t1 = 0.0, kept = 0.0;
  ASSERT_HR(S_OK, s->GetUidInfo(1, nullptr, nullptr, &t1, nullptr));
  ASSERT_TRUE(kiv::FileTime(times[0].time, kept));
  EXPECT_EQ(kept, t1);
}

// Two processes at once adding the same keys, their times made the different ways at random:
// one record per key in the final file, no identifier twice.
TEST_F(RecordTimeTest, TwoProcessesAddingTheSameKeysLeaveOneRecordPerKey) {
  constexpr int kAdds = 150;
  const uint64_t seeds[] = {11, 12};
  // The keys both draw: (name, the millisecond that the file keeps).
  std::set<std::pair<std::u16string, DATE>> keys;
  for (uint64_t seed : seeds) {
    for (int i = 0; i < kAdds; ++i) {
      std::u16string name;
      DATE t = 0.0, kept = 0.0;
      kivtest::NextStressKey(seed, name, t);
      ASSERT_TRUE(kiv::FileTime(t, kept));
      keys.insert({name, kept});
    }
  }
  std::vector<std::unique_ptr<kivtest::ChildProcess>> children;
  for (uint64_t seed : seeds) {
    children.push_back(std::make_unique<kivtest::ChildProcess>(
        std::vector<std::string>{"stress", plat::Utf16ToUtf8(Folder()), std::to_string(seed),
                                 std::to_string(kAdds)},
        "time_child"));
    ASSERT_TRUE(children.back()->Started());
  }
  for (auto& c : children) EXPECT_EQ(0, c->Wait(120000));

  auto s = Open();
  std::vector<uint64_t> ids;
  s->GetUidList(&ids);
  std::set<uint64_t> seen;
  std::map<std::pair<std::u16string, DATE>, uint64_t> records;
  for (uint64_t id : ids) {
    EXPECT_TRUE(seen.insert(id).second) << "identifier " << id << " twice";
    std::u16string name;
    DATE t1 = 0.0;
    ASSERT_HR(S_OK, s->GetUidInfo(id, nullptr, &name, &t1, nullptr));
    EXPECT_TRUE(records.emplace(std::make_pair(name, t1), id).second)
        << plat::Utf16ToUtf8(name) << " " << t1 << ": records " << records[{name, t1}] << " and "
        << id;
  }
  EXPECT_EQ(keys.size(), records.size());
  for (const auto& key : keys) EXPECT_EQ(1u, records.count(key)) << plat::Utf16ToUtf8(key.first);
}

}  // namespace
