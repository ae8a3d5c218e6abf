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
//   arena (TextArena)            heap 12,326 KiB            heap 9,761 KiB
//                                parse 128 ms               parse 79 ms
//
// Everything here is a plain value table: no locks (the engine's data lock
// guards them) and no knowledge of filters beyond 32-bit keys, record numbers
// and UTF-16 text.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "filter/filter_text.h"

namespace veloxa {

// "No record": the free value of every table here.
constexpr uint32_t kNone = 0xFFFFFFFF;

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

// The unique-key index: at most one record per key, in an open-addressing
// table (linear probing, at most three quarters full). Each slot holds the
// key and its check word, so that probing one window of a request address,
// which mostly finds nothing or a candidate that the check word turns away,
// reads one cache line of one compact array; record numbers are kept apart.
class KeyIndex {
 public:
  static constexpr size_t kNoSlot = ~size_t{0};

  // The slot of `key`, or kNoSlot.
  size_t Find(uint32_t key) const {
    if (key == kEmpty) return has_empty_key_ ? slots_.size() : kNoSlot;
    if (size_ == 0) return kNoSlot;
    for (size_t i = Home(key);; i = (i + 1) & mask_) {
      const uint32_t found = slots_[i].key;
      if (found == key) return i;
      if (found == kEmpty) return kNoSlot;
    }
  }
  uint32_t CheckAt(size_t slot) const {
    return slot == slots_.size() ? empty_key_check_ : slots_[slot].check;
  }
  uint32_t RecordAt(size_t slot) const {
    return slot == slots_.size() ? empty_key_record_ : records_[slot];
  }
  bool Contains(uint32_t key) const { return Find(key) != kNoSlot; }
  // Stores `record` under `key`, which must not be present.
  void Insert(uint32_t key, uint32_t record, uint32_t check) {
    if (key == kEmpty) {
      has_empty_key_ = true;
      empty_key_record_ = record;
      empty_key_check_ = check;
      return;
    }
    if ((size_ + 1) * 4 > slots_.size() * 3) Grow();
    size_t i = Home(key);
    while (slots_[i].key != kEmpty) i = (i + 1) & mask_;
    slots_[i] = {key, check};
    records_[i] = record;
    ++size_;
  }
  size_t size() const { return size_ + (has_empty_key_ ? 1 : 0); }
  // Calls visit(key, record) for every entry, in no particular order.
  template <typename Visit>
  void ForEach(Visit visit) const {
    if (has_empty_key_) visit(kEmpty, empty_key_record_);
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].key != kEmpty) visit(slots_[i].key, records_[i]);
    }
  }
  void Clear() { *this = KeyIndex(); }

 private:
  // Marks a free slot; the key 0 (four zero characters) is kept aside.
  static constexpr uint32_t kEmpty = 0;
  struct Slot {
    uint32_t key;
    uint32_t check;
  };

  size_t Home(uint32_t key) const { return static_cast<size_t>((key * 0x9E3779B1u) >> shift_); }
  void Grow() {
    std::vector<Slot> old_slots = std::move(slots_);
    std::vector<uint32_t> old_records = std::move(records_);
    const size_t capacity = old_slots.empty() ? 16 : old_slots.size() * 2;
    slots_.assign(capacity, Slot{kEmpty, 0});
    records_.assign(capacity, kNone);
    mask_ = capacity - 1;
    shift_ = 32;
    for (size_t c = capacity; c > 1; c >>= 1) --shift_;
    size_ = 0;
    for (size_t i = 0; i < old_slots.size(); ++i) {
      if (old_slots[i].key != kEmpty) Insert(old_slots[i].key, old_records[i], old_slots[i].check);
    }
  }

  std::vector<Slot> slots_;
  std::vector<uint32_t> records_;
  size_t mask_ = 0;
  int shift_ = 32;
  size_t size_ = 0;
  bool has_empty_key_ = false;
  uint32_t empty_key_record_ = kNone;
  uint32_t empty_key_check_ = 0;
};

// ---- Bit filter ----
//
// One bit per hashed key of an index: a clear bit means the index does not
// hold the key. Many windows of an address are no key of any filter; the
// 32 KiB filter of the primary index (2^18 bits, about one in six set for
// EasyList) stays in the first-level cache and turns them away before the
// index is probed: on the corpus 60% of the windows (1,935,725 of 3,213,595)
// never reach an index.
template <int kBits>
class KeyFilter {
 public:
  bool MayContain(uint32_t key) const {
    const uint32_t bit = Bit(key);
    return (bits_[bit / 64] >> (bit % 64)) & 1;
  }
  void Add(uint32_t key) {
    const uint32_t bit = Bit(key);
    bits_[bit / 64] |= uint64_t{1} << (bit % 64);
  }
  void Clear() { bits_.fill(0); }

