// The engine's internal layout, shared by the parser (filter_parser.cpp,
// element_hiding.cpp), the matcher (filter_matcher.cpp) and the compiled form
// (compiled_filter.cpp).
//
// Everything the answers read is a flat table of fixed-size records that
// name their strings by offset into the text pools (Span): a built
// engine keeps the tables in vectors while it is filled, and a compiled
// engine reads the same tables straight out of a mapped file. FilterTables
// holds the views of the tables that every answer goes through, so a parsed
// and a mapped engine answer by the same code.
//
// A blocking or exception filter keeps its line in the pool, and its pieces
// and domains are spans of it; only a piece that the matcher needs
// lower-cased (the filter is not "match-case") is stored a second time,
// right after the line. A filter of one piece (nearly all) names it in its
// record; the pieces of others are listed apart. An element-hiding filter
// keeps its line, its tag, id and class, excluded domains and attribute
// conditions; one with a full CSS selector keeps one record per selector of
// its list, each naming the selector text, and the key of that selector as
// its tag, id or class. A hiding exception keeps its line, its selector text
// and its domains.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filter/css_selector.h"
#include "filter/filter_text.h"
#include "filter/key_tables.h"
#include "filter/plugin_filter.h"

namespace veloxa {

using filter_text::NarrowView;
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
  // How a FilterRecord is kept (not options of the line).
  kInlinePiece = 64,  // `pieces` names the only piece
};

// A record keeps its content-type mask in 16 bits: the types a request can
// carry within CONTENT_TYPE_ANY keep their bits, and the types outside it
// take three bits that no type uses within it. A request's type goes through
// the same mapping, so a record applies to a request iff their record types
// meet: a filter without types (CONTENT_TYPE_ANY) applies to every request
// within CONTENT_TYPE_ANY and to no popup, and a request of no determined
// type (CONTENT_TYPE_ANY) to every filter that names a type within it.
constexpr uint32_t kRequestTypeBits =
    CONTENT_TYPE_OTHER | CONTENT_TYPE_SCRIPT | CONTENT_TYPE_IMAGE | CONTENT_TYPE_STYLESHEET |
    CONTENT_TYPE_OBJECT | CONTENT_TYPE_SUBDOCUMENT | CONTENT_TYPE_DOCUMENT |
    CONTENT_TYPE_BACKGROUND | CONTENT_TYPE_XMLHTTPREQUEST | CONTENT_TYPE_OBJECT_SUBREQUEST;
constexpr uint16_t kRecordPopup = 128;
constexpr uint16_t kRecordElemhide = 512;
constexpr uint16_t kRecordGenerichide = 1024;
static_assert(((kRecordPopup | kRecordElemhide | kRecordGenerichide) & kRequestTypeBits) == 0,
              "the bits of the types outside CONTENT_TYPE_ANY are free within it");

constexpr uint16_t RecordTypes(uint32_t content_types) {
  return static_cast<uint16_t>(
      (content_types & kRequestTypeBits) |
      ((content_types & CONTENT_TYPE_POPUP) ? kRecordPopup : 0) |
      ((content_types & CONTENT_TYPE_ELEMHIDE) ? kRecordElemhide : 0) |
      ((content_types & CONTENT_TYPE_GENERICHIDE) ? kRecordGenerichide : 0));
}

// A filter line taken apart; views point into the parsed line.
struct ParsedFilter {
  uint32_t content_types = CONTENT_TYPE_ANY;
  uint8_t flags = 0;
  std::vector<View> pieces;
  std::vector<View> include_domains;
  std::vector<View> exclude_domains;
  // Why ParseFilterLine refused the line (a short English phrase, such as
  // "unknown option \"rewrite\""); empty while it is usable.
  std::string drop_reason;

  void Reset() {
    content_types = CONTENT_TYPE_ANY;
    flags = 0;
    pieces.clear();
    include_domains.clear();
    exclude_domains.clear();
    drop_reason.clear();
  }
};

// Parses one blocking line or one exception line without "@@". False when the
// line has an unknown option or no piece.
bool ParseFilterLine(View line, ParsedFilter* parsed);

constexpr uint8_t kUnknownPiece = 0xFF;

