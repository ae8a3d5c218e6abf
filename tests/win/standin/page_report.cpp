/*
 * Runs a page in a child browser process and joins the child's account of it with a local server's
 * log. RunSite starts the server, points the proxy variables at it and starts this same program
 * again with "--site-browser". In the child, RunSiteBrowser loads the page and writes
 * tab-separated lines to a temporary file. RunSite then splits those lines and looks each
 * requested address up among those the server received. The helpers above it bring addresses to
 * one spelling, since the two sides are matched by exact text.
 */
#include "standin/page_report.h"

// windows.h first: the COM headers build on it.
#include <wincodec.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/win_owners.h"
#include "standin/standin_browser.h"
#include "standin/url_loader.h"
#include "support/http_server.h"

namespace veloxa::standin {
namespace {

using platform::Utf8ToWide;
using platform::WideToUtf8;

// How long the add-on may take to load its filters in a new browser process.
constexpr int kReadyAttempts = 1200;
// 1200 attempts with 25 ms between them make 30 seconds of pauses, plus the time the probe loads
// take. kBrowserTimeoutMs covers the child's whole life, so it has to stay well above that.
constexpr DWORD kReadyPauseMs = 25;
constexpr uint32_t kBrowserTimeoutMs = 180000;

// Keeps empty fields and gives at least one field even for an empty line, so callers may read
// fields[0] unchecked. "a,,b" split at ',' gives "a", "" and "b".
std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t end = line.find(separator, start);
    fields.push_back(line.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) return fields;
    start = end + 1;
  }
}

// Tabs and line ends would break the report's lines.
std::string Field(const std::wstring& text) {
  // Each bad character becomes one space, so a value stays a single field when RunSite splits the
  // line again.
  std::string field = WideToUtf8(text);
  for (char& c : field) {
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  }
  return field;
}

