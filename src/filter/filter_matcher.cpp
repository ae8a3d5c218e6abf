// Matching request addresses against the key index. This is the code that
// runs for every request: everything derived from the address (its lower-cased
// form, host, window keys) is computed once per request, in buffers that keep
// their capacity between requests.
//
// A candidate is a filter stored under the key of one of the address's
// four-character windows (primary index, then secondary index, window by
// window, from the address's first character: a pattern may span its scheme
// and "://"), then each unkeyed filter. A candidate matches when its content
// types meet the request's, its domain and party conditions hold for the page,
// and its pieces occur in order, honouring its anchors.
//
// Cost: whether a filter matches does not depend on the window it was found
// under, so each candidate is tested at most once per request, and one test
// reads the address a bounded number of times per pattern character. A long
// address that repeats one key thousands of times therefore costs time in
// proportion to its length, not to its length times the repetitions.
#include <algorithm>
#include <type_traits>
#include <vector>

#include "filter/filter_index.h"
#include "filter/url_helpers.h"

namespace veloxa {
namespace {

// The length of the "www." or else "www2." or "www3." at the start of a host
// (case-sensitive) that the request host goes without; 0 when none.
size_t HostPrefixLength(View host) {
  if (host.substr(0, 4) == u"www.") return 4;
  if (host.substr(0, 5) == u"www2." || host.substr(0, 5) == u"www3.") return 5;
  return 0;
}

bool IsSeparatorAt(View address, size_t position) {
  if (position < address.size()) return filter_text::IsSeparator(address[position]);
  return position == address.size();
}

// Where the first piece of a "||" filter may start: at the host (position
// g), or right after a "." of the host before the first "/" after it
// (`limit`, -1 when there is none); when the host does not occur in the
// address (g -1), right after any ".".
struct HostSpan {
  long g;
  long limit;
};

HostSpan FindHostSpan(View address, View host) {
  const size_t found = address.find(host);
  HostSpan span{found == View::npos ? -1 : static_cast<long>(found), -1};
  if (span.g >= 0 && span.g < static_cast<long>(address.size())) {
    const size_t slash = address.find(u'/', static_cast<size_t>(span.g));
    span.limit = slash == View::npos ? -1 : static_cast<long>(slash);
  }
  return span;
}

// Only the piece's first occurrence `first` is considered. The host here has
// lost a leading "www." (`prefix` code units of the host name at `host_at`),
// so a piece that itself begins with that "www." may also start where the
// host name starts: "||www.example.com^" then applies to the host it names.
template <typename Piece>
bool PassesHostAnchor(View address, HostSpan span, int first, const Piece& piece, size_t host_at,
                      size_t prefix) {
  if (prefix > 0 && first >= 0 && static_cast<size_t>(first) == host_at &&
      filter_text::SameText(piece.substr(0, prefix), address.substr(host_at, prefix))) {
    return true;
  }
  long g = span.g;
  for (;;) {
    if (first == g) return true;
    if (g + 1 < 0 || g + 1 >= static_cast<long>(address.size())) return false;
    const size_t dot = address.find(u'.', static_cast<size_t>(g + 1));
    if (dot == View::npos) return false;
    g = static_cast<long>(dot) + 1;
    if (span.limit >= 0 && g >= span.limit) return false;
  }
}

// The pattern and page tests of one filter (content types are the caller's).
}  // namespace

bool FilterTables::MatchRecord(const FilterRecord& record, const MatchRequest& request,
                               bool first_party) const {
  const uint32_t domain_list = DomainsOf(record);
  if (domain_list != kNone) {
    const DomainLists& domains = domain_lists[domain_list];
    const auto page_under = [&](Span name) {
      return WithText(name, [&](const auto& text) {
        return IsPageUnder(request.page_domain, request.page_host, text);
      });
    };
    const Span* include = &domain_names[domains.first_include];
    const Span* exclude = &domain_names[domains.first_exclude];
    if (domains.include_count != 0 &&
        std::none_of(include, include + domains.include_count, page_under)) {
      return false;
    }
    if (std::any_of(exclude, exclude + domains.exclude_count, page_under)) return false;
  }
  if ((record.flags & kThirdPartyOnly) && first_party) return false;
  if ((record.flags & kFirstPartyOnly) && !first_party) return false;

  const bool match_case = record.flags & kMatchCase;
  const View address = match_case ? request.address : View(request.lower);
  size_t pos = 0;
  const size_t piece_count = PieceCount(record);
  for (size_t i = 0; i < piece_count; ++i) {
    const Span piece_span = PieceAt(record, i);
    const int m = WithText(piece_span, [&](const auto& piece) {
      if (i == 0 && (record.flags & kHostAnchor)) {
        // The test looks at the first occurrence only, and passes only where
        // the host ends at the latest: an occurrence that starts later fails
        // it whether or not it is the first, so the search stops there.
        const HostSpan span =
            FindHostSpan(address, match_case ? request.host_written : request.host);
        const int first = FindPieceIn(
            address, piece, 0, span.limit >= 0 ? static_cast<size_t>(span.limit) : View::npos);
        return PassesHostAnchor(address, span, first, piece, request.host_at,
                                match_case ? request.host_prefix_written : request.host_prefix)
                   ? first
                   : -1;
      }
      if (i == 0 && (record.flags & kStartAnchor)) {
        return FindPieceIn(address, piece, 0, 0);  // a later first occurrence fails as well
      }
      return FindPieceIn(address, piece, pos);
    });
    if (m < 0) return false;
    if (i == 0 && (record.flags & kStartAnchor) && m > 0) return false;
    if (i + 1 == piece_count && (record.flags & kEndAnchor) &&
        m + piece_span.size() != address.size()) {
      return false;
    }
    pos = m + piece_span.size();
  }
  return true;
}

namespace {

bool IsFirstParty(const MatchRequest& request) {
  return IsSameOrSubdomain(request.host, request.page_domain);
}

// The run of the record's key piece around its key window (a part without
// "^"), and the window's offset in that run. If the record matches, the run
// occurs in the address (lower-cased unless "match-case"), so the record's
// key is the key of the address window at the run's position plus `lead`.
struct KeyRun {
  Span run;
  size_t lead;
};

KeyRun KeyRunOf(const FilterTables& t, const FilterRecord& record) {
  return {t.PieceAt(record, record.key_piece).Part(record.run_begin, record.run_length),
          record.run_lead};
}

// True iff the record's key run occurs in the address with its key window at
// `window`.
bool RunAt(const FilterTables& t, const FilterRecord& record, const KeyRun& key_run,
           const MatchRequest& request, size_t window) {
  const View address = (record.flags & kMatchCase) ? request.address : request.lower;
  if (window < key_run.lead) return false;
  const size_t at = window - key_run.lead;
  const size_t length = key_run.run.size();
  if (at > address.size() || address.size() - at < length) return false;
  const char16_t* text = address.data() + at;
  if (key_run.run.wide()) {
    return std::char_traits<char16_t>::compare(text, t.wide_pool.data + key_run.run.offset,
                                               length) == 0;
  }
  const uint8_t* run = t.pool.data + key_run.run.offset;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] != run[i]) return false;
  }
  return true;
}

