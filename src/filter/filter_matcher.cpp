// Matching request addresses against the key index. This is the code that
// runs for every request: everything derived from the address (its lower-cased
// form, host, window keys) is computed once per request, in buffers that keep
// their capacity between requests.
//
// A candidate is a filter stored under the key of one of the address's
// four-character windows (primary index, then secondary index, window by
// window), then each unkeyed filter. A candidate matches when its content
// types meet the request's, its domain and party conditions hold for the page,
// and its pieces occur in order, honouring its anchors.
#include <algorithm>

#include "filter/filter_index.h"
#include "filter/url_helpers.h"

namespace veloxa {
namespace {

bool IsSubdomainOf(View name, View parent) {
  if (parent.empty() || name.size() <= parent.size()) return false;
  const size_t dot = name.size() - parent.size() - 1;
  return name[dot] == u'.' && name.substr(dot + 1) == parent;
}

bool IsSameOrSubdomain(View name, View parent) {
  return name == parent || IsSubdomainOf(name, parent);
}

// Removes "www." or else "www2." or "www3." from the start of a host
// (case-sensitive).
View StripHostPrefix(View host) {
  if (host.substr(0, 4) == u"www.") return host.substr(4);
  if (host.substr(0, 5) == u"www2." || host.substr(0, 5) == u"www3.") return host.substr(5);
  return host;
}

bool IsSeparatorAt(View address, size_t position) {
  if (position < address.size()) return filter_text::IsSeparator(address[position]);
  return position == address.size();
}

// The first piece of a "||" filter must start at the host, or right after a
// "." of the host (before the first "/" after it); when the host does not
// occur in the address, right after any ".". Only the piece's first
// occurrence `first` is considered.
bool PassesHostAnchor(View address, View host, int first) {
  const size_t found = address.find(host);
  long g = found == View::npos ? -1 : static_cast<long>(found);
  long limit = -1;
  if (g >= 0 && g < static_cast<long>(address.size())) {
    const size_t slash = address.find(u'/', static_cast<size_t>(g));
    limit = slash == View::npos ? -1 : static_cast<long>(slash);
  }
  for (;;) {
    if (first == g) return true;
    if (g + 1 < 0 || g + 1 >= static_cast<long>(address.size())) return false;
    const size_t dot = address.find(u'.', static_cast<size_t>(g + 1));
    if (dot == View::npos) return false;
    g = static_cast<long>(dot) + 1;
    if (limit >= 0 && g >= limit) return false;
  }
}

// The pattern and page tests of one filter (content types are the caller's).
bool MatchRecord(const FilterRecord& record, const View* pieces, const DomainLists* domains,
                 const MatchRequest& request, bool first_party) {
  const View page = request.page_domain;
  if (domains) {
    if (!domains->include.empty() &&
        std::none_of(domains->include.begin(), domains->include.end(),
                     [&](View name) { return IsSameOrSubdomain(page, name); })) {
      return false;
    }
    if (std::any_of(domains->exclude.begin(), domains->exclude.end(),
                    [&](View name) { return IsSameOrSubdomain(page, name); })) {
      return false;
    }
  }
  if ((record.flags & kThirdPartyOnly) && first_party) return false;
  if ((record.flags & kFirstPartyOnly) && !first_party) return false;

  const bool match_case = record.flags & kMatchCase;
  const View address = match_case ? request.address : View(request.lower);
  size_t pos = 0;
  for (size_t i = 0; i < record.piece_count; ++i) {
    const View piece = pieces[i];
    const int m = FindPieceIn(address, piece, pos);
    if (i == 0 && (record.flags & kHostAnchor) &&
        !PassesHostAnchor(address, match_case ? View(request.host_written) : View(request.host),
                          m)) {
      return false;
    }
    if (m < 0) return false;
    if (i == 0 && (record.flags & kStartAnchor) && m > 0) return false;
    if (i + 1 == record.piece_count && (record.flags & kEndAnchor) &&
        m + piece.size() != address.size()) {
      return false;
    }
    pos = m + piece.size();
  }
  return true;
}

bool IsFirstParty(const MatchRequest& request) {
  return IsSameOrSubdomain(request.host, request.page_domain);
}

}  // namespace

int FindPieceIn(View address, View piece, size_t start) {
  const size_t caret = piece.find(u'^');
  if (caret == View::npos) {
    if (start > address.size()) return -1;
    const size_t found = address.find(piece, start);
    return found == View::npos ? -1 : static_cast<int>(found);
  }
  size_t k = 0;
  while (k < piece.size() && piece[k] == u'^') ++k;
  const View rest = piece.substr(k);
  if (rest.empty()) {
    // Only separators: k of them in a row, the end of the address counting as one.
    for (size_t p = start; p + k <= address.size() + 1; ++p) {
      size_t i = 0;
      while (i < k && IsSeparatorAt(address, p + i)) ++i;
      if (i == k) return static_cast<int>(p);
    }
    return -1;
  }
  const size_t first_end = std::min(rest.find(u'^'), rest.size());
  const View s0 = rest.substr(0, first_end);
  for (;;) {
    // One attempt; a failed one starts again after the last segment found.
    const size_t b0 = address.find(s0, start);
    if (b0 == View::npos || start > address.size()) return -1;
    size_t last_found = b0;
    bool failed = false;
    if (k > 0) {
      if (b0 < start + k) {
        failed = true;
      } else {
        for (size_t i = b0 - k; i < b0; ++i) {
          if (!filter_text::IsSeparator(address[i])) failed = true;
        }
      }
    }
    size_t h = b0 + s0.size();
    size_t segment_start = first_end;  // index of the "^" before the next segment
    while (!failed && segment_start < rest.size()) {
      const size_t next = std::min(rest.find(u'^', segment_start + 1), rest.size());
      const View segment = rest.substr(segment_start + 1, next - segment_start - 1);
      segment_start = next;
      if (!IsSeparatorAt(address, h)) {
        failed = true;
        break;
      }
      ++h;
      if (!segment.empty()) {
        const size_t found = h > address.size() ? View::npos : address.find(segment, h);
        if (found == View::npos) return -1;
        last_found = found;
        if (found != h) {
          failed = true;
          break;
        }
        h += segment.size();
      }
    }
    if (!failed) return static_cast<int>(b0 - k);
    start = last_found + 1;
  }
}

void PrepareRequest(View address, MatchRequest* request) {
  request->address = address;
  request->lower.assign(address.begin(), address.end());
  for (char16_t& c : request->lower) c = filter_text::Lower(c);
  const auto [host_at, host_length] = FindUrlHost(address);
  const View host = StripHostPrefix(address.substr(host_at, host_length));
  request->host_written.assign(host.begin(), host.end());
  const View lower_host = StripHostPrefix(View(request->lower).substr(host_at, host_length));
  request->host.assign(lower_host.begin(), lower_host.end());

  request->keys.clear();
  const View lower = request->lower;
  size_t j = filter_text::KeyStart(lower);
  if (j + 4 <= lower.size()) {
    uint32_t key = 0;
    for (size_t i = j; i < j + 3; ++i) key = filter_text::KeyStep(key, lower[i]);
    for (size_t i = j + 3; i < lower.size(); ++i) {
      key = filter_text::KeyStep(key, lower[i]);
      request->keys.push_back(key);
    }
  }
}

bool CPluginFilter::Index::IsMatch(const FilterRecord& record, const MatchRequest& request) const {
  return MatchRecord(record, &pieces[record.first_piece],
                     record.domains == kNone ? nullptr : &domain_lists[record.domains], request,
                     IsFirstParty(request));
}

uint32_t CPluginFilter::Index::FindMatch(int set_number, const MatchRequest& request) const {
  const FilterSet& set = sets[set_number];
  const bool first_party = IsFirstParty(request);
  const auto matches = [&](uint32_t number) {
    const FilterRecord& record = set.records[number];
    if (record.content_types != CONTENT_TYPE_ANY &&
        (record.content_types & request.content_type) == 0) {
      return false;
    }
    return MatchRecord(record, &pieces[record.first_piece],
                       record.domains == kNone ? nullptr : &domain_lists[record.domains], request,
                       first_party);
  };
  for (const KeyIndex* keys : {&set.primary, &set.secondary}) {
    for (uint32_t key : request.keys) {
      const uint32_t number = keys->Find(key);
      if (number != kNone && matches(number)) return number;
    }
  }
  for (uint32_t number : set.unkeyed) {
    if (matches(number)) return number;
  }
  return kNone;
}

namespace {

// The per-thread request buffers.
MatchRequest& ScratchRequest() {
  thread_local MatchRequest request;
  return request;
}

struct ScratchText {
  Text address;
  Text page_domain;
};

ScratchText& Scratch() {
  thread_local ScratchText scratch;
  return scratch;
}

}  // namespace

bool CPluginFilter::ShouldBlock(const std::wstring& address, uint32_t content_type,
                                const std::wstring& page_domain, bool /*diagnostic*/) const {
  ScratchText& scratch = Scratch();
  filter_text::AssignText(address, &scratch.address);
  const View trimmed = filter_text::Trim(scratch.address);
  if (trimmed.empty()) return false;
  filter_text::AssignText(page_domain, &scratch.page_domain);

  MatchRequest& request = ScratchRequest();
  PrepareRequest(trimmed, &request);
  request.page_domain = scratch.page_domain;
  request.content_type = content_type;

  std::lock_guard<std::recursive_mutex> lock(DataLock());
  return index_->FindMatch(kBlocking, request) != kNone &&
         index_->FindMatch(kException, request) == kNone;
}

std::optional<CFilter> CPluginFilter::FindMatch(int filter_set, const std::wstring& address,
                                                uint32_t content_type,
                                                const std::wstring& page_domain) const {
  const Text text = filter_text::ToText(address);
  const Text page = filter_text::ToText(page_domain);
  MatchRequest request;
  PrepareRequest(text, &request);
  request.page_domain = page;
  request.content_type = content_type;

  std::lock_guard<std::recursive_mutex> lock(DataLock());
  const uint32_t number = index_->FindMatch(filter_set, request);
  if (number == kNone) return std::nullopt;
  return index_->ToCFilter(filter_set, index_->sets[filter_set].records[number]);
}

bool CPluginFilter::IsWhitelistedByFilter(const std::wstring& page_address) const {
  const Text text = filter_text::ToText(page_address);
  const View trimmed = filter_text::Trim(text);
  if (trimmed.empty()) return false;
  MatchRequest request;
  PrepareRequest(trimmed, &request);
  request.page_domain = View();
  request.content_type = CONTENT_TYPE_DOCUMENT;

  std::lock_guard<std::recursive_mutex> lock(DataLock());
  return index_->FindMatch(kException, request) != kNone;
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

  Index index_for_one;
  const FilterRecord record = index_for_one.MakeRecord(View(), parsed, 0);

  const Text text = filter_text::ToText(address);
  MatchRequest request;
  PrepareRequest(text, &request);
  request.host_written = filter_text::ToText(request_host);
  request.host = filter_text::LowerCopy(request.host_written);
  const Text page = filter_text::ToText(page_domain);
  request.page_domain = page;
  return index_for_one.IsMatch(record, request);
}

int CPluginFilter::FindPiece(const std::wstring& address, const std::wstring& piece, int start) {
  if (start < 0) return -1;
  return FindPieceIn(filter_text::ToText(address), filter_text::ToText(piece),
                     static_cast<size_t>(start));
}

std::wstring CPluginFilter::GetRequestHost(const std::wstring& address) {
  const Text text = filter_text::ToText(address);
  MatchRequest request;
  PrepareRequest(text, &request);
  return filter_text::ToWide(request.host);
}

}  // namespace veloxa
