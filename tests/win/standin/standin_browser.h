// The stand-in browser: a small Windows program part that plays Internet
// Explorer towards browser helper objects, so that veloxa.dll can be run as
// the browser runs it (Internet Explorer itself does not run here).
//
// What it does as the browser does:
//   - a frame window ("IEFrame") on a thread of its own; per tab a "Frame Tab"
//     window holding a "TabWindowClass" window with a "msctls_statusbar32"
//     status bar of four parts, all made on the tab's own thread;
//   - per tab a single-threaded apartment thread with a browser object (and
//     one per frame) that answers IWebBrowser2, IServiceProvider and the
//     DWebBrowserEvents2 connection point;
//   - helper objects created from the registry's "Browser Helper Objects"
//     list with CoCreateInstance, then SetSite(browser); SetSite(null) and the
//     release when the tab closes;
//   - a navigation fires BeforeNavigate2, WindowStateChanged (shown and
//     enabled, first navigation of the tab), DownloadBegin, then loads the
//     page and every image, script, object, embed, frame and iframe it names
//     through urlmon on the tab thread (frames fire their own BeforeNavigate2
//     and DocumentComplete), and ends with DownloadComplete and
//     DocumentComplete of the tab's browser.
// Each page and frame gets a document (document.h) built from its HTML: the
// browser object hands it out through get_Document, a frame or iframe element
// leads to the browser object of its frame, and the tab window paints the
// page, hidden elements struck through.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win_owners.h"
#include "standin/document.h"
#include "standin/url_loader.h"
#include "standin/web_browser.h"

namespace veloxa::standin {

// One element's content as the page loaded it.
struct ResourceLoad {
  std::wstring tag;  // "img", "script", "object", "embed", "iframe", "frame"
  std::wstring url;  // absolute
  HRESULT result = E_PENDING;
  std::string data;
};

struct PageLoad {
  std::wstring url;
  HRESULT result = E_PENDING;
  std::string html;
  // In document order, the contents of frames after their frame.
  std::vector<ResourceLoad> resources;

  // The load of `url` (the first one), or null.
  const ResourceLoad* Find(const std::wstring& url) const;
};

// The addresses of the elements `document` loads, in document order: (tag,
// address as written) of images, scripts, embeds, objects (their "data"),
// style sheets (<link rel="stylesheet">), frames and iframes, with the
// element. Elements without an address are left out.
struct PageResource {
  std::wstring tag;
  std::wstring source;
  HtmlElement* element;
};
std::vector<PageResource> FindPageResources(HtmlDocument& document);

// The addresses of the links of `document` that open a new window, as
// written, in document order: <a> and <area> elements with an "href" and the
// target "_blank" (in any letter case).
std::vector<std::wstring> FindNewWindowLinks(HtmlDocument& document);

class Tab;

// A new window a page asked for, and what became of it.
struct PopupOpen {
  std::wstring url;  // absolute
  // False when a helper object set Cancel: no window was opened.
  bool opened = false;
  // The tab the window opened in (owned by the frame), and what it loaded;
  // null when not opened.
  Tab* window = nullptr;
  PageLoad load;
};

// How long the browser waited on one helper object as the tab opened.
struct HelperStartTime {
  std::wstring clsid;                              // in braces
  std::chrono::steady_clock::duration create{};    // CoCreateInstance
  std::chrono::steady_clock::duration set_site{};  // SetSite(browser)
};

class Frame;

// Where a tab's status bar sits: in its tab window (as in tabbed browsers),
// directly in the frame window (as in older, single-window browsers; the tab
// thread still makes it), or nowhere.
enum class StatusBarPlace { kTabWindow, kFrameWindow, kNone };

class Tab final : public BrowserOwner {
 public:
  ~Tab() override;
  Tab(const Tab&) = delete;
  Tab& operator=(const Tab&) = delete;

  // Loads `url` into the tab as the browser does (see the file comment) and
  // reports what every element received. Runs on the tab thread; waits.
  PageLoad Navigate(const std::wstring& url);
  // The window state flags the tab's first navigation announces
  // (WindowStateChanged); 3, shown and enabled, unless set before it.
  void SetWindowStateFlags(LONG flags) { window_state_flags_ = flags; }
  // Announces the tab's window as shown and enabled (WindowStateChanged), as
  // the first navigation does; nothing when it was announced before.
  void Show();
  // Fires DownloadComplete and DocumentComplete of the page shown again, as
  // the browser does when a page's scripts loaded more content.
  void CompleteAgain();
  // Follows every new-window link of the page shown (FindNewWindowLinks) as
  // the browser does when the user clicks it: NewWindow3 (ppDisp, Cancel,
  // flags, the page's address, the link's absolute address) is fired on the
  // tab's browser before anything opens; a window whose Cancel a helper
  // object set is not opened, any other opens as a new tab of the frame and
  // loads its address. Call it from a thread other than the tab's, as the
  // frame's other calls.
  std::vector<PopupOpen> OpenNewWindowLinks();
  // Runs `work` on the tab thread and waits for it.
  void Run(const std::function<void()>& work);
  // SetSite(null) on every helper object, releases them and the browser
  // objects, destroys the tab's windows and ends the tab thread. Idempotent.
  void Close();