// True iff some window of the address has `key`.
bool HasKey(const MatchRequest& request, uint32_t key) {
  return std::find(request.keys.begin(), request.keys.end(), key) != request.keys.end();
}

// The records of one index of `set` whose key run occurs in the address at a
// window with their key. A record of the index is met only at windows with
// its key, and the first of those is where FindMatch meets it, so a record
// outside this set cannot match there or later. One pass over the windows,
// with nothing kept per window.
void AddRecordsWithKeyRun(const FilterTables& t, const FilterSetTables& set,
                          const KeyIndexView& keys, const BitFilterView& filter,
                          const MatchRequest& request, RecordSet* occurring) {
  for (size_t i = 0; i < request.keys.size(); ++i) {
    const uint32_t key = request.keys[i];
    if (!filter.MayContain(key)) continue;
    const size_t slot = keys.Find(key);
    if (slot == KeyIndexView::kNoSlot) continue;
    const uint32_t number = keys.RecordAt(slot);
    if (occurring->Contains(number)) continue;
    const FilterRecord& record = set.records[number];
    if (record.key_piece == kUnknownPiece) {
      occurring->Insert(number);
      continue;
    }
    if (RunAt(t, record, KeyRunOf(t, record), request, i)) occurring->Insert(number);
  }
}

}  // namespace

