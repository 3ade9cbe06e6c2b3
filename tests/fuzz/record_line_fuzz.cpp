// ReadRecordLine of any body, and WriteRecordLine of any record: no crash, no sanitizer report,
// and every written line reads back as one line with the same fields, each time as the value
// of its text (0.0 for a time written as an empty column); a line read with no odd time holds
// the times that its record's written text reads back as.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "datetime/day_count.h"
#include "datetime/file_time.h"
#include "datetime/xml_date_time.h"
#include "persistence/record_line.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// The instant a DATE stands for, in continuous days: before 1899-12-30 the integer part is the
// day (toward zero) and the fraction's magnitude the time of day, down to -0.0 (so -0.25 is
// 06:00 of 1899-12-30, as the writer writes it).
double Instant(DATE d) { return d >= 0.0 ? d : 2.0 * std::ceil(d) - d; }

void CheckTime(DATE written, DATE back) {
  if (written == 0.0) {
    KIV_FUZZ_CHECK(back == 0.0);
    return;
  }
  kiv::CXmlDateTime t;
  t.SetDate(written, false);
  std::u16string text;
  t.Format(text, false, true, true);
  if (text.empty()) {  // no text: NaN or outside the range
    KIV_FUZZ_CHECK(back == 0.0);
    KIV_FUZZ_CHECK(std::isnan(written) || !(written > -657435.0 && written < 2958466.0) ||
                   std::fabs(kiv::DayCount(written) - kiv::DayCount(2958466.0)) < 1e-5);
    return;
  }
  kiv::CXmlDateTime p;
  KIV_FUZZ_CHECK(p.Parse(std::u16string_view(text), false));
  KIV_FUZZ_CHECK(p.Date() == back);
  // Rounded to the nearest millisecond.
  if (back != 0.0) {
    const double delta = (Instant(back) - Instant(written)) * 86400.0;
    KIV_FUZZ_CHECK(std::fabs(delta) < 0.0006);
  }
}

bool SameBits(DATE a, DATE b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A name that no line can hold: a tab or a CR LF pair.
bool Unwritable(std::u16string_view name) {
  return name.find(u'\t') != std::u16string_view::npos ||
         name.find(u"\r\n") != std::u16string_view::npos;
}

void RoundTrip(const kiv::UidRecord& r) {
  std::u16string text = u"x";
  if (!kiv::WriteRecordLine(r, text)) {
    KIV_FUZZ_CHECK(r.purged || Unwritable(r.name));
    KIV_FUZZ_CHECK(text == u"x");
    return;
  }
  KIV_FUZZ_CHECK(!r.purged && !Unwritable(r.name));
  text.erase(0, 1);
  KIV_FUZZ_CHECK(text.size() >= 2 && text.compare(text.size() - 3, 3, u"\t\r\n") == 0);
  size_t tabs = 0;
  for (char16_t c : text) tabs += c == u'\t';
  KIV_FUZZ_CHECK(tabs == 7);
  const std::vector<std::u16string_view> lines = kiv::SplitLines(text);
  KIV_FUZZ_CHECK(lines.size() == 1);
  const kiv::UidRecord back = kiv::ReadRecordLine(lines[0]);
  KIV_FUZZ_CHECK(!back.purged);
  KIV_FUZZ_CHECK(!back.oddTime);  // a written line is never odd: its whole save makes no pass
  KIV_FUZZ_CHECK(back.deleted == r.deleted);
  KIV_FUZZ_CHECK(back.id == r.id);
  KIV_FUZZ_CHECK(back.kind == r.kind);
  KIV_FUZZ_CHECK(back.name == r.name);
  CheckTime(r.time1, back.time1);
  CheckTime(r.time2, back.time2);
}

DATE TimeOf(kivfuzz::Reader& in) {
  switch (in.Bits(1) % 4) {
    case 0: return in.Double();  // any bits: NaN, infinities, huge values
    case 1: return 0.0;
    case 2: return -657435.0 + static_cast<double>(in.Bits(4)) / 4294967296.0 * 3615901.0;
    default: return static_cast<double>(static_cast<int32_t>(in.Bits(4))) / 1000.0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if ((data[0] & 1) == 0) {  // a body: every line it holds, read and written again
    const std::u16string body = kivfuzz::Utf16Of(data + 1, size - 1);
    for (std::u16string_view line : kiv::SplitLines(body)) {
      KIV_FUZZ_CHECK(!line.empty());
      const kiv::UidRecord r = kiv::ReadRecordLine(line);
      KIV_FUZZ_CHECK(!Unwritable(r.name));  // every record read is written again
      if (!r.oddTime) {  // its times are what their written text reads back as, bit for bit
        KIV_FUZZ_CHECK(SameBits(r.time1, kiv::WrittenTime(r.time1)));
        KIV_FUZZ_CHECK(SameBits(r.time2, kiv::WrittenTime(r.time2)));
      }
      RoundTrip(r);
    }
    return 0;
  }
  kivfuzz::Reader in(data + 1, size - 1);  // a record from the bytes
  kiv::UidRecord r;
  const uint64_t flags = in.Bits(1);
  r.deleted = (flags & 1) != 0;
  r.purged = r.deleted && (flags & 2) != 0;
  r.id = in.Bits(8);
  r.kind = static_cast<int32_t>(in.Bits(4));
  r.time1 = TimeOf(in);
  r.time2 = TimeOf(in);
  const size_t length = in.Bits(1) % 40;
  std::u16string name;
  for (size_t i = 0; i < length && in.Left() >= 2; ++i) name += static_cast<char16_t>(in.Bits(2));
  r.name = name;
  RoundTrip(r);
  return 0;
}
