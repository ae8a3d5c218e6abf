/*
 * Fetches documents over HTTP with libcurl and works out where the frames of a page are, as
 * addresses and as local files. The address functions work on plain strings and share one split
 * into origin, path and query, on which both resolving a reference and mapping a frame to a file
 * rest. The mapping to a file looks at text alone; a separate step then asks the file system where
 * that file really is, which is where symbolic links show. Fetching and the file lookup report
 * failure in the struct they return.
 */
#include "page_loader.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <vector>

namespace veloxa::tool {
namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char above 127 can have.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// `prefix` must be in lower case, since only `text` is lowered. A text shorter than the prefix
// yields a shorter substring and so compares unequal.
bool StartsWithNoCase(const std::string& text, const char* prefix) {
  return Lower(text.substr(0, std::char_traits<char>::length(prefix))) == prefix;
}

// The length of the scheme of an absolute address ("http" of "http:..."), or
// 0 when it has none.
size_t SchemeLength(const std::string& address) {
  size_t i = 0;
  while (i < address.size() && (std::isalnum(static_cast<unsigned char>(address[i])) ||
                                address[i] == '+' || address[i] == '-' || address[i] == '.')) {
    ++i;
  }
  if (i == 0 || i >= address.size() || address[i] != ':') return 0;
  if (!std::isalpha(static_cast<unsigned char>(address[0]))) return 0;
  return i;
}

struct AddressParts {
  std::string origin;  // "scheme://authority", or "scheme:" without authority
  std::string path;
  std::string query;  // with its "?"
};

AddressParts Split(const std::string& address) {
  AddressParts parts;
  const size_t scheme = SchemeLength(address);
  // Without a scheme there is no origin: all of it is path, query, fragment.
  size_t rest = scheme == 0 ? 0 : scheme + 1;
  if (scheme > 0 && address.compare(rest, 2, "//") == 0) {
    const size_t end = address.find_first_of("/?#", rest + 2);
    parts.origin = address.substr(0, end);
    rest = end == std::string::npos ? address.size() : end;
  } else {
    parts.origin = address.substr(0, rest);
  }
  // The fragment is cut off before the query is looked for, so a "?" behind the "#" does not start
  // a query.
  const size_t fragment = address.find('#', rest);
  const std::string tail =
      address.substr(rest, fragment == std::string::npos ? std::string::npos : fragment - rest);
  const size_t query = tail.find('?');
  parts.path = tail.substr(0, query);
  if (query != std::string::npos) parts.query = tail.substr(query);
  return parts;
}

// Removes "." and ".." segments of a path beginning with "/"; a path that
// ended in one of them ends with "/".
std::string RemoveDotSegments(const std::string& path) {
  std::vector<std::string> segments;
  // Starts behind the leading "/". The loop also runs with `begin` equal to the size, so "/a/"
  // yields a last empty segment, which keeps its trailing slash.
  size_t begin = 1;
  bool last_was_dot = false;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string segment = path.substr(begin, end - begin);
    last_was_dot = segment == "." || segment == "..";
    if (segment == "..") {
      // A ".." with nothing left to remove is dropped: "/../a" becomes "/a".
      if (!segments.empty()) segments.pop_back();
    } else if (segment != ".") {
      segments.push_back(segment);
    }
    begin = end + 1;
  }
  // The empty segment supplies the closing slash: "/a/b/.." leaves "a" and becomes "/a/".
  if (last_was_dot) segments.push_back(std::string());
  std::string result;
  for (const std::string& segment : segments) result += "/" + segment;
  return result.empty() ? "/" : result;
}

// libcurl's write callback. Returning fewer bytes than were handed over makes the transfer fail
// with CURLE_WRITE_ERROR, which FetchAddress reports as a document that is too large.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t bytes = size * count;
  if (body->size() + bytes > kMaxDocumentBytes) return 0;  // ends the transfer
  body->append(data, bytes);
  return bytes;
}

}  // namespace

bool IsHttpAddress(const std::string& address) {
  return StartsWithNoCase(address, "http://") || StartsWithNoCase(address, "https://");
}

bool IsInterceptedAddress(const std::string& address) {
  return StartsWithNoCase(address, "http://");
}