bool StartsWith(const std::string& text, const char* prefix) {
  // compare() cuts the range at the end of the text, so a text shorter than the prefix is simply
  // unequal.
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// The path of a request as a file below the served folder, or empty when it
// names none (a ".." segment, a backslash, an empty path). The target is
// "/path?query" or, as a proxy receives it, "http://host/path?query".
std::wstring ServedFile(const std::wstring& folder, const std::string& target) {
  // The query goes first, so that a slash or ".." inside it plays no part in the checks below.
  // With no '?' or '#' the position is npos and the whole target stays.
  std::string path = target.substr(0, target.find_first_of("?#"));
  if (StartsWith(path, "http://")) {
    const size_t slash = path.find('/', 7);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  if (path.empty() || path[0] != '/' || path.find('\\') != std::string::npos) return L"";
  // Segments are compared whole, so a name such as "a..b" is still served. The leading slash is
  // left out, as it would only add an empty segment.
  for (const std::string& segment : Split(path.substr(1), '/')) {
    if (segment == ".." || segment == ".") return L"";
  }
  if (path.back() == '/') path += "index.html";
  std::wstring file = folder;
  // The path still begins with '/', which becomes the backslash between the folder and the name.
  for (const char c : path) file += c == '/' ? L'\\' : static_cast<wchar_t>(c);
  return file;
}

std::string ContentType(const std::wstring& file) {
  const size_t dot = file.rfind(L'.');
  // The lookup is case-sensitive and takes the text after the last dot, so "a.PNG" gets the
  // general binary type, as does a name without a dot.
  const std::wstring extension = dot == std::wstring::npos ? L"" : file.substr(dot + 1);
  static const std::map<std::wstring, std::string> kTypes = {
      {L"html", "text/html"}, {L"htm", "text/html"},
      {L"css", "text/css"},   {L"js", "text/javascript"},
      {L"gif", "image/gif"},  {L"jpg", "image/jpeg"},
      {L"png", "image/png"},  {L"swf", "application/x-shockwave-flash"}};
  const auto found = kTypes.find(extension);
  return found == kTypes.end() ? "application/octet-stream" : found->second;
}

// The address a proxy request names, as the page writes it ("http://host:80/x"
// is "http://host/x"); CONNECT gives "host:port".
std::wstring RequestAddress(const testing::HttpRequest& request) {
  std::string address = request.target;
  if (StartsWith(address, "http://")) {
    const size_t path = address.find('/', 7);
    const size_t host_end = path == std::string::npos ? address.size() : path;
    if (host_end >= 10 && address.compare(host_end - 3, 3, ":80") == 0) {
      address.erase(host_end - 3, 3);
    }
  }
  return Utf8ToWide(address);
}

std::wstring ProgramPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    // A path that does not fit is cut and the returned length equals the buffer size, so only a
    // smaller length is a whole path. Otherwise the buffer doubles, from 260 to 520 and so on. A
    // failed call returns 0 and gives an empty path.
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// With 0 as its number, GetTempFileNameW picks an unused name and creates the empty file to
// reserve it. The child later writes over that file and RunSite removes it after reading.
std::wstring TemporaryFile() {
  wchar_t folder[MAX_PATH] = {};
  wchar_t file[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, folder);
  ::GetTempFileNameW(folder, L"vlx", 0, file);
  return file;
}

// "host:port" of an https address, as its CONNECT request names it.
std::wstring ConnectTarget(const std::wstring& url) {
  std::wstring rest = url.substr(8);
  rest = rest.substr(0, rest.find_first_of(L"/?#"));
  return rest.find(L':') == std::wstring::npos ? rest + L":443" : rest;
}

}  // namespace

// Calls itself for each frame's document, so a frame's elements are listed even when the frame
// element itself is hidden. The elements belong to the tab's thread, which is why RunSiteBrowser
// calls this inside Tab::Run.
std::vector<HiddenElement> CollectHiddenElements(HtmlDocument* document) {
  std::vector<HiddenElement> hidden;
  if (!document) return hidden;
  for (HtmlElement* element : document->AllElements()) {
    if (element->HiddenByScript()) {
      hidden.push_back({document->url(), element->tag(), element->Attribute(L"id"),
                        element->Attribute(L"class"), element->Attribute(L"src")});
    }
    if (HtmlDocument* inner = element->frame_document()) {
      for (HiddenElement& found : CollectHiddenElements(inner)) hidden.push_back(std::move(found));
    }
  }
  return hidden;
}

std::wstring DescribeElement(const HiddenElement& element) {
  std::wstring text = L"<" + element.tag;
  if (!element.id.empty()) text += L" id=\"" + element.id + L"\"";
  if (!element.class_name.empty()) text += L" class=\"" + element.class_name + L"\"";
  if (!element.source.empty()) text += L" src=\"" + element.source + L"\"";
  return text + L">";
}

bool SaveWindowImage(HWND window, const std::wstring& path) {
  RECT bounds = {};
  if (!::GetWindowRect(window, &bounds)) return false;
  const int width = bounds.right - bounds.left;
  const int height = bounds.bottom - bounds.top;
  // A window without area would give a bitmap of no size, so it counts as not saved.
  if (width <= 0 || height <= 0) return false;

  // A device context of the whole screen, so the copy starts at the window's screen coordinates
  // and includes whatever covers the window.
  HDC screen = ::GetDC(nullptr);
  HDC memory = ::CreateCompatibleDC(screen);
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  // WritePixels takes the top row first. A positive height would store the bottom row first and
  // turn the picture upside down.
  info.bmiHeader.biHeight = -height;  // top-down rows
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool saved = false;
  if (bitmap && bits) {
    // The old object has to go back into the context before the bitmap is deleted, as a selected
    // bitmap cannot be deleted. GdiFlush completes batched drawing before the code reads the
    // pixels directly.
    HGDIOBJ old = ::SelectObject(memory, bitmap);
    ::BitBlt(memory, 0, 0, width, height, screen, bounds.left, bounds.top, SRCCOPY);
    ::GdiFlush();
    ::SelectObject(memory, old);

    com::ComPtr<IWICImagingFactory> factory;
    com::ComPtr<IWICStream> stream;
    com::ComPtr<IWICBitmapEncoder> encoder;
    com::ComPtr<IWICBitmapFrameEncode> frame;
    // SetPixelFormat may replace this with the nearest format the encoder supports. The comparison
    // after it stops the save then, since the pixels would no longer match the format.
    WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGR;
    // Four bytes a pixel need no padding at the row's end: a window 800 wide has rows of 3200
    // bytes.
    const UINT stride = static_cast<UINT>(width) * 4;
    // The chain stops at the first failure, so each step may rely on the objects made before it.
    // The frame must be committed before the encoder, which finishes the file. CoCreateInstance
    // needs COM initialized on the calling thread.
    saved = SUCCEEDED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IWICImagingFactory,
                                         reinterpret_cast<void**>(factory.GetAddressOf()))) &&
            SUCCEEDED(factory->CreateStream(&stream)) &&
            SUCCEEDED(stream->InitializeFromFilename(path.c_str(), GENERIC_WRITE)) &&
            SUCCEEDED(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder)) &&
            SUCCEEDED(encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache)) &&
            SUCCEEDED(encoder->CreateNewFrame(&frame, nullptr)) &&
            SUCCEEDED(frame->Initialize(nullptr)) &&
            SUCCEEDED(frame->SetSize(static_cast<UINT>(width), static_cast<UINT>(height))) &&
            SUCCEEDED(frame->SetPixelFormat(&format)) &&
            IsEqualGUID(format, GUID_WICPixelFormat32bppBGR) &&
            SUCCEEDED(frame->WritePixels(static_cast<UINT>(height), stride,
                                         stride * static_cast<UINT>(height),
                                         static_cast<BYTE*>(bits))) &&
            SUCCEEDED(frame->Commit()) && SUCCEEDED(encoder->Commit());
  }
  if (bitmap) ::DeleteObject(bitmap);
  ::DeleteDC(memory);
  ::ReleaseDC(nullptr, screen);
  return saved;
}

