// `veloxa page`: one tab showing one page, played as the browser would.
//
// The page is loaded and the tab is told of the navigation; every address the
// page (and each frame it shows) would request goes through the request
// verdict on this thread, which is registered as the tab's browser thread,
// exactly as the passthrough protocol asks it; frames whose request is allowed
// are loaded and shown. Then the document-complete events let the tab's DOM
// traverser walk the page. Last, the page's links that open a new window
// (target="_blank") are clicked: each new window gets the popup verdict the
// helper object asks before it opens. The report names every blocked request,
// hidden element and refused window with the filter that decided it.
#include <memory>
#include <optional>

#include "browser/dom_traverser.h"
#include "commands.h"
#include "filter/filter_manager.h"
#include "filter/url_helpers.h"
#include "html_dom.h"
#include "page_loader.h"
#include "platform/files.h"
#include "simulated_browser.h"
#include "tool_common.h"
#include "tool_services.h"

namespace veloxa::tool {

// Turns one HTML page into a report of what the filter engine does to it. RunPage hands over to
// RunPageOrThrow, which parses the options, loads the lists and the page, installs the engine and
// then lets PageRun drive a simulated tab. Within PageRun the order is fixed: Load parses the top
// document, Run collects requests, hidden elements and new windows into member vectors, and
// WriteOut and the print methods only read what was collected. Bad input travels as UsageError and
// ends in the usage exit code, while other exceptions derived from std::exception become a failure
// of the run.
const char kPageHelp[] =
    R"(usage: veloxa page FILE|URL [--list FILE]... [--url ADDRESS] [--out FILE] [--json]

Loads a page (a local HTML file, or an http/https address) into one simulated
browser tab with the Veloxa add-on and reports what it does:
  - every request the page makes (scripts, images, style sheets, frames,
    objects), with the verdict of the add-on's request interception and the
    filter that blocked it. As in the add-on, only "http:" requests are
    intercepted; others are listed as "passed".
  - every element the add-on hides (element-hiding filters, and images,
    objects and frames whose address is blocked), with the deciding filter.
  - every new window the page's links open (target="_blank"), with the
    verdict the add-on gives before it opens (only "$popup" filters refuse
    one) and the deciding filter.

Options:
  --list FILE     a filter list (UTF-8, or else 8-bit ANSI text); repeat for
                  more, read in the order given. Without --list the built-in
                  default list is used.
  --url ADDRESS   the address the page is shown under. Default: the URL given,
                  or http://veloxa.test/NAME for a file NAME ("file:" pages have
                  blocking switched off, as in the add-on).
  --out FILE      writes the page with the hidden elements hidden (inline
                  style "display: none"), to open in a browser.
  --json          the report as one JSON object.
  --help          this text

Frames are loaded up to 3 levels deep (at most 20 frames). Frames of a local
file are read only from the file's folder or below it (symbolic links leading
out of it are not followed); frames of an http/https page are fetched over
http/https. Blocked frames are not loaded.
The run uses a fresh temporary data folder unless VELOXA_DATA_DIR is set.
Exit codes: 0 done, 1 the --out file could not be written, 2 bad usage or an
unreadable page or list.
)";

namespace {

// The top page has depth 0, so documents at depths 1, 2 and 3 are loaded and a frame inside a
// depth 3 document is refused.
constexpr int kMaxFrameDepth = 3;
// Counts across the whole run, not per document: once 20 frames have been parsed, later ones only
// get a note.
constexpr int kMaxFrames = 20;

// PageRun keeps a reference to this, so it has to outlive the run. An absent url or out means the
// option was not given, which is different from an empty text.
struct PageOptions {
  std::string input;
  std::vector<std::string> lists;
  std::optional<std::string> url;
  std::optional<std::string> out;
  bool json = false;
};

// Walks the arguments once; an option with a value takes it through TakeValue, which gets the
// index so that it can step past that value. Options and the page may come in any order, and a
// repeated --url or --out replaces the earlier one while --list accumulates.
PageOptions ParsePageOptions(const std::vector<std::string>& args) {
  PageOptions options;
  bool have_input = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--list") {
      options.lists.push_back(TakeValue(args, &i));
    } else if (arg == "--url") {
      options.url = TakeValue(args, &i);
      // An empty address is refused here because value_or in Load would accept it as given and not
      // fall back to the default.
      if (options.url->empty()) throw UsageError{"--url needs an address, not an empty text"};
    } else if (arg == "--out") {
      options.out = TakeValue(args, &i);
    } else if (arg == "--json") {
      // A lone "-" is shorter than the next test demands, so it is taken as a page name and not as
      // an unknown option.
      options.json = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      throw UsageError{"unknown option " + arg};
    } else if (have_input) {
      throw UsageError{"more than one page given ('" + options.input + "', '" + arg + "')"};
    } else {
      options.input = arg;
      // A separate flag, and not a test for an empty input, so that an empty argument still counts
      // as the one page given.
      have_input = true;
    }
  }
  if (!have_input) throw UsageError{"no page given"};
  return options;
}

