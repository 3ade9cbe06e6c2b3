#include "persistence/record_line.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "datetime/xml_date_time.h"
#include "platform/wide_number.h"

namespace kiv {
namespace {

// The time column: empty for a time equal to 0.0 (-0.0 too); otherwise the UTC text, which is
// empty for a time that has none.
size_t TimeText(DATE time, char16_t (&buf)[CXmlDateTime::kMaxText]) {
  if (time == 0.0) return 0;
  CXmlDateTime t;
  t.SetDate(time, false);
  return t.FormatTo(buf, false, true, true);
}

// A name that its column holds: no tab and no CR LF pair. A lone CR or LF stays inside the
// line, between the tabs around the name, and reads back unchanged.
bool LineCanHold(std::u16string_view name) {
  if (name.find(u'\t') != std::u16string_view::npos) return false;
  return name.find(u"\r\n") == std::u16string_view::npos;
}

// The first position in [from, n) that holds c, else n. Eight code units at a time where the
// processor has the vector instructions.
size_t FindUnit(const char16_t* s, size_t from, size_t n, char16_t c) {
  size_t i = from;
#if defined(__SSE2__)
  const __m128i want = _mm_set1_epi16(static_cast<short>(c));
  for (; i + 8 <= n; i += 8) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(block, want)));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask)) / 2;
  }
#endif
  for (; i < n; ++i) {
    if (s[i] == c) return i;
  }
  return n;
}

}  // namespace

bool WriteRecordLine(const UidRecord& record, std::u16string& text) {
  if (record.purged || !LineCanHold(record.name)) return false;
  char16_t time1[CXmlDateTime::kMaxText];
  char16_t time2[CXmlDateTime::kMaxText];
  const size_t n1 = TimeText(record.time1, time1);
  const size_t n2 = TimeText(record.time2, time2);

  // "%s\t0x%016I64x\t%016I64u\t0x%08x\t%s\t" + time1 + "\t" + time2 + "\t\r\n"
  char16_t head[64];
  char16_t* p = head;
  if (record.deleted) *p++ = u'D';
  *p++ = u'\t';
  *p++ = u'0';
  *p++ = u'x';
  p = plat::WriteHex(p, record.id, 16);
  *p++ = u'\t';
  p = plat::WriteDecimal(p, record.id, 16);
  *p++ = u'\t';
  *p++ = u'0';
  *p++ = u'x';
  p = plat::WriteHex(p, static_cast<uint32_t>(record.kind), 8);
  *p++ = u'\t';

  const size_t headLength = static_cast<size_t>(p - head);
  const size_t start = text.size();
  text.resize(start + headLength + record.name.size() + n1 + n2 + 5);
  char16_t* out = text.data() + start;
  out = std::copy(head, p, out);
  out = std::copy(record.name.begin(), record.name.end(), out);
  *out++ = u'\t';
  out = std::copy(time1, time1 + n1, out);
  *out++ = u'\t';
  out = std::copy(time2, time2 + n2, out);
  *out++ = u'\t';
  *out++ = u'\r';
  *out++ = u'\n';
  return true;
}

bool NextLine(std::u16string_view body, size_t& position, std::u16string_view& line) {
  const char16_t* const text = body.data();
  const size_t n = body.size();
  size_t p = position;
  while (p < n && (text[p] == u'\r' || text[p] == u'\n')) ++p;
  if (p >= n) {
    position = n;
    return false;
  }
  size_t end = p;
  for (;;) {
    end = FindUnit(text, end, n, u'\r');
    if (end == n || (end + 1 < n && text[end + 1] == u'\n')) break;
    ++end;
  }
  line = body.substr(p, end - p);
  position = end;
  return true;
}

std::vector<std::u16string_view> SplitLines(std::u16string_view body) {
  std::vector<std::u16string_view> lines;
  size_t position = 0;
  for (std::u16string_view line; NextLine(body, position, line);) lines.push_back(line);
  return lines;
}

std::u16string_view NextColumn(std::u16string_view line, int32_t& position) {
  const size_t length = line.size();
  if (position >= 0 && static_cast<size_t>(position) < length) {
    const size_t from = static_cast<size_t>(position);
    const size_t tab = FindUnit(line.data(), from, length, u'\t');
    position = static_cast<int32_t>(tab < length ? tab + 1 : length);
    return line.substr(from, tab - from);
  }
  position = static_cast<int32_t>(length);
  return {};
}

namespace {

// Empty, or YYYY-MM-DDThh:mm:ss.mmmZ as far as its length, first digit, point and Z go. Parse
// reads a column of that shape as 0.0 or as the DATE of its fields and at most three digits,
// which is the DATE that the writer's text of its millisecond reads back as. The first digit
// rules out leading white space, which Parse trims: five units of it leave a time of no zone,
// read as local time ("     2012-05-06T07:.0:0Z").
bool IsWritersTimeShape(std::u16string_view column) {
  return column.empty() || (column.size() == 24 && column[0] >= u'0' && column[0] <= u'9' &&
                            column[19] == u'.' && column[23] == u'Z');
}

}  // namespace

UidRecord ReadRecordLine(std::u16string_view line) {
  // Lines longer than a position can count are read up to that length.
  if (line.size() > static_cast<size_t>(INT32_MAX)) line = line.substr(0, INT32_MAX);
  UidRecord r;
  int32_t position = 0;
  const std::u16string_view state = NextColumn(line, position);
  r.deleted = state.find(u'D') != std::u16string_view::npos;
  r.id = plat::WideToUInt64(NextColumn(line, position));
  NextColumn(line, position);  // the decimal identifier is not read
  r.kind = static_cast<int32_t>(plat::WideToUInt32(NextColumn(line, position)));
  const std::u16string_view name = NextColumn(line, position);
  r.name.assign(name);
  CXmlDateTime t;
  const std::u16string_view time1 = NextColumn(line, position);
  const std::u16string_view time2 = NextColumn(line, position);
  if (t.Parse(time1, false)) r.time1 = t.Date();
  if (t.Parse(time2, false)) r.time2 = t.Date();
  r.oddTime = !IsWritersTimeShape(time1) || !IsWritersTimeShape(time2);
  return r;
}

}  // namespace kiv