// ---- The browser process --------------------------------------------------------

int RunSiteBrowser(const SiteOptions& options, const std::wstring& report) {
  Frame frame;
  Tab* tab = frame.OpenTab();
  tab->Show();
  // Without a probe address there is nothing to wait for, and the loop below does not run.
  bool ready = options.ready_probe.empty();
  // The probe runs on the tab's own thread and pumps messages between attempts, so that the helper
  // objects living there can go on with their work. A failed load is the sign that filtering has
  // begun.
  tab->Run([&] {
    for (int attempt = 0; attempt < kReadyAttempts && !ready; ++attempt) {
      ready = FAILED(LoadUrl(options.ready_probe).result);
      if (!ready) PumpMessagesUntil([] { return false; }, kReadyPauseMs);
    }
  });
  // No report is written on this path. The exit code 1 makes RunSite give up as well.
  if (!ready) {
    std::fprintf(stderr, "standin: the add-on never refused %ls\n", options.ready_probe.c_str());
    return 1;
  }

  const PageLoad page = tab->Navigate(options.address);
  std::ostringstream out;
  // Results are written as unsigned decimal numbers: E_ABORT, 0x80004004, appears as 2147500036.
  // RunSite takes its verdicts from the server's log and not from these numbers.
  out << "page\t" << Field(page.url) << "\t" << static_cast<unsigned long>(page.result) << "\n";
  for (const ResourceLoad& resource : page.resources) {
    out << "request\t" << Field(resource.tag) << "\t" << Field(resource.url) << "\t"
        << static_cast<unsigned long>(resource.result) << "\n";
  }
  // Run returns only after the work is done, so the lambda can write to `out` by reference without
  // a lock.
  tab->Run([&] {
    for (const HiddenElement& hidden : CollectHiddenElements(tab->document())) {
      out << "hidden\t" << Field(hidden.document) << "\t" << Field(hidden.tag) << "\t"
          << Field(hidden.id) << "\t" << Field(hidden.class_name) << "\t" << Field(hidden.source)
          << "\n";
    }
  });
  // The page's new-window links, clicked once the page is shown.
  for (const PopupOpen& popup : tab->OpenNewWindowLinks()) {
    out << "popup\t" << Field(popup.url) << "\t" << (popup.opened ? "opened" : "refused") << "\n";
  }
  if (!options.screenshot.empty()) {
    // Time for the add-on's status bar pane to paint, then the picture.
    tab->Run([] { PumpMessagesUntil([] { return false; }, 500); });
    if (!SaveWindowImage(frame.window(), options.screenshot)) {
      std::fprintf(stderr, "standin: no screenshot written to %ls\n", options.screenshot.c_str());
    }
  }
  frame.CloseTab(tab);
  // Written last, from one string, so the report holds the whole account of the page. A page that
  // failed to load is still reported with exit code 0.
  return platform::WriteWholeFile(report, out.str()) == 0 ? 0 : 1;
}

