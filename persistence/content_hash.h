#pragma once
// A 64-bit digest of a byte stream fed in pieces of any size: the same bytes give the same
// digest however they are split. It tells an instance whether the data file is still the file
// it last loaded or wrote; it is not meant to resist anyone who crafts a file on purpose (every
// account may write the data file anyway).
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
  void Mix(uint64_t word) {
    state_ ^= word * 0x9E3779B97F4A7C15ull;
    state_ = ((state_ << 31) | (state_ >> 33)) * 0xBF58476D1CE4E5B9ull;
  }

  uint64_t state_ = 0x243F6A8885A308D3ull;
  uint64_t tail_ = 0;       // bytes not yet mixed, low byte first
  unsigned tailBytes_ = 0;  // 0..7
  uint64_t length_ = 0;
};

}  // namespace kiv
