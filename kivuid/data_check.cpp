/*
 * Decodes a data file's bytes into UTF-16 text, splits it into lines and records what a save would
 * change in them. CheckDataFile looks at the size and the byte-order mark first, then gives each
 * line its own CLineCheck, which appends to the one shared report. A line is judged by a round
 * trip: it is read into a record, the record is written out again, and the two texts are compared
 * column by column. Duplicates and order need state kept across lines, so they are judged in
 * CheckDataFile itself.
 */
#include "kivuid/data_check.h"

#include <unordered_map>

#include "datetime/xml_date_time.h"
#include "kivuid/text_format.h"
#include "kivuid/values.h"
#include "persistence/record_line.h"
#include "platform/wide_number.h"

namespace kiv::cli {

namespace {

// Indexed by the column number counted from 1; the empty entry 0 keeps the numbers aligned.
const char16_t* const kColumnNames[] = {u"", u"state", u"id", u"decimal id", u"kind", u"name",
                                        u"time1", u"time2"};

// The text is cut to 48 characters before it is escaped, so the cut cannot fall inside an escape,
// and the dots are added only when something was left out.
std::u16string Quote(std::u16string_view s) {
  constexpr size_t kShown = 48;
  std::u16string out(1, u'"');
  out += EscapeField(s.substr(0, kShown));
  if (s.size() > kShown) out += u"...";
  return out + u"\"";
}

// There is no range check: c must be 1 to 7, or the index leaves the table.
std::u16string Column(int c) {
  return u"column " + DecimalText(static_cast<uint64_t>(c)) + u" (" + kColumnNames[c] + u")";
}

// Digits are taken from the low end and put in front, so 0x1F gives "f", then "1f". The do-while
// makes 0 come out as 0x0 and not as a bare prefix.
std::u16string Hex(uint64_t v) {
  constexpr char16_t digits[] = u"0123456789abcdef";
  std::u16string out;
  do {
    out.insert(out.begin(), digits[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  return u"0x" + out;
}

// A number column that reads exactly as it is written: no white space or sign, the digits of
// its base (0x hexadecimal, leading 0 octal, else decimal) to the end, within `max`.
bool IsCleanNumber(std::u16string_view s, uint64_t max) {
  uint64_t v = 0;
  return plat::ParseWholeNumber(s, plat::NumberForm::kDecimalHexOrOctal, max, v);
}

// One object serves one line and must not outlive the report it refers to, since idDamaged_
// describes that line only.
class CLineCheck {
 public:
  CLineCheck(DataFileCheck& report, uint64_t lineNumber) : report_(report), line_(lineNumber) {}

  void Add(FindingKind kind, int column, std::u16string detail) {
    report_.findings.push_back(Finding{kind, line_, column, std::move(detail)});
  }

  // Compares the line's columns with those a save writes for the record it reads as.
  void Columns(std::u16string_view line, const UidRecord& record) {
    // The views in want point into written, so written must stay unchanged until the comparison is
    // over.
    std::u16string written;
    WriteRecordLine(record, written);  // a loaded record always has a line
    written.resize(written.size() - 2);  // CR LF
    const std::vector<std::u16string_view> want = SplitTabs(written);
    const std::vector<std::u16string_view> have = SplitTabs(line);
    // A line as saved has exactly 7 tabs, one after each column, and so splits into 8 fields with
    // the last one empty. With 4 tabs, 5 columns are there and column 6 is the first one missing.
    const size_t tabs = have.size() - 1;

    if (tabs < 6) {
      Add(FindingKind::damaged, static_cast<int>(tabs) + 2,
          u"the line has " + DecimalText(tabs + 1) + u" of its 7 columns: " +
              Column(static_cast<int>(tabs) + 2) + u" and those after it are missing");
    } else if (tabs == 6) {
      Add(FindingKind::rewritten, 7, Column(7) + u" has no tab after it");
    } else if (tabs > 7 || !have[7].empty()) {
      std::u16string rest;
      // The fields past the seventh are joined again with their tabs, so the message shows the
      // dropped text as it stands in the file.
      for (size_t i = 7; i < have.size(); ++i) {
        if (i != 7) rest.push_back(u'\t');
        rest += have[i];
      }
      Add(FindingKind::damaged, 0,
          u"text after column 7 is not read, and a save drops it: " + Quote(rest));
    }

    // Only columns that exist are compared; the missing ones were reported above as one finding.
    const size_t present = have.size() < 7 ? have.size() : 7;
    for (size_t i = 0; i < present; ++i) {
      // A damaged id column also makes the decimal copy disagree: one finding says it.
      if (i == 2 && idDamaged_) continue;
      if (have[i] != want[i]) Differs(static_cast<int>(i) + 1, have[i], want[i], record);
    }
    // This must follow the loop, which sets idDamaged_: an unreadable id column that reads as 0 is
    // then reported once, as damaged text.
    if (record.id == 0 && !idDamaged_) {
      Add(FindingKind::damaged, 2, u"id 0 is never handed out: no client can reach it");
    }
  }

 private:
  // Called only for a column whose text differs from the saved form. It decides whether the
  // meaning survives (rewritten) or the text is not what the load takes it for (damaged).
  void Differs(int column, std::u16string_view have, std::u16string_view want,
               const UidRecord& record) {
    const std::u16string back = u"; a save writes " + Quote(want);
    switch (column) {
      case 1:
        Add(FindingKind::rewritten, column,
            Column(column) + u" " + Quote(have) + u" reads as " +
                (record.deleted ? u"deleted" : u"live") + back);
        return;
      case 2:
      case 4: {
        // The identifier has 64 bits and the kind 32, so a kind of 4294967296 is damaged while the
        // same text is fine as an identifier.
        const uint64_t max = column == 2 ? UINT64_MAX : UINT32_MAX;
        if (IsCleanNumber(have, max)) {
          Add(FindingKind::rewritten, column, Column(column) + u" " + Quote(have) + back);
        } else {
          // Only column 2 sets the mark; a damaged kind says nothing about the identifier.
          idDamaged_ = idDamaged_ || column == 2;
          Add(FindingKind::damaged, column,
              Column(column) + u" " + Quote(have) + u" is not a number as written: it reads as " +
                  Hex(column == 2 ? record.id : static_cast<uint32_t>(record.kind)));
        }
        return;
      }
      case 3: {
        // Clean as a number, and its decimal digits are the id.
        uint64_t v = 0;
        // Column 3 is a copy that the load does not use, so it is compared with the id read from
        // column 2. The second parse takes the digits as decimal whatever their prefix, and its
        // result in v is what has to match.
        if (IsCleanNumber(have, UINT64_MAX) &&
            plat::ParseWholeNumber(have, plat::NumberForm::kDecimal, UINT64_MAX, v) &&
            v == record.id) {
          Add(FindingKind::rewritten, column, Column(column) + u" " + Quote(have) + back);
        } else {
          Add(FindingKind::damaged, column,
              Column(column) + u" " + Quote(have) + u" disagrees with column 2 (id " +
                  DecimalText(record.id) + u"), which is the one read");
        }
        return;
      }
      case 6:
      case 7: {
        CXmlDateTime t;
        if (!t.Parse(have, /*ignoreZone=*/false)) {
          Add(FindingKind::damaged, column,
              Column(column) + u" " + Quote(have) + u" is not a date-time: it reads as no time");
        } else if (t.Date() == 0.0) {
          Add(FindingKind::damaged, column,
              Column(column) + u" " + Quote(have) + u" names no real date-time: it reads as no time");
        } else if (want.empty()) {
          // Text that does not parse or gives date 0 has been dealt with by now, so an empty saved
          // form here is put down to the year range.
          Add(FindingKind::damaged, column,
              Column(column) + u" " + Quote(have) +
                  u" lies outside the years 100 to 9999: a save writes no time");
        } else {
          Add(FindingKind::rewritten, column, Column(column) + u" " + Quote(have) + back);
        }
        return;
      }
      default:
        // Column 5, the name, is the only one that gets here; any text is a valid name, so a
        // difference is never damage.
        Add(FindingKind::rewritten, column, Column(column) + u" " + Quote(have) + back);
    }
  }

  DataFileCheck& report_;
  uint64_t line_;
  bool idDamaged_ = false;
};

}  // namespace

const char16_t* FindingName(FindingKind kind) {
  switch (kind) {
    case FindingKind::damaged: return u"damaged";
    case FindingKind::rewritten: return u"rewritten";
    case FindingKind::duplicate: return u"duplicate";
    case FindingKind::order: return u"order";
    case FindingKind::file: break;
  }
  return u"file";
}

// With a limit of 4294967296 bytes the warning starts at 3865470567. From the limit on the result
// is empty, because CheckDataFile reports that case itself and stops.
std::u16string NearLimitFinding(uint64_t size) {
  constexpr uint64_t kLimit = uint64_t{1} << 32;
  if (size >= kLimit || size < kLimit - kLimit / 10) return {};
  return u"the file has " + DecimalText(size) +
         u" bytes, within 10% of the 4 GiB that a load can read: the store refuses the changes "
         u"that could reach it; purge records or move some elsewhere";
}

// Findings come in file order: the file as a whole, then each line from top to bottom, then what
// follows the last line.
DataFileCheck CheckDataFile(std::string_view bytes,
                            const std::function<void(size_t done, size_t total)>& progress) {
  DataFileCheck report;
  auto fileFinding = [&](std::u16string detail) {
    report.findings.push_back(Finding{FindingKind::file, 0, 0, std::move(detail)});
  };
  if (bytes.size() >= (uint64_t{1} << 32)) {
    fileFinding(u"the file has 4 GiB or more: a load reads only the low 32 bits of its size");
    // Nothing is decoded here, so the record counts stay 0.
    return report;
  }
  if (std::u16string nearLimit = NearLimitFinding(bytes.size()); !nearLimit.empty()) {
    fileFinding(std::move(nearLimit));
  }
  size_t start = 0;
  const auto b0 = static_cast<unsigned char>(bytes.size() > 0 ? bytes[0] : 0);
  const auto b1 = static_cast<unsigned char>(bytes.size() > 1 ? bytes[1] : 0);
  // Only FF FE is skipped. Any other start stays in the body and becomes part of the first line; a
  // file of fewer than two bytes gets no finding about its mark.
  if (bytes.size() >= 2 && b0 == 0xFF && b1 == 0xFE) {
    start = 2;
  } else if (bytes.size() >= 2 && b0 == 0xFE && b1 == 0xFF) {
    fileFinding(u"the byte-order mark is FE FF (big-endian), which is not recognised: the file "
                u"is read as little-endian and the mark as the character U+FFFE");
  } else if (bytes.size() >= 2) {
    fileFinding(u"the file does not begin with the byte-order mark FF FE");
  }
  if (bytes.size() % 2 != 0) {
    fileFinding(u"the file has an odd size (" + DecimalText(bytes.size()) +
                u" bytes): its last byte is not read");
  }

  // The division drops an odd last byte: 9 bytes with a mark give (9 - 2) / 2 = 3 characters.
  std::u16string body((bytes.size() - start) / 2, u'\0');
  for (size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[start + 2 * i]) |
                                    static_cast<unsigned char>(bytes[start + 2 * i + 1]) << 8);
  }

  // Maps each identifier to the first line that has it.
  std::unordered_map<uint64_t, uint64_t> firstLine;
  uint64_t lineNumber = 1;
  size_t counted = 0;  // LF characters before this position are in lineNumber
  size_t expected = 0;  // where the next line starts when nothing stands between the lines
  bool havePrevious = false;
  uint64_t previousId = 0;
  uint64_t previousLine = 0;
  const std::vector<std::u16string_view> lines = SplitLines(body);
  if (progress) progress(0, lines.size());
  size_t done = 0;
  for (std::u16string_view line : lines) {
    // The lines are views into body, so the pointer difference is the line's position; body must
    // not change while they are in use.
    const size_t at = static_cast<size_t>(line.data() - body.data());
    for (; counted < at; ++counted) lineNumber += body[counted] == u'\n';
    CLineCheck check(report, lineNumber);
    if (at != expected) {
      check.Add(FindingKind::rewritten, 0,
                u"blank lines or stray CR or LF characters before this line: a save drops them");
    }
    const size_t end = at + line.size();
    expected = end + 2;
    if (end == body.size()) {
      check.Add(FindingKind::rewritten, 0, u"the last line has no CR LF: a save adds it");
    }

    const UidRecord record = ReadRecordLine(line);
    ++report.records;
    ++(record.deleted ? report.deleted : report.live);
    check.Columns(line, record);

    // emplace keeps the earlier entry, so a third occurrence also names the first line.
    const auto [it, inserted] = firstLine.emplace(record.id, lineNumber);
    if (!inserted) {
      check.Add(FindingKind::duplicate, 2,
                u"id " + DecimalText(record.id) + u" is also on line " + DecimalText(it->second));
    } else if (havePrevious && record.id <= previousId) {
      check.Add(FindingKind::order, 2,
                u"id " + DecimalText(record.id) + u" is not above id " + DecimalText(previousId) +
                    u" on line " + DecimalText(previousLine));
    }
    havePrevious = true;
    // The previous line counts even when it was out of order: in 5, 3, 4 only 3 is reported.
    previousId = record.id;
    previousLine = lineNumber;
    if (progress) progress(++done, lines.size());
  }
  if (!lines.empty() && expected < body.size()) {
    // Counting on to expected gives the number of the line just after the last record's CR LF.
    for (; counted < expected; ++counted) lineNumber += body[counted] == u'\n';
    report.findings.push_back(Finding{FindingKind::rewritten, lineNumber, 0,
                                      u"stray CR or LF characters after the last line: a save "
                                      u"drops them"});
  } else if (lines.empty() && !body.empty()) {
    report.findings.push_back(Finding{FindingKind::rewritten, 1, 0,
                                      u"the body holds only CR and LF characters: a save drops "
                                      u"them"});
  }
  return report;
}

}  // namespace kiv::cli
