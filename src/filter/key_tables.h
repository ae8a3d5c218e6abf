// The tables the filter engine keeps its filters in, and the figures that
// earned each its place.
//
// The figures were taken with veloxa-bench on EasyList (data/easylist.txt:
// 47,822 blocking and 527 exception filters indexed) and its request corpus
// (49,307 requests), native Release build, best of three to five runs,
// switching one table off at a time:
//
//   table                        without it                 with it
//   check words (KeyIndex)       median 1,082 ns/request    median 791 ns
//                                p99 5.9 us                 p99 3.7 us
//   bit filter (primary index)   median 1,262 ns/request    median 791 ns
//                                p99 10.0 us                p99 3.7 us
//   bit filter of 2^19 bits      median 632 ns, p99 3.1 us  median 601 ns, p99 2.9 us
//   (instead of 2^18)            (heap 64 KiB less)         (minimum of 3 runs each)
//   one text pool, records that  heap 9,440 KiB             heap 8,196 KiB
//   name strings by offset       (strings by pointer)
//   one byte per code unit for   heap 8,196 KiB             heap 6,115 KiB
//   text below 0x100; 28-byte    (two bytes per unit,
//   HideRecord                   36-byte HideRecord)
//   20-byte FilterRecord naming  heap 5,989 KiB             heap 4,782 KiB
//   its only piece; tag, id and  (32-byte records, a piece
//   class found in the line      table, tag/id/class copies)
//
// Every table has a view (Table, KeyIndexView, HashSlotsView) that reads
// either the vectors an engine is filled into or the same table inside a
// compiled, mapped image: the tables hold no pointers, only offsets and
// record numbers, so their bytes mean the same in every process.
//
// Everything here is a plain value table: no locks (the engine's data lock
// guards them) and no knowledge of filters beyond 32-bit keys, record numbers
// and UTF-16 text.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "filter/filter_text.h"

namespace veloxa {

// "No record": the free value of every table here.
constexpr uint32_t kNone = 0xFFFFFFFF;

// A growing array of plain records, in one block of memory that grows and
// shrinks by realloc: a large block grows by remapping its pages rather than
// by copying them, and giving back spare capacity copies nothing. The engine
// fills its tables into these.
template <typename T>
class PlainArray {
  static_assert(std::is_trivially_copyable_v<T>, "records are copied as bytes");

 public:
  PlainArray() = default;
  ~PlainArray() { std::free(data_); }
  PlainArray(const PlainArray&) = delete;
  PlainArray& operator=(const PlainArray&) = delete;

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

  void push_back(const T& value) {
    if (size_ == capacity_) Grow(size_ + 1);
    data_[size_++] = value;
  }
  // Adds `count` elements of unspecified value at the end; returns the first.
  T* Extend(size_t count) {
    if (capacity_ - size_ < count) Grow(size_ + count);
    T* first = data_ + size_;
    size_ += count;
    return first;
  }
  // Makes room for `count` elements in all without moving the block again.
  void reserve(size_t count) {
    if (count > capacity_) Reallocate(count);
  }
  // Keeps the block (as std::vector::clear).
  void clear() { size_ = 0; }
  void shrink_to_fit() {
    if (capacity_ > size_) Reallocate(size_);
  }

