// The filter engine: every filter of the loaded lists, and the questions asked
// of them (is a request blocked, is a page whitelisted, is an element hidden).
//
// An engine is filled once (ParseFilterText for each list, or AddFilter and
// AddHideFilter line by line) and then only read. Blocking and exception
// filters are kept in two sets (0 blocking, 1 exception), each indexed by a
// unique four-character key: a primary index, a secondary index for filters
// whose keys are all taken in the primary one, and an unkeyed list for the
// rest. Element-hiding filters go into five stores (by domain, by tag and id,
// by tag and class, by attribute name, by tag), hiding exceptions into one by
// their selector text.
//
// An engine takes no lock. Once built it does not change, and any number of
// threads may ask it at once; it is built by one thread (Clear, the Parse and
// Add operations, LoadCompiled) before it is handed to others, and a reload
// builds a new engine rather than changing one in use.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filter/content_types.h"
#include "filter/dom_element.h"

namespace veloxa {

// One blocking or exception filter as its line describes it.
struct CFilter {
  // Request types the filter applies to; CONTENT_TYPE_ANY when the line named
  // none.
  uint32_t content_types = CONTENT_TYPE_ANY;
  // The address pattern split at "*", empty pieces dropped, case as written.
  std::vector<std::wstring> pieces;
  bool match_case = false;        // "$match-case"
  bool first_party_only = false;  // "$~third-party"
  bool third_party_only = false;  // "$third-party"
  bool start_anchor = false;      // pattern began with a single "|"
  bool host_anchor = false;       // pattern began with "||"
  bool end_anchor = false;        // pattern ended with "|"
  // The line as given to AddFilter (for an exception without its "@@").
  std::wstring text;
  std::wstring file_name;
  std::set<std::wstring> include_domains;  // "$domain=a.com|b.com"
  std::set<std::wstring> exclude_domains;  // "$domain=~a.com", without "~"
};

// One attribute condition of an element-hiding filter ("[name^=value]").
struct CFilterElementHideAttrSelector {
  bool starts_with = false;  // name^=value
  bool ends_with = false;    // name$=value
  bool contains = false;     // name*=value
  bool equals = false;       // name=value
  bool exists = false;       // [name]: the attribute has a value
  bool is_style = false;     // name is "style"
  bool is_id = false;        // name is "id"
  bool is_class = false;     // name is "class"
  std::wstring name;         // as written
  std::wstring value;        // quotes removed; lower-cased for "style"
};

// One element-hiding filter.
struct CFilterElementHide {
  std::wstring text;  // the whole line
  std::wstring file_name;
  // Lower-cased tag the filter requires; empty for any tag.
  std::wstring tag;
  // Id and class the filter requires (for global filters they are the keys of
  // the id and class stores; an older-syntax filter naming both is kept under
  // its id and its class plays no part).
  std::wstring id;
  std::wstring class_name;
  std::set<std::wstring> excluded_domains;  // "~a.com##..."
  std::vector<CFilterElementHideAttrSelector> attribute_selectors;
};

// Where a blocking or exception filter is kept.
enum class FilterStore { kPrimary, kSecondary, kUnkeyed };

// A filter with its place in the index.
struct StoredFilter {
  FilterStore store = FilterStore::kUnkeyed;
  uint32_t key = 0;  // 0 for unkeyed filters
  CFilter filter;
};

// How many filters the engine holds, per set and store.
struct FilterCounts {
  size_t primary[2] = {0, 0};
  size_t secondary[2] = {0, 0};
  size_t unkeyed[2] = {0, 0};
  size_t hide_id = 0;              // entries of the id store
  size_t hide_class = 0;           // entries of the class store
  size_t hide_tag = 0;             // entries of the tag store
  size_t hide_domains = 0;         // domains in the domain store
  size_t hide_domain_filters = 0;  // (domain, filter) entries of the domain store
  size_t hide_attribute = 0;       // attribute names of the attribute store
  size_t hide_exceptions = 0;      // hiding exception lines ("#@#")
};

// What the engine made of the lines of one list.
struct ListLineCounts {
  std::wstring file_name;
  // Filter lines read: neither blank, nor "!" comments, nor "[...]" headers.
  size_t lines = 0;
  // Lines kept as a filter.
  size_t used = 0;
  // Lines dropped, by reason (a short English phrase: "unknown option
  // \"csp\"", "no pattern", the hiding parser's reasons, "hiding: unusable"
  // for a hiding line refused without one), the most frequent first; `used`
  // and these add up to `lines`.
  std::vector<std::pair<std::string, size_t>> dropped;
};

// One request as the engine matches it. The views must stay valid for the
// call they are passed to.
struct FilterRequest {
  // The address as the caller decoded it; blanks at both ends are ignored.
  std::wstring_view address = {};
  uint32_t content_type = CONTENT_TYPE_ANY;
  // The page's domain and, where known, its host (see "Request matching").
  std::wstring_view page_domain = {};
  std::wstring_view page_host = {};
};

// The engine's whole answer for one request: the verdict, and the filters it
// rests on.
struct MatchResult {
  // True iff a blocking filter matched and no exception filter did.
  bool blocked = false;
  // The line of a blocking filter that matched; empty when none did.
  std::wstring blocking_filter;
  // When a blocking filter matched but an exception filter let the request
  // through: that exception's line, with its "@@". Empty otherwise.
  std::wstring exception_filter;
};

class SelectorElement;  // filter/css_selector.h

// One element-hiding question: an element of a page, and the page. The
// pointers and views must stay valid for the call they are passed to.
struct HideRequest {
  // The element's tag, lower case.
  std::wstring_view tag = {};
  // Its id, class, inline style and attributes. Required.
  DomElement* element = nullptr;
  // The same element in its page, for selectors that look beyond it
  // (combinators, ":has()", ":nth-child()", ":has-text()"); null when the
  // caller cannot give it, and then such selectors do not match.
  const SelectorElement* node = nullptr;
  // The page, as for FilterRequest.
  std::wstring_view page_domain = {};
  std::wstring_view page_host = {};
  // False on a page that a "$generichide" exception covers (GetPageHiding):
  // only filters bound to domains apply there.
  bool generic_filters = true;
};

// The engine's whole answer for one element.
struct HideResult {
  bool hidden = false;
  // The hiding line that hides the element, and its list; empty when none.
  std::wstring filter;
  std::wstring file_name;
  // When the element is not hidden because a "#@#" exception switched off, on
  // this page, a filter that selects it: that exception's line.
  std::wstring exception;
};

// What the exceptions of the lists leave of element hiding on one page.
struct PageHiding {
  bool hiding = true;          // false under an "@@...$elemhide" exception
  bool generic_hiding = true;  // false under an "@@...$generichide" exception
  // The exception line that switched either off; empty when none did.
  std::wstring exception;
};

class CPluginFilter {
 public:
  // The filter sets.
  static constexpr int kBlocking = 0;
  static constexpr int kException = 1;

