#pragma once
// The record table's records, in table order. Up to kChunkRecords records live in one block
// that grows by doubling, as a vector's would; beyond that the records fill blocks of exactly
// kChunkRecords each, which never move. So growth past the first block copies no record and
// touches no memory twice, and every full block is a whole number of large pages (2^18
// records of 72 bytes are 9 pages of 2 MiB) for the allocator to advise (store/large_block.h).
//
// push_back and reserve throw std::bad_alloc with the records unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

#include "store/large_block.h"
#include "store/uid_record.h"

namespace kiv {

class CUidRecordArray {
 public:
  static constexpr unsigned kChunkShift = 18;
  static constexpr size_t kChunkRecords = size_t{1} << kChunkShift;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = UidRecord;
    using difference_type = std::ptrdiff_t;
    using pointer = const UidRecord*;
    using reference = const UidRecord&;

    const_iterator() = default;
    const_iterator(const CUidRecordArray* array, size_t pos) : array_(array), pos_(pos) {}
    reference operator*() const { return (*array_)[pos_]; }
    pointer operator->() const { return &(*array_)[pos_]; }
    const_iterator& operator++() {
      ++pos_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++pos_;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.pos_ == b.pos_;
    }

   private:
    const CUidRecordArray* array_ = nullptr;
    size_t pos_ = 0;
  };

  CUidRecordArray() = default;
  ~CUidRecordArray() { clear(); }
  CUidRecordArray(const CUidRecordArray&) = delete;
  CUidRecordArray& operator=(const CUidRecordArray&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const UidRecord& operator[](size_t pos) const {
    return blocks_[pos >> kChunkShift][pos & (kChunkRecords - 1)];
  }
  UidRecord& operator[](size_t pos) {
    return blocks_[pos >> kChunkShift][pos & (kChunkRecords - 1)];
  }
  const UidRecord& front() const { return (*this)[0]; }
  const UidRecord& back() const { return (*this)[size_ - 1]; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

  // Makes room for `count` records in all.
  void reserve(size_t count) {
    if (count <= Capacity()) return;
    if (count <= kChunkRecords) {
      GrowFirstBlock(count);
      return;
    }
    if (Capacity() < kChunkRecords) GrowFirstBlock(kChunkRecords);
    const size_t blocks = (count + kChunkRecords - 1) >> kChunkShift;
    blocks_.reserve(blocks);  // may throw; blocks added before stay, as unused room
    while (blocks_.size() < blocks) blocks_.push_back(Allocator().allocate(kChunkRecords));
  }

  void push_back(UidRecord&& record) {
    if (size_ == Capacity()) {
      if (size_ < kChunkRecords) {
        GrowFirstBlock(size_ == 0 ? 16 : std::min(kChunkRecords, 2 * size_));
      } else {
        reserve(size_ + 1);
      }
    }
    new (&(*this)[size_]) UidRecord(std::move(record));
    ++size_;
  }

  // Destroys the last record; its block stays, as room for the next push_back.
  void pop_back() noexcept {
    --size_;
    (*this)[size_].~UidRecord();
  }

  // Destroys every record and gives back every block.
  void clear() noexcept {
    for (size_t pos = 0; pos < size_; ++pos) (*this)[pos].~UidRecord();
    size_ = 0;
    for (size_t b = 0; b < blocks_.size(); ++b) {
      Allocator().deallocate(blocks_[b], b == 0 ? firstCapacity_ : kChunkRecords);
    }
    std::vector<UidRecord*>().swap(blocks_);
    firstCapacity_ = 0;
  }

 private:
  using Allocator = LargeBlockAllocator<UidRecord>;

  size_t Capacity() const {
    return blocks_.empty() ? 0 : firstCapacity_ + (blocks_.size() - 1) * kChunkRecords;
  }

  // Replaces the first block, the only one, by one of `capacity` records (at most a chunk).
  void GrowFirstBlock(size_t capacity) {
    if (blocks_.empty()) blocks_.reserve(1);  // may throw; nothing changed
    UidRecord* fresh = Allocator().allocate(capacity);  // may throw; nothing changed
    if (blocks_.empty()) {
      blocks_.push_back(fresh);  // cannot throw: room reserved
    } else {
      UidRecord* old = blocks_[0];
      for (size_t pos = 0; pos < size_; ++pos) {
        new (&fresh[pos]) UidRecord(std::move(old[pos]));
        old[pos].~UidRecord();
      }
      Allocator().deallocate(old, firstCapacity_);
      blocks_[0] = fresh;
    }
    firstCapacity_ = capacity;
  }

  // blocks_[0] holds firstCapacity_ records (kChunkRecords once there is a second block); every
  // other block holds kChunkRecords. Records occupy positions 0 to size_ - 1.
  std::vector<UidRecord*> blocks_;
  size_t firstCapacity_ = 0;
  size_t size_ = 0;
};

using UidRecords = CUidRecordArray;

}  // namespace kiv
