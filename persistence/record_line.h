#pragma once
// The record line of the data file and its conversions to and from a UidRecord.
//
// A line has seven columns, each followed by one tab, then CR LF:
//   1 "D" when deleted, else empty     2 "0x" + 16 lower-case hex digits of id
//   3 id in decimal, at least 16 digits (never read)    4 "0x" + 8 hex digits of kind's bits
//   5 the name                         6, 7 time1, time2: empty for 0.0, else the date-time
//                                            text YYYY-MM-DDThh:mm:ss.mmmZ
// Every line that WriteRecordLine produces reads back with ReadRecordLine to the same fields;
// a time is written as its own millisecond and reads back as FileTime of it (datetime/
// file_time.h), which is the time itself for every time the store holds; a time that has no
// text (NaN, outside 0100-01-01 .. 9999-12-31T23:59:59.999) is written as an empty column and
// reads back as 0.0. The store never holds such a time.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/uid_record.h"

namespace kiv {

// Appends the record's line with its CR LF to `text`. False, nothing appended, for a purged
// record and for a name that the line cannot hold: one with a tab or a CR LF pair, which neither
// the store nor ReadRecordLine ever gives. A lone CR or LF is written unchanged.
bool WriteRecordLine(const UidRecord& record, std::u16string& text);

// The record lines of a body (the text after the byte-order mark), without their line ends, in
// order. Lines end at CR LF pairs; runs of CR and LF between lines give no line; a lone CR or
// LF inside a line belongs to it. The views point into `body`.
std::vector<std::u16string_view> SplitLines(std::u16string_view body);

// The same lines one at a time: the next line at or after `position` (0 for the first), and
// `position` moved to its end. False, `line` unchanged, when no line is left.
bool NextLine(std::u16string_view body, size_t& position, std::u16string_view& line);

// The column that starts at `position`, up to the next tab; `position` moves past that tab,
// or to the end of the line when there is none (or when it was outside the line).
std::u16string_view NextColumn(std::u16string_view line, int32_t& position);

// The record of one line. Never fails: missing columns read as empty, an unreadable number as
// 0, an unreadable time as 0.0.
UidRecord ReadRecordLine(std::u16string_view line);

}  // namespace kiv
