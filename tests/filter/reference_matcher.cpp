/*
 * Decides requests by brute force, trying a pattern piece at one position after another, so that
 * its answers can be followed by hand. The constructor copies one filter set out of the engine
 * into three stores, with the pieces already folded to the case they are compared in. A lookup
 * turns its address into a PlainRequest, picks candidates by key or one after another, and hands
 * them to PlainAccepts, which tests the type bits before PlainIsMatch. The stores are not changed
 * after construction, so one lookup cannot influence the next.
 */
#include "reference_matcher.h"

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "filter/url_helpers.h"
#include "platform/text.h"

namespace veloxa {
namespace {

using Text16 = std::u16string;

// One past the last character counts as a separator and anything further does not, so "ad^" holds
// at the end of "/ad" but "ad^^" does not. Only ASCII letters and digits are alphanumeric here:
// "_" and "é" are separators.
bool PlainIsSeparator(const Text16& address, size_t position) {
  if (position > address.size()) return false;
  if (position == address.size()) return true;
  const char16_t c = address[position];
  const bool alnum =
      (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
  return !alnum && c != u'.' && c != u'-' && c != u'%';
}

// True iff every character of `piece` holds at `position`: "^" a separator
// (or the end), any other character itself.
bool PlainPieceAt(const Text16& address, const Text16& piece, size_t position) {
  for (size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] == u'^') {
      if (!PlainIsSeparator(address, position + i)) return false;
    } else if (position + i >= address.size() || address[position + i] != piece[i]) {
      return false;
    }
  }
  return true;
}

// The first position at or after `start` where `piece` holds, or -1.
long PlainFindPiece(const Text16& address, const Text16& piece, size_t start) {
  // The end itself is tried too (p == size), because an empty piece or a lone "^" can still hold
  // there.
  for (size_t p = start; p <= address.size(); ++p) {
    if (PlainPieceAt(address, piece, p)) return static_cast<long>(p);
  }
  return -1;
}

// Folds ASCII letters alone and keeps the length, so an offset taken in the written address, such
// as PlainRequest::host_at, is valid in the lower-case one as well.
Text16 PlainLower(Text16 text) {
  for (char16_t& c : text) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return text;
}

// A text shorter than the prefix is clipped by compare and comes out unequal, so no length check
// is needed.
bool PlainStartsWith(const Text16& text, const Text16& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// `name` is `parent` or ends with "." + `parent`.
bool PlainUnder(const Text16& name, const Text16& parent) {
  if (name == parent) return true;
  // The dot test keeps "xa.com" from counting as under "a.com", while "b.a.com" does. An empty
  // parent has only the empty name under it.
  return !parent.empty() && name.size() > parent.size() &&
         name.compare(name.size() - parent.size(), parent.size(), parent) == 0 &&
         name[name.size() - parent.size() - 1] == u'.';
}

// The "www." (or "www2.", "www3.") a request host goes without.
Text16 PlainHostPrefix(const Text16& host) {
  for (const Text16 prefix : {u"www.", u"www2.", u"www3."}) {
    if (PlainStartsWith(host, prefix)) return prefix;
  }
  return Text16();
}

// A request as the plain reading looks at it.
struct PlainRequest {
  explicit PlainRequest(const std::wstring& url, const std::wstring& page)
      : written(platform::ToUtf16(url)),
        lower(PlainLower(written)),
        page_domain(platform::ToUtf16(page)) {
    const Text16 host = platform::ToUtf16(GetUrlHost(url));
    host_at = host.empty() ? 0 : written.find(host);
    host_written = host;
    host_lower = PlainLower(host);
  }
  // Must stay declared before lower, whose initializer reads it.
  Text16 written;
  Text16 lower;
  Text16 page_domain;
  size_t host_at;
  Text16 host_written;  // the host name, "www." kept
  Text16 host_lower;
};

// A filter with its texts ready for the plain reading.
struct PlainFilter {
  explicit PlainFilter(CFilter from) : filter(std::move(from)) {
    for (const std::wstring& piece : filter.pieces) {
      const Text16 text = platform::ToUtf16(piece);
      pieces.push_back(filter.match_case ? text : PlainLower(text));
    }
    for (const std::wstring& name : filter.include_domains) {
      include.push_back(platform::ToUtf16(name));
    }
    for (const std::wstring& name : filter.exclude_domains) {
      exclude.push_back(platform::ToUtf16(name));
    }
  }
  CFilter filter;
  std::vector<Text16> pieces;  // lower case unless "match-case"
  std::vector<Text16> include;
  std::vector<Text16> exclude;
};

// A filter matches when its domain and party conditions hold and its pieces
// are found in order, each at its first position after the previous one; a
// "||" piece must start where the host starts (its "www." included when the
// piece names it too) or right after a "." of the host, a "|" piece at 0, and
// a piece before a final "|" must end the address.
bool PlainIsMatch(const PlainFilter& plain, const PlainRequest& request) {
  const CFilter& filter = plain.filter;
  const Text16& address = filter.match_case ? request.written : request.lower;
  const Text16& full_host = filter.match_case ? request.host_written : request.host_lower;
  const Text16 prefix = PlainHostPrefix(full_host);
  const Text16 host = full_host.substr(prefix.size());
  // Taken from the lower-case host even for a match-case filter, because it is compared with the
  // page domain and not with the pattern.
  const Text16 request_host = request.host_lower.substr(PlainHostPrefix(request.host_lower).size());

  if (!plain.include.empty()) {
    bool any = false;
    for (const Text16& name : plain.include) any = any || PlainUnder(request.page_domain, name);
    if (!any) return false;
  }
  // An exclusion beats an inclusion: with "a.com" included and "b.a.com" excluded, the page
  // "c.b.a.com" is refused.
  for (const Text16& name : plain.exclude) {
    if (PlainUnder(request.page_domain, name)) return false;
  }
  // The test is one-sided: a request to "cdn.x.com" from page "x.com" is first party, one to
  // "x.com" from page "cdn.x.com" is not.
  const bool first_party = PlainUnder(request_host, request.page_domain);
  if (filter.third_party_only && first_party) return false;
  if (filter.first_party_only && !first_party) return false;

  size_t pos = 0;
  // A filter without pieces skips the loop and matches on its conditions alone.
  for (size_t i = 0; i < plain.pieces.size(); ++i) {
    const Text16& piece = plain.pieces[i];
    const long m = PlainFindPiece(address, piece, pos);
    if (m < 0) return false;
    if (i == 0 && filter.host_anchor) {
      std::set<long> starts;
      const size_t g = address.find(host);
      if (g != Text16::npos) {
        starts.insert(static_cast<long>(g));
        const size_t limit = address.find(u'/', g);
        for (size_t d = g + 1; d < address.size() && d + 1 < limit; ++d) {
          if (address[d] == u'.') starts.insert(static_cast<long>(d + 1));
        }
      } else {
        for (size_t d = 0; d < address.size(); ++d) {
          if (address[d] == u'.') starts.insert(static_cast<long>(d + 1));
        }
      }
      if (!prefix.empty() && PlainStartsWith(piece, prefix)) {
        starts.insert(static_cast<long>(request.host_at));
      }
      if (!starts.count(m)) return false;
    }
    if (i == 0 && filter.start_anchor && m != 0) return false;
    if (i + 1 == plain.pieces.size() && filter.end_anchor &&
        static_cast<size_t>(m) + piece.size() != address.size()) {
      return false;
    }
    // After a "^" that matched the end of the address, pos is one past it, and the search for a
    // further piece fails.
    pos = static_cast<size_t>(m) + piece.size();
  }
  return true;
}

// The filter's content types meet the request's and its pattern matches.
bool PlainAccepts(const PlainFilter& plain, const PlainRequest& request, uint32_t content_type) {
  return (plain.filter.content_types == CONTENT_TYPE_ANY ||
          (plain.filter.content_types & content_type) != 0) &&
         PlainIsMatch(plain, request);
}

}  // namespace

// Ordered maps, so that walking them in FindMatchIgnoringKeys goes by ascending key. A key holds
// one filter: emplace leaves an entry that is already there as it is.
struct ReferenceMatcher::Rules {
  std::map<uint32_t, PlainFilter> primary;
  std::map<uint32_t, PlainFilter> secondary;
  std::vector<PlainFilter> unkeyed;
};

ReferenceMatcher::ReferenceMatcher(const CPluginFilter& engine, int filter_set)
    : rules_(std::make_unique<Rules>()) {
  for (StoredFilter& stored : engine.GetStoredFilters(filter_set)) {
    switch (stored.store) {
      case FilterStore::kPrimary:
        rules_->primary.emplace(stored.key, PlainFilter(std::move(stored.filter)));
        break;
      case FilterStore::kSecondary:
        rules_->secondary.emplace(stored.key, PlainFilter(std::move(stored.filter)));
        break;
      case FilterStore::kUnkeyed:
        rules_->unkeyed.emplace_back(std::move(stored.filter));
        break;
    }
  }
}

// Defined here because unique_ptr needs the complete Rules type to delete it, and the header only
// declares it.
ReferenceMatcher::~ReferenceMatcher() = default;

std::wstring ReferenceMatcher::FindMatch(const std::wstring& address, uint32_t content_type,
                                         const std::wstring& page_domain) const {
  const PlainRequest request(address, page_domain);
  const Text16& lower = request.lower;
  for (const std::map<uint32_t, PlainFilter>* index : {&rules_->primary, &rules_->secondary}) {
    // Written as j + 4 <= size because size - 4 would wrap around for a shorter address; such an
    // address has no window and reaches only the unkeyed filters.
    for (size_t j = 0; j + 4 <= lower.size(); ++j) {
      uint32_t key = 0;
      // Packs four units with the first one highest: "ads/" gives 0x6164732f. A unit above 0xff
      // also sets bits in the places of the units before it. Stored keys are hit only if they were
      // packed the same way from lower-case text, match-case filters included.
      for (size_t k = j; k < j + 4; ++k) key = (key << 8) | lower[k];
      const auto found = index->find(key);
      // A candidate that is refused does not end the search; the next window is looked up.
      if (found != index->end() && PlainAccepts(found->second, request, content_type))
        return found->second.filter.text;
    }
  }
  for (const PlainFilter& plain : rules_->unkeyed) {
    if (PlainAccepts(plain, request, content_type)) return plain.filter.text;
  }
  return std::wstring();
}

std::wstring ReferenceMatcher::FindMatchIgnoringKeys(const std::wstring& address,
                                                     uint32_t content_type,
                                                     const std::wstring& page_domain) const {
  const PlainRequest request(address, page_domain);
  for (const std::map<uint32_t, PlainFilter>* index : {&rules_->primary, &rules_->secondary}) {
    // Goes by key and not by place in the address, so when several filters match, the text
    // returned can differ from that of FindMatch.
    for (const auto& [key, plain] : *index) {
      if (PlainAccepts(plain, request, content_type)) return plain.filter.text;
    }
  }
  for (const PlainFilter& plain : rules_->unkeyed) {
    if (PlainAccepts(plain, request, content_type)) return plain.filter.text;
  }
  return std::wstring();
}

}  // namespace veloxa
