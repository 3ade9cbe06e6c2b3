#include "store/key_index.h"

#include <cmath>
#include <cstring>
#include <algorithm>
#include <memory>
#include <new>

#include "platform/parallel.h"
#include "store/mix64.h"

namespace kiv {
namespace {

// Tables of fewer records are rebuilt on one thread.
constexpr size_t kOnThreadsFrom = size_t{1} << 14;
// The slot ranges of a build on several threads: a power of two, at most
// capacity / kMinSlotsPerRange.
constexpr size_t kRanges = 64;
constexpr size_t kMinSlotsPerRange = 64;
// The slices of positions per thread that the build's first steps are cut into.
constexpr size_t kSlicesPerThread = 4;

}  // namespace

bool CUidKeyIndex::Indexable(const UidRecord& r) { return IsLive(r) && !std::isnan(r.time1); }

uint64_t CUidKeyIndex::Hash(int32_t kind, std::u16string_view name, uint64_t timeKey) {
  // Two independent lanes take alternate 4-unit chunks of the name, so that their multiplies
  // overlap; the final mix spreads every lane bit over the result.
  uint64_t a = 0x243F6A8885A308D3ULL;
  uint64_t b = ((static_cast<uint64_t>(static_cast<uint32_t>(kind)) << 32) | name.size()) ^
               0x13198A2E03707344ULL;
  const char16_t* p = name.data();
  size_t n = name.size();
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t first, second;
    std::memcpy(&first, p, sizeof first);
    std::memcpy(&second, p + 4, sizeof second);
    a = (a ^ first) * 0x9E3779B97F4A7C15ULL;
    b = (b ^ second) * 0xC2B2AE3D27D4EB4FULL;
    a ^= a >> 29;
    b ^= b >> 31;
  }
  if (n >= 4) {
    uint64_t chunk;
    std::memcpy(&chunk, p, sizeof chunk);
    a = (a ^ chunk) * 0x9E3779B97F4A7C15ULL;
    a ^= a >> 29;
    n -= 4;
    p += 4;
  }
  uint64_t tail = 0;
  for (size_t i = 0; i < n; ++i) tail |= static_cast<uint64_t>(p[i]) << (16 * i);
  b = (b ^ tail) * 0xC2B2AE3D27D4EB4FULL;
  // The time comes in last, so that the lanes need not wait for it; the multiplier is odd and
  // the mix one to one, so the times of one name never share a 64-bit hash.
  return Mix64((a ^ ((b << 32) | (b >> 32))) + timeKey * 0xD6E8FEB86659FD93ULL);
}

// A record time that differs from the key's, as IsKeyTime goes on: out of the lookup's line,
// since only a loaded time off the millisecond comes here with the key's tag and name.
namespace {
[[gnu::noinline]] bool IsKeyTimeOfLoadedRecord(DATE held, DATE kept) {
  return IsKeyTime(held, kept);
}
}  // namespace

bool CUidKeyIndex::Matches(const UidRecord& r, int32_t kind, std::u16string_view name,
                           DATE time1) {
  if (!IsLive(r) || r.kind != kind || r.name.size() != name.size()) return false;
  const bool sameTime = r.time1 == time1;
  // Code units are equal exactly when their bytes are: eight bytes at a time, not unit by unit.
  const char16_t* x = r.name.data();
  const char16_t* y = name.data();
  size_t n = name.size();
  for (; n >= 4; n -= 4, x += 4, y += 4) {
    uint64_t u, v;
    std::memcpy(&u, x, sizeof u);
    std::memcpy(&v, y, sizeof v);
    if (u != v) return false;
  }
  for (; n > 0; --n, ++x, ++y) {
    if (*x != *y) return false;
  }
  // The time last (IsKeyTime): a time that differs needs the conversion.
  return sameTime || IsKeyTimeOfLoadedRecord(r.time1, time1);
}

void CUidKeyIndex::Clear() {
  slots_.clear();
  slots_.shrink_to_fit();
  used_ = 0;
}

void CUidKeyIndex::Reserve(size_t count) {
  if (count > kMaxEntries) throw std::bad_alloc();
  size_t capacity = slots_.empty() ? 16 : slots_.size();
  while (count > capacity / 2) capacity *= 2;
  if (capacity != slots_.size()) Rehash(capacity);
}