struct FilterRecord {
  Span text;  // the line
  // With kInlinePiece the only piece, in the pool of `text`, of a filter
  // without "$domain=": its offset from the start of `text` (low 16 bits) and
  // its length (high 16 bits). Else its entry in piece_lists.
  uint32_t pieces;
  // RecordTypes of the filter's content-type mask.
  uint16_t content_types;
  // Where the key window lies: piece number (kUnknownPiece for unkeyed
  // records, and where the run lies too far into its piece or is too long to
  // describe here); the run without "^" around it starts run_begin code units
  // into the piece and is run_length long, and the key window starts
  // run_lead code units into the run.
  uint16_t run_length;
  uint8_t flags;  // FilterFlags
  uint8_t key_piece;
  uint8_t run_begin;
  uint8_t run_lead;

  // True iff the filter applies to requests of `request_types` (RecordTypes
  // of the request's content type).
  bool AppliesTo(uint16_t request_types) const { return (content_types & request_types) != 0; }
};
static_assert(sizeof(FilterRecord) == 20, "records are kept by the ten thousand");

// The pieces (in Index::pieces) and "$domain=" names of a filter that its
// record does not name itself.
struct PieceList {
  uint32_t first;
  uint32_t count;
  uint32_t domains;  // into domain_lists, or kNone
};

// The records of a set from `first_record` on (up to the next run) came from
// the list `file` (into file_names).
struct FileRun {
  uint32_t first_record;
  uint32_t file;
};

// The "$domain=" names of one filter, in domain_names.
struct DomainLists {
  uint32_t first_include;
  uint32_t include_count;
  uint32_t first_exclude;
  uint32_t exclude_count;
};

struct UnkeyedFilter {
  uint32_t record;
  // The key of one window of the pattern (lower-cased), which a matching
  // address therefore has somewhere; has_window false when the pattern has
  // no window.
  uint32_t window_key;
  uint32_t has_window;
};

struct UnkeyedLink {
  uint32_t unkeyed;  // into FilterSet::unkeyed
  uint32_t next;     // into FilterSet::unkeyed_chain, or kNone
};

// One filter set while it is filled.
struct FilterSet {
  PlainArray<FilterRecord> records;
  PlainArray<FileRun> files;
  KeyIndex primary;
  KeyIndex secondary;
  BitFilter primary_keys;
  BitFilter secondary_keys;
  PlainArray<UnkeyedFilter> unkeyed;  // in list order
  // The unkeyed filters by the window key they need (a list through
  // unkeyed_chain), and those without a window.
  BitFilter unkeyed_keys;
  HashSlots unkeyed_by_key;
  PlainArray<UnkeyedLink> unkeyed_chain;
  PlainArray<uint32_t> unkeyed_without_window;

  void AddUnkeyed(const UnkeyedFilter& filter);
};

// One filter set as the matcher reads it.
struct FilterSetTables {
  Table<FilterRecord> records;
  Table<FileRun> files;
  KeyIndexView primary;
  KeyIndexView secondary;
  BitFilterView primary_keys;
  BitFilterView secondary_keys;
  Table<UnkeyedFilter> unkeyed;
  BitFilterView unkeyed_keys;
  HashSlotsView unkeyed_by_key;
  Table<UnkeyedLink> unkeyed_chain;
  Table<uint32_t> unkeyed_without_window;
};

// What the matcher derives from a request once.
struct MatchRequest {
  View address;       // trimmed, as given
  View lower;         // lower-cased address (in lower_buffer)
  View host;          // request host, lower-cased ("www." removed)
  View host_written;  // request host as written ("www." removed), for "match-case"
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
  // Key of every four-character window of `lower`, from position 0: the
  // scheme and its "://" included, since a pattern may span them ("://ads.",
  // "|http", "/googleads." at the host's start).
  SmallBuffer<uint32_t, 512> keys;
  SmallBuffer<char16_t, 512> lower_buffer;
};

// Fills everything but page_domain, page_host and content_type.
void PrepareRequest(View address, MatchRequest* request);

// True iff `name` holds "www.", "www1." or "www2.", the parts GetDomain
// removes from page domains: such a name is compared with the page's host.
template <typename Name>
bool IsWwwName(const Name& name) {
  return filter_text::FindText(name, View(u"www.")) != View::npos ||
         filter_text::FindText(name, View(u"www1.")) != View::npos ||
         filter_text::FindText(name, View(u"www2.")) != View::npos;
}