  // An empty engine.
  CPluginFilter();
  ~CPluginFilter();
  CPluginFilter(const CPluginFilter&) = delete;
  CPluginFilter& operator=(const CPluginFilter&) = delete;

  // ---- Building ----

  // Empties both filter sets and the element-hiding stores.
  void Clear();

  // Adds every filter line of one list's text (lines end at "\r" or "\n";
  // blank lines, "!" comments and "[...]" headers are skipped; "@@" lines are
  // exceptions; other lines holding "#" are element hiding).
  void ParseFilterText(const std::wstring& text, const std::wstring& file_name);

  // ParseFilterText of a list as its file holds it (ListText, list_text.h):
  // UTF-8 when the bytes are valid UTF-8 throughout (a byte-order mark
  // dropped), else 8-bit text in the system's ANSI code page; zero bytes
  // dropped. Lines are converted one by one (a line of ASCII needs no
  // conversion), so the text is never held twice.
  void ParseFilterBytes(std::string_view bytes, const std::wstring& file_name);

  // Parses one blocking line (is_exception false) or one exception line with
  // its "@@" removed, and stores it. A line with an unknown option, or whose
  // pattern has no piece, is dropped.
  void AddFilter(const std::wstring& text, const std::wstring& file_name, bool is_exception);

  // Parses one element-hiding line and stores it; unusable lines are dropped.
  void AddHideFilter(const std::wstring& text, const std::wstring& file_name);