void CUidKeyIndex::Rehash(size_t capacity) {
  SlotArray old(capacity, Slot{kNone, 0});  // may throw; nothing changed yet
  old.swap(slots_);
  for (const Slot& s : old) {
    if (s.pos != kNone) Place(s.tag, s.pos);
  }
}

void CUidKeyIndex::Place(uint32_t tag, uint32_t pos) {
  const size_t mask = slots_.size() - 1;
  size_t i = tag & mask;
  while (slots_[i].pos != kNone) i = (i + 1) & mask;
  slots_[i] = Slot{pos, tag};
}

namespace {

uint64_t TimeKey(const MillisecondTime& t) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(t.day)) << 32) | t.millisecond;
}

// 0.0 and -0.0 have the same millisecond; a time outside MillisecondOf's range keys as 0.0
// does, since the file keeps it as no time (IsKeyTime; a NaN is never looked up or indexed).
uint64_t TimeKey(DATE time1) {
  MillisecondTime t;
  if (MillisecondOf(time1, t)) return TimeKey(t);
  return TimeKey(MillisecondTime{});
}

}  // namespace

uint32_t CUidKeyIndex::Tag(int32_t kind, std::u16string_view name, DATE time1) {
  return static_cast<uint32_t>(Hash(kind, name, TimeKey(time1)));
}

uint32_t CUidKeyIndex::Tag(int32_t kind, std::u16string_view name, const MillisecondTime& time1) {
  return static_cast<uint32_t>(Hash(kind, name, TimeKey(time1)));
}

void CUidKeyIndex::Insert(const UidRecords& records, uint32_t pos) {
  const UidRecord& r = records[pos];
  Insert(Tag(r.kind, r.name, r.time1), pos);
}

void CUidKeyIndex::Insert(uint32_t tag, uint32_t pos) {
  Place(tag, pos);
  ++used_;
}

size_t CUidKeyIndex::CapacityFor(size_t entries) {
  size_t capacity = 16;
  while (entries > capacity / 2) capacity *= 2;
  return capacity;
}

void CUidKeyIndex::Rebuild(const UidRecords& records, unsigned threads) {
  if (records.size() > kMaxEntries) throw std::bad_alloc();
  if (threads > 1 && records.size() >= kOnThreadsFrom) {
    RebuildOnThreads(records, threads);
    return;
  }
  std::vector<Slot> entries;
  entries.reserve(records.size());
  for (size_t pos = 0; pos < records.size(); ++pos) {
    const UidRecord& r = records[pos];
    if (Indexable(r)) {
      entries.push_back(Slot{static_cast<uint32_t>(pos), Tag(r.kind, r.name, r.time1)});
    }
  }
  const size_t capacity = CapacityFor(entries.size());
  // Counting sort by the top bits of the home slot: about 2^16 buckets in file order each.
  unsigned shift = 0;
  while ((capacity >> shift) > (size_t{1} << 16)) ++shift;
  const size_t buckets = (capacity >> shift);
  std::vector<uint32_t> starts(buckets + 1, 0);
  const size_t mask = capacity - 1;
  for (const Slot& e : entries) ++starts[((e.tag & mask) >> shift) + 1];
  for (size_t b = 1; b <= buckets; ++b) starts[b] += starts[b - 1];
  std::vector<Slot> ordered(entries.size());
  for (const Slot& e : entries) ordered[starts[(e.tag & mask) >> shift]++] = e;
  SlotArray fresh(capacity, Slot{kNone, 0});
  // Nothing below can throw: the index changes only now.
  slots_.swap(fresh);
  used_ = ordered.size();
  for (const Slot& e : ordered) Place(e.tag, e.pos);
}

// The work of RebuildOnThreads, shared by its tasks: phase by phase, one task per slice of
// positions or per range of slots. Nothing in a task allocates or throws.
struct CUidKeyIndex::Build {
  const UidRecords& records;
  size_t slices = 0;
  size_t ranges = 0;
  Slot* entries = nullptr;   // by position; pos kNone for a record that is not indexable
  size_t* counts = nullptr;  // [range * slices + slice]: then where the slice's entries go
  Slot* ordered = nullptr;   // by range, each range's entries in table order
  Slot* slots = nullptr;
  size_t capacity = 0;
  unsigned shift = 0;        // home slot >> shift: the range
  uint32_t* spilled = nullptr;  // per range: how many of its entries ran past its end