// ---- The site run ---------------------------------------------------------------

int RunSite(const SiteOptions& options) {
  testing::LocalHttpServer server;
  const std::wstring folder = options.folder;
  // The handler keeps its own copy of the folder name and does not depend on `options`.
  server.HandleOthers([folder](const testing::HttpRequest& request) {
    const std::wstring file = request.method == "GET" ? ServedFile(folder, request.target) : L"";
    std::string body;
    if (file.empty() || platform::ReadWholeFile(file, &body) != 0) {
      // Answering CONNECT with an error means no tunnel is opened, so an https load fails here
      // while its host and port still reach the log.
      return testing::HttpResponse(request.method == "CONNECT" ? 502 : 404, "Not Found\n");
    }
    return testing::HttpResponse(200, body).Header("Content-Type", ContentType(file));
  });

  // The browser process gets the server as its proxy for every address.
  const std::wstring proxy = L"http://127.0.0.1:" + std::to_wstring(server.port());
  // The child takes over this process's environment, so the variables must be set before Start.
  // Removing the no_proxy variables prevents an inherited exception list from sending some hosts
  // past the server, which would make their requests look blocked.
  for (const wchar_t* name : {L"http_proxy", L"https_proxy", L"HTTP_PROXY", L"HTTPS_PROXY"}) {
    ::SetEnvironmentVariableW(name, proxy.c_str());
  }
  ::SetEnvironmentVariableW(L"no_proxy", nullptr);
  ::SetEnvironmentVariableW(L"NO_PROXY", nullptr);

  const std::wstring report = TemporaryFile();
  std::vector<std::wstring> arguments = {L"--site-browser", report};
  if (!options.ready_probe.empty())
    arguments.insert(arguments.end(), {L"--ready", options.ready_probe});
  if (!options.screenshot.empty()) {
    arguments.insert(arguments.end(), {L"--screenshot", options.screenshot});
  }
  arguments.push_back(options.address);
  platform::ChildProcess browser;
  // Starts as a failure, so only an exit code delivered by Wait can turn it into success.
  uint32_t exit_code = 1;
  if (browser.Start(ProgramPath(), arguments) != 0) {
    std::fprintf(stderr, "standin: the browser process did not start\n");
    return 1;
  }
  if (!browser.Wait(kBrowserTimeoutMs, &exit_code)) {
    browser.Kill();
    std::fprintf(stderr, "standin: the browser process did not end in time\n");
    return 1;
  }
  std::string lines;
  // The file is removed whether or not it could be read. A nonzero exit code makes its content
  // useless.
  const uint32_t read = platform::ReadWholeFile(report, &lines);
  platform::RemoveFile(report);
  if (exit_code != 0 || read != 0) return 1;

  // Only whether an address arrived matters, so two requests for the same address share one
  // verdict.
  std::set<std::wstring> received;
  for (const testing::HttpRequest& request : server.Requests()) {
    received.insert(RequestAddress(request));
  }

  std::wostringstream text;
  std::ostringstream summary;
  std::vector<std::vector<std::string>> requests;
  std::vector<HiddenElement> hidden;
  std::vector<std::vector<std::string>> popups;
  std::wstring page_url;
  // The line end after the last line gives one empty line more, which matches none of the kinds.
  // The size checks come before indexing, and empty values still count as fields: a hidden element
  // without id or source has six.
  for (const std::string& line : Split(lines, '\n')) {
    const std::vector<std::string> fields = Split(line, '\t');
    if (fields[0] == "page" && fields.size() >= 2) page_url = Utf8ToWide(fields[1]);
    if (fields[0] == "request" && fields.size() >= 4) requests.push_back(fields);
    if (fields[0] == "popup" && fields.size() >= 3) popups.push_back(fields);
    if (fields[0] == "hidden" && fields.size() >= 6) {
      hidden.push_back({Utf8ToWide(fields[1]), Utf8ToWide(fields[2]), Utf8ToWide(fields[3]),
                        Utf8ToWide(fields[4]), Utf8ToWide(fields[5])});
    }
  }

  int blocked = 0;
  std::wostringstream listing;
  // The address has three ways to go: not http, http and received, or http and missing from the
  // log. Only the last counts as blocked, and only http addresses enter the summary.
  for (const std::vector<std::string>& request : requests) {
    const std::wstring tag = Utf8ToWide(request[1]);
    const std::wstring url = Utf8ToWide(request[2]);
    const wchar_t* verdict;
    if (url.compare(0, 7, L"http://") != 0) {
      verdict = L"passed ";
      // The log knows an https request just by host and port, so one CONNECT for "host:443" clears
      // all https addresses on that host and port.
      if (url.compare(0, 8, L"https://") == 0 && received.count(ConnectTarget(url)) == 0) {
        verdict = L"refused";  // an https request the add-on was asked to examine
      }
    } else if (received.count(url) != 0) {
      // Arrival is what counts: a file the server answered with 404 is allowed too.
      verdict = L"allowed";
      summary << "allowed\t" << request[2] << "\n";
    } else {
      verdict = L"BLOCKED";
      ++blocked;
      summary << "blocked\t" << request[2] << "\n";
    }
    // Verdicts are seven characters wide and tags are padded to seven, so the addresses line up.
    // The address is streamed separately because its length has no bound here.
    wchar_t row[64];
    std::swprintf(row, 64, L"  %ls  %-7ls ", verdict, tag.c_str());
    listing << row << url << L"\n";
  }
  text << L"Page: " << page_url << L"\n\n";
  text << L"Requests: " << requests.size() << L", " << blocked
       << L" blocked (never left the browser)\n"
       << listing.str();
  text << L"  (passed: not an \"http:\" request, which the add-on does not intercept)\n\n";
  text << L"Elements hidden: " << hidden.size() << L"\n";
  for (const HiddenElement& element : hidden) {
    text << L"  " << DescribeElement(element);
    // Elements of the page itself need no note. A document with another address was found in a
    // frame.
    if (element.document != page_url) text << L" in frame " << element.document;
    text << L"\n";
    summary << "hidden\t" << Field(element.document) << "\t" << Field(element.tag) << "\t"
            << Field(element.id) << "\t" << Field(element.class_name) << "\t"
            << Field(element.source) << "\n";
  }
  int refused = 0;
  std::wostringstream popup_listing;
  for (const std::vector<std::string>& popup : popups) {
    // The child writes "opened" or "refused", while the summary says "allowed" or "blocked" to
    // match the words used for requests.
    const bool opened = popup[2] == "opened";
    refused += !opened;
    popup_listing << (opened ? L"  opened   " : L"  REFUSED  ") << Utf8ToWide(popup[1]) << L"\n";
    summary << "popup\t" << (opened ? "allowed" : "blocked") << "\t" << popup[1] << "\n";
  }
  text << L"\nNew windows (links with target=\"_blank\"): " << popups.size() << L", " << refused
       << L" refused (never opened)\n"
       << popup_listing.str();
  std::fputws(text.str().c_str(), stdout);
  std::fflush(stdout);
  if (!options.summary.empty() && platform::WriteWholeFile(options.summary, summary.str()) != 0) {
    std::fprintf(stderr, "standin: the summary was not written\n");
    return 1;
  }
  return 0;
}

}  // namespace veloxa::standin
