// Parse of any text: no crash, no sanitizer report; an accepted text gives a finite value whose
// own text reads back to the same text.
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
  std::u16string second;
  w.Format(second, false, true, true);
  KIV_FUZZ_CHECK(second == first);
  return 0;
}