  size_t SliceBegin(size_t s) const {
    const size_t n = records.size();
    return n / slices * s + std::min(s, n % slices);
  }
  size_t RangeOf(const Slot& e) const { return (e.tag & (capacity - 1)) >> shift; }
  // Where range q's entries begin in `ordered`, once they have been moved there.
  size_t RangeBegin(size_t q) const {
    return q == 0 ? 0 : counts[(q - 1) * slices + slices - 1];
  }

  // The tasks, each over `Build` as its context.
  static void EntriesOfSlice(void* context, size_t slice);
  static void CountSliceByRange(void* context, size_t slice);
  static void MoveSliceByRange(void* context, size_t slice);
  static void FillRange(void* context, size_t range);
};

// Step 1: every position's entry of slice s; counts[s] := the slice's indexable records.
void CUidKeyIndex::Build::EntriesOfSlice(void* context, size_t s) {
  Build& t = *static_cast<Build*>(context);
  size_t count = 0;
  for (size_t pos = t.SliceBegin(s), end = t.SliceBegin(s + 1); pos < end; ++pos) {
    const UidRecord& r = t.records[pos];
    if (Indexable(r)) {
      t.entries[pos] = Slot{static_cast<uint32_t>(pos), Tag(r.kind, r.name, r.time1)};
      ++count;
    } else {
      t.entries[pos] = Slot{kNone, 0};
    }
  }
  t.counts[s] = count;
}

// Step 2a: slice s's entries counted by range.
void CUidKeyIndex::Build::CountSliceByRange(void* context, size_t s) {
  Build& t = *static_cast<Build*>(context);
  size_t mine[kRanges] = {};  // here, not in the shared array: no cache line ping-pong
  for (size_t pos = t.SliceBegin(s), end = t.SliceBegin(s + 1); pos < end; ++pos) {
    if (t.entries[pos].pos != kNone) ++mine[t.RangeOf(t.entries[pos])];
  }
  for (size_t q = 0; q < t.ranges; ++q) t.counts[q * t.slices + s] = mine[q];
}

// Step 2b: slice s's entries moved to their place in `ordered` (counts hold where each goes).
void CUidKeyIndex::Build::MoveSliceByRange(void* context, size_t s) {
  Build& t = *static_cast<Build*>(context);
  size_t next[kRanges];
  for (size_t q = 0; q < t.ranges; ++q) next[q] = t.counts[q * t.slices + s];
  for (size_t pos = t.SliceBegin(s), end = t.SliceBegin(s + 1); pos < end; ++pos) {
    const Slot& e = t.entries[pos];
    if (e.pos != kNone) t.ordered[next[t.RangeOf(e)]++] = e;
  }
  for (size_t q = 0; q < t.ranges; ++q) t.counts[q * t.slices + s] = next[q];
}

// Step 3: range q of the slots emptied and filled with its entries; an entry whose probe would
// pass the range's end stays in `ordered`, at the front of the range's part, for step 4.
void CUidKeyIndex::Build::FillRange(void* context, size_t q) {
  Build& t = *static_cast<Build*>(context);
  const size_t width = t.capacity / t.ranges;
  Slot* const lo = t.slots + q * width;
  Slot* const hi = lo + width;
  for (Slot* p = lo; p < hi; ++p) *p = Slot{kNone, 0};
  const size_t first = t.RangeBegin(q);
  const size_t last = t.counts[q * t.slices + t.slices - 1];
  uint32_t spills = 0;
  for (size_t k = first; k < last; ++k) {
    const Slot e = t.ordered[k];
    Slot* p = t.slots + (e.tag & (t.capacity - 1));
    while (p < hi && p->pos != kNone) ++p;
    if (p < hi) {
      *p = e;
    } else {
      t.ordered[first + spills++] = e;  // k >= first + spills: an entry already taken
    }
  }
  t.spilled[q] = spills;
}

namespace {

// Each count replaced by the sum of the counts before it; the last element becomes the total.
void CountsToStarts(std::vector<size_t>& counts) {
  size_t at = 0;
  for (size_t i = 0; i + 1 < counts.size(); ++i) {
    const size_t c = counts[i];
    counts[i] = at;
    at += c;
  }
  counts.back() = at;
}

}  // namespace

