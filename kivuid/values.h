#pragma once
// The values of kivuid's arguments and columns: identifiers, kinds and times.
//  - An identifier is decimal or "0x" hexadecimal, 1 to 2^64 - 1, written back in decimal.
//  - A kind is a signed 32-bit decimal number, or "0x" with up to 8 hexadecimal digits (its
//    bit pattern, so 0xffffffff is -1); written back in decimal.
//  - A time is the store's date-time text YYYY-MM-DDThh:mm:ss[.mmm] followed by Z or +hh:mm /
//    -hh:mm for a time in UTC or at that offset, or by nothing for the machine's local time;
//    or the word "now". Written back in UTC (Z) or, on request, in local time.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace kiv::cli {

bool ParseId(std::u16string_view text, uint64_t& id);
bool ParseKind(std::u16string_view text, int32_t& kind);
// False for a text that names no real date-time, and for a time that the data file cannot keep
// (outside 0100-01-01T00:00:00.000Z .. 9999-12-31T23:59:59.999Z once rounded to the
// millisecond, or 1899-12-29T23:59:59.500Z .. 1899-12-30T00:00:00.000Z, which the file reads
// back as no time or as another time); `refusal`, when given, then says which and why. "now"
// gives `now`. The time given is the one the file keeps (FileTime), as the store would take it.
bool ParseTime(std::u16string_view text, DATE now, DATE& time, std::u16string* refusal = nullptr);

std::u16string DecimalText(uint64_t value);
std::u16string KindText(int32_t kind);
// Empty for 0.0 (no time) and for a value that has no text. With `local`, a time whose local
// time has no text (past 9999-12-31) is written in UTC.
std::u16string TimeText(DATE time, bool local);

}  // namespace kiv::cli
