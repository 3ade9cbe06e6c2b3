// The parallel body parse against ReadRecordLine over SplitLines of the whole body.
#include "persistence/body_parse.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "persistence/record_line.h"
#include "platform/fault.h"

namespace {

using kiv::UidRecord;

struct Random {  // splitmix64
  uint64_t s;
  uint64_t Next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
};

// Written record lines with names that carry lone CR and LF, runs of CR and LF between them,
// damaged lines, and sometimes no CR LF after the last line.
std::u16string RandomBody(Random& rng) {
  std::u16string body;
  const size_t lines = rng.Below(60);
  for (size_t i = 0; i < lines; ++i) {
    switch (rng.Below(6)) {
      case 0: {  // a run of CR and LF
        for (size_t k = rng.Below(5); k > 0; --k) body += rng.Below(2) ? u'\r' : u'\n';
        break;
      }
      case 1: {  // a damaged line: any units from the line alphabet
        static constexpr char16_t kUnits[] = u"\t\r\nDx0123456789abcdef-T:.Z";
        for (size_t k = rng.Below(40); k > 0; --k) body += kUnits[rng.Below(sizeof kUnits / 2 - 1)];
        break;
      }
      default: {
        UidRecord r;
        r.deleted = rng.Below(4) == 0;
        r.id = rng.Next();
        r.kind = static_cast<int32_t>(rng.Next());
        std::u16string name;
        static constexpr char16_t kName[] = u"ab\r\nz\u00e9\u4e2d";
        for (size_t k = rng.Below(24); k > 0; --k) name += kName[rng.Below(sizeof kName / 2 - 1)];
        for (size_t at; (at = name.find(u"\r\n")) != std::u16string::npos;) name.erase(at, 1);
        r.name = name;
        r.time1 =
            rng.Below(3) == 0 ? 0.0 : 30000.0 + static_cast<double>(rng.Below(1 << 30)) / 1024.0;
        r.time2 = -1000.0 + static_cast<double>(rng.Below(1 << 30)) / 8192.0;
        EXPECT_TRUE(kiv::WriteRecordLine(r, body));
      }
    }
  }
  if (rng.Below(3) == 0) {  // no line end after the last line
    while (!body.empty() && (body.back() == u'\n' || body.back() == u'\r')) body.pop_back();
  }
  return body;
}

bool SameRecord(const UidRecord& a, const UidRecord& b) {
  return a.purged == b.purged && a.deleted == b.deleted && a.id == b.id && a.kind == b.kind &&
         a.name.view() == b.name.view() && std::memcmp(&a.time1, &b.time1, sizeof(DATE)) == 0 &&
         std::memcmp(&a.time2, &b.time2, sizeof(DATE)) == 0;
}

std::vector<UidRecord> Expected(std::u16string_view body) {
  std::vector<UidRecord> records;
  for (std::u16string_view line : kiv::SplitLines(body))
    records.push_back(kiv::ReadRecordLine(line));
  return records;
}

// ParseBody's records with the number of pieces the sink received.
std::vector<UidRecord> Parsed(std::u16string_view body, const kiv::BodyParse& how, size_t& pieces) {
  std::vector<UidRecord> records;
  pieces = 0;
  const HRESULT hr = kiv::ParseBody(body, how, [&](std::vector<UidRecord>& piece) {
    ++pieces;
    for (UidRecord& r : piece) records.push_back(std::move(r));
    return S_OK;
  });
  EXPECT_EQ(S_OK, hr);
  return records;
}

TEST(BodyParse, GivesTheRecordsOfTheWholeBodyInFileOrder) {
  Random rng{14};
  for (int round = 0; round < 400; ++round) {
    // Bodies joined from several random ones make long bodies with many cuts.
    std::u16string body;
    for (size_t k = rng.Below(4) + 1; k > 0; --k) body += RandomBody(rng);
    const std::vector<UidRecord> expected = Expected(body);
    kiv::BodyParse how;
    how.threads = static_cast<unsigned>(rng.Below(5) + 1);
    how.pieceChars = rng.Below(300) + 1;  // cuts fall inside lines and inside CR LF runs
    size_t pieces = 0;
    const std::vector<UidRecord> got = Parsed(body, how, pieces);
    ASSERT_EQ(expected.size(), got.size()) << "round " << round;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_TRUE(SameRecord(expected[i], got[i])) << "round " << round << " record " << i;
    }
    // A CR LF pair ending past the first piece's length, with text after it, makes a cut.
    const size_t pair = body.find(u"\r\n", how.pieceChars - 1);
    if (pair != std::u16string::npos && pair + 2 < body.size()) {
      EXPECT_GT(pieces, 1u);
    }
  }
}