void CUidKeyIndex::RebuildOnThreads(const UidRecords& records, unsigned threads) {
  const size_t n = records.size();
  Build b{records};
  b.slices = std::min<size_t>(kSlicesPerThread * threads, n);
  // 1. Every position's entry, and each slice's count of indexable records.
  std::unique_ptr<Slot[]> entries(new Slot[n]);
  std::vector<size_t> indexable(b.slices, 0);
  b.entries = entries.get();
  b.counts = indexable.data();
  plat::ParallelFor(b.slices, threads, &Build::EntriesOfSlice, &b);
  size_t total = 0;
  for (size_t c : indexable) total += c;
  b.capacity = CapacityFor(total);
  b.ranges = std::max<size_t>(1, std::min(kRanges, b.capacity / kMinSlotsPerRange));
  while ((b.capacity >> b.shift) > b.ranges) ++b.shift;
  // 2. Each slice's entries counted by range, then moved to their place: by range, and within
  //    a range by slice, so in table order.
  std::vector<size_t> counts(b.ranges * b.slices + 1, 0);
  b.counts = counts.data();
  plat::ParallelFor(b.slices, threads, &Build::CountSliceByRange, &b);
  CountsToStarts(counts);
  std::unique_ptr<Slot[]> ordered(new Slot[total]);
  b.ordered = ordered.get();
  plat::ParallelFor(b.slices, threads, &Build::MoveSliceByRange, &b);
  // After the moves counts[range * slices] is where range + 1 begins; the first starts at 0.
  entries.reset();
  // 3. Each range of slots emptied and filled with its entries.
  SlotArray fresh(b.capacity);  // default-initialized: each range empties its own slots
  std::vector<uint32_t> spilled(b.ranges, 0);
  b.slots = fresh.data();
  b.spilled = spilled.data();
  plat::ParallelFor(b.ranges, threads, &Build::FillRange, &b);
  // Nothing below can throw: the index changes only now.
  slots_.swap(fresh);
  used_ = total;
  // 4. The entries that ran past their range, range by range in table order, probing on.
  for (size_t q = 0; q < b.ranges; ++q) {
    const size_t first = b.RangeBegin(q);
    for (size_t k = first; k < first + spilled[q]; ++k) Place(ordered[k].tag, ordered[k].pos);
  }
}

void CUidKeyIndex::Erase(const UidRecords& records, uint32_t pos) {
  if (slots_.empty()) return;
  const UidRecord& r = records[pos];
  const size_t mask = slots_.size() - 1;
  size_t i = Tag(r.kind, r.name, r.time1) & mask;
  while (slots_[i].pos != pos) {
    if (slots_[i].pos == kNone) return;  // not present
    i = (i + 1) & mask;
  }
  // Backward-shift deletion: move up every later entry of the cluster whose home slot does
  // not lie strictly between the hole and itself, so that no probe sequence is broken.
  size_t hole = i;
  for (size_t j = (hole + 1) & mask; slots_[j].pos != kNone; j = (j + 1) & mask) {
    const size_t home = slots_[j].tag & mask;
    const bool homeInGap = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (!homeInGap) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = Slot{kNone, 0};
  --used_;
}

uint32_t CUidKeyIndex::Find(const UidRecords& records, int32_t kind,
                            std::u16string_view name, DATE time1) const {
  if (used_ == 0 || std::isnan(time1)) return kNone;
  return Find(records, kind, name, time1, Tag(kind, name, time1));
}

uint32_t CUidKeyIndex::Find(const UidRecords& records, int32_t kind,
                            std::u16string_view name, DATE time1, uint32_t tag) const {
  if (used_ == 0 || std::isnan(time1)) return kNone;
  const size_t mask = slots_.size() - 1;
  uint32_t best = kNone;
  // Equal keys may be anywhere in the cluster: scan it whole and keep the smallest position.
  for (size_t i = tag & mask; slots_[i].pos != kNone; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.tag == tag && s.pos < best && Matches(records[s.pos], kind, name, time1)) best = s.pos;
  }
  return best;
}

}  // namespace kiv