// The part after the last slash: "pages/ad.html" gives "ad.html", a path without a slash comes
// back whole, and one ending in a slash gives an empty name.
std::string FileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The form in which addresses go to the tab and to parsed documents. Requests keep the undecoded
// address for their verdict and for the report, so the two forms must not be compared with each
// other.
std::wstring Decoded(const std::string& address) {
  return DecodeUrl(Wide(address));
}

// One entry of the report, unique by url and document. A request that is not intercepted keeps the
// defaults below: not blocked, CONTENT_TYPE_ANY and no filter. At most one of filter and exception
// is filled, depending on the verdict.
struct Request {
  std::string kind;  // script, image, stylesheet, frame, object
  std::string url;   // absolute, as the browser requests it
  // The address of the page or frame that makes the request, which is also the base its reference
  // was resolved against.
  std::string document;
  bool intercepted = false;
  bool blocked = false;
  uint32_t content_type = CONTENT_TYPE_ANY;
  std::wstring filter;
  std::wstring exception;
  std::string note;  // what became of a frame
};

// A new window one of the page's links opens.
struct Popup {
  // Resolved against the top page's address, since only links of the top document are followed.
  std::string url;  // absolute
  bool blocked = false;
  bool whitelisted_page = false;  // blocking is off on the page
  std::wstring filter;
  std::wstring exception;
};

// One run of the page command.
class PageRun {
 public:
  // Stores references only: the options and lists must live as long as this object, including
  // while the report is printed.
  PageRun(const PageOptions& options, const std::vector<FilterList>& lists)
      : options_(options), lists_(lists) {}

  // Loads the top document; throws UsageError when it cannot be read.
  void Load() {
    // The charset stays empty for a local file, which leaves the encoding to the parser.
    std::string bytes;
    std::string charset;
    if (IsHttpAddress(options_.input)) {
      FetchResult fetched = FetchAddress(options_.input);
      if (!fetched.ok) {
        throw UsageError{"cannot fetch '" + options_.input + "': " + fetched.error};
      }
      bytes = std::move(fetched.body);
      charset = fetched.charset;
      // An address given with --url replaces the fetched one for everything that follows, so
      // relative references resolve against it and not against the place the page came from.
      address_ = options_.url.value_or(options_.input);
    } else {
      const uint32_t error = platform::ReadWholeFile(Wide(options_.input), &bytes);
      if (error != 0) {
        throw UsageError{"cannot read page '" + options_.input + "' (error " +
                         std::to_string(error) + ")"};
      }
      if (bytes.size() > kMaxDocumentBytes) throw UsageError{"page too large"};
      // A name of the reserved ".test" domain, not "localhost": the lists
      // switch generic hiding off on localhost, where developers test pages.
      address_ = options_.url.value_or("http://veloxa.test/" + FileName(options_.input));
    }
    // The document is told the decoded address while address_ keeps the written form, which
    // ResolveAddress and the report use.
    document_ = HtmlDocument::Parse(bytes, Decoded(address_), charset);
    if (!document_) throw UsageError{"'" + options_.input + "' is not an HTML page"};
  }

