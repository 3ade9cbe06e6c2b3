#pragma once
// Test helpers over platform/registry.h: reading values back, and a private key per test.
#include <string>

#include "gtest/gtest.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace kivtest {

// The REG_SZ value `name` ("" for the default value) of `key` without its NUL.
inline LSTATUS ReadString(HKEY key, const char16_t* name, std::u16string* text) {
  text->clear();
  DWORD type = 0, size = 0;
  LSTATUS s = plat::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  if (s != ERROR_SUCCESS) return s;
  if (type != REG_SZ) return ERROR_INVALID_DATA;
  std::u16string buf(size / sizeof(char16_t) + 1, u'\0');
  s = plat::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()),
                             &size);
  if (s != ERROR_SUCCESS) return s;
  buf.resize(size / sizeof(char16_t));
  while (!buf.empty() && buf.back() == 0) buf.pop_back();
  *text = buf;
  return ERROR_SUCCESS;
}

// The value `name` of key `root`\`path`; ERROR_FILE_NOT_FOUND when the key or value is
// missing.
inline LSTATUS ReadString(HKEY root, const std::u16string& path, const char16_t* name,
                          std::u16string* text) {
  text->clear();
  plat::ScopedKey key;
  const LSTATUS s = plat::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.Receive());
  if (s != ERROR_SUCCESS) return s;
  return ReadString(key.Get(), name, text);
}

inline bool KeyExists(HKEY root, const std::u16string& path) {
  plat::ScopedKey key;
  return plat::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.Receive()) == ERROR_SUCCESS;
}

// "Software\KivTest\<suite>.<test>.<n>": a key of its own for each run of a test.
inline std::u16string TestKeyPath() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  static int runs = 0;
  std::string name = std::string(info->test_suite_name()) + "." + info->name() + "." +
                     std::to_string(++runs);
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return u"Software\\KivTest\\" + plat::Utf8ToUtf16(name);
}

}  // namespace kivtest