 private:
  void Grow(size_t needed) { Reallocate(std::max(needed, capacity_ + capacity_ / 2 + 16)); }
  void Reallocate(size_t capacity) {
    if (capacity == 0) {
      std::free(data_);
      data_ = nullptr;
      capacity_ = 0;
      return;
    }
    if (capacity > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* block = std::realloc(data_, capacity * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(block);
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// A read-only array the engine answers from: a built engine's arrays, or a
// section of a compiled, mapped image of one.
template <typename T>
struct Table {
  const T* data = nullptr;
  size_t count = 0;

  Table() = default;
  Table(const T* data_in, size_t count_in) : data(data_in), count(count_in) {}
  explicit Table(const std::vector<T>& vector) : data(vector.data()), count(vector.size()) {}
  explicit Table(const PlainArray<T>& array) : data(array.data()), count(array.size()) {}
  const T& operator[](size_t i) const { return data[i]; }
  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  const T* begin() const { return data; }
  const T* end() const { return data + count; }
};

// ---- Check words ----
//
// Beside each key the index keeps a check word that lets most candidates be
// turned away without reading their record: it names a second window inside
// the same run of the pattern without "^" ("delta" positions after or, when
// negative, before the key window) and a hash of that window's key. Check 0:
// there is no such window (the run is the key window alone). On the corpus
// 82% of the index hits (899,189 of 1,101,356) are turned away by their check
// word alone.
inline uint32_t CheckWord(uint32_t neighbour_key, int delta) {
  if (delta == 0) return 0;
  const uint32_t code = delta > 0 ? static_cast<uint32_t>(delta) : static_cast<uint32_t>(4 - delta);
  return ((neighbour_key * 0x9E3779B1u) & ~uint32_t{15}) | code;
}
// The delta a check word names (0 for none).
inline int CheckDelta(uint32_t check) {
  const int code = static_cast<int>(check & 15);
  return code <= 4 ? code : 4 - code;
}

// The sizes of a KeyIndex, kept beside its two arrays.
struct KeyIndexParams {
  uint32_t mask = 0;
  uint32_t shift = 32;
  uint32_t size = 0;
  uint32_t has_empty_key = 0;
  uint32_t empty_key_record = kNone;
  uint32_t empty_key_check = 0;
};

struct KeySlot {
  uint32_t key;
  uint32_t check;
};

// The shift that takes a 32-bit hash to an index below `size`, a power of two.
inline uint32_t HashShift(size_t size) {
  uint32_t shift = 32;
  for (size_t c = size; c > 1; c >>= 1) --shift;
  return shift;
}

// A KeyIndex as the matcher reads it (see KeyIndex).
struct KeyIndexView {
  static constexpr size_t kNoSlot = ~size_t{0};
  Table<KeySlot> slots;
  Table<uint32_t> records;
  KeyIndexParams params;

  size_t Find(uint32_t key) const {
    if (key == 0) return params.has_empty_key ? slots.size() : kNoSlot;
    if (params.size == 0) return kNoSlot;
    for (size_t i = Home(key);; i = (i + 1) & params.mask) {
      const uint32_t found = slots[i].key;
      if (found == key) return i;
      if (found == 0) return kNoSlot;
    }
  }
  uint32_t CheckAt(size_t slot) const {
    return slot == slots.size() ? params.empty_key_check : slots[slot].check;
  }
  uint32_t RecordAt(size_t slot) const {
    return slot == slots.size() ? params.empty_key_record : records[slot];
  }
  size_t size() const { return params.size + (params.has_empty_key ? 1 : 0); }
  size_t Home(uint32_t key) const {
    return static_cast<size_t>((key * 0x9E3779B1u) >> params.shift);
  }
  // Calls visit(key, record) for every entry, in no particular order.
  template <typename Visit>
  void ForEach(Visit visit) const {
    if (params.has_empty_key) visit(0u, params.empty_key_record);
    for (size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].key != 0) visit(slots[i].key, records[i]);
    }
  }
};

// The unique-key index: at most one record per key, in an open-addressing
// table (linear probing, at most three quarters full). Each slot holds the
// key and its check word, so that probing one window of a request address,
// which mostly finds nothing or a candidate that the check word turns away,
// reads one cache line of one compact array; record numbers are kept apart.
class KeyIndex {
 public:
  static constexpr size_t kNoSlot = KeyIndexView::kNoSlot;

  KeyIndexView View() const { return {Table<KeySlot>(slots_), Table<uint32_t>(records_), params_}; }
  // The slot of `key`, or kNoSlot.
  size_t Find(uint32_t key) const { return View().Find(key); }
  uint32_t CheckAt(size_t slot) const { return View().CheckAt(slot); }
  uint32_t RecordAt(size_t slot) const { return View().RecordAt(slot); }
  bool Contains(uint32_t key) const { return Find(key) != kNoSlot; }
  template <typename Visit>
  void ForEach(Visit visit) const {
    View().ForEach(visit);
  }
  // Stores `record` under `key`, which must not be present.
  void Insert(uint32_t key, uint32_t record, uint32_t check) {
    if (key == kEmpty) {
      params_.has_empty_key = 1;
      params_.empty_key_record = record;
      params_.empty_key_check = check;
      return;
    }
    if ((params_.size + 1) * 4 > slots_.size() * 3) Grow();
    size_t i = View().Home(key);
    while (slots_[i].key != kEmpty) i = (i + 1) & params_.mask;
    slots_[i] = {key, check};
    records_[i] = record;
    ++params_.size;
  }
  size_t size() const { return View().size(); }
  void Clear() { *this = KeyIndex(); }

 private:
  // Marks a free slot; the key 0 (four zero characters) is kept aside.
  static constexpr uint32_t kEmpty = 0;

  void Grow() {
    std::vector<KeySlot> old_slots = std::move(slots_);
    std::vector<uint32_t> old_records = std::move(records_);
    const size_t capacity = old_slots.empty() ? 16 : old_slots.size() * 2;
    slots_.assign(capacity, KeySlot{kEmpty, 0});
    // A free slot's record is never read; 0 keeps every number in the table a
    // record of the set, which is what a compiled engine's check asks.
    records_.assign(capacity, 0);
    params_.mask = static_cast<uint32_t>(capacity - 1);
    params_.shift = HashShift(capacity);
    params_.size = 0;
    for (size_t i = 0; i < old_slots.size(); ++i) {
      if (old_slots[i].key != kEmpty) Insert(old_slots[i].key, old_records[i], old_slots[i].check);
    }
  }

  std::vector<KeySlot> slots_;
  std::vector<uint32_t> records_;
  KeyIndexParams params_;
};

// ---- Bit filter ----
//
// One bit per hashed key of an index: a clear bit means the index does not
// hold the key. Many windows of an address are no key of any filter; the bit
// filter turns them away before the index is probed. It grows with its keys,
// to 64 bits or more per key, up to 2^19 bits (64 KiB): about one bit in
// eleven is set for EasyList's primary index. A filter of half that size (one
// in six bits set) stays in the first-level cache but lets twice as many
// windows that are no key through to the index, whose slots lie in the
// second-level cache: on the corpus it answers more slowly (see above). The
// exception filters' index, a hundred times smaller, gets 8 KiB: with 8 bits
// per key (1 KiB) its index is probed for one window in sixteen, which put
// 0.3 µs on the p99 of the corpus.

// A bit filter as the matcher reads it: 2^(32 - shift) bits in words.
struct BitFilterView {
  // The filter without keys: one word, all clear.
  static constexpr uint64_t kNoKeys[1] = {0};
  static constexpr uint32_t kOneWordShift = 26;

  const uint64_t* words = kNoKeys;
  uint32_t shift = kOneWordShift;

  bool MayContain(uint32_t key) const {
    const uint32_t bit = Bit(key, shift);
    return (words[bit / 64] >> (bit % 64)) & 1;
  }
  size_t word_count() const { return (size_t{1} << (32 - shift)) / 64; }
  static uint32_t Bit(uint32_t key, uint32_t shift) { return (key * 0x85EBCA6Bu) >> shift; }
};

class BitFilter {
 public:
  static constexpr size_t kMinBits = size_t{1} << 12;
  static constexpr size_t kMaxBits = size_t{1} << 19;
  static constexpr size_t kBitsPerKey = 64;

  BitFilterView View() const {
    return words_.empty() ? BitFilterView() : BitFilterView{words_.data(), shift_};
  }
  // Notes `key`, which makes `count` keys in the filter's index. When they
  // outgrow the filter, it doubles and each_key(add) calls add(key) for every
  // key of the index.
  template <typename EachKey>
  void Add(uint32_t key, size_t count, EachKey each_key) {
    const size_t bits = words_.size() * 64;
    if (bits < kMaxBits && count * kBitsPerKey > bits) {
      size_t grown = std::max(bits * 2, kMinBits);
      while (grown < kMaxBits && count * kBitsPerKey > grown) grown *= 2;
      words_.assign(grown / 64, 0);
      shift_ = HashShift(grown);
      each_key([this](uint32_t other) { Set(other); });
    }
    Set(key);
  }
  void Clear() { *this = BitFilter(); }

 private:
  void Set(uint32_t key) {
    const uint32_t bit = BitFilterView::Bit(key, shift_);
    words_[bit / 64] |= uint64_t{1} << (bit % 64);
  }

  std::vector<uint64_t> words_;
  uint32_t shift_ = BitFilterView::kOneWordShift;
};

// ---- Hashed stores ----

inline uint32_t HashText(filter_text::View text, uint32_t hash = 2166136261u) {
  for (char16_t c : text) hash = (hash ^ c) * 16777619u;
  return hash;
}

inline uint32_t KeyHash(uint32_t key) {
  const uint32_t h = key * 0x9E3779B1u;
  return h ^ (h >> 15);
}

struct HashSlot {
  uint32_t hash;
  uint32_t value;
};

// A HashSlots as the lookups read it.
struct HashSlotsView {
  Table<HashSlot> slots;
  uint32_t mask = 0;
  uint32_t size = 0;

  // The value stored for the key, or kNone.
  template <typename Equal>
  uint32_t Find(uint32_t hash, Equal equal) const {
    if (size == 0) return kNone;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const HashSlot& slot = slots[i];
      if (slot.value == kNone) return kNone;
      if (slot.hash == hash && equal(slot.value)) return slot.value;
    }
  }
};

// An open-addressing table of uint32 values under 32-bit hashes; the caller
// tells whether a stored value stands for the key looked up.
class HashSlots {
 public:
  HashSlotsView View() const {
    return {Table<HashSlot>(slots_), static_cast<uint32_t>(mask_), static_cast<uint32_t>(size_)};
  }
  template <typename Equal>
  uint32_t Find(uint32_t hash, Equal equal) const {
    return View().Find(hash, equal);
  }
  // The value slot for the key, added with kNone when missing.
  template <typename Equal>
  uint32_t* FindOrAdd(uint32_t hash, Equal equal) {
    if ((size_ + 1) * 4 > slots_.size() * 3) Grow();
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      HashSlot& slot = slots_[i];
      if (slot.value == kNone) {
        slot.hash = hash;
        ++size_;
        return &slot.value;
      }
      if (slot.hash == hash && equal(slot.value)) return &slot.value;
    }
  }
  size_t size() const { return size_; }
  void Clear() { *this = HashSlots(); }

