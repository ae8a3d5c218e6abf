// The engine's internal layout, shared by the parser (filter_parser.cpp,
// element_hiding.cpp) and the matcher (filter_matcher.cpp).
//
// Every string of every filter lives once in a TextArena: a filter's text, and
// views into it for its pieces, domains, tags, ids and classes. Only where the
// matcher needs a different form (a lower-cased piece of a filter that is not
// "match-case", a lower-cased tag or domain list) is a second copy stored. A
// blocking or exception filter is a 40-byte record; the key index maps keys to
// record numbers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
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

struct FilterRecord {
  View text;               // the line, in the arena
  uint32_t content_types;  // CONTENT_TYPE_ANY: no restriction
  uint32_t first_piece;    // into Index::pieces
  uint32_t domains;        // into Index::domain_lists, or kNone
  uint16_t piece_count;
  uint16_t file;  // into Index::file_names
  uint8_t flags;  // FilterFlags
};

struct DomainLists {
  std::vector<View> include;
  std::vector<View> exclude;
};

// The unique-key index: at most one record per key. A bit per hashed key
// answers most absent keys without touching the map.
class KeyIndex {
 public:
  KeyIndex() = default;

  // The record stored under `key`, or kNone.
  uint32_t Find(uint32_t key) const {
    if (!MayContain(key)) return kNone;
    auto found = map_.find(key);
    return found == map_.end() ? kNone : found->second;
  }
  bool Contains(uint32_t key) const { return Find(key) != kNone; }
  void Insert(uint32_t key, uint32_t record) {
    map_.emplace(key, record);
    if (bits_.empty()) bits_.assign(kBits / 64, 0);
    const uint32_t bit = Bit(key);
    bits_[bit / 64] |= uint64_t{1} << (bit % 64);
  }
  size_t size() const { return map_.size(); }
  const std::unordered_map<uint32_t, uint32_t>& map() const { return map_; }
  void Clear() {
    map_.clear();
    bits_.clear();
    bits_.shrink_to_fit();
  }

 private:
  static constexpr uint32_t kBits = 1u << 20;
  static uint32_t Bit(uint32_t key) { return (key * 0x9E3779B1u) >> 12; }
  bool MayContain(uint32_t key) const {
    if (bits_.empty()) return false;
    const uint32_t bit = Bit(key);
    return (bits_[bit / 64] >> (bit % 64)) & 1;
  }

  std::unordered_map<uint32_t, uint32_t> map_;
  std::vector<uint64_t> bits_;
};

struct FilterSet {
  std::vector<FilterRecord> records;
  KeyIndex primary;
  KeyIndex secondary;
  std::vector<uint32_t> unkeyed;
};

// What the matcher derives from a request once.
struct MatchRequest {
  View address;       // trimmed, as given
  Text lower;         // lower-cased address
  Text host;          // request host, lower-cased ("www." removed)
  Text host_written;  // request host as written ("www." removed), for "match-case"
  View page_domain;
  uint32_t content_type = CONTENT_TYPE_ANY;
  std::vector<uint32_t> keys;  // key of every window of `lower`, from its key start
};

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

struct HideRecord {
  View text;
  View tag;
  View id;
  View class_name;
  uint32_t first_excluded;  // into Index::hide_excluded
  uint32_t first_selector;  // into Index::hide_selectors
  uint16_t excluded_count;
  uint16_t selector_count;
  uint16_t file;
};

struct PairKey {
  View first;
  View second;
  bool operator==(const PairKey& other) const {
    return first == other.first && second == other.second;
  }
};
struct PairKeyHash {
  size_t operator()(const PairKey& key) const {
    const std::hash<View> hash;
    return hash(key.first) * 31 + hash(key.second);
  }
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
  std::unordered_map<PairKey, uint32_t, PairKeyHash> hide_id_store;
  std::unordered_map<PairKey, uint32_t, PairKeyHash> hide_class_store;
  std::unordered_map<View, uint32_t> hide_tag_store;
  std::unordered_map<View, std::vector<uint32_t>> hide_domain_store;
  size_t hide_domain_entries = 0;

  // Scratch space of the parser.
  ParsedFilter parsed;
  std::vector<uint32_t> window_keys;

  void Clear();
  uint16_t FileIndex(const std::wstring& file_name);

  // Stores a parsed filter of `line` in `set`, choosing its key. Returns the
  // record number.
  uint32_t AddFilterRecord(int set, View line, const ParsedFilter& parsed, uint16_t file);
  // Stores a record without indexing it (for a single filter matched alone).
  FilterRecord MakeRecord(View line, const ParsedFilter& parsed, uint16_t file);
  // Stores a parsed element-hiding filter of `line`.
  void AddHideRecord(View line, const ParsedHide& parsed, uint16_t file);
  HideRecord MakeHideRecord(View line, const ParsedHide& parsed, uint16_t file);

  // The first record of `set` that matches, or kNone.
  uint32_t FindMatch(int set, const MatchRequest& request) const;
  bool IsMatch(const FilterRecord& record, const MatchRequest& request) const;

  bool IsElementHidden(View tag, DomElement& element, View page_domain) const;
  bool IsElementMatch(const HideRecord& record, DomElement& element, View page_domain) const;

  CFilter ToCFilter(int set, const FilterRecord& record) const;
};

// Position of the first match of `piece` in `address` at or after `start`, or
// -1 ("^" matches one separator or the end of the address).
int FindPieceIn(View address, View piece, size_t start);

}  // namespace veloxa