// A piece with "^" is tried at each occurrence of its first segment (the text
// before its first inner "^") in turn, and matches where every one of its
// characters does: "^" a separator or the end of the address, any other
// character itself. The first position where it matches is the answer, so a
// near miss before the real match ("ad^banner" in ".../ad/x/ad/banner") never
// hides it.
template <typename Piece>
int FindPieceIn(View address, const Piece& piece, size_t start, size_t last_start) {
  if (start > address.size() || start > last_start) return -1;
  // Occurrences are searched for in the part of the address where one that
  // starts by `last_start` lies.
  const auto within = [&](size_t length) {
    return last_start >= address.size() ? address : address.substr(0, last_start + length);
  };
  const size_t caret = piece.find(u'^');
  if (caret == View::npos) {
    const size_t found = filter_text::FindText(within(piece.size()), piece, start);
    return found == View::npos ? -1 : static_cast<int>(found);
  }
  size_t k = 0;
  while (k < piece.size() && piece[k] == u'^') ++k;
  const Piece rest = piece.substr(k);
  if (rest.empty()) {
    // Only separators: k of them in a row, the end of the address counting as one.
    for (size_t p = start; p <= last_start && p + k <= address.size() + 1; ++p) {
      size_t i = 0;
      while (i < k && IsSeparatorAt(address, p + i)) ++i;
      if (i == k) return static_cast<int>(p);
    }
    return -1;
  }
  const Piece s0 = rest.substr(0, std::min(rest.find(u'^'), rest.size()));
  const auto rest_matches_at = [&](size_t b0) {
    for (size_t i = b0 - k; i < b0; ++i) {
      if (!filter_text::IsSeparator(address[i])) return false;
    }
    for (size_t i = s0.size(); i < rest.size(); ++i) {
      const size_t at = b0 + i;
      if (rest[i] == u'^') {
        if (!IsSeparatorAt(address, at)) return false;
      } else if (at >= address.size() || address[at] != rest[i]) {
        return false;
      }
    }
    return true;
  };
  // The leading separators must lie at or after `start`.
  const View searched = within(k + s0.size());
  for (size_t from = start + k;;) {
    const size_t b0 = filter_text::FindText(searched, s0, from);
    if (b0 == View::npos) return -1;
    if (rest_matches_at(b0)) return static_cast<int>(b0 - k);
    from = b0 + 1;
  }
}

template int FindPieceIn(View, const View&, size_t, size_t);
template int FindPieceIn(View, const NarrowView&, size_t, size_t);

void PrepareRequest(View address, MatchRequest* request) {
  request->address = address;
  const size_t length = address.size();
  request->lower_buffer.resize(length);
  request->keys.resize(length >= 4 ? length - 3 : 0);
  char16_t* lower = request->lower_buffer.data();
  request->lower = View(lower, length);
  uint32_t* keys = request->keys.data();
  // Lower case, then the keys: a window's key is c0 << 24 | c1 << 16 |
  // c2 << 8 | c3 in 32 bits, the same as rolling them in. Both loops have
  // independent steps, which the compiler turns into vector code.
  for (size_t i = 0; i < length; ++i) lower[i] = filter_text::Lower(address[i]);
  for (size_t i = 0; i + 3 < length; ++i) {
    keys[i] = (uint32_t{lower[i]} << 24) | (uint32_t{lower[i + 1]} << 16) |
              (uint32_t{lower[i + 2]} << 8) | uint32_t{lower[i + 3]};
  }

  const auto [host_at, host_length] = FindUrlHost(address);
  request->host_at = host_at;
  const View host = address.substr(host_at, host_length);
  request->host_prefix_written = HostPrefixLength(host);
  request->host_written = host.substr(request->host_prefix_written);
  const View lower_host = request->lower.substr(host_at, host_length);
  request->host_prefix = HostPrefixLength(lower_host);
  request->host = lower_host.substr(request->host_prefix);
}

