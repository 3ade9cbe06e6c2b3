#include "kivuid/text_format.h"

#include <cstdint>

namespace kiv::cli {

namespace {

constexpr char16_t kHex[] = u"0123456789abcdef";

bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Whether the character at i is a surrogate without its partner.
bool IsUnpaired(std::u16string_view s, size_t i) {
  // Looks at one neighbour only: a high half needs a low one after it, a low half a high one
  // before it. In D83D D83D DE00 the first unit is unpaired and the other two form a pair.
  const char16_t c = s[i];
  if (IsHigh(c)) return i + 1 >= s.size() || !IsLow(s[i + 1]);
  if (IsLow(c)) return i == 0 || !IsHigh(s[i - 1]);
  return false;
}

void AppendU(std::u16string& out, char16_t c) {
  out += u"\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Four hex digits at s[i..i+3].
bool ReadU(std::u16string_view s, size_t i, char16_t& c) {
  // Also covers an escape at the very end of the text, where i equals the size. On any false
  // return `c` keeps its old value.
  if (i + 4 > s.size()) return false;
  unsigned v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int d = HexDigit(s[i + k]);
    if (d < 0) return false;
    v = v * 16 + static_cast<unsigned>(d);
  }
  c = static_cast<char16_t>(v);
  return true;
}

// A message or a path in a TSV row: as it is, but for what would break the row.
std::u16string PlainField(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == u'\t') {
      out += u"\\t";
    } else if (c == u'\r') {
      out += u"\\r";
    } else if (c == u'\n') {
      out += u"\\n";
    } else if (c < 0x20) {
      AppendU(out, c);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool IsJsonSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

}  // namespace

std::vector<std::u16string_view> SplitTabs(std::u16string_view line) {
  std::vector<std::u16string_view> pieces;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find(u'\t', start);
    if (tab == std::u16string_view::npos) {
      pieces.push_back(line.substr(start));
      return pieces;
    }
    pieces.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

std::u16string EscapeField(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    switch (c) {
      case u'\\': out += u"\\\\"; break;
      case u'\t': out += u"\\t"; break;
      case u'\r': out += u"\\r"; break;
      case u'\n': out += u"\\n"; break;
      default:
        // Other units are copied one by one, so both halves of a valid pair pass through
        // unchanged; a lone half is escaped because UTF-8 output has no form for it.
        if (c < 0x20 || IsUnpaired(text, i)) {
          AppendU(out, c);
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

// Reverses EscapeField. On false, `text` holds whatever was decoded before the bad escape, so
// callers must not use it.
bool UnescapeField(std::u16string_view field, std::u16string& text) {
  text.clear();
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != u'\\') {
      text.push_back(field[i]);
      continue;
    }
    // Steps to the character after the backslash; a backslash that ends the field has nothing to
    // escape.
    if (++i == field.size()) return false;
    switch (field[i]) {
      case u'\\': text.push_back(u'\\'); break;
      case u't': text.push_back(u'\t'); break;
      case u'r': text.push_back(u'\r'); break;
      case u'n': text.push_back(u'\n'); break;
      case u'u': {
        char16_t c = 0;
        if (!ReadU(field, i + 1, c)) return false;
        text.push_back(c);
        // Moves to the last hex digit; the loop's own step then goes past it.
        i += 4;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

std::u16string JsonString(std::u16string_view text) {
  std::u16string out = u"\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    switch (c) {
      case u'"': out += u"\\\""; break;
      case u'\\': out += u"\\\\"; break;
      case u'\t': out += u"\\t"; break;
      case u'\r': out += u"\\r"; break;
      case u'\n': out += u"\\n"; break;
      default:
        if (c < 0x20 || IsUnpaired(text, i)) {
          AppendU(out, c);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back(u'"');
  return out;
}

std::u16string CRowFormat::Header() const {
  if (json_ || !header_) return std::u16string();
  std::u16string out;
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (i != 0) out.push_back(u'\t');
    out += columns_[i];
  }
  out.push_back(u'\n');
  return out;
}

std::u16string CRowFormat::Row(const std::vector<Field>& fields) const {
  std::u16string out;
  if (json_) out.push_back(u'{');
  for (size_t i = 0; i < columns_.size(); ++i) {
    const Field none;
    const Field& f = i < fields.size() ? fields[i] : none;
    if (json_) {
      if (i != 0) out.push_back(u',');
      out += JsonString(columns_[i]);
      out.push_back(u':');
      switch (f.type) {
        case Field::Type::text:
        case Field::Type::plain: out += JsonString(f.text); break;
        case Field::Type::number: out += f.text; break;
        case Field::Type::none: out += u"null"; break;
      }
    } else {
      if (i != 0) out.push_back(u'\t');
      if (f.type == Field::Type::plain) {
        out += PlainField(f.text);
      } else if (f.type != Field::Type::none) {
        out += EscapeField(f.text);
      }
    }
  }
  if (json_) out.push_back(u'}');
  out.push_back(u'\n');
  return out;
}

// Scans left to right with one position `i`, which the lambdas share and advance. On failure
// `object` may still hold the members read before the error.
bool ParseJsonObject(std::u16string_view s, std::map<std::u16string, JsonValue>& object,
                     std::u16string& reason) {
  object.clear();
  size_t i = 0;
  auto skip = [&] {
    while (i < s.size() && IsJsonSpace(s[i])) ++i;
  };
  auto fail = [&](const char16_t* why) {
    reason = why;
    return false;
  };
  // A string at s[i] == '"'; i moves past its closing quote.
  auto readString = [&](std::u16string& out) {
    out.clear();
    for (++i; i < s.size(); ++i) {
      const char16_t c = s[i];
      if (c == u'"') {
        ++i;
        return true;
      }
      // Control characters must be escaped inside a JSON string, so a raw one is an error.
      if (c < 0x20) return false;
      if (c != u'\\') {
        out.push_back(c);
        continue;
      }
      if (++i == s.size()) return false;
      switch (s[i]) {
        case u'"': out.push_back(u'"'); break;
        case u'\\': out.push_back(u'\\'); break;
        case u'/': out.push_back(u'/'); break;
        case u'b': out.push_back(u'\b'); break;
        case u'f': out.push_back(u'\f'); break;
        case u'n': out.push_back(u'\n'); break;
        case u'r': out.push_back(u'\r'); break;
        case u't': out.push_back(u'\t'); break;
        case u'u': {
          char16_t u = 0;
          if (!ReadU(s, i + 1, u)) return false;
          out.push_back(u);
          i += 4;
          break;
        }
        default:
          return false;
      }
    }
    return false;
  };

  skip();
  if (i == s.size() || s[i] != u'{') return fail(u"a JSON object must start with {");
  ++i;
  skip();
  // The empty object is handled apart because the loop below insists on a key. That also makes it
  // refuse a comma right before the closing brace.
  if (i < s.size() && s[i] == u'}') {
    ++i;
  } else {
    for (;;) {
      skip();
      std::u16string key;
      if (i == s.size() || s[i] != u'"' || !readString(key)) return fail(u"a key must be a JSON string");
      skip();
      if (i == s.size() || s[i] != u':') return fail(u"a key must be followed by :");
      ++i;
      skip();
      JsonValue value;
      if (i < s.size() && s[i] == u'"') {
        value.isString = true;
        if (!readString(value.text)) return fail(u"a string value is not closed or has a bad escape");
      } else {
        const size_t start = i;
        // Takes the longest run of characters that numbers and the three words use; E is listed so
        // that 1E5 is read whole. A nested { or [ stops the run at once, leaving an empty text
        // that is refused below.
        while (i < s.size() && (s[i] == u'-' || s[i] == u'+' || s[i] == u'.' ||
                                (s[i] >= u'0' && s[i] <= u'9') || (s[i] >= u'a' && s[i] <= u'z') ||
                                s[i] == u'E')) {
          ++i;
        }
        value.text = std::u16string(s.substr(start, i - start));
        if (value.text.empty()) return fail(u"a value must be a string, a number, true, false or null");
      }
      // Tested first because emplace would silently keep the earlier value.
      if (object.count(key) != 0) return fail(u"a key appears twice");
      object.emplace(std::move(key), std::move(value));
      skip();
      if (i < s.size() && s[i] == u',') {
        ++i;
        continue;
      }
      if (i < s.size() && s[i] == u'}') {
        ++i;
        break;
      }
      return fail(u"members must be separated by , and the object closed by }");
    }
  }
  skip();
  if (i != s.size()) return fail(u"text after the end of the object");
  return true;
}

}  // namespace kiv::cli
