/*
 * Plays the part of a browser for helper objects: windows, threads, page loads and the browser
 * events around them. A Frame owns the top window and its thread, and each Tab has a thread of its
 * own with a window, a WebBrowser that fires events and the registered helper objects. Other
 * threads reach a tab's objects through Run, which posts work to the tab window and waits for it.
 * Navigate fires the events in order, parses the document and loads its resources, going down into
 * frames through LoadInto and LoadFrame. Tabs must be gone before their frame's window is
 * destroyed.
 */
#include "standin/standin_browser.h"

// windows.h first: the shell and common-control headers build on it.
#include <commctrl.h>
#include <exdispid.h>
#include <shlwapi.h>

#include <cwctype>
#include <stdexcept>
#include <utility>

namespace veloxa::standin {
namespace {

// The class names of Internet Explorer's windows from the outside in: the frame, the holder of a
// tab and the tab itself. CreateWindows nests them in this order.
constexpr wchar_t kFrameClass[] = L"IEFrame";
constexpr wchar_t kFrameTabClass[] = L"Frame Tab";
constexpr wchar_t kTabWindowClass[] = L"TabWindowClass";
constexpr wchar_t kHelperObjectsKey[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects";

// Runs the std::packaged_task<void()> in lParam (tab window).
constexpr UINT kRunTask = WM_APP + 1;
// Destroys the frame window and ends its thread (frame window).
constexpr UINT kCloseFrame = WM_APP + 2;

// WindowStateChanged's valid mask: both flags (visible to the user, enabled)
// are given.
constexpr LONG kShownAndEnabled = 3;

// NewWindow3's flags for the first window of a user's click (NWMF_USERINITED
// and NWMF_FIRST; shobjidl.h, which names them, is too large to include for
// two numbers).
constexpr ULONG kUserClickedFirstWindow = 0x2 | 0x4;

// Frames inside frames are loaded this deep.
constexpr int kMaxFrameDepth = 3;

HINSTANCE ProgramInstance() {
  return ::GetModuleHandleW(nullptr);
}

// A window can be destroyed only by the thread that created it, so ~Frame posts kCloseFrame
// instead of destroying the window itself. The quit message then ends the loop in
// Frame::ThreadMain.
LRESULT CALLBACK FrameWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kCloseFrame) {
    ::DestroyWindow(window);
    ::PostQuitMessage(0);
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

std::wstring CombineUrl(const std::wstring& base, const std::wstring& relative) {
  std::wstring combined(4096, L'\0');
  DWORD length = static_cast<DWORD>(combined.size());
  if (FAILED(::UrlCombineW(base.c_str(), relative.c_str(), &combined[0], &length, 0))) {
    return relative;
  }
  // On success the length leaves out the closing null, so the string ends exactly at the address.
  combined.resize(length);
  return combined;
}

// Keeps a BSTR variant alive while an event that receives it by reference
// runs.
struct StringVariant {
  explicit StringVariant(const std::wstring& text) {
    ::VariantInit(&value);
    value.vt = VT_BSTR;
    value.bstrVal = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  }
  ~StringVariant() { ::VariantClear(&value); }
  // A copy would hold the same BSTR, and the two destructors would free it twice.
  StringVariant(const StringVariant&) = delete;
  StringVariant& operator=(const StringVariant&) = delete;
  VARIANT value;
};

// Arguments stand in the event's declared order. A sink answers by writing through the last one
// into the caller's `cancel`, which the caller must set to VARIANT_FALSE beforehand, because a
// sink that does not care leaves it alone.
void FireBeforeNavigate2(WebBrowser* events, IDispatch* navigating, const std::wstring& url,
                         VARIANT_BOOL* cancel) {
  StringVariant address(url);
  StringVariant target(L"");
  StringVariant headers(L"");
  VARIANT flags = IntArgument(0);
  VARIANT post_data;
  ::VariantInit(&post_data);
  VARIANT cancel_argument;
  ::VariantInit(&cancel_argument);
  cancel_argument.vt = VT_BYREF | VT_BOOL;
  cancel_argument.pboolVal = cancel;
  events->FireEvent(DISPID_BEFORENAVIGATE2,
                    {DispatchArgument(navigating), ByRefArgument(&address.value),
                     ByRefArgument(&flags), ByRefArgument(&target.value), ByRefArgument(&post_data),
                     ByRefArgument(&headers.value), cancel_argument});
}

// NewWindow3 for a window the user asked for by a click; true when a sink
// set Cancel.
bool FireNewWindow3(WebBrowser* events, const std::wstring& opener, const std::wstring& url) {
  // A sink may hand a browser for the new window; the stand-in always opens
  // a tab of its own.
  IDispatch* new_browser = nullptr;
  // The event passes the place for a new browser by reference. A sink that fills it hands over a
  // reference, which is released after the event.
  VARIANT new_browser_argument;
  ::VariantInit(&new_browser_argument);
  new_browser_argument.vt = VT_BYREF | VT_DISPATCH;
  new_browser_argument.ppdispVal = &new_browser;
  VARIANT_BOOL cancel = VARIANT_FALSE;
  VARIANT cancel_argument;
  ::VariantInit(&cancel_argument);
  cancel_argument.vt = VT_BYREF | VT_BOOL;
  cancel_argument.pboolVal = &cancel;
  VARIANT flags;
  ::VariantInit(&flags);
  flags.vt = VT_UI4;
  flags.ulVal = kUserClickedFirstWindow;
  // The event takes both addresses by value, first the page that asks and then the page to open.
  // The two objects own the strings until the function returns.
  StringVariant context(opener);
  StringVariant address(url);
  events->FireEvent(DISPID_NEWWINDOW3,
                    {new_browser_argument, cancel_argument, flags, context.value, address.value});
  if (new_browser) new_browser->Release();
  return cancel != VARIANT_FALSE;
}

// NavigateComplete2 and DocumentComplete take the same two arguments, so both go through here.
// `browser` tells a sink whether the top page or a frame is meant.
void FireWithAddress(WebBrowser* events, DISPID id, IDispatch* browser, const std::wstring& url) {
  StringVariant address(url);
  events->FireEvent(id, {DispatchArgument(browser), ByRefArgument(&address.value)});
}

}  // namespace

void RegisterBrowserWindowClasses() {
  // Window classes belong to the whole module, so a second Frame must not register them again.
  // call_once also makes frames starting at the same time wait until the classes exist.
  static std::once_flag registered;
  std::call_once(registered, [] {
    // Loads the status bar's class, which Tab::CreateWindows needs.
    INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_BAR_CLASSES};
    ::InitCommonControlsEx(&controls);
    struct ClassEntry {
      const wchar_t* name;
      WNDPROC procedure;
    };
    const ClassEntry kClasses[] = {
        {kFrameClass, &FrameWindowProc},
        {kFrameTabClass, &::DefWindowProcW},
        {kTabWindowClass, nullptr},
    };
    for (const ClassEntry& entry : kClasses) {
      WNDCLASSEXW window_class = {};
      window_class.cbSize = sizeof(window_class);
      // The tab class starts with the default procedure. CreateWindows puts TabWindowProc in place
      // for each window once the window knows its Tab.
      window_class.lpfnWndProc = entry.procedure ? entry.procedure : &::DefWindowProcW;
      window_class.hInstance = ProgramInstance();
      window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
      window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
      window_class.lpszClassName = entry.name;
      ::RegisterClassExW(&window_class);
    }
  });
}

// ---- Page resources ---------------------------------------------------------------

const ResourceLoad* PageLoad::Find(const std::wstring& wanted) const {
  // Gives the first load of that exact address, or null. The pointer goes into `resources` and is
  // good only until that vector changes or the PageLoad ends.
  for (const ResourceLoad& resource : resources) {
    if (resource.url == wanted) return &resource;
  }
  return nullptr;
}

// Sources come back as written in the page, and LoadInto makes them absolute. The element pointers
// belong to the document, so it must outlive the result.
std::vector<PageResource> FindPageResources(HtmlDocument& document) {
  struct Source {
    const wchar_t* tag;
    const wchar_t* attribute;
  };
  static const Source kSources[] = {{L"img", L"src"},    {L"script", L"src"}, {L"embed", L"src"},
                                    {L"iframe", L"src"}, {L"frame", L"src"},  {L"object", L"data"},
                                    {L"link", L"href"}};
  std::vector<PageResource> found;
  for (HtmlElement* element : document.AllElements()) {
    for (const Source& source : kSources) {
      if (element->tag() != source.tag) continue;
      if (element->tag() == L"link") {
        // Style sheets only: rel holds the word "stylesheet".
        std::wstring rel = L" " + element->Attribute(L"rel") + L" ";
        for (wchar_t& c : rel) c = static_cast<wchar_t>(std::towlower(c));
        // The spaces around both texts make this a match of a whole word: "alternate stylesheet"
        // is taken, "stylesheets" is not.
        if (rel.find(L" stylesheet ") == std::wstring::npos) continue;
      }
      const std::wstring value = element->Attribute(source.attribute);
      if (!value.empty()) found.push_back({element->tag(), value, element});
    }
  }
  return found;
}

// The target is compared without regard to case, the address is returned as written, and a link
// that occurs twice is listed twice.
std::vector<std::wstring> FindNewWindowLinks(HtmlDocument& document) {
  std::vector<std::wstring> links;
  for (HtmlElement* element : document.AllElements()) {
    if (element->tag() != L"a" && element->tag() != L"area") continue;
    std::wstring target = element->Attribute(L"target");
    for (wchar_t& c : target) c = static_cast<wchar_t>(std::towlower(c));
    const std::wstring href = element->Attribute(L"href");
    if (target == L"_blank" && !href.empty()) links.push_back(href);
  }
  return links;
}

// ---- Tab -------------------------------------------------------------------------

Tab::Tab(Frame* frame, StatusBarPlace status_bar_place)
    : frame_(frame), status_bar_place_(status_bar_place) {
  // The promise lives on this stack, so the constructor must wait for the thread's answer before
  // it leaves. A failure during startup comes back through get(). The thread is joined before the
  // rethrow, because destroying a joinable std::thread ends the program.
  std::promise<void> started;
  std::future<void> ready = started.get_future();
  thread_ = std::thread(&Tab::ThreadMain, this, &started);
  try {
    ready.get();
  } catch (...) {
    thread_.join();
    throw;
  }
}

Tab::~Tab() {
  Close();
}

void Tab::ThreadMain(std::promise<void>* started) {
  // The helper objects live in this single-threaded apartment, which needs the message loop below.
  // They must be created, used and let go on this thread.
  com::ScopedCoInitialize com(COINIT_APARTMENTTHREADED);
  try {
    // Run compares the caller with this id, so it is set before any helper code can run here.
    thread_id_ = ::GetCurrentThreadId();
    CreateWindows();
    // The browser comes before the helpers because SetSite hands it to them.
    browser_ = WebBrowser::Create(this);
    CreateHelperObjects();
  } catch (...) {
    started->set_exception(std::current_exception());
    return;
  }
  // From here on the constructor may return, so its caller gets a tab whose helpers already have
  // their site.
  started->set_value();
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

void Tab::CreateWindows() {
  RECT client = {};
  ::GetClientRect(frame_->window(), &client);
  // The parent window belongs to the frame's thread. WS_EX_NOPARENTNOTIFY avoids a message sent to
  // it, and a wait for that thread, when the child is created or destroyed.
  frame_tab_window_ = ::CreateWindowExW(
      WS_EX_NOPARENTNOTIFY, kFrameTabClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0,
      client.right, client.bottom, frame_->window(), nullptr, ProgramInstance(), nullptr);
  tab_window_ = ::CreateWindowExW(
      WS_EX_NOPARENTNOTIFY, kTabWindowClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0,
      client.right, client.bottom, frame_tab_window_, nullptr, ProgramInstance(), nullptr);
  // After this check the Tab pointer is stored first and the procedure is swapped second, so
  // TabWindowProc finds its Tab from its first message on.
  if (!frame_tab_window_ || !tab_window_) throw std::runtime_error("tab windows not created");
  ::SetWindowLongPtrW(tab_window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  ::SetWindowLongPtrW(tab_window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TabWindowProc));
  if (status_bar_place_ == StatusBarPlace::kNone) return;
  const HWND parent =
      status_bar_place_ == StatusBarPlace::kFrameWindow ? frame_->window() : tab_window_;
  // The bar takes its size and place from its parent, so all four numbers are 0. For a child
  // window the menu argument is its control id, here 1.
  status_bar_ =
      ::CreateWindowExW(0, STATUSCLASSNAMEW, L"", WS_CHILD | WS_VISIBLE | SBARS_SIZEGRIP, 0, 0, 0,
                        0, parent, reinterpret_cast<HMENU>(1), ProgramInstance(), nullptr);
  if (!status_bar_) throw std::runtime_error("status bar not created");
  // Right edges of the four parts. A client area 780 wide gives 390, 585 and 720, and -1 extends
  // the last part to the end.
  int edges[] = {client.right / 2, client.right * 3 / 4, client.right - 60, -1};
  ::SendMessageW(status_bar_, SB_SETPARTS, 4, reinterpret_cast<LPARAM>(edges));
}

void Tab::CreateHelperObjects() {
  com::UniqueRegKey key;
  // A missing key just means that no helper objects are registered, and the tab works without
  // them.
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kHelperObjectsKey, 0, KEY_READ, key.put()) !=
      ERROR_SUCCESS) {
    return;
  }
  for (DWORD index = 0;; ++index) {
    wchar_t name[64] = {};
    // The call changes the length, so it is set anew for each key. A class id in text form takes
    // 38 characters and the closing null.
    DWORD length = 64;
    if (::RegEnumKeyExW(key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    CLSID clsid;
    if (FAILED(::CLSIDFromString(name, &clsid))) continue;
    com::ComPtr<IObjectWithSite> helper;
    const auto start = std::chrono::steady_clock::now();
    const HRESULT created =
        ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&helper));
    const auto created_at = std::chrono::steady_clock::now();
    // Failures are noted too, so helper_objects() can tell why a registered helper is not running.
    helper_results_.emplace_back(name, created);
    if (FAILED(created)) continue;
    // Here a helper gets the browser and can connect to its events. The two durations separate the
    // time for creating the object from the time this call takes.
    helper->SetSite(static_cast<IWebBrowser2*>(browser_.Get()));
    helper_start_times_.push_back(
        {name, created_at - start, std::chrono::steady_clock::now() - created_at});
    helpers_.push_back(helper);
  }
}