  // Plays the whole visit and needs a successful Load before it. The tab and manager pointers are
  // borrowed from the simulated tab, so everything the report needs is copied into members before
  // this returns.
  void Run(SimulatedTab& simulated) {
    CPluginTab& tab = simulated.tab();
    tab_ = &tab;
    manager_ = &simulated.manager();
    // Navigation comes before the first request because Ask looks up the tab's document address in
    // the whitelist.
    tab.OnNavigate(Decoded(address_));
    // Loads the allowed frames as well, so the tree of child documents is complete before the
    // traverser walks it.
    RequestAll(*document_, address_, options_.input, 0);

    // The traverser's own answers explain the elements it hides.
    HideAnswerLog answers;
    // Listening has to start before the first document-complete event, or Explain would find no
    // answers for elements hidden early on.
    answers.Listen(tab.GetTraverser());
    answers_ = &answers;

    // Wraps the document's browser so that the callback runs for each element the traverser hides.
    // Explain fills in the reason first, because the record is moved into the list right after it.
    auto browser = MakeRecordingBrowser(
        document_->GetBrowser(), [this, &tab](DomHtmlElement& element, HiddenElement&& hidden) {
          Explain(element, &hidden, tab.GetDocumentDomain(), GetPageHost(tab.GetDocumentUrl()));
          hidden_.push_back(std::move(hidden));
        });
    // Frames complete before the page that holds them, innermost first: with frame B inside frame
    // A the events are B, A and then the page, which alone is marked as the top document.
    for (const std::string& frame : completed_frames_) {
      tab.OnDocumentComplete(*browser, Decoded(frame), false);
    }
    tab.OnDocumentComplete(*browser, Decoded(address_), true);
    tab.OnDownloadComplete(*browser);
    // Copied now because the tab is gone by the time the report is printed.
    page_domain_ = tab.GetDocumentDomain();
    kept_ = answers.Kept();
    // The log is a local of this function, so the pointer is cleared before it goes out of scope.
    answers_ = nullptr;
    OpenNewWindowLinks();
  }

  // Writes the page with its hidden elements hidden. False on failure.
  bool WriteOut(const std::string& path, std::string* error) const {
    // Meant to be called after Run: the hiding lives in the style attributes of the parsed tree,
    // so an earlier call would write the page without it. Child documents of frames are not
    // written.
    const uint32_t code = platform::WriteWholeFile(Wide(path), document_->Serialize());
    if (code != 0) *error = "cannot write '" + path + "' (error " + std::to_string(code) + ")";
    return code == 0;
  }

  // Prints from the collected members only, without asking the tab or the engine again.
  void PrintText(std::ostream& out) const {
    out << "Page: " << address_ << "\n";
    out << "Page domain: " << Utf8(page_domain_) << "\n";
    out << "Filter lists:";
    for (const FilterList& list : lists_) {
      out << " " << Utf8(list.name);
      if (options_.lists.empty()) out << " (built-in)";
    }
    out << "\n\n";

    int intercepted = 0;
    int blocked = 0;
    for (const Request& request : requests_) {
      // Each flag adds 1 when set, which gives the two totals for the heading before the entries
      // are listed.
      intercepted += request.intercepted;
      blocked += request.blocked;
    }
    out << "Requests: " << requests_.size() << " (" << intercepted << " intercepted), " << blocked
        << " blocked\n";
    for (const Request& request : requests_) {
      // The three words are padded to seven characters so that the columns line up. Interception
      // is tested first, as a request that was not intercepted has no verdict to show.
      const char* verdict = !request.intercepted ? "passed "
                            : request.blocked    ? "BLOCKED"
                                                 : "allowed";
      // Pads the kind to 12 columns: "script" gets 6 blanks and "stylesheet" gets 2. A kind longer
      // than 12 letters would make the unsigned subtraction wrap, so a new kind must stay within
      // that width.
      out << "  " << verdict << "  " << request.kind << std::string(12 - request.kind.size(), ' ')
          << request.url << "\n";
      if (request.blocked) out << "           by filter " << Utf8(request.filter) << "\n";
      if (!request.exception.empty()) {
        out << "           by exception " << Utf8(request.exception) << "\n";
      }
      if (!request.note.empty()) out << "           " << request.note << "\n";
    }
    if (intercepted < static_cast<int>(requests_.size())) {
      out << "  (passed: not an \"http:\" request, which the add-on does not intercept)\n";
    }
    if (whitelisted_) out << "  (blocking is off on this page: nothing examined)\n";

    PrintPopups(out);

    out << "\nElements hidden: " << hidden_.size() << "\n";
    for (const HiddenElement& element : hidden_) {
      out << "  <" << Utf8(element.tag);
      if (!element.id.empty()) out << " id=\"" << Utf8(element.id) << "\"";
      if (!element.class_name.empty()) out << " class=\"" << Utf8(element.class_name) << "\"";
      if (!element.source.empty()) out << " src=\"" << Utf8(element.source) << "\"";
      out << ">";
      // The element's document carries the decoded address, so the page address is decoded too
      // before comparing; otherwise an escaped page address would make the page's own elements
      // look like a frame's.
      if (element.document_url != Decoded(address_)) {
        out << " in frame " << Utf8(element.document_url);
      }
      out << "\n           " << Utf8(element.reason);
      if (!element.filter.empty()) out << " " << Utf8(element.filter);
      out << "\n";
    }
    if (!kept_.empty()) {
      out << "\nElements kept by an exception: " << kept_.size() << "\n";
      for (const KeptElement& element : kept_) {
        out << "  <" << Utf8(element.tag);
        if (!element.id.empty()) out << " id=\"" << Utf8(element.id) << "\"";
        if (!element.class_name.empty()) out << " class=\"" << Utf8(element.class_name) << "\"";
        out << ">\n           by exception " << Utf8(element.exception) << "\n";
      }
    }
  }