template <typename Name>
bool IsSameOrSubdomain(View name, const Name& parent) {
  return filter_text::SameText(name, parent) || filter_text::IsSubdomainOf(name, parent);
}

// True iff the page is `name` or lies under it: its host when `name` is a
// www name and the host is known, else its domain.
template <typename Name>
bool IsPageUnder(View page_domain, View page_host, const Name& name) {
  if (!page_host.empty() && IsWwwName(name)) return IsSameOrSubdomain(page_host, name);
  return IsSameOrSubdomain(page_domain, name);
}

// ---- Lines of the lists ----

// How many filter lines (neither blank, nor "!" comments, nor "[...]"
// headers) one list gave the engine, and how many of them it keeps; one per
// entry of file_names.
struct ListLines {
  uint32_t read;
  uint32_t used;
};

// How many lines of the list `file` were dropped for one reason.
struct DroppedLines {
  uint32_t file;  // into file_names
  uint32_t count;
  Span reason;  // the drop reason, ASCII
};

// ---- Element hiding ----

enum class AttrCompare : uint8_t { kEquals, kStartsWith, kEndsWith, kContains, kExists };

struct AttrSelectorRecord {
  AttrCompare compare;
  uint8_t is_style;
  uint8_t is_id;
  uint8_t is_class;
  Span name;
  Span value;
};

// An element-hiding line taken apart. It owns its strings but for the
// domain names, which are parts of domain_text (as ParseHideLine fills it)
// or of text the caller keeps.
struct ParsedHide {
  Text tag;
  Text id;
  Text class_name;
  bool domain_bound = false;
  Text domain_text;                    // the line's domain list, lower-cased
  std::vector<View> domains;           // domain-bound: the names to store under
  std::vector<View> excluded_domains;  // global with exclusions
  struct Selector {
    AttrCompare compare;
    bool is_style;
    bool is_id;
    bool is_class;
    Text name;
    Text value;
  };
  std::vector<Selector> selectors;
  // A line whose selector is more than the forms above ("div > .ad",
  // "a:-abp-has(img)", "#?#" lines): the selectors of its list, and its
  // selector text as written (a part of the line).
  std::vector<ComplexSelector> complex;
  View selector_text;
  // A hiding exception ("#@#"): the filters whose selector text is
  // selector_text are not applied on its domains (all pages without any).
  bool exception = false;
  // Why ParseHideLine refused the line (a short English phrase, such as
  // "selector: unsupported pseudo-class :xpath"); empty while it is usable.
  std::string drop_reason;

  // Empties it, keeping the capacity of its strings and lists.
  void Reset() {
    drop_reason.clear();
    complex.clear();
    selector_text = View();
    exception = false;
    tag.clear();
    id.clear();
    class_name.clear();
    domain_bound = false;
    domain_text.clear();
    domains.clear();
    excluded_domains.clear();
    selectors.clear();
  }
};

// Parses one element-hiding line or hiding exception. False when the line is
// dropped; then drop_reason says why.
bool ParseHideLine(View line, ParsedHide* parsed);

// The strings a hide record is kept under: tag (lower case), id, class.
struct HideKeyParts {
  View tag;
  View id;
  View class_name;
};

// An element-hiding filter as the stores keep it. Tag, id and class lie one
// after the other in the pool of the line; the line is kept for naming the
// filter that hid an element.
struct HideRecord {
  Span text;
  uint32_t strings;  // offset of tag, id and class, in the pool of `text`
  uint16_t file;     // into file_names
  uint16_t tag_length;
  uint16_t id_length;
  uint16_t class_length;
  // Into hide_extras, or kNone: no excluded domains and no attribute
  // conditions (most filters).
  uint32_t extras;
  // The next global filter stored under the same key (insertion order), or
  // kNone: every filter of a key applies.
  uint32_t next_same_key;

  Span tag() const { return Strings(0, tag_length); }
  Span id() const { return Strings(tag_length, id_length); }
  Span class_name() const { return Strings(size_t{tag_length} + id_length, class_length); }
  Span Strings(size_t at, size_t count) const {
    return Span{strings, text.units & Span::kWide}.Part(at, count);
  }
};
static_assert(sizeof(HideRecord) == 28, "records are kept by the ten thousand");

