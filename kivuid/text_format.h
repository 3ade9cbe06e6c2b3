#pragma once
// The two text forms of kivuid's rows: tab-separated values with a header line, and JSON with
// one object per line. Both carry any name the store holds and read back to the same text.
//  - TSV fields escape backslash, tab, CR and LF as \\ \t \r \n, and any other character below
//    U+0020 and an unpaired surrogate as \uXXXX.
//  - JSON strings escape '"', backslash, the characters below U+0020 and unpaired surrogates;
//    everything else is written as it is (the stream is UTF-8).
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::cli {

// The fields of a line between its tabs: one more than the line has tabs (an empty line is one
// empty field). The views point into `line`.
std::vector<std::u16string_view> SplitTabs(std::u16string_view line);

std::u16string EscapeField(std::u16string_view text);
// False for an unknown escape or a bad \u sequence.
bool UnescapeField(std::u16string_view field, std::u16string& text);

std::u16string JsonString(std::u16string_view text);


// One value of a row: a text, a number (written bare in JSON) or nothing (empty in TSV,
// null in JSON). A record field (Text) is escaped in TSV as above, so that it reads back; a
// message or a path (Plain) is written as it is, only its tabs, line ends and other control
// characters shown as escapes so that the row stays one row.
struct Field {
  enum class Type { text, number, none, plain };
  Type type = Type::none;
  std::u16string text;
  static Field Text(std::u16string t) { return {Type::text, std::move(t)}; }
  static Field Number(std::u16string digits) { return {Type::number, std::move(digits)}; }
  static Field None() { return {}; }
  static Field Plain(std::u16string t) { return {Type::plain, std::move(t)}; }
};

// The text of a row set: TSV gives the header line first, JSON one object per row.
class CRowFormat {
 public:
  CRowFormat(bool json, std::vector<std::u16string> columns, bool header = true)
      : json_(json), header_(header), columns_(std::move(columns)) {}
  // The header line (TSV, unless made without one) or nothing (JSON).
  std::u16string Header() const;
  // One row with its line end; `fields` has one value per column.
  std::u16string Row(const std::vector<Field>& fields) const;

 private:
  bool json_;
  bool header_;
  std::vector<std::u16string> columns_;
};

// A value read from a JSON object: a string's text (unescaped), or the literal text of a
// number, true, false or null.
struct JsonValue {
  bool isString = false;
  std::u16string text;
};

// Reads one line that holds one flat JSON object (values: strings, numbers, true, false,
// null). False, with the reason, for anything else.
bool ParseJsonObject(std::u16string_view line, std::map<std::u16string, JsonValue>& object,
                     std::u16string& reason);

}  // namespace kiv::cli