  // Parses a filter line without storing it (for an exception line, without
  // its "@@"). Empty when AddFilter would drop it.
  static std::optional<CFilter> ParseFilter(const std::wstring& text,
                                            const std::wstring& file_name);
  // Parses an element-hiding line without storing it; empty when dropped.
  // `domains` receives the domain list of a domain-bound filter.
  static std::optional<CFilterElementHide> ParseHideFilter(const std::wstring& text,
                                                           const std::wstring& file_name,
                                                           std::vector<std::wstring>* domains);

  // ---- Request matching ----

  // The page a request comes from is named by its domain (GetDomain of its
  // address: lower case, "www." removed) and, where the caller knows it, its
  // host name (GetPageHost: lower case, "www." kept). Only domain names of
  // filters that hold "www." ("$domain=www.example.com") are compared with
  // the host; without it they never apply.

  // The answer for `request`: blocked iff a blocking filter matches and no
  // exception filter does, with the filters found (exception filters are
  // asked only when a blocking filter matched). The address is trimmed; an
  // empty one is never blocked. Each candidate filter is tested at most once,
  // however often its key occurs in the address. Every verdict of the
  // add-on and every explanation of one is this answer.
  MatchResult Match(const FilterRequest& request) const;

  // Match(...).blocked. The diagnostic flag has no effect.
  bool ShouldBlock(const std::wstring& address, uint32_t content_type,
                   const std::wstring& page_domain, bool diagnostic = false,
                   const std::wstring& page_host = std::wstring()) const;

  // The first filter of `filter_set` that matches the address as given
  // (not trimmed), in index order (primary index by address window,
  // secondary index by window, unkeyed list), or empty. Match may name
  // another filter that matches too.
  std::optional<CFilter> FindMatch(int filter_set, const std::wstring& address,
                                   uint32_t content_type, const std::wstring& page_domain,
                                   const std::wstring& page_host = std::wstring()) const;

  // True iff `filter` matches `address` for a request to `request_host` from
  // a page of `page_domain` (content types are not tested here).
  static bool IsMatch(const CFilter& filter, const std::wstring& address,
                      const std::wstring& request_host, const std::wstring& page_domain);

  // Index of the first match of one pattern piece in `address` at or after
  // `start` ("^" matching one separator character or the end), or -1.
  // Positions count UTF-16 code units.
  static int FindPiece(const std::wstring& address, const std::wstring& piece, int start);

  // True iff an exception filter matches the page address as a document
  // request with an empty page domain.
  bool IsWhitelistedByFilter(const std::wstring& page_address) const;

  // The request host the matcher uses: the address's host name with a leading
  // "www.", or else "www2." or "www3.", removed; lower-cased.
  static std::wstring GetRequestHost(const std::wstring& address);

  // ---- Element hiding ----

  // The answer for one element: hidden iff a hiding filter selects it on the
  // page and no hiding exception of the page switches that filter off.
  HideResult MatchHide(const HideRequest& request) const;

  // Whether hiding applies at all, and whether generic filters do, on the
  // page at `page_address`: an exception filter with "$elemhide" that
  // matches the page's address switches all hiding off there, one with
  // "$generichide" the filters not bound to domains. The page's address is
  // asked as a request of the page itself: its own domain and host answer
  // "$domain=" and the party options (a page is first-party to itself). The
  // address is trimmed; an empty one leaves all hiding on. `exception`
  // names the exception line, with its "@@".
  PageHiding GetPageHiding(const std::wstring& page_address) const;