// The excluded domains (in hide_excluded), attribute conditions (in
// hide_selectors) and full selector (in hide_complex) of one element-hiding
// filter.
struct HideExtras {
  uint32_t first_excluded;
  uint32_t excluded_count;
  uint32_t first_selector;
  uint32_t selector_count;
  uint32_t complex;  // into hide_complex, or kNone
};

// The full selector of a record: its line's selector text, and which
// selector of that list the record stands for.
struct HideComplex {
  Span selector;
  uint32_t index;
};

// The global filters that name no tag, id or class but test an attribute
// ("##[id^=div-gpt-ad]", "##[href*=/ads/]"), by the attribute's name: an
// element pays for the names it is asked about, not for the filters. A
// chain through HideRecord::next_same_key, first to last.
struct HideAttributeKey {
  Span name;
  uint32_t first;
  uint32_t last;
};

// A hiding exception: its line, its selector text, and its domains in
// hide_exception_domains (the names it applies to, then the names it
// excludes). The exceptions of one selector text are a list through `next`.
struct HideException {
  Span text;
  Span selector;
  uint32_t first_domain;
  uint32_t include_count;
  uint32_t exclude_count;
  uint32_t next;  // kNone at the end
};

// The filters bound to one domain, in insertion order (a list through
// Index::hide_domain_entries).
struct HideDomain {
  Span name;
  uint32_t first_entry;
  uint32_t last_entry;
};
struct HideDomainEntry {
  uint32_t record;
  uint32_t next;  // kNone at the end
};

// ---- The whole engine ----

struct FilterTables;

// What the hiding rules read of one element while one question is answered
// about it: each fact is read from the element once, when a rule first
// needs it, however many rules test it (a list has hundreds of generic
// "[href...]" rules). An attribute that is absent, or not a string or an
// integer, is remembered as empty, which no condition accepts.
class ElementFacts {
 public:
  explicit ElementFacts(DomElement& element) : element_(element) {}
  ElementFacts(const ElementFacts&) = delete;
  ElementFacts& operator=(const ElementFacts&) = delete;

  View Id();
  View Classes();
  // The inline style's text, lower-cased.
  View Style();
  // The attribute named by `name` (a span of `tables`), as text: an integer
  // in decimal, read as unsigned. The view lasts until the next call.
  View Attribute(const FilterTables& tables, Span name);
  // The attribute named `name`, or nothing when the element does not carry
  // it (or it is neither a string nor an integer).
  std::optional<View> AttributeNamed(View name);
  // True iff the element carries the attribute named by `name`.
  bool Has(const FilterTables& tables, Span name);

 private:
  struct Remembered {
    // The name as the first caller gave it: in the tables' pools, or in
    // owned_names_.
    const void* name;
    uint32_t name_size;
    bool name_wide;
    bool present;
    Text value;
  };
  template <typename Name>
  static bool IsNamed(const Remembered& known, const Name& name);
  // The attribute `name`, read once; a name that does not outlast the
  // question (`lasting` false) is copied when it is first read.
  template <typename Name>
  const Remembered& Read(const Name& name, bool lasting);

  DomElement& element_;
  Text id_;
  Text classes_;
  Text style_;
  bool id_read_ = false;
  bool classes_read_ = false;
  bool style_read_ = false;
  // A list's generic rules name a few dozen attributes, and ask about them
  // some hundred times per element: the names read are found through a small
  // hash table (slots_ holds index + 1 into attributes_, 0 when free), kept
  // at most three quarters full; names beyond that are searched in order.
  static constexpr size_t kSlots = 128;
  static constexpr size_t kHashedNames = 96;
  std::vector<Remembered> attributes_;
  std::deque<Text> owned_names_;
  size_t last_read_ = 0;  // into attributes_
  uint8_t slots_[kSlots] = {};
  std::wstring wide_name_;  // the name of the attribute being read
};

// One element-hiding question as the stores answer it.
struct HideQuery {
  View tag;
  ElementFacts& element;
  // The element in its page, or null (then selectors that look beyond the
  // element do not match).
  const SelectorElement* node;
  View page_domain;
  View page_host;
  bool generic_filters;
  // Set by the lookup: the first exception that switched off a filter that
  // selects the element (into hide_exceptions), or kNone.
  uint32_t switched_off = kNone;
};

