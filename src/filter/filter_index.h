// The engine's internal layout, shared by the parser (filter_parser.cpp,
// element_hiding.cpp) and the matcher (filter_matcher.cpp).
//
// The strings of the filters live in a TextArena. A blocking or exception
// filter keeps its line there, and its pieces and domains are views into it;
// only a piece that the matcher needs lower-cased (the filter is not
// "match-case") is stored a second time. The filter itself is a 40-byte
// record; the key index maps keys to record numbers. An element-hiding filter
// keeps only what its answers need: tag, id, class, excluded domains and
// attribute conditions.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "filter/filter_text.h"
#include "filter/plugin_filter.h"
#include "filter/text_arena.h"

namespace veloxa {

using filter_text::Text;
using filter_text::View;

// ---- Blocking and exception filters ----

enum FilterFlags : uint8_t {
  kMatchCase = 1,
  kFirstPartyOnly = 2,
  kThirdPartyOnly = 4,
  kStartAnchor = 8,
  kHostAnchor = 16,
  kEndAnchor = 32,
};

// A filter line taken apart; views point into the parsed line.
struct ParsedFilter {
  uint32_t content_types = CONTENT_TYPE_ANY;
  uint8_t flags = 0;
  std::vector<View> pieces;
  std::vector<View> include_domains;
  std::vector<View> exclude_domains;

