#include "persistence/content_hash.h"

#include <bit>
#include <cstring>

#include "store/mix64.h"

namespace kiv {

void CContentHash::Update(const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  length_ += size;
  while (size > 0 && tailBytes_ != 0) {
    tail_ |= static_cast<uint64_t>(*p++) << (8 * tailBytes_);
    --size;
    if (++tailBytes_ == 8) {
      Mix(tail_);
      tail_ = 0;
      tailBytes_ = 0;
    }
  }
  static_assert(std::endian::native == std::endian::little);  // words are read low byte first
  for (; size >= 8; size -= 8, p += 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    Mix(word);
  }
  for (; size > 0; --size) tail_ |= static_cast<uint64_t>(*p++) << (8 * tailBytes_++);
}

uint64_t CContentHash::Digest() const {
  CContentHash copy = *this;
  if (copy.tailBytes_ != 0) copy.Mix(copy.tail_ ^ (uint64_t{0x80} << (8 * copy.tailBytes_)));
  return Mix64(copy.state_ ^ length_);
}

}  // namespace kiv