// Every table the answers read.
// The selectors of an engine's hide_complex, each compiled from its text the
// first time a question needs it (with the other selectors of its line): a
// process pays only for the selectors its pages lead to, and neither reading
// the lists nor mapping their compiled form keeps any. Any number of threads
// may ask at once.
class LazySelectors {
 public:
  explicit LazySelectors(size_t count);
  LazySelectors(const LazySelectors&) = delete;
  LazySelectors& operator=(const LazySelectors&) = delete;

  // The selector of hide_complex[number] of `tables`; null when its text
  // does not parse (a damaged form).
  const ComplexSelector* Get(const FilterTables& tables, uint32_t number) const;

 private:
  std::unique_ptr<std::atomic<const ComplexSelector*>[]> slots_;
  mutable std::mutex lock_;                   // held while compiling
  mutable std::deque<ComplexSelector> made_;  // never moves what it holds
};

struct FilterTables {
  Table<uint8_t> pool;
  Table<char16_t> wide_pool;
  Table<Span> file_names;
  Table<ListLines> list_lines;
  Table<DroppedLines> dropped_lines;
  FilterSetTables sets[2];
  Table<Span> pieces;  // match form: lower-cased unless the filter is "match-case"
  Table<PieceList> piece_lists;
  Table<DomainLists> domain_lists;
  Table<Span> domain_names;

  Table<HideRecord> hides;
  Table<HideExtras> hide_extras;
  Table<Span> hide_excluded;
  Table<AttrSelectorRecord> hide_selectors;
  HashSlotsView hide_id_store;      // (tag, id) to record
  HashSlotsView hide_class_store;   // (tag, class) to record
  HashSlotsView hide_tag_store;     // tag to record
  HashSlotsView hide_domain_store;  // domain name to index into hide_domains
  Table<HideDomain> hide_domains;
  Table<HideDomainEntry> hide_domain_entries;
  Table<HideComplex> hide_complex;
  Table<HideAttributeKey> hide_attribute_keys;
  HashSlotsView hide_exception_store;  // selector text to its first exception
  Table<HideException> hide_exceptions;
  Table<Span> hide_exception_domains;
  // The selectors of hide_complex, compiled on first use (not part of the
  // compiled form).
  const LazySelectors* lazy_selectors = nullptr;
  // The compiled selector of hide_complex[number], or null.
  const ComplexSelector* ComplexSelectorAt(uint32_t number) const;

  // Calls visit(text) with the string as a View or a NarrowView, and returns
  // what it returns.
  template <typename Visit>
  decltype(auto) WithText(Span span, Visit visit) const {
    if (span.wide()) return visit(View(wide_pool.data + span.offset, span.size()));
    return visit(NarrowView(pool.data + span.offset, span.size()));
  }
  // The string as UTF-16 text.
  Text Copy(Span span) const {
    return WithText(span, [](const auto& text) {
      Text copy(text.size(), u'\0');
      for (size_t i = 0; i < text.size(); ++i) copy[i] = text[i];
      return copy;
    });
  }
  // True iff the string is `text`.
  bool Same(Span span, View text) const {
    return WithText(span, [&](const auto& stored) { return filter_text::SameText(stored, text); });
  }

  size_t PieceCount(const FilterRecord& record) const {
    return (record.flags & kInlinePiece) ? 1 : piece_lists[record.pieces].count;
  }
  Span PieceAt(const FilterRecord& record, size_t i) const {
    if (record.flags & kInlinePiece) {
      return {record.text.offset + (record.pieces & 0xFFFF),
              (record.pieces >> 16) | (record.text.units & Span::kWide)};
    }
    return pieces[piece_lists[record.pieces].first + i];
  }
  uint32_t DomainsOf(const FilterRecord& record) const {
    return (record.flags & kInlinePiece) ? kNone : piece_lists[record.pieces].domains;
  }
  // The list a record of `set` came from (into file_names).
  uint32_t FileOf(int set, uint32_t record) const {
    const Table<FileRun>& files = sets[set].files;
    const FileRun* run = std::upper_bound(
        files.begin(), files.end(), record,
        [](uint32_t number, const FileRun& other) { return number < other.first_record; });
    return run[-1].file;
  }