  // The element-hiding filter that selects `element` (tag lower-cased) on a
  // page of `page_domain` and `page_host` (see ShouldBlock), or empty: the
  // first that the lookup meets, asking the filters bound to the page's names
  // (those of its host that hold "www.", then its domain and each parent
  // domain), then those by id, by class, by the element's tag, by the
  // attributes it carries, and those of no key. A filter that a hiding
  // exception of the page switches off is passed over. This is MatchHide
  // without the page node. The filter comes with its line and file name.
  std::optional<CFilterElementHide> FindElementHideFilter(
      const std::wstring& tag, DomElement& element, const std::wstring& page_domain,
      const std::wstring& page_host = std::wstring()) const;

  // True iff FindElementHideFilter finds a filter. The diagnostic text has no
  // effect.
  bool IsElementHidden(const std::wstring& tag, DomElement& element,
                       const std::wstring& page_domain,
                       const std::wstring& diagnostic_text = std::wstring(),
                       const std::wstring& page_host = std::wstring()) const;

  // True iff `filter`'s exclusions and attribute conditions let it select
  // `element` on the page (tag, id and class are not tested, nor the rest of
  // a full CSS selector).
  static bool IsElementMatch(const CFilterElementHide& filter, DomElement& element,
                             const std::wstring& page_domain,
                             const std::wstring& page_host = std::wstring());

  // ---- The compiled form ----
  //
  // An engine's tables written out as one block of bytes (Compile), which
  // another process maps and answers from without parsing (LoadCompiled):
  // the same answers, with the pages shared between processes. The block
  // carries a format version, the key of what it was built from (the caller
  // names the exact bytes of the lists with it), its sizes and a checksum of
  // its content; LoadCompiled checks all of them before it reads anything
  // else.

  using CompiledKey = std::array<uint8_t, 32>;
  static constexpr uint32_t kCompiledFormatVersion = 7;

  enum class CompiledCheck {
    kOk,
    kTooShort,      // smaller than its header, or than the size it states
    kNotCompiled,   // no compiled engine (other bytes)
    kOtherVersion,  // another format version, or another build's layout
    kOtherKey,      // built from other lists
    kBadChecksum,   // the content changed after it was written
    kBadTables,     // a table lies outside the block or is malformed
    kUnreadable,    // `read` failed
  };
  // Reads `size` bytes at `offset` of the file a compiled form is mapped from
  // into `out`; false when they cannot be read.
  using CompiledReader = std::function<bool(uint64_t offset, uint8_t* out, size_t size)>;

  // The compiled form of this engine, named by `key`.
  std::string Compile(const CompiledKey& key) const;
  // An engine answering from `bytes` (kept alive by `owner` as long as the
  // engine lives), or null when a check fails (`check` says which). Given
  // `read`, the checks read the same bytes through it, from the file `bytes`
  // are mapped from, instead of touching every page of `bytes`.
  static std::unique_ptr<CPluginFilter> LoadCompiled(std::shared_ptr<const void> owner,
                                                     const uint8_t* bytes, size_t size,
                                                     const CompiledKey& key, CompiledCheck* check,
                                                     const CompiledReader& read = nullptr);
  // True iff this engine answers from a compiled form.
  bool IsCompiled() const;

  // ---- Inspection ----

  FilterCounts GetCounts() const;
  // For each list the engine holds filters of, in the order it first met
  // them: its lines as ParseFilterText and ParseFilterBytes read them (lines
  // given to AddFilter and AddHideFilter are not counted). A compiled engine
  // answers with the counts of the engine it was compiled from.
  std::vector<ListLineCounts> GetLineCounts() const;
  // Every filter of a set: the primary and secondary index in key order, then
  // the unkeyed list in insertion order.
  std::vector<StoredFilter> GetStoredFilters(int filter_set) const;

  // Internal state, defined in filter_index.h.
  struct Index;

 private:
  std::unique_ptr<Index> index_;
};

}  // namespace veloxa
