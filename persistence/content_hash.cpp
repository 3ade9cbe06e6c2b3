#include "persistence/content_hash.h"

#include <bit>
#include <cstring>

#include "store/mix64.h"

namespace kiv {

namespace {

uint64_t Word(const unsigned char* p) {
  static_assert(std::endian::native == std::endian::little);  // words are read low byte first
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

}  // namespace

void CContentHash::MixBlocks(const unsigned char* p, size_t blocks) {
  // The lanes in locals: the bytes read may alias the object, which would keep them in memory.
  uint64_t s0 = state_[0], s1 = state_[1], s2 = state_[2], s3 = state_[3];
  for (; blocks > 0; --blocks, p += kBlockBytes) {
    s0 = Mix(s0, Word(p));
    s1 = Mix(s1, Word(p + 8));
    s2 = Mix(s2, Word(p + 16));
    s3 = Mix(s3, Word(p + 24));
  }
  state_[0] = s0;
  state_[1] = s1;
  state_[2] = s2;
  state_[3] = s3;
}

void CContentHash::Update(const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  size_t pending = static_cast<size_t>(length_ % kBlockBytes);
  length_ += size;
  if (pending != 0) {
    const size_t take = size < kBlockBytes - pending ? size : kBlockBytes - pending;
    std::memcpy(pending_ + pending, p, take);
    p += take;
    size -= take;
    if (pending + take < kBlockBytes) return;
    MixBlocks(pending_, 1);
  }
  MixBlocks(p, size / kBlockBytes);
  p += size / kBlockBytes * kBlockBytes;
  size %= kBlockBytes;
  if (size > 0) std::memcpy(pending_, p, size);
}

uint64_t CContentHash::Digest() const {
  uint64_t lanes[kLanes];
  std::memcpy(lanes, state_, sizeof lanes);
  // The last, partial block: its whole words into their lanes, then the rest of it marked
  // with a 0x80 after its last byte (so that trailing zero bytes still count).
  const size_t pending = static_cast<size_t>(length_ % kBlockBytes);
  size_t lane = 0;
  for (; 8 * (lane + 1) <= pending; ++lane) lanes[lane] = Mix(lanes[lane], Word(pending_ + 8 * lane));
  const size_t rest = pending - 8 * lane;
  if (rest != 0) {
    uint64_t word = 0;
    std::memcpy(&word, pending_ + 8 * lane, rest);
    lanes[lane] = Mix(lanes[lane], word ^ (uint64_t{0x80} << (8 * rest)));
  }
  uint64_t h = length_;
  for (uint64_t state : lanes) h = Mix64(h ^ state);
  return h;
}

}  // namespace kiv
