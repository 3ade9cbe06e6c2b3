/*
 * Applies a registry script in three stages: Tokenise splits the text and puts in the
 * replacements, Parser builds a tree of Root and Item, and RegisterItems or RemoveItems walks that
 * tree with registry calls. No registry call is made until the whole tree exists. Registering
 * walks the items forwards, removing walks them backwards, and both stop at the first error that
 * they do not tolerate. Interference from other writers is met by two nested retry loops, one in
 * DeleteTree and one around each root.
 */
#include "server/registrar.h"

#include <memory>
#include <optional>

#include "platform/registry.h"
#include "platform/text.h"
#include "platform/wide_number.h"

namespace kiv {
namespace {

constexpr HRESULT kSyntaxError = HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);
constexpr HRESULT kKeyDeleted = HRESULT_FROM_WIN32(ERROR_KEY_DELETED);
// Bounds both retry loops, which nest: a ForceRemove that keeps failing with ERROR_KEY_DELETED is
// tried 64 times in each of 64 passes, 4096 deletes in all.
constexpr int kAttemptsOnKeyDeleted = 64;

// One word of the script. The quoted flag keeps quoted text from matching a keyword, so '{' in
// quotes can be a key name while a bare { opens a block.
struct Token {
  std::u16string text;
  bool quoted = false;
  bool Is(std::u16string_view word) const {
    return !quoted && plat::EqualIgnoringAsciiCase(text, word);
  }
};

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// Splits the script into tokens, replacing %NAME% on the way. False for an unknown name, a
// lone '%' or an unterminated quote.
bool Tokenise(std::u16string_view s, const std::vector<RegReplacement>& replacements,
              std::vector<Token>* tokens) {
  size_t i = 0;
  // Appends the replacement that starts at s[i] == '%' and moves past it.
  auto replace = [&](std::u16string* out) {
    const size_t end = s.find(u'%', i + 1);
    if (end == std::u16string_view::npos) return false;
    const std::u16string_view name = s.substr(i + 1, end - i - 1);
    // Moving past the closing percent sign before the lookup means the inserted value is never
    // scanned again: spaces, quotes or percent signs in it stay part of the current token.
    i = end + 1;
    if (name.empty()) {
      *out += u'%';
      return true;
    }
    // Names compare without regard to ASCII case, and the first match wins if a name is listed
    // twice.
    for (const RegReplacement& r : replacements) {
      if (Token{r.name, false}.Is(name)) {
        *out += r.value;
        return true;
      }
    }
    return false;
  };
  while (i < s.size()) {
    if (IsSpace(s[i])) {
      ++i;
      continue;
    }
    Token t;
    // A quote opens quoted text only at the start of a token; inside a bare word it is an ordinary
    // character.
    if (s[i] == u'\'') {
      t.quoted = true;
      ++i;
      for (;;) {
        if (i >= s.size()) return false;
        if (s[i] == u'\'') {
          // A doubled quote stands for one and does not end the token: 'it''s' gives it's.
          if (i + 1 < s.size() && s[i + 1] == u'\'') {
            t.text += u'\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        if (s[i] == u'%') {
          if (!replace(&t.text)) return false;
          continue;
        }
        t.text += s[i++];
      }
    } else {
      // Only white space ends a bare word, so braces and equals signs must stand apart: Key{ is a
      // single word, not a name and a brace.
      while (i < s.size() && !IsSpace(s[i])) {
        if (s[i] == u'%') {
          if (!replace(&t.text)) return false;
          continue;
        }
        t.text += s[i++];
      }
    }
    tokens->push_back(std::move(t));
  }
  return true;
}

// A node of the parsed tree: either a named value of the enclosing key, or a subkey with its own
// items. A subkey without a type has no default value to write; a 'val' entry that parsed has a
// type.
struct Item {
  bool isValue = false;  // a 'val' entry
  bool noRemove = false;
  bool forceRemove = false;
  std::u16string name;
  std::optional<DWORD> type;  // of the key's default value, or of the 'val' value
  std::u16string text;        // REG_SZ data
  DWORD number = 0;           // REG_DWORD data
  std::vector<Item> items;
};

struct Root {
  HKEY key = nullptr;
  bool classes = false;  // HKCR: may move below HKCU\Software\Classes
  std::vector<Item> items;
};

// A recursive descent parser over the tokens, which must outlive it. The position only moves
// forward, and a false result abandons the whole parse, so half-filled output is never used.
class Parser {
 public:
  explicit Parser(const std::vector<Token>& tokens) : t_(tokens) {}

  // An empty script yields no roots and succeeds, so applying it does nothing.
  bool Script(std::vector<Root>* roots) {
    while (pos_ < t_.size()) {
      Root root;
      const Token& name = t_[pos_++];
      if (name.Is(u"HKCR") || name.Is(u"HKEY_CLASSES_ROOT")) {
        root.key = HKEY_CLASSES_ROOT;
        root.classes = true;
      } else if (name.Is(u"HKCU") || name.Is(u"HKEY_CURRENT_USER")) {
        root.key = HKEY_CURRENT_USER;
      } else if (name.Is(u"HKLM") || name.Is(u"HKEY_LOCAL_MACHINE")) {
        root.key = HKEY_LOCAL_MACHINE;
      } else {
        return false;
      }
      if (!Block(&root.items)) return false;
      roots->push_back(std::move(root));
    }
    return true;
  }

 private:
  // Consumes the token only on a match, which lets callers probe for optional words one after
  // another.
  bool Next(std::u16string_view word) {
    if (pos_ < t_.size() && t_[pos_].Is(word)) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool Block(std::vector<Item>* items) {
    if (!Next(u"{")) return false;
    while (!Next(u"}")) {
      if (pos_ >= t_.size()) return false;
      Item item;
      if (!ParseItem(&item)) return false;
      items->push_back(std::move(item));
    }
    return true;
  }

  // Takes a quoted brace or equals sign as a name but refuses a bare one. Refusing backslashes
  // keeps each key item to one level, which the tree walk relies on. The search set is built with
  // an explicit length of 2 so that the NUL counts as a member.
  bool Name(std::u16string* name) {
    if (pos_ >= t_.size()) return false;
    const Token& t = t_[pos_];
    if (!t.quoted && (t.Is(u"{") || t.Is(u"}") || t.Is(u"="))) return false;
    // A NUL would end the name early: the registry would act on another key or on the parent.
    if (t.text.empty() || t.text.find_first_of(std::u16string_view(u"\\\0", 2)) !=
                              std::u16string::npos) {
      return false;
    }
    *name = t.text;
    ++pos_;
    return true;
  }

  // Needs two tokens, a type letter and its data. The data is taken whether quoted or not, so an
  // empty string can be written as s ''.
  bool Value(Item* item) {
    if (pos_ + 1 >= t_.size()) return false;
    const Token& kind = t_[pos_];
    const Token& data = t_[pos_ + 1];
    if (kind.Is(u"s")) {
      item->type = REG_SZ;
      item->text = data.text;
    } else if (kind.Is(u"d")) {
      uint64_t v = 0;
      if (!plat::ParseWholeNumber(data.text, plat::NumberForm::kDecimalOrHex, 0xFFFFFFFFu, v)) {
        return false;
      }
      item->type = REG_DWORD;
      item->number = static_cast<DWORD>(v);
    } else {
      return false;
    }
    pos_ += 2;
    return true;
  }

  // Keywords are probed before the name, so a key that is itself called val or NoRemove must be
  // quoted. At most one of the two modifiers is taken.
  bool ParseItem(Item* item) {
    if (Next(u"val")) {
      item->isValue = true;
      return Name(&item->name) && Next(u"=") && Value(item);
    }
    if (Next(u"NoRemove")) {
      item->noRemove = true;
    } else if (Next(u"ForceRemove")) {
      item->forceRemove = true;
    }
    if (!Name(&item->name)) return false;
    // The equals sign is optional, but once it is consumed a valid value has to follow.
    if (Next(u"=") && !Value(item)) return false;
    if (pos_ < t_.size() && t_[pos_].Is(u"{")) return Block(&item->items);
    return true;
  }

  const std::vector<Token>& t_;
  size_t pos_ = 0;
};

HRESULT FromStatus(LSTATUS s) { return HRESULT_FROM_WIN32(static_cast<DWORD>(s)); }

// Requires item.type to be set, since it is dereferenced. A null name writes the key's default
// value.
LSTATUS SetValue(HKEY key, const char16_t* name, const Item& item) {
  if (*item.type == REG_DWORD) {
    return plat::RegSetValueExW(key, name, 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&item.number), sizeof(DWORD));
  }
  // The size is in bytes and includes the terminator: "abc" is (3 + 1) * 2 = 8.
  return plat::RegSetValueExW(key, name, 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(item.text.c_str()),
                              static_cast<DWORD>((item.text.size() + 1) * sizeof(char16_t)));
}

// For a delete, a missing key or value is as good as a deleted one; this also makes repeated
// passes harmless.
bool Gone(LSTATUS s) { return s == ERROR_SUCCESS || s == ERROR_FILE_NOT_FOUND; }

// A ForceRemove: deletes the key with everything below it. A tree that another writer
// changes meanwhile fails the delete (a key added: the last delete finds a subkey,
// ERROR_ACCESS_DENIED, or the enumeration a longer name, ERROR_MORE_DATA; the key removed:
// ERROR_KEY_DELETED), so those are tried again, a bounded number of times.
LSTATUS DeleteTree(HKEY parent, const std::u16string& name) {
  LSTATUS s = ERROR_SUCCESS;
  for (int attempt = 0; attempt < kAttemptsOnKeyDeleted; ++attempt) {
    s = plat::RegDeleteTreeW(parent, name.c_str());
    if (s != ERROR_ACCESS_DENIED && s != ERROR_MORE_DATA && s != ERROR_KEY_DELETED) break;
  }
  return s;
}

HRESULT RegisterItems(HKEY parent, const std::vector<Item>& items) {
  for (const Item& item : items) {
    if (item.isValue) {
      const LSTATUS s = SetValue(parent, item.name.c_str(), item);
      if (s != ERROR_SUCCESS) return FromStatus(s);
      continue;
    }
    // The old tree has to go before the key is created, or subkeys and values not named in the
    // script would survive.
    if (item.forceRemove) {
      const LSTATUS s = DeleteTree(parent, item.name);
      if (!Gone(s)) return FromStatus(s);
    }
    plat::ScopedKey key;
    LSTATUS s = plat::RegCreateKeyExW(parent, item.name.c_str(), 0, nullptr,
                                      REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                      key.Receive(), nullptr);
    if (s != ERROR_SUCCESS) return FromStatus(s);
    // Without a type, the default value of a key that already exists is left as it was.
    if (item.type) {
      s = SetValue(key.Get(), nullptr, item);
      if (s != ERROR_SUCCESS) return FromStatus(s);
    }
    const HRESULT hr = RegisterItems(key.Get(), item.items);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}


// Undoes the items last to first and children before their parent, because RegDeleteKeyW refuses a
// key that still has subkeys. Default values are not deleted on their own: they go with their key,
// so a NoRemove key keeps its own.
HRESULT RemoveItems(HKEY parent, const std::vector<Item>& items) {
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const Item& item = *it;
    if (item.isValue) {
      const LSTATUS s = plat::RegDeleteValueW(parent, item.name.c_str());
      if (!Gone(s)) return FromStatus(s);
      continue;
    }
    if (item.forceRemove) {
      const LSTATUS s = DeleteTree(parent, item.name);
      if (!Gone(s)) return FromStatus(s);
      continue;
    }
    // The inner block ends the life of the key's handle before the key is deleted through its
    // parent.
    bool empty = false;
    {
      plat::ScopedKey key;
      LSTATUS s = plat::RegOpenKeyExW(parent, item.name.c_str(), 0, KEY_ALL_ACCESS,
                                      key.Receive());
      // Without the key, nothing below it can exist either, so its items are skipped.
      if (s == ERROR_FILE_NOT_FOUND) continue;
      if (s != ERROR_SUCCESS) return FromStatus(s);
      const HRESULT hr = RemoveItems(key.Get(), item.items);
      if (FAILED(hr)) return hr;
      DWORD subkeys = 0;
      s = plat::RegQueryInfoKeyW(key.Get(), nullptr, nullptr, nullptr, &subkeys, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
      if (s != ERROR_SUCCESS) return FromStatus(s);
      // Only subkeys count: leftover values do not keep the key, while a subkey made by someone
      // else does.
      empty = subkeys == 0;
    }
    if (!item.noRemove && empty) {
      const LSTATUS s = plat::RegDeleteKeyW(parent, item.name.c_str());
      if (!Gone(s)) return FromStatus(s);
    }
  }
  return S_OK;
}

}  // namespace

HRESULT ApplyRegistryScript(std::u16string_view script,
                            const std::vector<RegReplacement>& replacements, bool doRegister,
                            bool perUser) {
  std::vector<Token> tokens;
  if (!Tokenise(script, replacements, &tokens)) return kSyntaxError;
  std::vector<Root> roots;
  if (!Parser(tokens).Script(&roots)) return kSyntaxError;
  // Roots are taken in script order in both directions; only the items inside a root are reversed
  // when removing.
  for (const Root& root : roots) {
    plat::ScopedKey userClasses;
    HKEY base = root.key;
    // HKCU and HKLM roots are not redirected, even for a per-user registration.
    if (root.classes && perUser) {
      const LSTATUS s =
          doRegister ? plat::RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Classes", 0,
                                             nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                             nullptr, userClasses.Receive(), nullptr)
                     : plat::RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Classes", 0,
                                           KEY_ALL_ACCESS, userClasses.Receive());
      // When removing, a user without this key has nothing registered there, so the next root is
      // taken.
      if (s == ERROR_FILE_NOT_FOUND && !doRegister) continue;
      if (s != ERROR_SUCCESS) return FromStatus(s);
      base = userClasses.Get();
    }
    // A key removed by another writer while this one worked through its handle: the root's
    // items are applied again (both directions are idempotent), a bounded number of times.
    HRESULT hr = S_OK;
    for (int attempt = 0; attempt < kAttemptsOnKeyDeleted; ++attempt) {
      hr = doRegister ? RegisterItems(base, root.items) : RemoveItems(base, root.items);
      // Success and every other error leave the loop at once; only a key deleted underfoot repeats
      // the root.
      if (hr != kKeyDeleted) break;
    }
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

}  // namespace kiv
