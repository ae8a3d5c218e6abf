// A filter list of any bytes: every line is parsed into one engine, then fixed
// requests (and one taken from the input, repeated up to 64 KB) are matched
// and the element-hiding lookup is asked about fixed elements. A second
// engine holds lines cut from those addresses around their scheme, "://" and
// host start (in the forms a list writes them, chosen by the input's hash),
// which are keyed on windows that only the start of an address offers.
//
// Input: the list (8-bit ANSI text, as list files are read) up to the first
// NUL byte; after it, optionally, a request: one byte choosing the content
// type, one byte of length (the address is repeated to about 256 times that
// many characters, at most 64 KB), and the address.
//
// Every verdict of either engine must equal the reference matcher's reading
// of the same filters (for addresses short enough for it), and a filter must
// be found whenever the reading that looks at no key finds one; every hiding
// answer must be a filter that really selects the element. A long address
// that costs more than half a second of processor time is a finding, and so
// is any input that runs past libFuzzer's -timeout.
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cwctype>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "filter/plugin_filter.h"
#include "filter/url_helpers.h"
#include "fuzz_support.h"
#include "platform/text.h"
#include "reference_matcher.h"

namespace veloxa {
namespace {

constexpr size_t kMaxAddress = 64 * 1024;
// The reference matcher tries every position of every piece: longer
// addresses are matched by the engine alone.
constexpr size_t kMaxReferenceAddress = 1024;
// Processor time one verdict and one whitelist question may take on the
// longest address (with the sanitizers' cost); linear matching needs a
// small fraction of it.
constexpr double kMaxSecondsPerAddress = 0.5;

double ProcessSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct FixedRequest {
  const wchar_t* url;
  uint32_t content_type;
  const wchar_t* page_domain;
};

const FixedRequest kRequests[] = {
    {L"http://ads.example.com/banner/468x60.gif", CONTENT_TYPE_IMAGE, L"news.example.org"},
    {L"http://www.example.com/ads/script.js?id=1&x=2", CONTENT_TYPE_SCRIPT, L"example.com"},
    {L"https://cdn.example.net/ad_frame.html", CONTENT_TYPE_SUBDOCUMENT, L"example.com"},
    {L"http://Example.COM/Path/To/AdServer.PHP?ZoneID=7", CONTENT_TYPE_OTHER, L"sub.example.com"},
    {L"http://www2.tracker.example/pixel.gif?u=http%3A%2F%2Fa.b%2F", CONTENT_TYPE_IMAGE, L""},
    {L"http://example.org/style/ads.css", CONTENT_TYPE_STYLESHEET, L"example.org"},
    {L"http://doubleclick.net/adj/site;sz=300x250;ord=1", CONTENT_TYPE_SCRIPT, L"example.com"},
    {L"http://example.com/flash/ad.swf", CONTENT_TYPE_OBJECT, L"example.com"},
    {L"http://example.com/", CONTENT_TYPE_DOCUMENT, L""},
    {L"http://a.b/", CONTENT_TYPE_XMLHTTPREQUEST, L"b"},
    {L"http://user:pw@www.host.example:8080/x^y|z*w", CONTENT_TYPE_ANY, L"host.example"},
    {L"HTTPS://Ads.Example.com:443/x?u=http://ads.y/", CONTENT_TYPE_OTHER, L"example.com"},
};

const uint32_t kContentTypes[] = {CONTENT_TYPE_OTHER,
                                  CONTENT_TYPE_SCRIPT,
                                  CONTENT_TYPE_IMAGE,
                                  CONTENT_TYPE_STYLESHEET,
                                  CONTENT_TYPE_OBJECT,
                                  CONTENT_TYPE_SUBDOCUMENT,
                                  CONTENT_TYPE_DOCUMENT,
                                  CONTENT_TYPE_BACKGROUND,
                                  CONTENT_TYPE_XMLHTTPREQUEST,
                                  CONTENT_TYPE_OBJECT_SUBREQUEST,
                                  CONTENT_TYPE_ANY};

// A page element with fixed facts.
class Element : public DomElement {
 public:
  Element(std::wstring id, std::wstring class_name, std::wstring style,
          std::map<std::wstring, std::wstring> attributes)
      : id_(std::move(id)),
        class_(std::move(class_name)),
        style_(std::move(style)),
        attributes_(std::move(attributes)) {}
  std::wstring GetId() override { return id_; }
  std::wstring GetClassName() override { return class_; }
  std::wstring GetStyleText() override { return style_; }
  AttributeValue GetAttribute(const std::wstring& name) override {
    if (name == L"id") return id_.empty() ? AttributeValue() : AttributeValue(id_);
    if (name == L"class") return class_.empty() ? AttributeValue() : AttributeValue(class_);
    const auto found = attributes_.find(name);
    if (found == attributes_.end()) return AttributeValue();
    return found->second;
  }

