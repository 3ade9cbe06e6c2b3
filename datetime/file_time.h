#pragma once
// The time that the data file keeps. The file writes a time as the text of one millisecond
// (YYYY-MM-DDThh:mm:ss.mmmZ) and a load reads that text back as one DATE; a record's time is
// that DATE, in every process, before and after any save and load. The store brings every time
// argument to it with FileTime, so two times in the same millisecond are one key.
//
// A DATE names a day, its integer part toward zero (1899-12-30 is day 0, earlier days are
// negative), and a time of day, the magnitude of its fraction counted forward from midnight.
// MillisecondOf rounds that time of day to the nearest millisecond (a half up), carrying into
// the next day. DateOfMillisecond gives, bit for bit, what CXmlDateTime::Parse gives for the
// millisecond's text: the same calendar arithmetic (the DATE of the whole second's fields, then
// the millisecond's day fraction added on the continuous day count), with no text made or read.
#include <cstdint>

#include "platform/types.h"

namespace kiv {

struct MillisecondTime {
  int32_t day = 0;           // -657434 (0100-01-01) .. 2958465 (9999-12-31)
  uint32_t millisecond = 0;  // of the day, 0 .. 86'399'999
};

// False for NaN, infinities and a time whose millisecond lies outside 0100-01-01T00:00:00.000
// .. 9999-12-31T23:59:59.999.
bool MillisecondOf(DATE d, MillisecondTime& t);

// The DATE that a load of the millisecond's text gives. `t` must be in the range above.
DATE DateOfMillisecond(const MillisecondTime& t);

// The DATE that the data file keeps for `d`: DateOfMillisecond(MillisecondOf(d)). False for a
// time that the file cannot keep: the cases of MillisecondOf, and a time in the first
// millisecond of 1899-12-30, whose text reads back as 0.0, which the file means as no time,
// and one in the half second before it (1899-12-29T23:59:59.500 .. .999), whose text reads
// back as a time after it.
bool FileTime(DATE d, DATE& kept);

// The day fraction of n milliseconds (0..999), n / 1000 / 60 / 60 / 24 with each division's
// rounding, as Parse computes the fraction of any count of digits.
double MillisecondDays(uint32_t n);

}  // namespace kiv
