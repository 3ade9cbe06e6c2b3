// Damaged data files, beyond the forms that data_file_test.cpp loads: the store's own save of a
// damaged table loads back as the same table; identifier columns that read as the top of the
// range leave as many identifiers as are left; a file of exactly 4 GiB fails the load and is
// never saved over. Both targets.
#include <string>
#include <vector>

#include "platform/file.h"
#include "tests/persistence/store_files.h"

namespace {

using kivtest::kT1;
using kivtest::kT2;
using kivtest::StoreFolderTest;

class DamagedFileTest : public StoreFolderTest {
 protected:
  // Every record the store lists, in list order: flags, identifier, kind, name, both times.
  static std::vector<std::string> Dump(kiv::CKivUidTsbDataMgr& s) {
    std::vector<std::string> out;
    std::vector<uint64_t> live, deleted;
    EXPECT_TRUE(SUCCEEDED(s.GetUidList(&live)));
    EXPECT_TRUE(SUCCEEDED(s.GetDeletedUidList(&deleted)));
    for (auto* list : {&live, &deleted}) {
      for (uint64_t id : *list) {
        int32_t kind = 0;
        std::u16string name;
        DATE t1 = 0.0, t2 = 0.0;
        EXPECT_HR(S_OK, s.GetUidInfo(id, &kind, &name, &t1, &t2));
        out.push_back((list == &deleted ? "D " : "  ") + std::to_string(id) + " " +
                      std::to_string(kind) + " [" + plat::Utf16ToUtf8(name) + "] " +
                      std::to_string(t1) + " " + std::to_string(t2));
      }
    }
    return out;
  }
  static bool Holds(const std::vector<uint64_t>& ids, uint64_t id) {
    for (uint64_t x : ids) {
      if (x == id) return true;
    }
    return false;
  }
  static std::vector<uint64_t> AllIds(kiv::CKivUidTsbDataMgr& s) {
    std::vector<uint64_t> live, deleted;
    s.GetUidList(&live);
    s.GetDeletedUidList(&deleted);
    live.insert(live.end(), deleted.begin(), deleted.end());
    return live;
  }
};

// Whatever a damaged file loaded as, two adds get identifiers that no record holds, a save
// succeeds, and the next load gives the table as it was with the two added records.
TEST_F(DamagedFileTest, TheStoresOwnSaveOfADamagedTableLoadsBackTheSame) {
  std::string garbage;
  uint32_t x = 987654321u;
  for (int i = 0; i < 4001; ++i) {
    x = x * 1664525u + 1013904223u;
    garbage += static_cast<char>(x >> 24);
  }
  const std::u16string good = Line(5, u"kept");
  constexpr char16_t kNuls[] = u"\t0x9\t\t0x1\tn\0u\0l\t\t\t\r\n";
  const std::u16string nuls(kNuls, sizeof kNuls / sizeof kNuls[0] - 1);
  const std::vector<std::pair<const char*, std::string>> files = {
      {"binary garbage of odd length", garbage},
      {"zeros, as a cut write can leave", std::string(65536, '\0')},
      {"the mark, then zeros", "\xFF\xFE" + std::string(4096, '\0')},
      {"a line cut inside its name, then a whole line",
       File({good.substr(0, good.size() - 20), u"\r\n", Line(6, u"after")})},
      {"columns missing and columns too many",
       File({u"\t0x0000000000000003\r\n", u"D\t0x04\t\t0x2\tfour\t\t\textra\tmore\t\r\n"})},
      {"unreadable numbers and times",
       File({u"\tzz\t\t0xqq\tname\tnot a time\t2012-13-45T99:99:99.000Z\t\r\n", good})},
      {"a lone CR and LF in a name, NULs in another",
       File({Line(8, u"cr\rlf\n"), nuls, good})},
  };
  for (const auto& [what, bytes] : files) {
    SCOPED_TRACE(what);
    Put(DataPath(), bytes);
    std::vector<std::string> expected;
    {
      auto s = Open();
      const std::vector<uint64_t> loaded = AllIds(*s);
      uint64_t a = 0, b = 0;
      ASSERT_HR(S_OK, s->AddUid(3, u"added a", kT1, kT2, &a));
      ASSERT_HR(S_OK, s->AddUid(3, u"added b", kT1, kT2, &b));
      EXPECT_FALSE(Holds(loaded, a));
      EXPECT_FALSE(Holds(loaded, b));
      EXPECT_NE(a, b);
      ASSERT_HR(S_OK, s->Flush());
      expected = Dump(*s);
    }
    auto again = Open();
    EXPECT_EQ(expected, Dump(*again));
    const std::vector<uint64_t> now = AllIds(*again);
    uint64_t c = 0;
    ASSERT_HR(S_OK, again->AddUid(3, u"added c", kT1, kT2, &c));
    EXPECT_FALSE(Holds(now, c));
  }
}

// An identifier column reads as an unsigned number of base 0 that saturates: "-2" is one below
// the highest identifier, digits beyond 64 bits the highest, "010" octal eight. The store hands
// out what is left above the highest loaded identifier, then nothing, and changes nothing then.
TEST_F(DamagedFileTest, IdentifierColumnsAtTheTopOfTheRangeLeaveWhatIsLeft) {
  struct Case {
    const char16_t* column;
    std::vector<uint64_t> handedOut;  // the next adds
    bool exhausted;                   // then kNoIdentifierLeft
  };
  const Case cases[] = {
      {u"-2", {UINT64_MAX}, true},
      {u"0x10000000000000000", {}, true},
      {u"18446744073709551616", {}, true},
      {u"0xffffffffffffffff", {}, true},
      {u"010", {9, 10, 11}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::Utf16ToUtf8(c.column));
    Put(DataPath(), File({Line(1, u"a"), u"\t" + std::u16string(c.column) +
                                             u"\t\t0x00000001\ttop\t\t\t\r\n"}));
    auto s = Open();
    for (size_t i = 0; i < c.handedOut.size(); ++i) {
      uint64_t id = 0;
      EXPECT_HR(S_OK, s->AddUid(1, u"n" + std::u16string(1, static_cast<char16_t>(u'0' + i)), kT1,
                                kT2, &id));
      EXPECT_EQ(c.handedOut[i], id);
    }
    if (!c.exhausted) continue;
    const std::vector<std::string> before = Dump(*s);
    uint64_t id = 7;
    EXPECT_HR(kiv::kNoIdentifierLeft, s->AddUid(1, u"one too many", kT1, kT2, &id));
    EXPECT_EQ(0u, id);
    EXPECT_EQ(before, Dump(*s));
    // A key that exists is still found.
    EXPECT_HR(S_FALSE, s->AddUid(1, u"a", kT1, kT2, &id));
    EXPECT_EQ(1u, id);
  }
}

// 4 GiB exactly is too large (a sparse file): the load fails, a save does not replace the file,
// and once it is gone the store starts from identifier 1.
TEST_F(DamagedFileTest, AFileOfExactlyFourGigabytesFailsAndIsNotSavedOver) {
  HANDLE h = plat::CreateFileW(DataPath().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  LONG high = 0;  // to 4 GiB - 2
  plat::SetFilePointer(h, static_cast<LONG>(0xFFFFFFFEu), &high, FILE_BEGIN);
  DWORD written = 0;
  ASSERT_TRUE(plat::WriteFile(h, "\x0D\x00", 2, &written, nullptr));
  plat::CloseHandle(h);
  auto sizeOf = [&] {
    HANDLE f = plat::CreateFileW(DataPath().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return uint64_t{0};
    DWORD hi = 0;
    const DWORD lo = plat::GetFileSize(f, &hi);
    plat::CloseHandle(f);
    return (uint64_t{hi} << 32) | lo;
  };
  ASSERT_EQ(uint64_t{1} << 32, sizeOf());
  {
    auto s = Open();
    uint64_t id = 7;
    EXPECT_HR(HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE), s->AddUid(1, u"x", kT1, kT2, &id));
    EXPECT_EQ(0u, id);
    EXPECT_HR(HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE), s->Flush());
    EXPECT_EQ(0u, s->GetUidCount());
  }
  EXPECT_EQ(uint64_t{1} << 32, sizeOf()) << "no save replaced the file";
  EXPECT_FALSE(Exists(NewPath()));
  ASSERT_TRUE(plat::DeleteFileW(DataPath().c_str()));
  auto s = Open();
  uint64_t id = 0;
  EXPECT_HR(S_OK, s->AddUid(1, u"x", kT1, kT2, &id));
  EXPECT_EQ(1u, id);
}

}  // namespace