  DWORD thread_id() const { return thread_id_; }
  HWND tab_window() const { return tab_window_; }
  HWND status_bar() const { return status_bar_; }
  // The helper objects created from the registry (their CLSIDs in braces),
  // and the result of each creation.
  std::vector<std::pair<std::wstring, HRESULT>> helper_objects() const;
  // The creation and SetSite times of the helper objects created.
  std::vector<HelperStartTime> helper_start_times() const { return helper_start_times_; }
  // Addresses the helper objects asked to open in a new tab or window.
  std::vector<std::wstring> new_window_requests();
  // Every address a helper object asked the tab's browser to open, with the
  // navigation flags (2048 new tab, 1 new window, 0 this window).
  std::vector<std::pair<std::wstring, LONG>> navigation_requests();
  // Hands the helper objects over to the caller: the tab then neither
  // detaches nor releases them (a test detaches them on another thread).
  std::vector<com::ComPtr<IObjectWithSite>> TakeHelpers();
  // The tab's browser object (use it on the tab thread only).
  WebBrowser* browser() const { return browser_.Get(); }
  // The document of the page shown last, null before the first navigation
  // (use it on the tab thread only). A frame's document is its element's
  // frame_document().
  HtmlDocument* document() const { return document_.Get(); }

  // BrowserOwner
  HWND FrameWindow() override;
  void OpenInNewWindow(const std::wstring& url, LONG flags) override;

 private:
  friend class Frame;
  Tab(Frame* frame, StatusBarPlace status_bar_place);

  void ThreadMain(std::promise<void>* started);
  void CreateWindows();
  void CreateHelperObjects();
  void LoadInto(PageLoad* page, HtmlDocument* document, int depth);
  ResourceLoad LoadFrame(const std::wstring& tag, const std::wstring& url, HtmlElement* element,
                         PageLoad* page, int depth);
  void ShowOnThread();
  static LRESULT CALLBACK TabWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  Frame* frame_;
  StatusBarPlace status_bar_place_;
  std::thread thread_;
  DWORD thread_id_ = 0;
  HWND frame_tab_window_ = nullptr;
  HWND tab_window_ = nullptr;
  HWND status_bar_ = nullptr;
  com::ComPtr<WebBrowser> browser_;
  std::vector<com::ComPtr<WebBrowser>> frame_browsers_;
  com::ComPtr<HtmlDocument> document_;
  std::vector<com::ComPtr<IObjectWithSite>> helpers_;
  std::vector<std::pair<std::wstring, HRESULT>> helper_results_;
  std::vector<HelperStartTime> helper_start_times_;
  bool shown_ = false;
  std::atomic<LONG> window_state_flags_{3};
  bool closed_ = false;
  std::mutex requests_lock_;
  std::vector<std::wstring> new_window_requests_;
  std::vector<std::pair<std::wstring, LONG>> navigation_requests_;
};

// The browser's frame: its window and thread, and its tabs.
class Frame {
 public:
  // Creates the frame window (shown) on a new thread.
  Frame();
  // Closes every tab, then the frame window and its thread.
  ~Frame();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  HWND window() const { return window_; }
  // Opens a tab on a new thread; its helper objects are attached when this
  // returns. The tab lives until it is closed or the frame goes. Without
  // `with_status_bar` its tab window has no status bar window.
  Tab* OpenTab(bool with_status_bar = true);
  Tab* OpenTab(StatusBarPlace status_bar_place);
  // Closes one tab (see Tab::Close) and forgets it.
  void CloseTab(Tab* tab);

 private:
  void ThreadMain(std::promise<void>* started);

  std::thread thread_;
  DWORD thread_id_ = 0;
  HWND window_ = nullptr;
  std::vector<std::unique_ptr<Tab>> tabs_;
};

// The window classes of the stand-in browser, registered once per process.
void RegisterBrowserWindowClasses();

}  // namespace veloxa::standin