  // The first record of `set` that matches, in index order, or kNone.
  // Each record is tested at most once per call (`tested` notes them), so
  // the cost grows with the address and the distinct candidates, not with
  // how often a key repeats; like FindAnyMatch it keeps nothing per window of the
  // address beyond the request's own keys.
  uint32_t FindMatch(int set, const MatchRequest& request, RecordSet* tested) const;
  // A record of `set` that matches, or kNone: kNone exactly when FindMatch
  // gives kNone, but found without keeping to the index order, so the record
  // may be another matching one.
  uint32_t FindAnyMatch(int set, const MatchRequest& request, RecordSet* tested) const;
  bool MatchRecord(const FilterRecord& record, const MatchRequest& request, bool first_party) const;

  // The record under (tag, id) in the id store, or kNone; likewise for the
  // class store.
  uint32_t FindById(View tag, View id) const;
  uint32_t FindByClass(View tag, View class_name) const;
  // The first record that selects the element and that no exception of the
  // page switches off, in lookup order, or kNone.
  uint32_t FindHideRecord(HideQuery& query) const;
  bool IsElementMatch(const HideRecord& record, ElementFacts& element, View page_domain,
                      View page_host) const;
  // IsElementMatch and the record's full selector, if any.
  bool IsHideMatch(const HideRecord& record, const HideQuery& query) const;
  // The selector text of a record's line.
  Span SelectorOf(const HideRecord& record) const;
  // The first exception of the page for the selector text of `record`, or
  // kNone.
  uint32_t FindHideException(const HideRecord& record, View page_domain, View page_host) const;

  CFilter ToCFilter(int set, uint32_t record) const;
};

// The engine: the tables being filled, and the views the answers read, of
// those tables or of a compiled image.
struct CPluginFilter::Index {
  PlainArray<uint8_t> pool;
  PlainArray<char16_t> wide_pool;
  std::vector<std::wstring> file_name_list;
  PlainArray<Span> file_names;
  PlainArray<ListLines> list_lines;
  PlainArray<DroppedLines> dropped_lines;

  std::array<FilterSet, 2> sets;
  PlainArray<Span> pieces;
  PlainArray<PieceList> piece_lists;
  PlainArray<DomainLists> domain_lists;
  PlainArray<Span> domain_names;

  PlainArray<HideRecord> hides;
  PlainArray<HideExtras> hide_extras;
  PlainArray<Span> hide_excluded;
  PlainArray<AttrSelectorRecord> hide_selectors;
  HashSlots hide_id_store;
  HashSlots hide_class_store;
  HashSlots hide_tag_store;
  HashSlots hide_domain_store;
  PlainArray<HideDomain> hide_domains;
  PlainArray<HideDomainEntry> hide_domain_entries;
  PlainArray<HideComplex> hide_complex;
  PlainArray<HideAttributeKey> hide_attribute_keys;
  HashSlots hide_attribute_store;  // attribute name to index into hide_attribute_keys
  HashSlots hide_exception_store;
  PlainArray<HideException> hide_exceptions;
  PlainArray<Span> hide_exception_domains;
  // The compiled selectors of hide_complex, made on first use.
  std::unique_ptr<LazySelectors> lazy_selectors;
  // The last record of each chain of the global stores, by its first: a new
  // filter under a key is appended without walking the chain. Kept while a
  // list is read; empty when it does not cover every record.
  PlainArray<uint32_t> hide_chain_last;

  // Scratch space of the parser.
  ParsedFilter parsed;
  ParsedHide parsed_hide;
  Text scratch_text;
  PlainArray<Span> scratch_spans;

  // What the answers read; `tables_current` false when the vectors above
  // changed since the views were taken. Every building operation ends with
  // UpdateTables, so that answering only ever reads.
  FilterTables tables;
  bool tables_current = false;
  // Whatever keeps the compiled bytes the tables point into (null for a
  // parsed engine).
  std::shared_ptr<const void> image;

  void Clear();
  // Makes room for the filters of a list of `size` code units in `lines`
  // lines (before it is read).
  void Reserve(size_t size, size_t lines);
  // Stores the filter of one trimmed, non-empty line that is no comment,
  // and counts the line as read, and as used or dropped, for its list.
  void AddLine(View line, uint16_t file);
  // Counts `count` lines of the list `file` as dropped for `reason`.
  void CountDropped(uint32_t file, std::string_view reason, uint32_t count = 1);
  // Gives back the spare capacity of the growing arrays (after a list).
  void ShrinkToFit();
  // Makes hide_chain_last anew for every record (after ShrinkToFit gave it
  // back).
  void MakeChainLast();
  uint16_t FileIndex(const std::wstring& file_name);
  // Takes the views the answers read afresh when the vectors changed.
  void UpdateTables();
  // The views the answers read (current after UpdateTables).
  const FilterTables& Tables() const { return tables; }
  // Makes a compiled engine fillable: its filters go back into the vectors.
  void Thaw();

