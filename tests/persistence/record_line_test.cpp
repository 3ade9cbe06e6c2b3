// The record line: writer and reader side by side.
#include "persistence/record_line.h"

#include <cmath>
#include <string>
#include <vector>

#include "datetime/xml_date_time.h"
#include "gtest/gtest.h"
#include "platform/text.h"

namespace {

using kiv::UidRecord;

// The whole part counts days from 1899-12-30, and the fraction is 25689 seconds (7 * 3600 + 8 * 60
// + 9) of 86400. The literal lies a few 1e-12 of a day off that quotient, so a parsed time is
// compared with it by tolerance.
constexpr DATE kTime = 41035.297326388885;  // 2012-05-06T07:08:09Z

// Leaves purged at its default; the one test that needs a purged record sets the flag itself.
UidRecord Record(bool deleted, uint64_t id, int32_t kind, std::u16string name, DATE t1, DATE t2) {
  UidRecord r;
  r.deleted = deleted;
  r.id = id;
  r.kind = kind;
  r.name = std::move(name);
  r.time1 = t1;
  r.time2 = t2;
  return r;
}

std::u16string LineOf(const UidRecord& r) {
  std::u16string text;
  // A refused record is reported here but does not stop the test, so the caller goes on with
  // whatever text there is.
  EXPECT_TRUE(kiv::WriteRecordLine(r, text));
  return text;
}

// What a time column reads back as: the value that its text names.
DATE Written(DATE t) {
  // Zero, negative zero included, means no time and is written as an empty column, though as a
  // date it would name 1899-12-30.
  if (t == 0.0) return 0.0;
  kiv::CXmlDateTime x;
  x.SetDate(t, false);
  std::u16string text;
  x.Format(text, false, true, true);
  // A text that does not parse counts as no time, the same 0.0 that an empty column reads as.
  return x.Parse(text, false) ? x.Date() : 0.0;
}

TEST(RecordLine, WritesTheExampleLineByteForByte) {
  const std::u16string text = LineOf(Record(true, 42, 3, u"photo", kTime, 0.0));
  // The identifier stands twice, in hexadecimal and in decimal, each padded to 16 digits. A tab
  // ends every column, the last one too, so the empty second time leaves two tabs in a row before
  // the line end.
  const std::string expected =
      "D\t0x000000000000002a\t0000000000000042\t0x00000003\tphoto\t2012-05-06T07:08:09.000Z\t\t\r\n";
  std::string bytes;
  for (char16_t c : text) {  // the file's bytes: UTF-16 little-endian
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  std::string expectedBytes;
  // The expected line is plain ASCII, so the high byte of each code unit is zero.
  for (char c : expected) {
    expectedBytes += c;
    expectedBytes += '\0';
  }
  EXPECT_EQ(expectedBytes, bytes);
}

TEST(RecordLine, WritesEveryField) {
  struct Case {
    UidRecord record;
    const char16_t* line;
  };
  // Padding is a minimum: 2^63 takes all its 19 decimal digits. A negative kind is written as its
  // 32-bit pattern, -1 as 0xffffffff. The last two records have dates just outside the years 100
  // to 9999, at -657435 and 2958466.
  const Case cases[] = {
      {Record(false, 1, 0, u"", 0.0, -0.0),
       u"\t0x0000000000000001\t0000000000000001\t0x00000000\t\t\t\t\r\n"},
      {Record(false, 0x8000000000000000u, -1, u"n", 41035.5, 41035.5),
       u"\t0x8000000000000000\t9223372036854775808\t0xffffffff\tn\t2012-05-06T12:00:00.000Z\t"
       u"2012-05-06T12:00:00.000Z\t\r\n"},
      {Record(true, UINT64_MAX, 0x7FFFFFFF, u"\u00e9 x", 0.0, 0.0),
       u"D\t0xffffffffffffffff\t18446744073709551615\t0x7fffffff\t\u00e9 x\t\t\t\r\n"},
      {Record(false, 10000000000000000u, INT32_MIN, u"a", 0.0, 0.0),
       u"\t0x002386f26fc10000\t10000000000000000\t0x80000000\ta\t\t\t\r\n"},
      // Times without a text are written as empty columns.
      {Record(false, 2, 1, u"a", std::nan(""), -657435.0),
       u"\t0x0000000000000002\t0000000000000002\t0x00000001\ta\t\t\t\r\n"},
      {Record(false, 2, 1, u"a", INFINITY, 2958466.0),
       u"\t0x0000000000000002\t0000000000000002\t0x00000001\ta\t\t\t\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.line, LineOf(c.record));
}

// A tab in a name would shift the columns after it, and a CR LF pair would cut the record into two
// lines.
TEST(RecordLine, WritesNothingForARecordItCannotHold) {
  UidRecord purged = Record(true, 5, 1, u"a", kTime, kTime);
  purged.purged = true;
  for (const UidRecord& r : {purged, Record(false, 5, 1, u"a\tb", kTime, kTime),
                             Record(false, 5, 1, u"a\r\nb", kTime, kTime),
                             Record(false, 5, 1, u"\r\n", kTime, kTime)}) {
    // Text already there shows whether a refused record leaves part of a line behind.
    std::u16string text = u"before";
    EXPECT_FALSE(kiv::WriteRecordLine(r, text));
    EXPECT_EQ(u"before", text);
  }
}

TEST(RecordLine, ReadsBackWhatItWrote) {
  const UidRecord records[] = {
      Record(true, 42, 3, u"photo", kTime, 0.0),
      Record(false, UINT64_MAX, -1, u"\u00e9\u20ac \u00a0x D", 41035.5 + 0.7 / 86400, -1.25),
      Record(false, 0x8000000000000001u, INT32_MIN, u"", -657434.0, 2958465.99998),
      Record(false, 7, 0x7FFFFFFF, u"  spaces  ", std::nan(""), 1e300),
      Record(true, 0, 0, u"x", 1e-9, -1e-9),
      // A lone CR or LF stays inside its line: such names are read from files and written again.
      Record(false, 9, 2, u"a\rb\nc", kTime, kTime),
      Record(true, 10, 2, u"\n\r", 0.0, kTime),
      Record(false, 11, 2, u"\r", kTime, 0.0),
  };
  for (const UidRecord& r : records) {
    const std::u16string text = LineOf(r);
    const std::vector<std::u16string_view> lines = kiv::SplitLines(text);
    ASSERT_EQ(1u, lines.size());
    const UidRecord back = kiv::ReadRecordLine(lines[0]);
    EXPECT_FALSE(back.purged);
    EXPECT_EQ(r.deleted, back.deleted);
    EXPECT_EQ(r.id, back.id);
    EXPECT_EQ(r.kind, back.kind);
    EXPECT_EQ(r.name, back.name);
    EXPECT_EQ(Written(r.time1), back.time1) << r.time1;
    EXPECT_EQ(Written(r.time2), back.time2) << r.time2;
  }
  // A time is written as its own millisecond (.700 stays in its second) and read back as the
  // time the file keeps for it; a line written before, with the next second, reads as before.
  const std::u16string line = LineOf(Record(false, 1, 1, u"a", 41035.5 + 0.7 / 86400, 0.0));
  EXPECT_NE(std::u16string::npos, line.find(u"\t2012-05-06T12:00:00.700Z\t"));
  const UidRecord back = kiv::ReadRecordLine(kiv::SplitLines(line)[0]);
  EXPECT_NEAR(41035.5 + 0.7 / 86400, back.time1, 1e-10);
  const UidRecord old = kiv::ReadRecordLine(
      u"\t0x0000000000000001\t0000000000000001\t0x00000001\ta\t2012-05-06T12:00:01.000Z\t\t");
  EXPECT_EQ(41035.5 + 1.0 / 86400, old.time1);
}

TEST(RecordLine, SplitsTheBodyAtCrLfPairs) {
  struct Case {
    const char16_t* body;
    std::vector<std::u16string> lines;
  };
  // CRs and LFs in any order before the first line are skipped, and empty lines between others
  // yield nothing. In a CR CR LF run the first CR stays with the line, as only the second is
  // followed by LF.
  const Case cases[] = {
      {u"", {}},
      {u"\r\n\r\n\n\r", {}},
      {u"a\r\nb\r\n", {u"a", u"b"}},
      {u"\r\n\r\na\r\n\r\n\r\nb", {u"a", u"b"}},  // no line end after the last line
      {u"a\rb\nc\r\n", {u"a\rb\nc"}},          // a lone CR or LF belongs to the line
      {u"a\r\r\nb\n\r\n", {u"a\r", u"b\n"}},
      {u"\n\ra\r", {u"a\r"}},
      {u"\ta\t\r\nD\r\n", {u"\ta\t", u"D"}},
  };
  for (const Case& c : cases) {
    const std::vector<std::u16string_view> lines = kiv::SplitLines(c.body);
    // Stops on a wrong count, since the loop below indexes both lists.
    ASSERT_EQ(c.lines.size(), lines.size()) << plat::Utf16ToUtf8(c.body);
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(c.lines[i], lines[i]);
  }
}

TEST(RecordLine, CutsColumns) {
  const std::u16string_view line = u"ab\t\tc";
  int32_t pos = 0;
  EXPECT_EQ(u"ab", kiv::NextColumn(line, pos));
  EXPECT_EQ(3, pos);
  EXPECT_EQ(u"", kiv::NextColumn(line, pos));
  EXPECT_EQ(4, pos);
  EXPECT_EQ(u"c", kiv::NextColumn(line, pos));
  EXPECT_EQ(5, pos);
  // Reading on from the end keeps giving empty columns, so a short line needs no check by its
  // reader.
  EXPECT_EQ(u"", kiv::NextColumn(line, pos));
  EXPECT_EQ(5, pos);
  // A position outside the line, on either side, gives an empty column and moves to the end, here
  // 5.
  pos = -3;
  EXPECT_EQ(u"", kiv::NextColumn(line, pos));
  EXPECT_EQ(5, pos);
  pos = 99;
  EXPECT_EQ(u"", kiv::NextColumn(line, pos));
  EXPECT_EQ(5, pos);
}

// The searches run eight code units at a time: a tab or a line end at every position of lines
// around those lengths, and a CR without its LF just before a block's end.
TEST(RecordLine, FindsTabsAndLineEndsAtEveryPosition) {
  // Forty units make five whole blocks, and the lengths between cover every remainder.
  for (size_t length = 1; length <= 40; ++length) {
    for (size_t at = 0; at < length; ++at) {
      std::u16string line(length, u'x');
      line[at] = u'\t';
      int32_t pos = 0;
      EXPECT_EQ(at, kiv::NextColumn(line, pos).size()) << length << " " << at;
      EXPECT_EQ(static_cast<int32_t>(at + 1), pos);
      pos = static_cast<int32_t>(at + 1);
      // The rest has no tab and runs to the end: with length 9 and the tab at 7, one unit is left.
      EXPECT_EQ(length - at - 1, kiv::NextColumn(line, pos).size());
      EXPECT_EQ(static_cast<int32_t>(length), pos);

      if (at == 0) continue;  // a CR there would open the body's leading run
      std::u16string body(length, u'y');
      // At the last position this CR stands right before the pair, and the line must still keep
      // it.
      body[at] = u'\r';  // a lone CR inside the line, then its line end
      body += u"\r\nz";
      const std::vector<std::u16string_view> lines = kiv::SplitLines(body);
      ASSERT_EQ(2u, lines.size()) << length << " " << at;
      EXPECT_EQ(std::u16string_view(body).substr(0, length), lines[0]);
      EXPECT_EQ(u"z", lines[1]);
    }
  }
}

TEST(RecordLine, ReadsAnyLine) {
  struct Case {
    const char16_t* line;
    bool deleted;
    uint64_t id;
    int32_t kind;
    const char16_t* name;
    DATE time1, time2;
  };
  // Any capital D in the first column marks a deletion; a small one does not. The hexadecimal or
  // decimal identifier comes from the second column, the third is ignored, and a leading zero does
  // not mean octal: 052 is 42. Numbers too large give all bits set, so 0x100000000 reads as kind
  // -1. Missing columns, junk and impossible dates such as February 30 read as zero, and columns
  // after the second time are ignored.
  const Case cases[] = {
      {u"D", true, 0, 0, u"", 0.0, 0.0},
      {u"", false, 0, 0, u"", 0.0, 0.0},
      {u"xDy\t0x2a", true, 42, 0, u"", 0.0, 0.0},
      {u"d\t42\t0000000000000099\t0x80000000\tn", false, 42, INT32_MIN, u"n", 0.0, 0.0},
      {u"\t052\t\t-1\tn\t2012-05-06T07:08:09Z\tjunk\textra\t", false, 42, -1, u"n", kTime, 0.0},
      {u"\t 0x2A\tx\t0x100000000\t\t2012-02-30T00:00:00Z\t2012-05-06T07:08:09+00:00", false, 42,
       -1, u"", 0.0, kTime},
      {u"\t99999999999999999999\t\tjunk\t\t\t", false, UINT64_MAX, 0, u"", 0.0, 0.0},
      {u"\uFFFE\t-1", false, UINT64_MAX, 0, u"", 0.0, 0.0},  // a mark of the other byte order
  };
  for (const Case& c : cases) {
    const UidRecord r = kiv::ReadRecordLine(c.line);
    const std::string what = plat::Utf16ToUtf8(c.line);
    // No line can yield a purged record, as the writer refuses them.
    EXPECT_FALSE(r.purged) << what;
    EXPECT_EQ(c.deleted, r.deleted) << what;
    EXPECT_EQ(c.id, r.id) << what;
    EXPECT_EQ(c.kind, r.kind) << what;
    EXPECT_EQ(c.name, r.name) << what;
    EXPECT_NEAR(c.time1, r.time1, 1e-10) << what;
    EXPECT_NEAR(c.time2, r.time2, 1e-10) << what;
  }
}

}  // namespace

// A load marks a record whose time came from text the writer never writes (oddTime), so that a
// whole save brings it to its written time; a column of the writer's own form is not marked.
// Leading white space is such text even at the writer's length with its point and Z: Parse
// trims it, and "     2012-05-06T07:.0:0Z" is then read as 07:00:00 local time (no zone).
TEST(RecordLine, MarksATimeTheWriterNeverWrites) {
  struct Case {
    const char16_t* column;
    bool odd;
  };
  const Case cases[] = {
      {u"2012-05-06T07:08:09.123Z", false},
      {u"", false},
      {u"2012-05-06T09:08:09.123+02:00", true},
      {u"2012-05-06T07:08:09.1230Z", true},
      {u"2012-05-06T07:08:09Z", true},
      {u"2012-05-06T07:08:09.123", true},  // local time
      {u"     2012-05-06T07:.0:0Z", true},  // local time, at the writer's length
      {u"     1899-12-29T23:.0:0Z", true},
      {u"  2012-05-06T07:08:.9.1Z", true},  // 07:08:00.1, at the writer's length
      {u"\u3000\u30002012-05-06T07:08:.9.1Z", true},
  };
  for (const Case& c : cases) {
    const std::u16string column = c.column;
    for (const bool second : {false, true}) {
      const std::u16string line = u"\t0x1\t1\t0x1\tn\t" +
                                  (second ? u"2012-05-06T07:08:09.123Z\t" + column
                                          : column + u"\t2012-05-06T07:08:09.123Z");
      EXPECT_EQ(c.odd, kiv::ReadRecordLine(line).oddTime)
          << plat::Utf16ToUtf8(c.column) << (second ? " as time2" : " as time1");
    }
  }
}