 private:
  void Grow() {
    std::vector<HashSlot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, HashSlot{0, kNone});
    mask_ = slots_.size() - 1;
    for (const HashSlot& slot : old) {
      if (slot.value == kNone) continue;
      size_t i = slot.hash & mask_;
      while (slots_[i].value != kNone) i = (i + 1) & mask_;
      slots_[i] = slot;
    }
  }
  std::vector<HashSlot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

// ---- Per-request set ----

// A set of record numbers: the matcher notes here every candidate it has
// tested for one request, so that a filter whose key occurs thousands of
// times in a long address is still tested once. Ordinary requests test a
// handful of candidates, which fit the set's own slots: a set on the stack
// costs no allocation.
class RecordSet {
 public:
  RecordSet() { Clear(); }
  RecordSet(const RecordSet&) = delete;
  RecordSet& operator=(const RecordSet&) = delete;

  // Adds `value` (not kNone). False when it was there already.
  bool Insert(uint32_t value) {
    if ((size_ + 1) * 4 > capacity_ * 3) Grow();
    for (size_t i = Home(value);; i = (i + 1) & (capacity_ - 1)) {
      if (slots_[i] == value) return false;
      if (slots_[i] == kNone) {
        slots_[i] = value;
        ++size_;
        return true;
      }
    }
  }
  bool Contains(uint32_t value) const {
    for (size_t i = Home(value);; i = (i + 1) & (capacity_ - 1)) {
      if (slots_[i] == value) return true;
      if (slots_[i] == kNone) return false;
    }
  }
  size_t size() const { return size_; }
  void Clear() {
    std::fill(slots_, slots_ + capacity_, kNone);
    size_ = 0;
  }