  // Keeps `text` in the narrow pool when its code units all lie below 0x100,
  // else in the wide pool; `wide` keeps it in the wide pool in any case.
  Span Store(View text, bool wide = false);
  // True iff the stored string is `text`.
  bool Same(Span span, View text) const {
    if (span.wide()) return View(wide_pool.data() + span.offset, span.size()) == text;
    return filter_text::SameText(NarrowView(pool.data() + span.offset, span.size()), text);
  }

  // Stores a parsed filter of `line` in `set`, choosing its key. Returns the
  // record number.
  uint32_t AddFilterRecord(int set, View line, const ParsedFilter& parsed, uint16_t file);
  // The check word of a record whose key window is chosen (`key_piece` is
  // its piece as parsed).
  static uint32_t KeyCheck(const FilterRecord& record, View key_piece);
  FilterRecord MakeRecord(View line, const ParsedFilter& parsed);
  // Stores a parsed element-hiding filter of `line`.
  // False when the filter's strings are too long to be kept.
  bool AddHideRecord(View line, const ParsedHide& parsed, uint16_t file);
  bool MakeHideRecord(View line, const ParsedHide& parsed, uint16_t file, HideRecord* record);
  // MakeHideRecord under `key`, with the full selector `complex` (into
  // hide_complex, or kNone), and the line stored at `text` when given.
  bool MakeHideRecordFor(View line, const ParsedHide& parsed, const HideKeyParts& key,
                         uint32_t complex, uint16_t file, const Span* text, HideRecord* record);
  // Files a made record under its key (or its domains).
  void FileHideRecord(uint32_t number, View line, const ParsedHide& parsed, const HideKeyParts& key,
                      View attribute);
  bool AddHideException(View line, const ParsedHide& parsed);
  // The hiding parts of Clear, UpdateTables, ShrinkToFit and Thaw.
  void ClearHiding();
  void UpdateHideTables();
  void ShrinkHiding();
  void ThawHiding(const FilterTables& compiled, const std::vector<uint16_t>& files);
  // Compiles the full selectors of a loaded engine's tables.
  // Answers the selectors of a mapped form from its text, on first use.
  void CompileSelectorsLazily();
};

// ---- The compiled form's checks ----

// Which check of a compiled form's tables (compiled_filter.cpp) refused it.
enum class TableCheck : uint8_t {
  kNone,
  kPlace,       // where the table lies: 8-aligned, after the one before, inside the block
  kShape,       // the sizes kept for it (bit filter, key index, hashed store)
  kItems,       // an item: an index into another table, or a string outside its pool
  kSlotsInUse,  // a hashed table holds another number of entries than its size says
};

// The table a check refused: its number in the order of the format, and the
// check.
struct TableFault {
  TableCheck check = TableCheck::kNone;
  uint32_t table = 0;
};

// The checks of LoadCompiled, without making an engine: kOk, or the check
// that refused `bytes` (8-aligned); for kBadTables `fault` names the table.
// For tests and fuzzers, which damage compiled forms on purpose.
CPluginFilter::CompiledCheck CheckCompiled(const uint8_t* bytes, size_t size,
                                           const CPluginFilter::CompiledKey& key,
                                           TableFault* fault);

// Writes the header of a compiled form around its tables as Compile does,
// for `size` bytes whose content was changed: magic, format version, layout,
// size, checksum and `key` (the number of tables is kept). False when `size`
// holds no header.
bool SealCompiled(uint8_t* bytes, size_t size, const CPluginFilter::CompiledKey& key);

// Position of the first match of `piece` (a View or a NarrowView) in
// `address` at or after `start`, or -1 ("^" matches one separator or the end
// of the address). With `last_start`, only a match that starts there at the
// latest is found.
template <typename Piece>
int FindPieceIn(View address, const Piece& piece, size_t start, size_t last_start = View::npos);

}  // namespace veloxa