  // Unlike the section on kept elements, this heading is printed even when there are no new
  // windows, with zero counts.
  void PrintPopups(std::ostream& out) const {
    int blocked = 0;
    for (const Popup& popup : popups_) blocked += popup.blocked;
    out << "\nNew windows (links with target=\"_blank\"): " << popups_.size() << ", " << blocked
        << " refused\n";
    for (const Popup& popup : popups_) {
      out << "  " << (popup.blocked ? "REFUSED" : "opened ") << "  " << popup.url << "\n";
      if (popup.blocked) out << "           by filter " << Utf8(popup.filter) << "\n";
      if (!popup.exception.empty()) {
        out << "           by exception " << Utf8(popup.exception) << "\n";
      }
      if (popup.whitelisted_page) out << "           (blocking is off on this page)\n";
    }
  }

  // Writes the same results as PrintText as one object, building the punctuation by hand. Texts go
  // through JsonString, and an empty filter, exception or note becomes a bare null, so a reader
  // can tell "none" from a text.
  void PrintJson(std::ostream& out) const {
    int blocked = 0;
    // Counts requests only; refused new windows are found in their own array and are not part of
    // "blocked_requests".
    for (const Request& request : requests_) blocked += request.blocked;
    out << "{\"page\": " << JsonString(address_)
        << ", \"page_domain\": " << JsonString(page_domain_)
        << ", \"page_whitelisted\": " << (whitelisted_ ? "true" : "false") << ",\n \"lists\": [";
    for (size_t i = 0; i < lists_.size(); ++i) {
      out << (i ? ", " : "") << JsonString(lists_[i].name);
    }
    out << "],\n \"blocked_requests\": " << blocked << ", \"hidden_elements\": " << hidden_.size()
        << ",\n \"requests\": [";
    for (size_t i = 0; i < requests_.size(); ++i) {
      const Request& r = requests_[i];
      // The separator is written before each entry, with a comma from the second one on, so an
      // empty list gives "[]" and no comma trails the last entry.
      out << (i ? ",\n  " : "\n  ") << "{\"kind\": " << JsonString(r.kind)
          << ", \"url\": " << JsonString(r.url) << ", \"document\": " << JsonString(r.document)
          << ", \"verdict\": "
          << (!r.intercepted ? "\"not-intercepted\""
              : r.blocked    ? "\"blocked\""
                             : "\"allowed\"")
          << ", \"content_type\": " << JsonString(ContentTypeName(r.content_type))
          << ", \"filter\": " << (r.filter.empty() ? "null" : JsonString(r.filter))
          << ", \"exception\": " << (r.exception.empty() ? "null" : JsonString(r.exception))
          << ", \"note\": " << (r.note.empty() ? "null" : JsonString(r.note)) << "}";
    }
    out << "],\n \"popups\": [";
    for (size_t i = 0; i < popups_.size(); ++i) {
      const Popup& p = popups_[i];
      out << (i ? ",\n  " : "\n  ") << "{\"url\": " << JsonString(p.url)
          << ", \"verdict\": " << (p.blocked ? "\"blocked\"" : "\"allowed\"")
          << ", \"filter\": " << (p.filter.empty() ? "null" : JsonString(p.filter))
          << ", \"exception\": " << (p.exception.empty() ? "null" : JsonString(p.exception))
          << ", \"whitelisted_page\": " << (p.whitelisted_page ? "true" : "false") << "}";
    }
    out << "],\n \"hidden\": [";
    for (size_t i = 0; i < hidden_.size(); ++i) {
      const HiddenElement& h = hidden_[i];
      out << (i ? ",\n  " : "\n  ") << "{\"document\": " << JsonString(h.document_url)
          << ", \"tag\": " << JsonString(h.tag) << ", \"id\": " << JsonString(h.id)
          << ", \"class\": " << JsonString(h.class_name) << ", \"src\": " << JsonString(h.source)
          << ", \"reason\": " << JsonString(h.reason)
          << ", \"filter\": " << (h.filter.empty() ? "null" : JsonString(h.filter)) << "}";
    }
    out << "],\n \"kept\": [";
    for (size_t i = 0; i < kept_.size(); ++i) {
      const KeptElement& k = kept_[i];
      out << (i ? ",\n  " : "\n  ") << "{\"tag\": " << JsonString(k.tag)
          << ", \"id\": " << JsonString(k.id) << ", \"class\": " << JsonString(k.class_name)
          << ", \"exception\": " << JsonString(k.exception) << "}";
    }
    out << "]}\n";
  }

