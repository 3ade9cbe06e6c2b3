// Parse of any text: no crash, no sanitizer report; an accepted text gives a finite value whose
// own text reads back to the same text, except in the half second before 1899-12-30, whose text
// reads back as a value in the half second after it (the continuous day count is not turned
// back there); that value's text then reads back to itself.
#include <cmath>

#include "datetime/xml_date_time.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool ignoreZone = (data[0] & 1) != 0;
  const std::u16string text = kivfuzz::Utf16Of(data + 1, size - 1);
  kiv::CXmlDateTime v;
  v.SetDate(-7.0, false);
  if (!v.Parse(std::u16string_view(text), ignoreZone)) {
    KIV_FUZZ_CHECK(v.Date() == -7.0);
    return 0;
  }
  KIV_FUZZ_CHECK(v.Status() == kiv::DateTimeStatus::valid);
  KIV_FUZZ_CHECK(!std::isnan(v.Date()));
  std::u16string first;
  v.Format(first, false, true, true);
  if (first.empty()) return 0;
  KIV_FUZZ_CHECK(first.size() == 24);
  kiv::CXmlDateTime w;
  KIV_FUZZ_CHECK(w.Parse(std::u16string_view(first), false));
  std::u16string second, third;
  w.Format(second, false, true, true);
  if (second != first) {
    KIV_FUZZ_CHECK(first.compare(0, 20, u"1899-12-29T23:59:59.") == 0 && first[20] >= u'5');
    KIV_FUZZ_CHECK(second.compare(0, 20, u"1899-12-30T00:00:00.") == 0);
  }
  KIV_FUZZ_CHECK(w.Parse(std::u16string_view(second), false));
  w.Format(third, false, true, true);
  KIV_FUZZ_CHECK(second == third);
  return 0;
}
