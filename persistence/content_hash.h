#pragma once
// A 64-bit digest of a byte stream fed in pieces of any size: the same bytes give the same
// digest however they are split. It tells an instance whether the data file is still the file
// it last loaded or wrote; it is not meant to resist anyone who crafts a file on purpose (every
// account may write the data file anyway). It is never stored: only digests made by this code
// in one process are compared.
//
// The stream is mixed in blocks of 32 bytes at offsets that are multiples of 32, four 8-byte
// words into four independent lanes, so that the lanes' multiply chains overlap.
#include <cstddef>
#include <cstdint>

namespace kiv {

class CContentHash {
 public:
  void Update(const void* data, size_t size);
  // Of every byte fed so far; feeding may go on afterwards.
  uint64_t Digest() const;
  uint64_t Length() const { return length_; }

  friend bool operator==(const CContentHash& a, const CContentHash& b) {
    return a.length_ == b.length_ && a.Digest() == b.Digest();
  }

 private:
  static constexpr size_t kLanes = 4;
  static constexpr size_t kBlockBytes = 8 * kLanes;

  static uint64_t Mix(uint64_t state, uint64_t word) {
    state ^= word * 0x9E3779B97F4A7C15ull;
    return ((state << 31) | (state >> 33)) * 0xBF58476D1CE4E5B9ull;
  }
  void MixBlocks(const unsigned char* p, size_t blocks);

  uint64_t state_[kLanes] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull,
                             0xA4093822299F31D0ull, 0x082EFA98EC4E6C89ull};
  unsigned char pending_[kBlockBytes] = {};  // the bytes after the last whole block
  uint64_t length_ = 0;
};

}  // namespace kiv