 private:
  // The requests of one document, in the order of the kinds below; frames
  // whose request is allowed are loaded and their requests follow.
  void RequestAll(HtmlDocument& document, const std::string& address, const std::string& file,
                  int depth) {
    // Depth-first: a frame that is allowed is loaded and fully processed before the next frame of
    // this document is asked. The file argument is the local path of this document, against which
    // the files of its frames are found.
    std::unique_ptr<DomDocument> dom = document.GetBrowser().GetDocument();
    if (!dom) return;
    const auto attribute = [](DomHtmlElement& element, const wchar_t* name) {
      // An attribute value can hold something other than text; that case gives an empty string,
      // just like an attribute without a value.
      const AttributeValue value = element.GetAttribute(name);
      const std::wstring* text = std::get_if<std::wstring>(&value);
      return text ? Utf8(*text) : std::string();
    };
    const auto request = [&](const std::string& kind, const std::string& reference) {
      // Without this test an element with no source, such as an inline script, would be listed as
      // a request.
      if (reference.empty()) return;
      Ask(kind, ResolveAddress(address, reference), address);
    };
    for (auto& element : dom->GetElementsByTagName(L"script")) {
      request("script", attribute(*element, L"src"));
    }
    for (auto& element : dom->GetElementsByTagName(L"link")) {
      const std::string rel = attribute(*element, L"rel");
      // A substring test on the lower-cased value, so "Alternate StyleSheet" counts as a style
      // sheet as well, while "icon" does not.
      if (platform::AsciiLower(Wide(rel)).find(L"stylesheet") != std::wstring::npos) {
        request("stylesheet", attribute(*element, L"href"));
      }
    }
    for (auto& element : dom->GetElementsByTagName(L"img")) {
      request("image", attribute(*element, L"src"));
    }
    for (auto& element : dom->GetElementsByTagName(L"object")) {
      request("object", attribute(*element, L"data"));
      // Besides its data attribute an object can name addresses in its parameters, which are read
      // from its inner HTML. A parameter that repeats the data address adds no second entry,
      // because Ask finds the first.
      for (const std::wstring& value : FindObjectParameterValues(element->GetInnerHtml())) {
        if (!value.empty()) request("object", Utf8(value));
      }
    }
    for (auto& element : dom->GetElementsByTagName(L"embed")) {
      request("object", attribute(*element, L"src"));
    }

    const std::vector<HtmlDocument::Frame> frames = document.GetFrames();
    for (size_t i = 0; i < frames.size(); ++i) {
      // Skipped without disturbing the numbering: i still runs over all frames, as
      // SetFrameDocument expects.
      if (frames[i].source.empty()) continue;
      const std::string frame_address = ResolveAddress(address, Utf8(frames[i].source));
      // The frame's before-navigate event, then its request.
      tab_->CacheFrame(Decoded(frame_address));
      // The reference points into requests_ and is good only until the next request is added. Two
      // frames with the same source share one entry, so a note set for the second replaces that of
      // the first.
      Request& asked = Ask("frame", frame_address, address);
      // A frame that was not intercepted, for example an https one, is never marked blocked and so
      // goes on to be loaded.
      if (asked.blocked) {
        asked.note = "not loaded (blocked)";
        continue;
      }
      LoadFrame(document, i, frame_address, address, file, depth, &asked);
    }
  }

