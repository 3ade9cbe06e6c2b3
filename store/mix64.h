#pragma once
// The 64-bit finishing mix that the key index and the file digest use: every input bit moves
// about half of the output bits.
#include <cstdint>

namespace kiv {

inline uint64_t Mix64(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace kiv