uint32_t FilterTables::FindMatch(int set_number, const MatchRequest& request,
                                 RecordSet* tested) const {
  tested->Clear();
  const FilterSetTables& set = sets[set_number];
  const bool first_party = IsFirstParty(request);
  const uint16_t request_types = RecordTypes(request.content_type);
  const auto matches = [&](uint32_t number) {
    const FilterRecord& record = set.records[number];
    if (!record.AppliesTo(request_types)) return false;
    return MatchRecord(record, request, first_party);
  };
  for (const KeyIndexView* keys : {&set.primary, &set.secondary}) {
    // A copy, which stays in registers through the loops.
    const BitFilterView filter = keys == &set.primary ? set.primary_keys : set.secondary_keys;
    RecordSet occurring;
    AddRecordsWithKeyRun(*this, set, *keys, filter, request, &occurring);
    if (occurring.size() == 0) continue;
    for (size_t i = 0; i < request.keys.size(); ++i) {
      const uint32_t key = request.keys[i];
      if (!filter.MayContain(key)) continue;
      const size_t slot = keys->Find(key);
      if (slot == KeyIndexView::kNoSlot) continue;
      const uint32_t number = keys->RecordAt(slot);
      // Met again at a later window with its key, a record gives the same
      // answer as at its first.
      if (!occurring.Contains(number) || !tested->Insert(number)) continue;
      if (matches(number)) return number;
    }
  }
  for (const UnkeyedFilter& unkeyed : set.unkeyed) {
    if (unkeyed.has_window && !HasKey(request, unkeyed.window_key)) continue;
    if (matches(unkeyed.record)) return unkeyed.record;
  }
  return kNone;
}

// Like FindMatch, but a record is tested at every window where its key run
// occurs rather than at the first window with its key, which lets most
// candidates be turned away by their index entry alone. Whether some record
// matches does not depend on where it is tested; which one is found first
// may.
uint32_t FilterTables::FindAnyMatch(int set_number, const MatchRequest& request,
                                    RecordSet* tested) const {
  tested->Clear();
  const FilterSetTables& set = sets[set_number];
  const bool first_party = IsFirstParty(request);
  const uint16_t request_types = RecordTypes(request.content_type);
  const size_t window_count = request.keys.size();
  // Tests the candidate in `slot` of `keys`, found at window `i`: its record
  // number when it matches, else kNone.
  const auto matches_at = [&](const KeyIndexView& keys, size_t slot, size_t i) -> uint32_t {
    const uint32_t check = keys.CheckAt(slot);
    if (check != 0) {
      const int delta = CheckDelta(check);
      const size_t neighbour = i + static_cast<size_t>(static_cast<ptrdiff_t>(delta));
      if (neighbour >= window_count || CheckWord(request.keys[neighbour], delta) != check) {
        return kNone;
      }
    }
    const uint32_t number = keys.RecordAt(slot);
    const FilterRecord& record = set.records[number];
    if (!record.AppliesTo(request_types)) return kNone;
    if (record.key_piece != kUnknownPiece &&
        !RunAt(*this, record, KeyRunOf(*this, record), request, i)) {
      return kNone;
    }
    if (!tested->Insert(number)) return kNone;
    return MatchRecord(record, request, first_party) ? number : kNone;
  };
  // The unkeyed filters that need `key` (a window of the address): the
  // number of one that matches, else kNone.
  const auto unkeyed_match = [&](uint32_t key) -> uint32_t {
    const uint32_t head = set.unkeyed_by_key.Find(KeyHash(key), [&](uint32_t first) {
      return set.unkeyed[set.unkeyed_chain[first].unkeyed].window_key == key;
    });
    for (uint32_t link = head; link != kNone; link = set.unkeyed_chain[link].next) {
      const uint32_t number = set.unkeyed[set.unkeyed_chain[link].unkeyed].record;
      const FilterRecord& record = set.records[number];
      if (record.AppliesTo(request_types) && tested->Insert(number) &&
          MatchRecord(record, request, first_party)) {
        return number;
      }
    }
    return kNone;
  };
  // An unkeyed filter's windows were all taken in the primary index, so the
  // key it needs is found there.
  const bool has_unkeyed = set.unkeyed.size() > set.unkeyed_without_window.size();
  // Copies, which stay in registers through the loops.
  const BitFilterView primary_keys = set.primary_keys;
  const BitFilterView secondary_keys = set.secondary_keys;
  const BitFilterView unkeyed_keys = set.unkeyed_keys;
  for (size_t i = 0; i < window_count; ++i) {
    const uint32_t key = request.keys[i];
    if (!primary_keys.MayContain(key)) continue;
    const size_t slot = set.primary.Find(key);
    if (slot == KeyIndexView::kNoSlot) continue;
    uint32_t found = matches_at(set.primary, slot, i);
    if (found != kNone) return found;
    // A filter goes to the secondary index only under a key that the primary
    // index holds already.
    if (secondary_keys.MayContain(key)) {
      const size_t secondary_slot = set.secondary.Find(key);
      if (secondary_slot != KeyIndexView::kNoSlot) {
        found = matches_at(set.secondary, secondary_slot, i);
        if (found != kNone) return found;
      }
    }
    if (has_unkeyed && unkeyed_keys.MayContain(key)) {
      found = unkeyed_match(key);
      if (found != kNone) return found;
    }
  }
  for (uint32_t index : set.unkeyed_without_window) {
    const uint32_t number = set.unkeyed[index].record;
    const FilterRecord& record = set.records[number];
    if (record.AppliesTo(request_types) && MatchRecord(record, request, first_party)) {
      return number;
    }
  }
  return kNone;
}