  // Gets the bytes of one allowed frame, parses them, attaches the result to the parent and then
  // processes the child's own requests. Each way of failing leaves a note on the request and
  // returns, so the frame has no child document and the run goes on.
  void LoadFrame(HtmlDocument& document, size_t index, const std::string& frame_address,
                 const std::string& address, const std::string& file, int depth, Request* asked) {
    // The request may move in requests_ while the frame's own requests are
    // added: keep its index.
    const size_t request_index = static_cast<size_t>(asked - requests_.data());
    const auto note = [&](const std::string& text) { requests_[request_index].note = text; };
    // For a frame in a document at depth 3 this compares 4 with 3 and refuses; a page that frames
    // itself is stopped here too.
    if (depth + 1 > kMaxFrameDepth) return note("not loaded (frames nested too deep)");
    if (frames_loaded_ >= kMaxFrames) return note("not loaded (too many frames)");

    std::string bytes;
    std::string charset;
    std::string frame_file;
    // The way the top page was read decides for every frame below it: under a local page nothing
    // is fetched, even when the frame's address is an http one.
    if (IsHttpAddress(options_.input)) {
      if (!IsHttpAddress(frame_address)) return note("not loaded (not http or https)");
      FetchResult fetched = FetchAddress(frame_address);
      if (!fetched.ok) return note("not loaded (" + fetched.error + ")");
      bytes = std::move(fetched.body);
      charset = fetched.charset;
    } else {
      frame_file = LocalFrameFile(file, address, frame_address);
      if (frame_file.empty()) return note("not loaded (outside the page's folder)");
      // The second check works on the real file, after the first worked on the address: a path
      // that looks inside the folder can still lead out through a symbolic link. The file is then
      // read by the resolved path, the one that was checked.
      const RealFrameFile real = ResolveFrameFile(file, frame_file);
      if (!real.found) return note("not loaded (cannot read " + frame_file + ")");
      if (!real.inside) return note("not loaded (outside the page's folder)");
      const uint32_t error = platform::ReadWholeFile(Wide(real.path), &bytes);
      if (error != 0) return note("not loaded (cannot read " + frame_file + ")");
      if (bytes.size() > kMaxDocumentBytes) return note("not loaded (too large)");
    }
    std::unique_ptr<HtmlDocument> child =
        HtmlDocument::Parse(bytes, Decoded(frame_address), charset);
    if (!child) return note("not loaded (not an HTML page)");
    // Counted only after a successful parse, so frames that could not be read do not use up the
    // limit.
    ++frames_loaded_;
    // The parent takes ownership in the next step, so the plain pointer is taken before the move;
    // the child then lives as long as the parent keeps it.
    HtmlDocument* shown = child.get();
    document.SetFrameDocument(index, std::move(child));
    RequestAll(*shown, frame_address, frame_file, depth + 1);
    // Added after the recursion, which puts inner frames ahead of this one; Run relies on that
    // order for its events.
    completed_frames_.push_back(frame_address);
  }

