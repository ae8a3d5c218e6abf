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
#include "filter/key_tables.h"
#include "filter/plugin_filter.h"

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
  // Where the host name starts in the address, and how many code units of it
  // ("www.", "www2." or "www3.") `host` and `host_written` lost.
  size_t host_at = 0;
  size_t host_prefix = 0;
  size_t host_prefix_written = 0;
  View page_domain;
  // The host name of the page's address, lower case, "www." kept; empty when
  // unknown. Only names that hold "www." (or "www1.", "www2.") are compared
  // with it: the page domain has lost those.
  View page_host;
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

// Fills everything but page_domain, page_host and content_type.
void PrepareRequest(View address, MatchRequest* request);

// True iff `name` holds "www.", "www1." or "www2.", the parts GetDomain
// removes from page domains: such a name is compared with the page's host.
bool IsWwwName(View name);

// True iff the page is `name` or lies under it: its host when `name` is a
// www name and the host is known, else its domain.
bool IsPageUnder(View page_domain, View page_host, View name);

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

// An element-hiding filter as the stores keep it. Tag, id and class lie one
// after the other in the arena; the line is kept for naming the filter that
// hid an element.
struct HideRecord {
  View text;
  uint16_t file;  // into Index::file_names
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
  bool AddHideRecord(View line, const ParsedHide& parsed, uint16_t file);
  bool MakeHideRecord(View line, const ParsedHide& parsed, uint16_t file, HideRecord* record);
  // The record under (tag, id) in the id store, or kNone; likewise for the
  // class store.
  uint32_t FindById(View tag, View id) const;
  uint32_t FindByClass(View tag, View class_name) const;

  // The first record of `set` that matches, in index order, or kNone.
  // Each record is tested at most once per call (`tested` notes them), so
  // the cost grows with the address and the distinct candidates, not with
  // how often a key repeats.
  uint32_t FindMatch(int set, const MatchRequest& request, RecordSet* tested) const;
  // True iff some record of `set` matches (FindMatch(...) != kNone), found
  // without keeping to the index order.
  bool HasMatch(int set, const MatchRequest& request, RecordSet* tested) const;
  bool IsMatch(const FilterRecord& record, const MatchRequest& request) const;

  // The first record that selects the element, in lookup order, or kNone.
  uint32_t FindHideRecord(View tag, DomElement& element, View page_domain, View page_host) const;
  bool IsElementMatch(const HideRecord& record, DomElement& element, View page_domain,
                      View page_host) const;

  CFilter ToCFilter(int set, const FilterRecord& record) const;
};

// Position of the first match of `piece` in `address` at or after `start`, or
// -1 ("^" matches one separator or the end of the address). With
// `last_start`, only a match that starts there at the latest is found.
int FindPieceIn(View address, View piece, size_t start, size_t last_start = View::npos);

}  // namespace veloxa