 private:
  static uint32_t Bit(uint32_t key) { return (key * 0x85EBCA6Bu) >> (32 - kBits); }
  std::array<uint64_t, (1u << kBits) / 64> bits_{};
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

// An open-addressing table of uint32 values under 32-bit hashes; the caller
// tells whether a stored value stands for the key looked up.
class HashSlots {
 public:
  // The value stored for the key, or kNone.
  template <typename Equal>
  uint32_t Find(uint32_t hash, Equal equal) const {
    if (size_ == 0) return kNone;
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.value == kNone) return kNone;
      if (slot.hash == hash && equal(slot.value)) return slot.value;
    }
  }
  // The value slot for the key, added with kNone when missing.
  template <typename Equal>
  uint32_t* FindOrAdd(uint32_t hash, Equal equal) {
    if ((size_ + 1) * 4 > slots_.size() * 3) Grow();
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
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
  struct Slot {
    uint32_t hash;
    uint32_t value;
  };
  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{0, kNone});
    mask_ = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.value == kNone) continue;
      size_t i = slot.hash & mask_;
      while (slots_[i].value != kNone) i = (i + 1) & mask_;
      slots_[i] = slot;
    }
  }
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

// ---- Per-request set ----

// A set of record numbers that is emptied in time proportional to what it
// holds: the matcher notes here every candidate it has tested for one
// request, so that a filter whose key occurs thousands of times in a long
// address is still tested once. Ordinary requests test a handful of
// candidates, so the set stays small and its memory is reused from request
// to request.
class RecordSet {
 public:
  // Adds `value` (not kNone). False when it was there already.
  bool Insert(uint32_t value) {
    if ((used_.size() + 1) * 4 > slots_.size() * 3) Grow();
    for (size_t i = Home(value);; i = (i + 1) & mask_) {
      if (slots_[i] == value) return false;
      if (slots_[i] == kNone) {
        slots_[i] = value;
        used_.push_back(static_cast<uint32_t>(i));
        return true;
      }
    }
  }
  bool Contains(uint32_t value) const {
    if (used_.empty()) return false;
    for (size_t i = Home(value);; i = (i + 1) & mask_) {
      if (slots_[i] == value) return true;
      if (slots_[i] == kNone) return false;
    }
  }
  size_t size() const { return used_.size(); }
  void Clear() {
    for (uint32_t slot : used_) slots_[slot] = kNone;
    used_.clear();
  }

 private:
  size_t Home(uint32_t value) const { return (value * 0x9E3779B1u) & mask_; }
  void Grow() {
    std::vector<uint32_t> values;
    values.reserve(used_.size());
    for (uint32_t slot : used_) values.push_back(slots_[slot]);
    slots_.assign(slots_.empty() ? 16 : slots_.size() * 2, kNone);
    mask_ = slots_.size() - 1;
    used_.clear();
    for (uint32_t value : values) Insert(value);
  }

  std::vector<uint32_t> slots_;
  std::vector<uint32_t> used_;  // the slots in use
  size_t mask_ = 0;
};

// ---- Arena ----

// Append-only storage for the engine's strings. Views into it stay valid until
// the arena is destroyed or cleared, so the index can hold 16-byte views
// instead of strings, and thousands of short strings cost no allocation each.
class TextArena {
 public:
  TextArena() = default;
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;

  // A stable copy of `text`.
  filter_text::View Store(filter_text::View text) {
    if (text.empty()) return filter_text::View();
    if (text.size() > kBlockSize / 4) {
      // Large strings get a block of their own, so blocks are not wasted.
      big_.emplace_back(new char16_t[text.size()]);
      std::copy(text.begin(), text.end(), big_.back().get());
      return filter_text::View(big_.back().get(), text.size());
    }
    if (blocks_.empty() || used_ + text.size() > kBlockSize) {
      blocks_.emplace_back(new char16_t[kBlockSize]);  // not zeroed: written before read
      used_ = 0;
    }
    char16_t* target = blocks_.back().get() + used_;
    std::copy(text.begin(), text.end(), target);
    used_ += text.size();
    return filter_text::View(target, text.size());
  }

  void Clear() {
    blocks_.clear();
    big_.clear();
    used_ = 0;
  }

 private:
  static constexpr size_t kBlockSize = 32 * 1024;  // code units
  std::vector<std::unique_ptr<char16_t[]>> blocks_;
  std::vector<std::unique_ptr<char16_t[]>> big_;
  size_t used_ = 0;
};

}  // namespace veloxa