namespace {

// The text of a wide string as UTF-16 code units, on the stack unless long.
class Text16 {
 public:
  explicit Text16(std::wstring_view text) {
    if constexpr (sizeof(wchar_t) == sizeof(char16_t)) {
      view_ = View(reinterpret_cast<const char16_t*>(text.data()), text.size());
    } else {
      uint32_t widest = 0;
      for (wchar_t c : text) widest |= static_cast<uint32_t>(c);
      if (widest > 0xFFFF) {
        // A character beyond the first plane: surrogate pairs.
        wide_ = filter_text::ToText(text);
        view_ = wide_;
        return;
      }
      buffer_.resize(text.size());
      for (size_t i = 0; i < text.size(); ++i) buffer_[i] = static_cast<char16_t>(text[i]);
      view_ = View(buffer_.data(), text.size());
    }
  }
  View view() const { return view_; }

 private:
  View view_;
  SmallBuffer<char16_t, 256> buffer_;
  Text wide_;
};

}  // namespace

MatchResult CPluginFilter::Match(const FilterRequest& asked) const {
  MatchResult result;
  const Text16 address_text(asked.address);
  const View trimmed = filter_text::Trim(address_text.view());
  if (trimmed.empty()) return result;
  const Text16 page_text(asked.page_domain);
  const Text16 host_written(asked.page_host);
  SmallBuffer<char16_t, 256> host_text;
  host_text.resize(host_written.view().size());
  for (size_t i = 0; i < host_text.size(); ++i) {
    host_text[i] = filter_text::Lower(host_written.view()[i]);
  }

  MatchRequest request;
  PrepareRequest(trimmed, &request);
  request.page_domain = page_text.view();
  request.page_host = View(host_text.data(), host_text.size());
  request.content_type = asked.content_type;
  RecordSet tested;

  const FilterTables& tables = index_->Tables();
  const uint32_t blocking = tables.FindAnyMatch(kBlocking, request, &tested);
  if (blocking == kNone) return result;
  const auto line = [&](int set, uint32_t number, std::wstring* out) {
    tables.WithText(tables.sets[set].records[number].text, [&](const auto& text) {
      if constexpr (std::is_same_v<std::decay_t<decltype(text)>, View>) {
        out->append(filter_text::ToWide(text));  // may hold surrogate pairs
      } else {
        out->append(text.data(), text.data() + text.size());  // one byte per character
      }
    });
  };
  line(kBlocking, blocking, &result.blocking_filter);
  const uint32_t exception = tables.FindAnyMatch(kException, request, &tested);
  result.blocked = exception == kNone;
  if (!result.blocked) {
    result.exception_filter = L"@@";
    line(kException, exception, &result.exception_filter);
  }
  return result;
}

bool CPluginFilter::ShouldBlock(const std::wstring& address, uint32_t content_type,
                                const std::wstring& page_domain, bool /*diagnostic*/,
                                const std::wstring& page_host) const {
  return Match({address, content_type, page_domain, page_host}).blocked;
}

std::optional<CFilter> CPluginFilter::FindMatch(int filter_set, const std::wstring& address,
                                                uint32_t content_type,
                                                const std::wstring& page_domain,
                                                const std::wstring& page_host) const {
  const Text text = filter_text::ToText(address);
  const Text page = filter_text::ToText(page_domain);
  const Text host = filter_text::LowerCopy(filter_text::ToText(page_host));
  MatchRequest request;
  PrepareRequest(text, &request);
  request.page_domain = page;
  request.page_host = host;
  request.content_type = content_type;
  RecordSet tested;

  const FilterTables& tables = index_->Tables();
  const uint32_t number = tables.FindMatch(filter_set, request, &tested);
  if (number == kNone) return std::nullopt;
  return tables.ToCFilter(filter_set, number);
}

