/*
 * Builds a name's storage from a text, setting size_ only after the allocation and copy succeed,
 * so a throw leaves no length without its block.
 */
#include "store/uid_name.h"

#include <new>

namespace kiv {

void CUidName::Assign(std::u16string_view text) {
  if (text.size() > UINT32_MAX) throw std::bad_alloc();
  const auto n = static_cast<uint32_t>(text.size());
  if (n <= kInlineChars) {
    if (n != 0) std::memcpy(storage_, text.data(), n * sizeof(char16_t));
  } else {
    char16_t* block = new char16_t[n];
    std::memcpy(block, text.data(), n * sizeof(char16_t));
    std::memcpy(storage_, &block, sizeof block);
  }
  size_ = n;
}

}  // namespace kiv