  // The browser requests an address once per document.
  Request& Ask(const std::string& kind, const std::string& url, const std::string& document) {
    // A match returns the first entry unchanged, including its kind: an address asked as an image
    // and later as a frame of the same document stays listed as "image". The same address in
    // another document is a new request.
    for (Request& earlier : requests_) {
      if (earlier.url == url && earlier.document == document) return earlier;
    }
    Request request;
    request.kind = kind;
    request.url = url;
    request.document = document;
    request.intercepted = IsInterceptedAddress(url);
    if (request.intercepted) {
      // The verdict is asked without naming the kind of the request; the content type in the entry
      // is the one the manager settled on.
      const CPluginFilterManager::RequestVerdict verdict = manager_->GetRequestVerdict(Wide(url));
      request.blocked = verdict.blocked;
      request.content_type = verdict.content_type;
      // Stays set once one intercepted request has found blocking switched off for the page in the
      // tab.
      if (manager_->IsWhitelistedUrl(tab_->GetDocumentUrl())) whitelisted_ = true;
      if (verdict.blocked) {
        request.filter = verdict.match.blocking_filter;
      } else {
        request.exception = verdict.match.exception_filter;
      }
    }
    requests_.push_back(std::move(request));
    // Adding an entry may move the vector's storage, so references returned by earlier calls must
    // not be used after this.
    return requests_.back();
  }

  // The new-window links of the top document (<a> and <area> with an "href"
  // and the target "_blank" in any letter case), each asked as the helper
  // object asks when the browser is about to open its window.
  void OpenNewWindowLinks() {
    // Needs manager_, so it runs inside Run while the tab still exists. Links are not merged: two
    // links to one address give two entries, all <a> elements coming before the <area> ones.
    std::unique_ptr<DomDocument> dom = document_->GetBrowser().GetDocument();
    if (!dom) return;
    const auto attribute = [](DomHtmlElement& element, const wchar_t* name) {
      const AttributeValue value = element.GetAttribute(name);
      const std::wstring* text = std::get_if<std::wstring>(&value);
      return text ? *text : std::wstring();
    };
    for (const wchar_t* tag : {L"a", L"area"}) {
      for (auto& element : dom->GetElementsByTagName(tag)) {
        const std::wstring href = attribute(*element, L"href");
        // The whole target must match after lower-casing, so "_BLANK" counts but a named window
        // does not.
        if (href.empty() || platform::AsciiLower(attribute(*element, L"target")) != L"_blank") {
          continue;
        }
        Popup popup;
        popup.url = ResolveAddress(address_, Utf8(href));
        // Asked for every scheme, with no interception test as for requests, so an https link can
        // be refused as well.
        const CPluginFilterManager::PopupVerdict verdict =
            manager_->GetPopupVerdict(Wide(popup.url), Wide(address_));
        popup.blocked = verdict.blocked;
        popup.whitelisted_page = verdict.whitelisted_opener;
        if (verdict.blocked) {
          popup.filter = verdict.match.blocking_filter;
        } else {
          popup.exception = verdict.match.exception_filter;
        }
        popups_.push_back(std::move(popup));
      }
    }
  }

  // Why the traverser hid `element`: its answer naming an element-hiding
  // filter, or the blocked address of an image, frame or object.
  void Explain(DomHtmlElement& element, HiddenElement* hidden, const std::wstring& page_domain,
               const std::wstring& page_host) {
    // The recorded answer is tried first because it names the filter that actually hid the
    // element. The tests on the tag below only serve elements without such an answer.
    if (const std::optional<HideResult> answer =
            answers_ ? answers_->HidingAnswer(element) : std::nullopt) {
      hidden->filter = answer->filter;
      hidden->reason = L"element hiding filter";
      return;
    }
    // The traverser's own question, answered again from the verdict cache.
    const auto blocking_filter = [&](const std::wstring& address, uint32_t content_type) {
      return manager_->MatchUrl({address, content_type, page_domain, page_host}).blocking_filter;
    };
    if (hidden->tag == L"img" && !hidden->source.empty()) {
      hidden->reason = L"image blocked by filter";
      hidden->filter = blocking_filter(DecodeUrl(hidden->source), CONTENT_TYPE_IMAGE);
      return;
    }
    if (hidden->tag == L"iframe" && !hidden->source.empty()) {
      hidden->reason = L"frame blocked by filter";
      // The source is completed with the page domain and then decoded before the question is put,
      // so that it names the frame's full address and not the text as written.
      hidden->filter = blocking_filter(DecodeUrl(CompleteFrameSource(hidden->source, page_domain)),
                                       CONTENT_TYPE_SUBDOCUMENT);
      return;
    }
    if (hidden->tag == L"object") {
      hidden->reason = L"object blocked by filter";
      // The first parameter whose address matches a blocking filter names it. When none does, the
      // reason stands with an empty filter, which the text report leaves out and the JSON shows as
      // null.
      for (const std::wstring& value : FindObjectParameterValues(hidden->inner_html)) {
        if (value.empty()) continue;
        hidden->filter = blocking_filter(value, CONTENT_TYPE_OBJECT);
        if (!hidden->filter.empty()) return;
      }
      return;
    }
    // Reached for other tags, and for images and iframes without a source, when no hiding answer
    // was recorded.
    hidden->reason = L"hidden (filter not identified)";
  }

