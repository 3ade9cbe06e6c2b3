// FileTime against the load, for any double: the time the store keeps for a DATE is exactly
// what the writer's text of it reads back as, that value keeps itself and writes the same text;
// and FileTime refuses exactly the times whose text is empty or reads back as no time or as
// another time, and those of the half second before 1899-12-30.
#include <cmath>
#include <cstring>
#include <string>

#include "datetime/file_time.h"
#include "datetime/xml_date_time.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// The writer's text of d and what the load reads back from it (0.0 for an empty column).
DATE Load(DATE d, std::u16string& text) {
  kiv::CXmlDateTime t;
  t.SetDate(d, false);
  t.Format(text, false, true, true);
  kiv::CXmlDateTime back;
  if (text.empty() || !back.Parse(std::u16string_view(text), false)) return 0.0;
  return back.Date();
}

bool SameBits(DATE a, DATE b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kivfuzz::Reader in(data, size);
  DATE d;
  switch (in.Bits(1) % 4) {
    case 0: d = in.Double(); break;  // any bits
    case 1: d = -657436.0 + static_cast<double>(in.Bits(8) >> 11) / 9007199254740992.0 * 3615904.0; break;
    case 2: d = -2.0 + static_cast<double>(in.Bits(8) >> 11) / 9007199254740992.0 * 4.0; break;
    default:  // a day and a millisecond, with an offset of a few units in the last place
      d = static_cast<double>(static_cast<int32_t>(in.Bits(4)) % 3615900 - 657434);
      d += (d >= 0 ? 1.0 : -1.0) * static_cast<double>(in.Bits(4) % 86400000) / 86400000.0;
      d = std::nextafter(d, static_cast<double>(static_cast<int8_t>(in.Bits(1))) * 1e7);
      break;
  }
  std::u16string text, again;
  const DATE loaded = Load(d, text);
  DATE kept = -1.0;
  const bool keeps = kiv::FileTime(d, kept);
  // The half second before 1899-12-30 reads back to itself here, but the file's line rules
  // read it as one after 1899-12-30's midnight, so the file keeps no time there.
  const bool sliver = text.compare(0, 20, u"1899-12-29T23:59:59.") == 0 && text[20] >= u'5';
  const bool loadKeeps =
      !sliver && !text.empty() && loaded != 0.0 && (Load(loaded, again), again == text);
  KIV_FUZZ_CHECK(keeps == loadKeeps);
  if (!keeps) {
    KIV_FUZZ_CHECK(kept == -1.0);
    return 0;
  }
  KIV_FUZZ_CHECK(SameBits(kept, loaded));
  DATE twice = -1.0;
  KIV_FUZZ_CHECK(kiv::FileTime(kept, twice) && SameBits(twice, kept));
  kiv::MillisecondTime a, b;
  KIV_FUZZ_CHECK(kiv::MillisecondOf(d, a) && kiv::MillisecondOf(kept, b));
  KIV_FUZZ_CHECK(a.day == b.day && a.millisecond == b.millisecond);
  return 0;
}