FetchResult FetchAddress(const std::string& address) {
  // libcurl's global setup has to happen once, before the first handle; call_once also makes
  // concurrent first callers wait for it.
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  FetchResult result;
  if (!IsHttpAddress(address)) {
    result.error = "not an http or https address";
    return result;
  }
  CURL* curl = curl_easy_init();
  if (!curl) {
    result.error = "libcurl could not be initialised";
    return result;
  }
  // libcurl writes to this buffer until the handle is cleaned up, so it must live as long. It
  // starts empty so that the failure branch can tell whether a detailed message was written.
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects have a protocol list of their own; it keeps a server from sending the transfer on to
  // another scheme such as ftp.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // A status of 400 or above becomes a failure, so that an error page is not taken for the
  // document.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "veloxa/0.8.8");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  const CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) {
    result.ok = true;
    char* content_type = nullptr;
    // The string belongs to the handle, so it is copied by Lower before the cleanup below.
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type) {
      const std::string type = Lower(content_type);
      // From `text/html; charset="UTF-8"` this takes what follows "charset=" (8 characters), cuts
      // it at a semicolon or space and drops the quotes, which leaves utf-8.
      const size_t charset = type.find("charset=");
      if (charset != std::string::npos) {
        std::string name = type.substr(charset + 8);
        name = name.substr(0, name.find_first_of("; "));
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
          name = name.substr(1, name.size() - 2);
        }
        result.charset = name;
      }
    }
  } else if (code == CURLE_WRITE_ERROR) {
    result.error = "larger than " + std::to_string(kMaxDocumentBytes) + " bytes";
  } else {
    result.error = error[0] ? error : curl_easy_strerror(code);
  }
  curl_easy_cleanup(curl);
  // A transfer that broke off may have left part of a document here.
  if (!result.ok) result.body.clear();
  return result;
}

std::string ResolveAddress(const std::string& base, const std::string& written) {
  constexpr const char* kBlanks = " \t\n\f\r";
  const size_t first = written.find_first_not_of(kBlanks);
  const std::string reference =
      first == std::string::npos
          ? std::string()
          : written.substr(first, written.find_last_not_of(kBlanks) - first + 1);
  if (SchemeLength(reference) > 0) return reference;
  // Nothing to resolve against: the reference goes back with only its blanks removed.
  if (SchemeLength(base) == 0) return reference;
  const AddressParts parts = Split(base);
  if (reference.compare(0, 2, "//") == 0) {
    return base.substr(0, SchemeLength(base) + 1) + reference;
  }
  // An empty reference means the base document itself, without the base's fragment.
  if (reference.empty()) return parts.origin + parts.path + parts.query;
  if (reference[0] == '#') return parts.origin + parts.path + parts.query + reference;
  if (reference[0] == '?') return parts.origin + parts.path + reference;

  // Path, then the reference's own query and fragment.
  const size_t tail = reference.find_first_of("?#");
  // The query and fragment are set aside first, so that slashes and dots in them are not treated
  // as path segments.
  std::string path = reference.substr(0, tail);
  const std::string rest = tail == std::string::npos ? std::string() : reference.substr(tail);
  if (path.empty() || path[0] != '/') {
    const std::string base_path = parts.path.empty() ? "/" : parts.path;
    path = base_path.substr(0, base_path.rfind('/') + 1) + path;
  }
  return parts.origin + RemoveDotSegments(path) + rest;
}

std::string LocalFrameFile(const std::string& file, const std::string& page_address,
                           const std::string& frame_address) {
  const AddressParts page = Split(page_address);
  const std::string folder_address = page.origin + page.path.substr(0, page.path.rfind('/') + 1);
  if (page.path.empty() || frame_address.compare(0, folder_address.size(), folder_address) != 0) {
    return std::string();
  }
  std::string relative = frame_address.substr(folder_address.size());
  relative = relative.substr(0, relative.find_first_of("?#"));
  // Percent escapes are not decoded here, so names holding one are refused rather than looked up
  // literally; a backslash is refused as it separates folders on Windows.
  if (relative.empty() || relative[0] == '/' || relative.find('\\') != std::string::npos ||
      relative.find('%') != std::string::npos) {
    return std::string();
  }
  for (size_t begin = 0; begin <= relative.size();) {
    size_t end = relative.find('/', begin);
    if (end == std::string::npos) end = relative.size();
    // Whole segments are compared: "a/../b" is refused, "a..b/c" is not.
    if (relative.compare(begin, end - begin, "..") == 0 && end - begin == 2) return std::string();
    begin = end + 1;
  }
  const size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
  return folder + relative;
}

RealFrameFile ResolveFrameFile(const std::string& page_file, const std::string& frame_file) {
  namespace fs = std::filesystem;
  RealFrameFile result;
  const size_t slash = page_file.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : page_file.substr(0, slash + 1);
  std::error_code error;
  // canonical() resolves links and fails for a path that does not exist; `found` then stays false.
  const fs::path real_folder = fs::canonical(fs::u8path(folder), error);
  if (error) return result;
  const fs::path real_file = fs::canonical(fs::u8path(frame_file), error);
  if (error) return result;
  result.found = true;
  result.path = real_file.u8string();
  // Below the folder: every component of the folder's path, then more.
  const auto [in_folder, in_file] =
      std::mismatch(real_folder.begin(), real_folder.end(), real_file.begin(), real_file.end());
  // Comparing by component keeps "/d/site2/a" out of "/d/site", which a comparison of strings
  // would let in. The second condition excludes the folder itself.
  result.inside = in_folder == real_folder.end() && in_file != real_file.end();
  return result;
}

}  // namespace veloxa::tool