bool CPluginFilter::IsWhitelistedByFilter(const std::wstring& page_address) const {
  const Text text = filter_text::ToText(page_address);
  const View trimmed = filter_text::Trim(text);
  if (trimmed.empty()) return false;
  MatchRequest request;
  PrepareRequest(trimmed, &request);
  request.page_domain = View();
  request.content_type = CONTENT_TYPE_DOCUMENT;
  RecordSet tested;

  return index_->Tables().FindAnyMatch(kException, request, &tested) != kNone;
}

PageHiding CPluginFilter::GetPageHiding(const std::wstring& page_address) const {
  PageHiding hiding;
  const Text text = filter_text::ToText(page_address);
  const View trimmed = filter_text::Trim(text);
  if (trimmed.empty()) return hiding;
  // The page is the request, coming from itself: its own domain and host
  // decide "$domain=" and the party options.
  const std::wstring trimmed_address = filter_text::ToWide(trimmed);
  const Text page_domain = filter_text::ToText(GetDomain(trimmed_address));
  const Text page_host = filter_text::LowerCopy(filter_text::ToText(GetPageHost(trimmed_address)));
  MatchRequest request;
  PrepareRequest(trimmed, &request);
  request.page_domain = page_domain;
  request.page_host = page_host;
  RecordSet tested;
  const FilterTables& tables = index_->Tables();
  const auto exception_line = [&](uint32_t number) {
    return L"@@" + filter_text::ToWide(tables.Copy(tables.sets[kException].records[number].text));
  };

  request.content_type = CONTENT_TYPE_ELEMHIDE;
  uint32_t exception = tables.FindAnyMatch(kException, request, &tested);
  if (exception != kNone) {
    hiding.hiding = false;
    hiding.generic_hiding = false;
    hiding.exception = exception_line(exception);
    return hiding;
  }
  request.content_type = CONTENT_TYPE_GENERICHIDE;
  exception = tables.FindAnyMatch(kException, request, &tested);
  if (exception != kNone) {
    hiding.generic_hiding = false;
    hiding.exception = exception_line(exception);
  }
  return hiding;
}

bool CPluginFilter::IsMatch(const CFilter& filter, const std::wstring& address,
                            const std::wstring& request_host, const std::wstring& page_domain) {
  ParsedFilter parsed;
  parsed.content_types = filter.content_types;
  parsed.flags =
      (filter.match_case ? kMatchCase : 0) | (filter.first_party_only ? kFirstPartyOnly : 0) |
      (filter.third_party_only ? kThirdPartyOnly : 0) | (filter.start_anchor ? kStartAnchor : 0) |
      (filter.host_anchor ? kHostAnchor : 0) | (filter.end_anchor ? kEndAnchor : 0);
  std::vector<Text> storage;
  storage.reserve(filter.pieces.size() + filter.include_domains.size() +
                  filter.exclude_domains.size());
  const auto keep = [&](const std::wstring& text) {
    storage.push_back(filter_text::ToText(text));
    return View(storage.back());
  };
  for (const std::wstring& piece : filter.pieces) {
    if (!piece.empty()) parsed.pieces.push_back(keep(piece));
  }
  for (const std::wstring& name : filter.include_domains)
    parsed.include_domains.push_back(keep(name));
  for (const std::wstring& name : filter.exclude_domains)
    parsed.exclude_domains.push_back(keep(name));

  // The record as the index would keep it: pieces lower-cased unless
  // "match-case".
  Index one;
  const FilterRecord record = one.MakeRecord(View(), parsed);

  const Text text = filter_text::ToText(address);
  MatchRequest request;
  PrepareRequest(text, &request);
  const Text host_written = filter_text::ToText(request_host);
  const Text host = filter_text::LowerCopy(host_written);
  request.host_written = host_written;
  request.host = host;
  const Text page = filter_text::ToText(page_domain);
  request.page_domain = page;
  one.UpdateTables();
  return one.Tables().MatchRecord(record, request,
                                  IsSameOrSubdomain(request.host, request.page_domain));
}

int CPluginFilter::FindPiece(const std::wstring& address, const std::wstring& piece, int start) {
  if (start < 0) return -1;
  const Text piece_text = filter_text::ToText(piece);
  return FindPieceIn(filter_text::ToText(address), View(piece_text), static_cast<size_t>(start));
}

std::wstring CPluginFilter::GetRequestHost(const std::wstring& address) {
  const Text text = filter_text::ToText(address);
  MatchRequest request;
  PrepareRequest(text, &request);
  return filter_text::ToWide(request.host);
}

}  // namespace veloxa
