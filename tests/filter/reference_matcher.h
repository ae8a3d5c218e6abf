// A second reading of the request-matching rules, written for clarity and not
// for speed, that shares no matching code with the engine: the windows of the
// address in order, from its first character (its scheme and "://" too), each
// looked up in the primary index, then each in the secondary index, then the
// unkeyed list; each candidate tested by trying every position of every piece.
// And a reading without keys at all: every filter tested on its own. The
// engine's tests and its fuzzer compare the engine's answers with these.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "filter/plugin_filter.h"

namespace veloxa {

class ReferenceMatcher {
 public:
  // Takes a copy of the filters of `filter_set` as `engine` stores them (each
  // with its store and key).
  ReferenceMatcher(const CPluginFilter& engine, int filter_set);
  ~ReferenceMatcher();
  ReferenceMatcher(const ReferenceMatcher&) = delete;
  ReferenceMatcher& operator=(const ReferenceMatcher&) = delete;

  // The text of the first filter that matches the request, or empty. Time
  // grows with the product of address length and pattern length: keep
  // addresses short.
  std::wstring FindMatch(const std::wstring& address, uint32_t content_type,
                         const std::wstring& page_domain) const;

  // The text of the first filter, in the order of the stores (primary by key,
  // secondary by key, unkeyed in list order), whose pattern, options and
  // domains accept the request, or empty: no key is looked at, so a filter
  // is found wherever its pattern matches. Empty exactly when FindMatch is.
  std::wstring FindMatchIgnoringKeys(const std::wstring& address, uint32_t content_type,
                                     const std::wstring& page_domain) const;

 private:
  struct Rules;
  std::unique_ptr<Rules> rules_;
};

}  // namespace veloxa