LRESULT CALLBACK Tab::TabWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // The task lies on the stack of the thread waiting in Run. An exception from the work is stored
  // in its future and does not pass through the window procedure.
  if (message == kRunTask) {
    (*reinterpret_cast<std::packaged_task<void()>*>(lparam))();
    return 0;
  }
  // A status bar moves and resizes itself when it gets WM_SIZE and ignores the numbers that come
  // with it.
  if (message == WM_SIZE) {
    Tab* tab = reinterpret_cast<Tab*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (tab && tab->status_bar_) ::SendMessageW(tab->status_bar_, WM_SIZE, 0, 0);
  }
  if (message == WM_PAINT) {
    // The page above the status bar.
    Tab* tab = reinterpret_cast<Tab*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    PAINTSTRUCT paint;
    // BeginPaint also marks the area as painted. Without it Windows would keep sending WM_PAINT.
    HDC dc = ::BeginPaint(window, &paint);
    RECT area = {};
    ::GetClientRect(window, &area);
    RECT bar = {};
    if (tab && tab->status_bar_ && ::GetWindowRect(tab->status_bar_, &bar)) {
      // The bar's rectangle is in screen coordinates, so only its height is used. Without a
      // document the area stays as the background brush left it.
      area.bottom -= bar.bottom - bar.top;
    }
    if (tab && tab->document_) PaintDocument(dc, area, tab->document_.Get());
    ::EndPaint(window, &paint);
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

void Tab::Run(const std::function<void()>& work) {
  // Posting from the tab's own thread and then waiting would block forever, so the work runs at
  // once.
  if (::GetCurrentThreadId() == thread_id_) {
    work();
    return;
  }
  // The message carries only the address of this local task. That holds because get() below waits
  // for the end of the work, and it also rethrows what the work threw.
  std::packaged_task<void()> task(work);
  std::future<void> done = task.get_future();
  if (closed_ || !::PostMessageW(tab_window_, kRunTask, 0, reinterpret_cast<LPARAM>(&task))) {
    throw std::runtime_error("the tab is closed");
  }
  done.get();
}

// Must be called from another thread, since a thread cannot join itself. A second call does
// nothing, so the destructor may follow an explicit Close.
void Tab::Close() {
  if (closed_) return;
  Run([this] {
    // Helpers lose their site first, while the browser still exists for them to disconnect from.
    // Disown comes before the release because others may still hold references to the browser
    // after the tab is gone. The windows go last, the inner one before its parent, and the quit
    // message ends ThreadMain's loop.
    for (const com::ComPtr<IObjectWithSite>& helper : helpers_) helper->SetSite(nullptr);
    helpers_.clear();
    frame_browsers_.clear();
    document_.Reset();
    if (browser_) browser_->Disown();
    browser_.Reset();
    if (status_bar_) ::DestroyWindow(status_bar_);
    ::DestroyWindow(tab_window_);
    ::DestroyWindow(frame_tab_window_);
    ::PostQuitMessage(0);
  });
  // Set only after the work above, since Run refuses a closed tab.
  closed_ = true;
  thread_.join();
}

std::vector<std::pair<std::wstring, HRESULT>> Tab::helper_objects() const {
  return helper_results_;
}

std::vector<com::ComPtr<IObjectWithSite>> Tab::TakeHelpers() {
  std::vector<com::ComPtr<IObjectWithSite>> helpers;
  // The helpers move out with their site still set. Close then finds an empty list, so clearing
  // the site is left to the caller.
  Run([&] { helpers.swap(helpers_); });
  return helpers;
}

std::vector<std::wstring> Tab::new_window_requests() {
  // The lists grow in OpenInNewWindow, possibly on another thread than the reader's, so a copy is
  // made under the lock.
  std::lock_guard<std::mutex> lock(requests_lock_);
  return new_window_requests_;
}

HWND Tab::FrameWindow() {
  return frame_->window();
}

std::vector<std::pair<std::wstring, LONG>> Tab::navigation_requests() {
  std::lock_guard<std::mutex> lock(requests_lock_);
  return navigation_requests_;
}

// Only records the request and opens nothing. Each call enters navigation_requests_, and those
// asking for a new tab or window also enter new_window_requests_.
void Tab::OpenInNewWindow(const std::wstring& url, LONG flags) {
  std::lock_guard<std::mutex> lock(requests_lock_);
  if (flags & (navOpenInNewTab | navOpenInNewWindow)) new_window_requests_.push_back(url);
  navigation_requests_.emplace_back(url, flags);
}

PageLoad Tab::Navigate(const std::wstring& url) {
  PageLoad page;
  page.url = url;
  Run([&] {
    IDispatch* top = static_cast<IWebBrowser2*>(browser_.Get());
    VARIANT_BOOL cancel = VARIANT_FALSE;
    FireBeforeNavigate2(browser_.Get(), top, url, &cancel);
    // A refused navigation leaves the previous document and location in place and returns no
    // resources.
    if (cancel != VARIANT_FALSE) {
      page.result = E_ABORT;
      return;
    }
    // The first navigation that is not refused also shows the tab, if Show was not called before.
    ShowOnThread();
    browser_->SetBusy(true);
    browser_->FireEvent(DISPID_DOWNLOADBEGIN, {});
    const UrlLoad document = LoadUrl(url);
    page.result = document.result;
    page.html = document.data;
    browser_->SetLocation(url);
    // Frame browsers are kept until the next navigation, because helpers may go on using a
    // finished page's frames.
    frame_browsers_.clear();
    // A failed load gets an empty document, so the events below always find one.
    document_ =
        HtmlDocument::Parse(SUCCEEDED(document.result) ? document.data : std::string(), url);
    browser_->SetDocument(static_cast<IHTMLDocument2*>(document_.Get()));
    // Sinks hear of the new document before its resources load. DocumentComplete for the top page
    // comes after those of its frames, which LoadFrame fires.
    FireWithAddress(browser_.Get(), DISPID_NAVIGATECOMPLETE2, top, url);
    if (SUCCEEDED(document.result)) LoadInto(&page, document_.Get(), 0);
    browser_->SetBusy(false);
    browser_->FireEvent(DISPID_DOWNLOADCOMPLETE, {});
    FireWithAddress(browser_.Get(), DISPID_DOCUMENTCOMPLETE, top, url);
    ::InvalidateRect(tab_window_, nullptr, TRUE);
    ::UpdateWindow(tab_window_);
  });
  return page;
}

// Repeats the two closing events for the current address without loading anything, so helpers see
// the same document complete once more.
void Tab::CompleteAgain() {
  Run([this] {
    IDispatch* top = static_cast<IWebBrowser2*>(browser_.Get());
    com::UniqueBstr location;
    browser_->get_LocationURL(location.put());
    const std::wstring url = location ? location.get() : L"";
    browser_->FireEvent(DISPID_DOWNLOADCOMPLETE, {});
    FireWithAddress(browser_.Get(), DISPID_DOCUMENTCOMPLETE, top, url);
    ::InvalidateRect(tab_window_, nullptr, TRUE);
  });
}

std::vector<PopupOpen> Tab::OpenNewWindowLinks() {
  std::vector<PopupOpen> popups;
  Run([&] {
    // Without a document there are no links, and the result is empty.
    if (!document_) return;
    com::UniqueBstr location;
    browser_->get_LocationURL(location.put());
    const std::wstring opener = location ? location.get() : L"";
    for (const std::wstring& link : FindNewWindowLinks(*document_.Get())) {
      PopupOpen popup;
      popup.url = CombineUrl(document_->url(), link);
      // Sinks decide on this tab's thread, for all links in turn, before the first window opens.
      popup.opened = !FireNewWindow3(browser_.Get(), opener, popup.url);
      popups.push_back(std::move(popup));
    }
  });
  // Opening happens outside Run, on the caller's thread. The tab's own thread stays free to handle
  // messages while new tabs start and load.
  for (PopupOpen& popup : popups) {
    if (!popup.opened) continue;
    // The frame owns the new tab. This pointer is good until CloseTab or the end of the frame.
    popup.window = frame_->OpenTab();
    popup.load = popup.window->Navigate(popup.url);
  }
  return popups;
}

void Tab::Show() {
  Run([this] { ShowOnThread(); });
}

void Tab::ShowOnThread() {
  // The event is fired once in a tab's life, however often it is shown.
  if (shown_) return;
  shown_ = true;
  // The second number says which flags count, so a flag missing from window_state_flags_ reads as
  // switched off and not as unknown.
  browser_->FireEvent(DISPID_WINDOWSTATECHANGED,
                      {IntArgument(window_state_flags_), IntArgument(kShownAndEnabled)});
}

// Loads one resource after another in document order and goes into a frame as soon as it meets
// one. Failed loads are listed as well, with their result.
void Tab::LoadInto(PageLoad* page, HtmlDocument* document, int depth) {
  for (const PageResource& resource : FindPageResources(*document)) {
    const std::wstring& tag = resource.tag;
    // The base is the address of this document, so the sources in a frame are resolved against the
    // frame and not the top page.
    const std::wstring url = CombineUrl(document->url(), resource.source);
    if (tag == L"iframe" || tag == L"frame") {
      LoadFrame(tag, url, resource.element, page, depth);
      continue;
    }
    const UrlLoad load = LoadUrl(url);
    page->resources.push_back({tag, url, load.result, load.data});
  }
}

ResourceLoad Tab::LoadFrame(const std::wstring& tag, const std::wstring& url, HtmlElement* element,
                            PageLoad* page, int depth) {
  com::ComPtr<WebBrowser> frame = WebBrowser::Create(this);
  // Keeps the frame's browser alive after this function returns.
  frame_browsers_.push_back(frame);
  IDispatch* frame_dispatch = static_cast<IWebBrowser2*>(frame.Get());
  VARIANT_BOOL cancel = VARIANT_FALSE;
  // The event fires on the tab's browser, where the helpers listen, but names the frame's browser
  // as the one navigating.
  FireBeforeNavigate2(browser_.Get(), frame_dispatch, url, &cancel);
  // Starts as refused, which is what a cancelled frame is reported as. A real load overwrites the
  // result.
  ResourceLoad resource{tag, url, E_ABORT, std::string()};
  if (cancel != VARIANT_FALSE) {
    page->resources.push_back(resource);
    return resource;
  }
  frame->SetBusy(true);
  // While the address loads, the element already has its browser but no document. The second
  // SetFrame adds the document.
  element->SetFrame(frame, nullptr);
  const UrlLoad load = LoadUrl(url);
  resource.result = load.result;
  resource.data = load.data;
  frame->SetLocation(url);
  com::ComPtr<HtmlDocument> document =
      HtmlDocument::Parse(SUCCEEDED(load.result) ? load.data : std::string(), url);
  frame->SetDocument(static_cast<IHTMLDocument2*>(document.Get()));
  element->SetFrame(frame, document);
  // The frame is listed before its own resources, so the list keeps document order.
  page->resources.push_back(resource);
  // Depth 0 is a frame of the top page. A frame at depth 2 still has its content loaded, and
  // frames found in there load at depth 3, where 3 < 3 fails, so their own resources stay
  // unloaded.
  if (SUCCEEDED(load.result) && depth < kMaxFrameDepth) {
    LoadInto(page, document.Get(), depth + 1);
  }
  frame->SetBusy(false);
  FireWithAddress(browser_.Get(), DISPID_DOCUMENTCOMPLETE, frame_dispatch, url);
  return resource;
}

// ---- Frame -----------------------------------------------------------------------

Frame::Frame() {
  // The same handshake as in Tab's constructor: wait for the window or the failure, and join the
  // thread before passing a failure on.
  std::promise<void> started;
  std::future<void> ready = started.get_future();
  thread_ = std::thread(&Frame::ThreadMain, this, &started);
  try {
    ready.get();
  } catch (...) {
    thread_.join();
    throw;
  }
}

Frame::~Frame() {
  // Closing the tabs comes first, while the window that holds theirs still exists and its thread
  // still handles messages. Only then is the window told to close and the thread joined.
  tabs_.clear();
  if (window_) ::PostMessageW(window_, kCloseFrame, 0, 0);
  if (thread_.joinable()) thread_.join();
}

void Frame::ThreadMain(std::promise<void>* started) {
  RegisterBrowserWindowClasses();
  // The window is created on this thread because its messages arrive on the thread that created
  // it, where the loop below handles them.
  window_ = ::CreateWindowExW(0, kFrameClass, L"Veloxa stand-in browser",
                              WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 0, 0, 800, 600, nullptr,
                              nullptr, ProgramInstance(), nullptr);
  if (!window_) {
    started->set_exception(std::make_exception_ptr(std::runtime_error(
        "the frame window was not created (is DISPLAY set to a running X server?)")));
    return;
  }
  thread_id_ = ::GetCurrentThreadId();
  ::ShowWindow(window_, SW_SHOW);
  started->set_value();
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

Tab* Frame::OpenTab(bool with_status_bar) {
  return OpenTab(with_status_bar ? StatusBarPlace::kTabWindow : StatusBarPlace::kNone);
}

Tab* Frame::OpenTab(StatusBarPlace status_bar_place) {
  // When the Tab constructor throws, nothing has been added. `tabs_` has no lock, so opening and
  // closing tabs must not happen on two threads at once.
  tabs_.push_back(std::unique_ptr<Tab>(new Tab(this, status_bar_place)));
  return tabs_.back().get();
}

// Erasing the entry destroys the tab, which closes it and waits for its thread, so the pointer is
// invalid afterwards. A pointer this frame does not own is ignored.
void Frame::CloseTab(Tab* tab) {
  for (auto it = tabs_.begin(); it != tabs_.end(); ++it) {
    if (it->get() == tab) {
      tabs_.erase(it);
      return;
    }
  }
}

}  // namespace veloxa::standin
