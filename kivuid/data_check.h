#pragma once
// The check of a data file's bytes: what a load would make of them, and everything in them
// that a save would not write again as it stands. Reads with the load's own steps
// (SplitLines, ReadRecordLine) and compares every column with the text WriteRecordLine gives.
//
// Line numbers count from 1 as an editor shows them: one more than the LF characters before
// the line. Findings:
//  - damaged: a column that does not read as what it holds (a number with other characters or
//    too large, a time that does not parse or names no real date-time, identifier 0, the two
//    copies of the identifier disagreeing), a missing column, text after the seventh column;
//  - rewritten: a column that reads fine but that a save writes in another form (upper-case or
//    short hexadecimal, a time with an offset or without a zone, a state other than D), a line
//    without its line end, blank lines and stray line ends;
//  - duplicate: an identifier that an earlier line has;
//  - order: an identifier not above that of the line before (the table's lookups rely on
//    ascending identifiers);
//  - file: the byte-order mark missing or big-endian, an odd size, a size of 4 GiB or more, or
//    a size within 10% of it (NearLimitFinding).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::cli {

enum class FindingKind { damaged, rewritten, duplicate, order, file };

const char16_t* FindingName(FindingKind kind);

struct Finding {
  FindingKind kind;
  uint64_t line = 0;  // 0: the file as a whole
  int column = 0;     // 0: the line as a whole
  std::u16string detail;
};

struct DataFileCheck {
  uint64_t records = 0;
  uint64_t live = 0;
  uint64_t deleted = 0;
  std::vector<Finding> findings;
};

// `bytes` is the whole file. `progress` (when given) is told the lines checked so far and the
// lines in all: (0, total) before the first line, then after each line; it changes nothing
// of the check.
DataFileCheck CheckDataFile(std::string_view bytes,
                            const std::function<void(size_t done, size_t total)>& progress = {});

// The warning for a file of `size` bytes within 10% of the 4 GiB that a load can read (the
// store refuses changes that could reach it); empty below that.
std::u16string NearLimitFinding(uint64_t size);

}  // namespace kiv::cli