  const PageOptions& options_;
  const std::vector<FilterList>& lists_;
  // The undecoded address the page is shown under, set by Load; it serves as the base for
  // resolving references and links.
  std::string address_;
  std::wstring page_domain_;
  std::unique_ptr<HtmlDocument> document_;
  std::vector<Request> requests_;
  std::vector<std::string> completed_frames_;
  // Borrowed from the simulated tab and not cleared after Run, so only code called from Run may
  // use it.
  CPluginTab* tab_ = nullptr;
  CPluginFilterManager* manager_ = nullptr;  // the tab's, while Run runs
  int frames_loaded_ = 0;
  bool whitelisted_ = false;
  std::vector<HiddenElement> hidden_;
  HideAnswerLog* answers_ = nullptr;  // while Run runs
  std::vector<KeptElement> kept_;
  std::vector<Popup> popups_;
};

int RunPageOrThrow(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                   ToolServices& tool) {
  // Looked for before any parsing, so help wins wherever it stands, even next to options that
  // would be refused.
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      out << kPageHelp;
      return kExitOk;
    }
  }
  // Declared outside the try block because the run refers to both and is still used for the report
  // after it.
  PageOptions options;
  std::vector<FilterList> lists;
  std::unique_ptr<PageRun> run;
  try {
    options = ParsePageOptions(args);
    // Lists are read before the page, so an unreadable list ends the run without fetching
    // anything.
    lists = LoadLists(options.lists);
    run = std::make_unique<PageRun>(options, lists);
    run->Load();
  } catch (const UsageError& error) {
    err << "veloxa page: " << error.message << "\n"
        << "Try 'veloxa page --help'.\n";
    return kExitUsage;
  }

  // The engine has to be in place before the tab exists and asks its first question.
  tool.manager().SetFilter(BuildEngine(lists));
  {
    // The inner scope ends the tab before anything is reported; from here on the run may use only
    // what it has copied.
    SimulatedTab simulated(tool);
    run->Run(simulated);
  }

  int result = kExitOk;
  std::string error;
  // Written before the report so that the closing "Wrote" line appears only on success. A failed
  // write still prints the full report and only changes the exit code.
  if (options.out && !run->WriteOut(*options.out, &error)) {
    err << "veloxa page: " << error << "\n";
    result = kExitFailure;
  }
  if (options.json) {
    run->PrintJson(out);
  } else {
    run->PrintText(out);
    if (options.out && result == kExitOk) out << "\nWrote " << *options.out << "\n";
  }
  return result;
}

}  // namespace

// Sets up services for a single run; the overload below lets a caller supply its own, whose
// manager then keeps the filter engine installed here.
int RunPage(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  ToolServices tool;
  return RunPage(args, out, err, tool);
}

int RunPage(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            ToolServices& tool) {
  try {
    return RunPageOrThrow(args, out, err, tool);
  } catch (const std::exception& error) {
    // Not bad usage, which is reported above: a failure of the run itself.
    err << "veloxa page: " << error.what() << "\n";
    return kExitFailure;
  }
}

}  // namespace veloxa::tool