  void Reset() {
    content_types = CONTENT_TYPE_ANY;
    flags = 0;
    pieces.clear();
    include_domains.clear();
    exclude_domains.clear();
  }
};

// Parses one blocking line or one exception line without "@@". False when the
// line has an unknown option or no piece.
bool ParseFilterLine(View line, ParsedFilter* parsed);

constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint16_t kUnknownPiece = 0xFFFF;

struct FilterRecord {
  View text;               // the line, in the arena
  uint32_t content_types;  // CONTENT_TYPE_ANY: no restriction
  uint32_t first_piece;    // into Index::pieces
  uint32_t domains;        // into Index::domain_lists, or kNone
  uint16_t piece_count;
  uint16_t file;  // into Index::file_names
  uint8_t flags;  // FilterFlags
  // Where the key window lies: piece number (kUnknownPiece for unkeyed
  // records, and for runs too long to describe here) and offset in that
  // piece; the run without "^" around it starts run_lead code units before
  // it and is run_length long.
  uint8_t run_lead;
  uint16_t key_piece;
  uint16_t key_offset;
  uint16_t run_length;
};
static_assert(sizeof(FilterRecord) <= 40, "records are kept by the ten thousand");

struct DomainLists {
  std::vector<View> include;
  std::vector<View> exclude;
};

// Beside each key the index keeps a check word that lets most candidates be
// turned away without reading their record: it names a second window inside
// the same run of the pattern without "^" ("delta" positions after or, when
// negative, before the key window) and a hash of that window's key. Check 0:
// there is no such window (the run is the key window alone).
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

inline uint32_t HashText(View text, uint32_t hash = 2166136261u) {
  for (char16_t c : text) hash = (hash ^ c) * 16777619u;
  return hash;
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

// One bit per hashed key of an index: a clear bit means the index does not
// hold the key. Small enough to stay in the first-level cache.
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

struct UnkeyedFilter {
  uint32_t record;
  // The key of one window of the pattern (lower-cased), which a matching
  // address therefore has somewhere; has_window false when the pattern has
  // no window.
  uint32_t window_key;
  bool has_window;
};

struct UnkeyedLink {
  uint32_t unkeyed;  // into FilterSet::unkeyed
  uint32_t next;     // into FilterSet::unkeyed_chain, or kNone
};

inline uint32_t KeyHash(uint32_t key) {
  const uint32_t h = key * 0x9E3779B1u;
  return h ^ (h >> 15);
}

struct FilterSet {
  std::vector<FilterRecord> records;
  KeyIndex primary;
  KeyIndex secondary;
  KeyFilter<18> primary_keys;
  KeyFilter<12> secondary_keys;
  std::vector<UnkeyedFilter> unkeyed;  // in list order
  // The unkeyed filters by the window key they need (a list through
  // unkeyed_chain), and those without a window.
  KeyFilter<12> unkeyed_keys;
  HashSlots unkeyed_by_key;
  std::vector<UnkeyedLink> unkeyed_chain;
  std::vector<uint32_t> unkeyed_without_window;

  void AddUnkeyed(const UnkeyedFilter& filter);
};

// What the matcher derives from a request once.
struct MatchRequest {
  View address;       // trimmed, as given
  Text lower;         // lower-cased address
  Text host;          // request host, lower-cased ("www." removed)
  Text host_written;  // request host as written ("www." removed), for "match-case"
  View page_domain;
  uint32_t content_type = CONTENT_TYPE_ANY;
  // Key of every four-character window of `lower`, from position 0; the
  // index is searched from key_start on.
  std::vector<uint32_t> keys;
  size_t key_start = 0;
  // One bit per hashed key of the windows before key_start (KeyBit).
  uint64_t prefix_key_bits = 0;
};

inline uint32_t KeyBit(uint32_t key, int bits) {
  return (key * 0x2545F491u) >> (32 - bits);
}

// Fills everything but page_domain and content_type.
void PrepareRequest(View address, MatchRequest* request);

// ---- Element hiding ----

enum class AttrCompare : uint8_t { kEquals, kStartsWith, kEndsWith, kContains, kExists };

struct AttrSelectorRecord {
  AttrCompare compare;
  bool is_style;
  bool is_id;
  bool is_class;
  View name;
  View value;
};

// An element-hiding line taken apart (owns its strings).
struct ParsedHide {
  Text tag;
  Text id;
  Text class_name;
  bool domain_bound = false;
  std::vector<Text> domains;           // domain-bound: the names to store under
  std::vector<Text> excluded_domains;  // global with exclusions
  struct Selector {
    AttrCompare compare;
    bool is_style;
    bool is_id;
    bool is_class;
    Text name;
    Text value;
  };
  std::vector<Selector> selectors;
};

// Parses one element-hiding line. False when the line is dropped.
bool ParseHideLine(View line, ParsedHide* parsed);

// An element-hiding filter as the stores keep it (its line is not kept: no
// answer depends on it). Tag, id and class lie one after the other in the
// arena.
struct HideRecord {
  const char16_t* strings;
  uint16_t tag_length;
  uint16_t id_length;
  uint16_t class_length;
  uint16_t excluded_count;
  uint32_t first_excluded;  // into Index::hide_excluded
  uint32_t first_selector;  // into Index::hide_selectors
  uint16_t selector_count;
  // The next global filter stored under the same key (insertion order), or
  // kNone: every filter of a key applies.
  uint32_t next_same_key = kNone;

  View tag() const { return View(strings, tag_length); }
  View id() const { return View(strings + tag_length, id_length); }
  View class_name() const { return View(strings + tag_length + id_length, class_length); }
};

// The filters bound to one domain, in insertion order (a list through
// Index::hide_domain_entries).
struct HideDomain {
  View name;
  uint32_t first_entry;
  uint32_t last_entry;
};
struct HideDomainEntry {
  uint32_t record;
  uint32_t next;  // kNone at the end
};

// ---- The whole engine ----

struct CPluginFilter::Index {
  TextArena arena;
  std::vector<std::wstring> file_names;

  std::array<FilterSet, 2> sets;
  std::vector<View> pieces;  // match form: lower-cased unless the filter is "match-case"
  std::vector<DomainLists> domain_lists;

  std::vector<HideRecord> hides;
  std::vector<View> hide_excluded;
  std::vector<AttrSelectorRecord> hide_selectors;
  HashSlots hide_id_store;      // (tag, id) to record
  HashSlots hide_class_store;   // (tag, class) to record
  HashSlots hide_tag_store;     // tag to record
  HashSlots hide_domain_store;  // domain name to index into hide_domains
  std::vector<HideDomain> hide_domains;
  std::vector<HideDomainEntry> hide_domain_entries;

  // Scratch space of the parser.
  ParsedFilter parsed;

  void Clear();
  // Gives back the spare capacity of the growing arrays (after a list).
  void ShrinkToFit();
  uint16_t FileIndex(const std::wstring& file_name);

  // Stores a parsed filter of `line` in `set`, choosing its key. Returns the
  // record number.
  uint32_t AddFilterRecord(int set, View line, const ParsedFilter& parsed, uint16_t file);
  // The check word of a record whose key window is chosen.
  uint32_t KeyCheck(const FilterRecord& record) const;
  // Stores a record without indexing it (for a single filter matched alone).
  FilterRecord MakeRecord(View line, const ParsedFilter& parsed, uint16_t file);
  // Stores a parsed element-hiding filter of `line`.
  // False when the filter's strings are too long to be kept.
  bool AddHideRecord(const ParsedHide& parsed);
  bool MakeHideRecord(const ParsedHide& parsed, HideRecord* record);
  // The record under (tag, id) in the id store, or kNone; likewise for the
  // class store.
  uint32_t FindById(View tag, View id) const;
  uint32_t FindByClass(View tag, View class_name) const;

  // The first record of `set` that matches, in index order, or kNone.
  uint32_t FindMatch(int set, const MatchRequest& request) const;
  // True iff some record of `set` matches (FindMatch(...) != kNone), found
  // without keeping to the index order.
  bool HasMatch(int set, const MatchRequest& request) const;
  bool IsMatch(const FilterRecord& record, const MatchRequest& request) const;

  bool IsElementHidden(View tag, DomElement& element, View page_domain) const;
  bool IsElementMatch(const HideRecord& record, DomElement& element, View page_domain) const;

  CFilter ToCFilter(int set, const FilterRecord& record) const;
};

// Position of the first match of `piece` in `address` at or after `start`, or
// -1 ("^" matches one separator or the end of the address).
int FindPieceIn(View address, View piece, size_t start);

}  // namespace veloxa