 private:
  std::wstring id_;
  std::wstring class_;
  std::wstring style_;
  std::map<std::wstring, std::wstring> attributes_;
};

std::string Narrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

// A few lines cut from `address` around its scheme, "://" and host start:
// as cut, in the other letter case, with "^" for its separators, anchored,
// split at "*", "match-case"; `random` chooses.
void AddLinesAcrossTheScheme(const std::wstring& address, uint64_t* random, std::wstring* list) {
  const auto next = [random] {
    // splitmix64
    uint64_t z = (*random += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  };
  if (address.empty()) return;
  for (int line = 0; line < 3; ++line) {
    const size_t start = next() % std::min<size_t>(address.size(), 12);
    std::wstring cut = address.substr(start, 2 + next() % 12);
    switch (next() % 8) {
      case 0:
        break;
      case 1:
        for (wchar_t& c : cut) {
          if ((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z')) c ^= 0x20;
        }
        break;
      case 2:
        for (wchar_t& c : cut) {
          const bool word = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') ||
                            (c >= L'0' && c <= L'9') || c == L'.' || c == L'-' || c == L'%';
          if (!word) c = L'^';
        }
        break;
      case 3:
        cut = L"|" + cut;
        break;
      case 4:
        cut = L"||" + cut;
        break;
      case 5:
        cut += L"|";
        break;
      case 6:
        cut.insert(cut.size() / 2, L"*");
        break;
      default:
        cut += L"$match-case";
        break;
    }
    *list += cut + L"\n";
  }
}

void CompareWithReference(const CPluginFilter& engine, const ReferenceMatcher& blocking,
                          const ReferenceMatcher& exceptions, const std::wstring& url,
                          uint32_t content_type, const std::wstring& page_domain) {
  const std::optional<CFilter> block = engine.FindMatch(0, url, content_type, page_domain);
  const std::optional<CFilter> exception = engine.FindMatch(1, url, content_type, page_domain);
  const bool blocked = engine.ShouldBlock(url, content_type, page_domain);
  const std::wstring engine_block = block ? block->text : std::wstring();
  const std::wstring engine_exception = exception ? exception->text : std::wstring();
  const std::wstring detail = L"url " + url + L"\npage " + page_domain + L"\nengine: " +
                              engine_block + L" / " + engine_exception;
  fuzz::Check(engine_block == blocking.FindMatch(url, content_type, page_domain),
              "blocking match differs from the reference", Narrow(detail));
  fuzz::Check(engine_exception == exceptions.FindMatch(url, content_type, page_domain),
              "exception match differs from the reference", Narrow(detail));
  // A pattern that matches is found, whatever window it is stored under.
  fuzz::Check(engine_block.empty() ==
                  blocking.FindMatchIgnoringKeys(url, content_type, page_domain).empty(),
              "a blocking filter matches but is not found", Narrow(detail));
  fuzz::Check(engine_exception.empty() ==
                  exceptions.FindMatchIgnoringKeys(url, content_type, page_domain).empty(),
              "an exception filter matches but is not found", Narrow(detail));
  // The verdict follows the two matches; both ends of the address are
  // trimmed by ShouldBlock only, so compare it on trimmed addresses.
  if (!url.empty() && !std::iswspace(static_cast<wint_t>(url.front())) &&
      !std::iswspace(static_cast<wint_t>(url.back()))) {
    fuzz::Check(blocked == (!engine_block.empty() && engine_exception.empty()),
                "verdict does not follow the matches", Narrow(detail));
  }
}

void AskHiding(const CPluginFilter& engine, const std::wstring& probe) {
  struct FixedElement {
    const wchar_t* tag;
    Element element;
  };
  FixedElement elements[] = {
      {L"div", Element(L"ad", L"banner ad", L"", {})},
      {L"a", Element(L"", L"", L"", {{L"href", L"http://ads.example.com/click?x=1"}})},
      {L"img", Element(L"", L"sponsor", L"width: 100px; height: 200px",
                       {{L"src", L"http://example.com/ad.gif"}, {L"alt", L"Ad"}})},
      {L"iframe", Element(L"google_ads_frame1", L"", L"", {{L"name", L"ad_frame"}})},
      {L"span", Element(probe, probe, probe, {{L"title", probe}, {L"href", probe}})},
      {L"table", Element(L"", L"", L"", {})},
  };
  for (const wchar_t* domain : {L"example.com", L"sub.example.com", L""}) {
    for (FixedElement& fixed : elements) {
      const std::optional<CFilterElementHide> found =
          engine.FindElementHideFilter(fixed.tag, fixed.element, domain);
      if (!found) continue;
      const std::string detail = Narrow(found->text + L" on <" + fixed.tag + L"> at " + domain);
      fuzz::Check(found->tag.empty() || found->tag == fixed.tag, "hiding filter of another tag",
                  detail);
      fuzz::Check(CPluginFilter::IsElementMatch(*found, fixed.element, domain),
                  "hiding filter found does not select the element", detail);
    }
  }
}

}  // namespace
}  // namespace veloxa

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veloxa;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view list = input.substr(0, nul);

  CPluginFilter engine;
  engine.ParseFilterText(platform::AnsiToWide(list), L"fuzz.txt");
  const ReferenceMatcher blocking(engine, CPluginFilter::kBlocking);
  const ReferenceMatcher exceptions(engine, CPluginFilter::kException);

  // The input's request, if it has one.
  bool has_request = false;
  uint32_t content_type = CONTENT_TYPE_ANY;
  std::wstring address;
  std::wstring probe;
  if (nul != std::string_view::npos && size - nul >= 3) {
    const std::string_view request = input.substr(nul + 1);
    has_request = true;
    content_type = kContentTypes[static_cast<uint8_t>(request[0]) % std::size(kContentTypes)];
    const size_t wanted =
        std::min(kMaxAddress, size_t{static_cast<uint8_t>(request[1]) + 1u} * 256);
    probe = platform::AnsiToWide(request.substr(2));
    address = probe;
    while (!probe.empty() && address.size() + probe.size() <= wanted) address += probe;
  }

  // Lines cut across the scheme of every address asked about, chosen by the
  // input's hash (FNV-1a).
  uint64_t random = 0xCBF29CE484222325u;
  for (const char c : input) random = (random ^ static_cast<uint8_t>(c)) * 0x100000001B3u;
  std::wstring spanning_list;
  for (const FixedRequest& request : kRequests) {
    AddLinesAcrossTheScheme(request.url, &random, &spanning_list);
  }
  if (has_request && address.size() <= kMaxReferenceAddress) {
    AddLinesAcrossTheScheme(address, &random, &spanning_list);
  }
  CPluginFilter spanning;
  spanning.ParseFilterText(spanning_list, L"spanning.txt");
  const ReferenceMatcher spanning_blocking(spanning, CPluginFilter::kBlocking);
  const ReferenceMatcher spanning_exceptions(spanning, CPluginFilter::kException);

  const auto compare = [&](const std::wstring& url, uint32_t type, const std::wstring& page) {
    CompareWithReference(engine, blocking, exceptions, url, type, page);
    CompareWithReference(spanning, spanning_blocking, spanning_exceptions, url, type, page);
  };
  for (const FixedRequest& request : kRequests) {
    compare(request.url, request.content_type, request.page_domain);
  }

  if (has_request) {
    const std::wstring page_domain = GetDomain(address);
    if (address.size() <= kMaxReferenceAddress) {
      compare(address, content_type, page_domain);
      compare(address, content_type, L"example.com");
    } else {
      // Only the engine: the time it takes is what a long address may cost.
      const double start = ProcessSeconds();
      engine.ShouldBlock(address, content_type, page_domain);
      engine.IsWhitelistedByFilter(address);
      const double spent = ProcessSeconds() - start;
      // The processor time, not the time on the clock, so that a busy
      // machine does not make findings of its own.
      if (spent > kMaxSecondsPerAddress) {
        fuzz::Fail(
            "slow path: one long address took too long",
            std::to_string(spent) + " s for " + std::to_string(address.size()) + " characters");
      }
    }
  }
  AskHiding(engine, probe);
  return 0;
}