// A body read in pieces: each piece parsed up to its last CR LF pair, the rest carried over.
TEST(BodyParse, PiecesCutAfterTheirLastLineEndGiveTheWholeBody) {
  Random rng{77};
  for (int round = 0; round < 300; ++round) {
    const std::u16string body = RandomBody(rng) + RandomBody(rng);
    const std::vector<UidRecord> expected = Expected(body);
    std::vector<UidRecord> got;
    const size_t buffer = rng.Below(120) + 1;
    std::u16string carried;
    for (size_t at = 0; at < body.size() || !carried.empty();) {
      const size_t take = std::min(buffer, body.size() - at);
      std::u16string piece = carried + body.substr(at, take);
      at += take;
      const size_t cut = at == body.size() ? piece.size() : kiv::CompleteLinesLength(piece);
      if (cut > 0 && at < body.size()) {
        ASSERT_EQ(u"\r\n", piece.substr(cut - 2, 2));
        ASSERT_EQ(std::u16string::npos, piece.find(u"\r\n", cut));
      }
      for (UidRecord& r : Expected(std::u16string_view(piece).substr(0, cut)))
        got.push_back(std::move(r));
      carried = piece.substr(cut);
      if (at == body.size() && cut == piece.size()) break;
    }
    ASSERT_EQ(expected.size(), got.size()) << "round " << round;
    for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(SameRecord(expected[i], got[i])) << i;
  }
  EXPECT_EQ(0u, kiv::CompleteLinesLength(u"abc\r"));
  EXPECT_EQ(0u, kiv::CompleteLinesLength(u"\n\r"));
  EXPECT_EQ(6u, kiv::CompleteLinesLength(u"a\r\nb\r\n\rc"));
}

TEST(BodyParse, CutsOnlyAfterCrLfPairs) {
  struct Case {
    std::u16string body;
    size_t pieceChars;
    size_t records;
  };
  const Case cases[] = {
      {u"", 4, 0},
      {u"\r\n\r\n\r\n", 1, 0},
      {u"a\rb\nc\r\nd", 1, 2},           // lone CR and LF stay in the line
      {u"a\r\r\nb\r\n\n\r\n\rc", 2, 3},  // a CR before a pair belongs to the line
      {u"abcdefgh", 2, 1},               // no pair: one piece
      {u"x\r\n\r\n\r\ny\r", 3, 2},
  };
  for (const Case& c : cases) {
    for (unsigned threads : {1u, 3u}) {
      size_t pieces = 0;
      const std::vector<UidRecord> got =
          Parsed(c.body, kiv::BodyParse{threads, c.pieceChars}, pieces);
      const std::vector<UidRecord> expected = Expected(c.body);
      ASSERT_EQ(c.records, expected.size());
      ASSERT_EQ(expected.size(), got.size());
      for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(SameRecord(expected[i], got[i]));
    }
  }
}

TEST(BodyParse, StopsAtTheSinksFailure) {
  std::u16string body;
  for (int i = 0; i < 10; ++i) body += u"\t0x1\t\t0x2\tname\t\t\t\r\n";
  size_t calls = 0;
  const HRESULT hr = kiv::ParseBody(body, kiv::BodyParse{2, 1}, [&](std::vector<UidRecord>& piece) {
    EXPECT_EQ(1u, piece.size());
    return ++calls == 3 ? E_FAIL : S_OK;
  });
  EXPECT_EQ(E_FAIL, hr);
  EXPECT_EQ(3u, calls);
}

TEST(BodyParse, PassesOnWhatTheSinkThrowsOnceTheThreadsHaveEnded) {
  std::u16string body;
  for (int i = 0; i < 40; ++i) body += u"\t0x1\t\t0x2\tname\t\t\t\r\n";
  size_t calls = 0;
  EXPECT_THROW(kiv::ParseBody(body, kiv::BodyParse{4, 1},
                              [&](std::vector<UidRecord>&) -> HRESULT {
                                if (++calls == 2) throw std::runtime_error("sink");
                                return S_OK;
                              }),
               std::runtime_error);
  EXPECT_EQ(2u, calls);
}

TEST(BodyParse, ParsesOnTheCallingThreadWhenNoThreadStarts) {
  Random rng{5};
  std::u16string body;
  for (int k = 0; k < 8; ++k) body += RandomBody(rng);
  const std::vector<UidRecord> expected = Expected(body);
  plat::fault::ScopedFault fault("_beginthreadex", ERROR_NOT_ENOUGH_MEMORY, 0, UINT64_MAX);
  size_t pieces = 0;
  const std::vector<UidRecord> got = Parsed(body, kiv::BodyParse{4, 50}, pieces);
  EXPECT_GT(fault.Fired(), 0u);
  ASSERT_EQ(expected.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(SameRecord(expected[i], got[i]));
}

}  // namespace
