#pragma once
// The allocator of the record table's two big arrays, the records and the key index's slots.
// A block of at least one large page (plat::LargePageBytes) is aligned to it and advised to be
// backed by large pages: a lookup in a table of a million records reads both arrays at random,
// and with base pages every such read also misses the address translation cache. Smaller
// blocks, and every block where the platform has no large pages, are plain operator new.
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "platform/memory.h"

namespace kiv {

template <class T>
class LargeBlockAllocator {
 public:
  using value_type = T;

  LargeBlockAllocator() = default;
  template <class U>
  LargeBlockAllocator(const LargeBlockAllocator<U>& /*other*/) noexcept {}  // NOLINT

  // Throws std::bad_alloc, as operator new does.
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    const size_t page = plat::LargePageBytes();
    if (!IsLarge(bytes, page)) return static_cast<T*>(::operator new(bytes));
    void* block = ::operator new(bytes, std::align_val_t{page});
    plat::AdviseLargePages(block, bytes);
    return static_cast<T*>(block);
  }

  void deallocate(T* block, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    const size_t page = plat::LargePageBytes();
    if (IsLarge(bytes, page)) {
      ::operator delete(block, std::align_val_t{page});
    } else {
      ::operator delete(block);
    }
  }

  // A value made without arguments is default-initialized, not zeroed: an array of a trivial
  // type made with a size alone is left for its owner to fill (a large one on several threads,
  // which then also take the first touch of its pages).
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  friend bool operator==(const LargeBlockAllocator&, const LargeBlockAllocator&) { return true; }

 private:
  // The same answer for a block's allocation and its release: LargePageBytes never changes.
  static bool IsLarge(size_t bytes, size_t page) { return page != 0 && bytes >= page; }
};

}  // namespace kiv
