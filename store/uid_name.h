#pragma once
// The name of a record: UTF-16 text owned by the record. Names of up to kInlineChars code units
// are kept inside the record itself, so that the key lookup and the copy of a name touch no
// second block of memory; longer names live in a heap block of exactly their size.
// No NUL terminator is kept: use data() with size(), or view().
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace kiv {

class CUidName {
 public:
  static constexpr uint32_t kInlineChars = 16;

  CUidName() = default;
  // Throws std::bad_alloc (as do every copy and assignment) when a heap block cannot be had.
  CUidName(std::u16string_view text) { Assign(text); }  // NOLINT: implicit, like a string
  CUidName(const CUidName& other) { Assign(other.view()); }
  CUidName(CUidName&& other) noexcept { StealFrom(other); }
  CUidName& operator=(const CUidName& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  CUidName& operator=(CUidName&& other) noexcept {
    if (this != &other) {
      Free();
      StealFrom(other);
    }
    return *this;
  }
  CUidName& operator=(std::u16string_view text) {
    assign(text);
    return *this;
  }
  ~CUidName() { Free(); }

  // Strong guarantee: on failure the name is unchanged.
  void assign(std::u16string_view text) {
    CUidName fresh(text);
    swap(fresh);
  }
  void clear() noexcept {
    Free();
    size_ = 0;
  }
  void swap(CUidName& other) noexcept {
    std::swap(size_, other.size_);
    unsigned char tmp[sizeof storage_];
    std::memcpy(tmp, storage_, sizeof storage_);
    std::memcpy(storage_, other.storage_, sizeof storage_);
    std::memcpy(other.storage_, tmp, sizeof storage_);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const char16_t* data() const { return IsInline() ? InlineChars() : HeapChars(); }
  const char16_t* begin() const { return data(); }
  const char16_t* end() const { return data() + size_; }
  std::u16string_view view() const { return {data(), size_}; }
  operator std::u16string_view() const { return view(); }  // NOLINT: implicit by design
  std::u16string str() const { return std::u16string(view()); }
  // Bytes of the heap block, 0 for an inline name.
  size_t HeapBytes() const { return IsInline() ? 0 : size_ * sizeof(char16_t); }

  friend bool operator==(const CUidName& a, const CUidName& b) { return a.view() == b.view(); }
  friend bool operator==(const CUidName& a, std::u16string_view b) { return a.view() == b; }

 private:
  bool IsInline() const { return size_ <= kInlineChars; }
  const char16_t* InlineChars() const { return reinterpret_cast<const char16_t*>(storage_); }
  char16_t* HeapChars() const {
    char16_t* p;
    std::memcpy(&p, storage_, sizeof p);
    return p;
  }
  void Assign(std::u16string_view text);  // REQUIRES: holds no heap block
  void Free() noexcept {
    if (!IsInline()) delete[] HeapChars();
  }
  void StealFrom(CUidName& other) noexcept {
    size_ = other.size_;
    std::memcpy(storage_, other.storage_, sizeof storage_);
    other.size_ = 0;
  }

  uint32_t size_ = 0;
  // Inline code units, or the heap block's address (unaligned, copied with memcpy), so that
  // the name packs beside the record's 32-bit kind.
  alignas(4) unsigned char storage_[kInlineChars * sizeof(char16_t)] = {};
};

static_assert(sizeof(CUidName) == 36 && alignof(CUidName) == 4);

}  // namespace kiv
