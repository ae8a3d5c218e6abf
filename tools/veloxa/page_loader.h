// Getting the documents of a page: from a local file, or from an http or
// https address with libcurl; and resolving the addresses a page names.
#pragma once

#include <cstddef>
#include <string>

namespace veloxa::tool {

// Pages and frames larger than this are refused.
constexpr size_t kMaxDocumentBytes = 16 * 1024 * 1024;

// True iff `address` begins with "http://" or "https://" (any letter case).
bool IsHttpAddress(const std::string& address);
// True iff it begins with "http://" (any letter case): the scheme whose
// requests the browser add-on intercepts.
bool IsInterceptedAddress(const std::string& address);

struct FetchResult {
  bool ok = false;
  std::string body;
  std::string charset;  // from the Content-Type header; empty when none
  std::string error;    // why it failed
};

// GET `address` (http or https only, redirects followed among those two
// schemes, at most kMaxDocumentBytes, 30 seconds in all).
FetchResult FetchAddress(const std::string& address);

// The absolute address of `reference` as written in a document shown under
// `base` (RFC 3986 resolution of the common cases: scheme-relative,
// path-absolute, relative paths with "." and ".." segments, query-only and
// fragment-only references). As browsers do with an attribute's address,
// blanks (space, tab, line feed, form feed, carriage return) around
// `reference` are dropped first; an absolute reference is then returned as
// it is.
std::string ResolveAddress(const std::string& base, const std::string& reference);

// For a page read from the file `file` and shown under `page_address`: the
// local file of a frame at `frame_address`, when that address lies in the same
// folder of the same host as the page (or below it), without ".." segments.
// Empty otherwise: a local page never makes the tool read files outside its
// folder.
std::string LocalFrameFile(const std::string& file, const std::string& page_address,
                           const std::string& frame_address);

// Where a frame file named by LocalFrameFile really is: every symbolic link of
// it and of the page's folder resolved.
struct RealFrameFile {
  bool found = false;   // false when it does not exist or cannot be resolved
  bool inside = false;  // it lies in the page's real folder or below it
  std::string path;     // its real path when found
};
// Resolves `frame_file` for the page read from the file `page_file`. A frame
// whose file is (or lies under) a link pointing out of the page's folder is
// outside it; the file is to be read at the path given, which holds no links.
RealFrameFile ResolveFrameFile(const std::string& page_file, const std::string& frame_file);

}  // namespace veloxa::tool