 private:
  static constexpr size_t kInline = 64;
  size_t Home(uint32_t value) const { return (value * 0x9E3779B1u) & (capacity_ - 1); }
  void Grow() {
    std::vector<uint32_t> values;
    values.reserve(size_);
    for (size_t i = 0; i < capacity_; ++i) {
      if (slots_[i] != kNone) values.push_back(slots_[i]);
    }
    heap_.assign(capacity_ * 2, kNone);
    slots_ = heap_.data();
    capacity_ = heap_.size();
    size_ = 0;
    for (uint32_t value : values) Insert(value);
  }

  uint32_t inline_[kInline];
  std::vector<uint32_t> heap_;
  uint32_t* slots_ = inline_;
  size_t capacity_ = kInline;
  size_t size_ = 0;
};

// A buffer of T that lives on the stack up to N elements and on the heap
// beyond: the per-request copies of an address and its window keys.
template <typename T, size_t N>
class SmallBuffer {
 public:
  SmallBuffer() = default;
  SmallBuffer(const SmallBuffer&) = delete;
  SmallBuffer& operator=(const SmallBuffer&) = delete;

  // Makes room for `count` elements (their values are unspecified).
  void resize(size_t count) {
    if (count > N && count > heap_.size()) heap_.resize(count);
    data_ = count > N ? heap_.data() : inline_;
    size_ = count;
  }
  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

 private:
  T inline_[N];
  std::vector<T> heap_;
  T* data_ = inline_;
  size_t size_ = 0;
};

// ---- Text pool ----

// A string of the engine's text pools: its offset and length in code units.
// A string whose code units all lie below 0x100 is kept in the narrow pool,
// one byte per unit; any other in the wide pool, two bytes per unit (kWide
// set in `units`). Every part of a stored string lies in its pool.
struct Span {
  static constexpr uint32_t kWide = 0x80000000u;

  uint32_t offset;
  uint32_t units;  // the length, and kWide

  size_t size() const { return units & ~kWide; }
  bool wide() const { return (units & kWide) != 0; }
  // The part of `count` units at `at` (inside this string).
  Span Part(size_t at, size_t count) const {
    return {offset + static_cast<uint32_t>(at), static_cast<uint32_t>(count) | (units & kWide)};
  }
};

}  // namespace veloxa
