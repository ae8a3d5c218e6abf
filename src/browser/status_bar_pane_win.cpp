/*
 * Puts a small child window with a state icon into the browser's status bar and keeps it in place
 * there. Create finds a status bar owned by the current thread, makes the pane and subclasses the
 * bar. From then on StatusBarWindowProc shifts the parts and moves the pane, while PaneWindowProc
 * paints it and opens the menu. Both procedures look their object up anew by the status bar's
 * handle instead of storing it in the window. The pane's window class must be registered before
 * Create can succeed.
 */
#include "browser/status_bar_pane_win.h"

// windows.h first: the common-control headers build on it.
#include <commctrl.h>

#include <cwchar>
#include <exception>
#include <map>
#include <mutex>

#include "browser/helper_registry_win.h"
#include "browser/plugin_class_win.h"
#include "browser/plugin_menu_win.h"
#include "browser/plugin_tab.h"
#include "filter/filter_manager.h"
#include "persistence/plugin_settings.h"
#include "platform/error_report.h"
#include "platform/win_owners.h"
#include "resource.h"
#include "server/main_thread.h"

namespace veloxa {

using com::ComPtr;

namespace {

constexpr wchar_t kTabWindowClass[] = L"TabWindowClass";
constexpr wchar_t kFrameTabClass[] = L"Frame Tab";
constexpr int kClassNameLength = 260;
// The pane starts this far left of the status bar's right end, until the
// first SB_SETPARTS moves it.
constexpr int kPaneStartFromRight = 200;
// More parts than this are passed on unchanged.
constexpr int kMaxStatusBarParts = 30;

constexpr wchar_t kMainKey[] = L"Software\\Microsoft\\Internet Explorer\\Main";
constexpr wchar_t kMinieKey[] = L"Software\\Microsoft\\Internet Explorer\\MINIE";
constexpr wchar_t kStatusBarWebValue[] = L"StatusBarWeb";
constexpr wchar_t kShowStatusBarValue[] = L"ShowStatusBar";
constexpr wchar_t kStatusBarAskedSetting[] = L"statusbarasked";
constexpr wchar_t kPromptCaption[] = L"Enable status bar?";
constexpr wchar_t kPromptText[] =
    L"The plugin menu is located in the statusbar, would you like to enable Internet Explorer's "
    L"statusbar?";

// Icons by index: 0 whitelisted, 1 blocking, 2 off.
constexpr int kIconIds[] = {IDI_STATUS_WHITELISTED, IDI_STATUS_ACTIVE, IDI_STATUS_OFF};

typedef void* ThemeFunction;

// What the process keeps for its panes; guarded by the instance lock.
struct PaneState {
  ATOM pane_class = 0;
  platform::UniqueIcon icons[3];
  bool theme_functions_loaded = false;
  ThemeFunction open_theme_data = nullptr;
  ThemeFunction draw_theme_background = nullptr;
  ThemeFunction close_theme_data = nullptr;
  // Every status bar this process subclassed, with the procedure it had.
  std::map<HWND, WNDPROC> previous_procedures;
};

// Allocated once and never deleted, so no destructor runs at process exit while a window procedure
// may still need the table. Callers hold the instance lock for as long as they use the reference.
PaneState& Panes() {
  static PaneState* panes = new PaneState;
  return *panes;
}

// The procedure `status_bar` had before it was subclassed; null when it is
// not subclassed by this process.
WNDPROC PreviousProcedure(HWND status_bar) {
  std::lock_guard<std::recursive_mutex> lock(HelperRegistry::InstanceLock());
  const auto& procedures = Panes().previous_procedures;
  const auto found = procedures.find(status_bar);
  return found == procedures.end() ? nullptr : found->second;
}

// Without a previous procedure the message gets the system's default handling. CallWindowProcW is
// needed instead of a direct call, because the value SetWindowLongPtrW returned may be a handle
// that converts between ANSI and Unicode and not a plain address.
LRESULT PassOn(WNDPROC previous, HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (!previous) return ::DefWindowProcW(window, message, wparam, lparam);
  return ::CallWindowProcW(previous, window, message, wparam, lparam);
}

bool ClassIs(HWND window, const wchar_t* name) {
  wchar_t class_name[kClassNameLength + 1] = {};
  if (::GetClassNameW(window, class_name, kClassNameLength + 1) == 0) return false;
  return std::wcscmp(class_name, name) == 0;
}

// The tab window of a pane: the first one of this process and thread that no
// other helper object claimed, directly below `browser_window` or inside a
// "Frame Tab" window; null when there is none.
HWND FindUnclaimedTabWindow(HWND browser_window) {
  for (HWND child = ::GetWindow(browser_window, GW_CHILD); child;
       child = ::GetWindow(child, GW_HWNDNEXT)) {
    HWND candidate = nullptr;
    if (ClassIs(child, kTabWindowClass)) {
      candidate = child;
    } else if (ClassIs(child, kFrameTabClass)) {
      // Only the first tab window inside the frame is looked at; if it fails the checks below, the
      // search goes on with the frame's next sibling.
      candidate = ::FindWindowExW(child, nullptr, kTabWindowClass, nullptr);
    }
    if (!candidate) continue;
    DWORD process_id = 0;
    const DWORD thread_id = ::GetWindowThreadProcessId(candidate, &process_id);
    if (process_id != ::GetCurrentProcessId() || HelperRegistry::IsTabWindowClaimed(candidate) ||
        thread_id != ::GetCurrentThreadId()) {
      continue;
    }
    return candidate;
  }
  return nullptr;
}

bool ReadDword(const wchar_t* key_path, const wchar_t* name, DWORD* value) {
  DWORD size = sizeof(*value);
  return ::RegGetValueW(HKEY_CURRENT_USER, key_path, name, RRF_RT_REG_DWORD, nullptr, value,
                        &size) == ERROR_SUCCESS;
}

void WriteDword(const wchar_t* key_path, const wchar_t* name, DWORD value) {
  com::UniqueRegKey key;
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, key_path, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                        key.put(), nullptr) != ERROR_SUCCESS) {
    return;
  }
  ::RegSetValueExW(key.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                   sizeof(value));
}

}  // namespace

// Up to 21 pixels the pane is square: a height of 18 gives 18. A height of 30 gives 22, and so
// does 0.
int PaneWidthForHeight(int height) {
  return height >= 1 && height <= 21 ? height : 22;
}

// Edges are the right ends of the parts, so shifting the first two gives their room to the third.
// With a pane width of 22, edges 400, 500, 600 become 378, 478, 600: the third part grows from 100
// to 122 pixels, and the pane can take its last 22. Requiring three parts also makes index 2 valid
// for the caller that places the pane.
bool NarrowStatusBarParts(const int* edges, int count, int pane_width, std::vector<int>* narrowed) {
  if (!edges || count <= 2 || count > kMaxStatusBarParts) return false;
  narrowed->assign(edges, edges + count);
  (*narrowed)[0] -= pane_width;
  (*narrowed)[1] -= pane_width;
  return true;
}

// Finds the module by an address inside it, this function's own, so it yields the DLL's handle and
// not that of the browser's executable. The reference count is left alone, so the handle needs no
// release; it is null when the lookup fails.
HINSTANCE ModuleInstance() {
  HMODULE module = nullptr;
  ::GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&ModuleInstance), &module);
  return module;
}

// ---- What the process keeps for its panes ---------------------------------------------

void StatusBarPane::LoadThemeFunctions() {
  std::lock_guard<std::recursive_mutex> lock(HelperRegistry::InstanceLock());
  PaneState& panes = Panes();
  if (panes.theme_functions_loaded) return;
  // Only a library the browser loaded itself is used.
  HMODULE theme = ::GetModuleHandleW(L"uxtheme.dll");
  if (!theme) {
    ReportError(::GetLastError(), PLUGIN_ERROR_UI, UI_ERROR_THEME_MODULE,
                L"Class::InitObject - GetModuleHandle(uxtheme.dll)", false);
    return;
  }
  struct Lookup {
    const char* name;
    ThemeFunction* function;
    int32_t code;
    const wchar_t* description;
  };
  const Lookup kLookups[] = {
      {"CloseThemeData", &panes.close_theme_data, UI_ERROR_THEME_CLOSE,
       L"Class::InitObject - GetProcAddress(CloseThemeData)"},
      {"DrawThemeBackground", &panes.draw_theme_background, UI_ERROR_THEME_DRAW,
       L"Class::InitObject - GetProcAddress(DrawThemeBackground)"},
      {"OpenThemeData", &panes.open_theme_data, UI_ERROR_THEME_OPEN,
       L"Class::InitObject - GetProcAddress(pfnOpenThemeData)"},
  };
  for (const Lookup& lookup : kLookups) {
    *lookup.function = reinterpret_cast<ThemeFunction>(::GetProcAddress(theme, lookup.name));
    if (!*lookup.function) {
      ReportError(::GetLastError(), PLUGIN_ERROR_UI, lookup.code, lookup.description, false);
    }
  }
  // Set even if a name was not found, so that a failed lookup is reported once and its pointer
  // stays null. The code that opens or draws a theme tests its pointer first.
  panes.theme_functions_loaded = true;
}

// Returns copies, so the caller can call into the theme library without holding the instance lock.
// All three are null until LoadThemeFunctions has found the library.
ThemeFunctions StatusBarPane::GetThemeFunctions() {
  std::lock_guard<std::recursive_mutex> lock(HelperRegistry::InstanceLock());
  const PaneState& panes = Panes();
  ThemeFunctions functions;
  functions.open = reinterpret_cast<OpenThemeDataFunction>(panes.open_theme_data);
  functions.draw = reinterpret_cast<DrawThemeBackgroundFunction>(panes.draw_theme_background);
  functions.close = reinterpret_cast<CloseThemeDataFunction>(panes.close_theme_data);
  return functions;
}

// A failed registration leaves the atom at zero, so the next call tries again. The class belongs
// to this module's handle, and Create must pass the same handle to find it.
bool StatusBarPane::RegisterPaneWindowClass() {
  std::lock_guard<std::recursive_mutex> lock(HelperRegistry::InstanceLock());
  PaneState& panes = Panes();
  if (panes.pane_class != 0) return true;
  WNDCLASSEXW pane_class = {};
  pane_class.cbSize = sizeof(pane_class);
  pane_class.style = 0;
  pane_class.lpfnWndProc = &StatusBarPane::PaneWindowProc;
  pane_class.hInstance = ModuleInstance();
  pane_class.lpszClassName = kPaneWindowClass;
  panes.pane_class = ::RegisterClassExW(&pane_class);
  return panes.pane_class != 0;
}

// ---- Making and removing the pane ---------------------------------------------------

bool StatusBarPane::Create() {
  // One pane per object: a later call (the window shown, a command state
  // change) finds it made.
  if (pane_window_) return true;

  const HWND browser_window = helper_.GetBrowserHWND();
  if (!browser_window) {
    ReportError(0, PLUGIN_ERROR_UI, UI_ERROR_NO_BROWSER_WINDOW,
                L"Class::CreateStatusBarPane - No status bar", false);
    return false;
  }

  // The tab window's status bar; in older layouts it sits directly under the
  // browser window.
  const HWND tab_window = FindUnclaimedTabWindow(browser_window);
  const HWND root = tab_window ? tab_window : browser_window;
  HWND status_bar = ::FindWindowExW(root, nullptr, STATUSCLASSNAMEW, nullptr);
  if (!status_bar && root != browser_window) {
    status_bar = ::FindWindowExW(browser_window, nullptr, STATUSCLASSNAMEW, nullptr);
  }
  // Reported but answered with true; since pane_window_ is still null, a later Create or
  // Invalidate looks for the bar again.
  if (!status_bar) {
    ReportError(0, PLUGIN_ERROR_UI, UI_ERROR_NO_STATUS_BAR,
                L"Class::CreateStatusBarPane - No status bar", false);
    return true;
  }
  // The pane is made, subclassed into its status bar and laid out only by
  // the thread that owns the status bar: a window of another thread would
  // get a pane without a message loop, and this thread would wait for that
  // one at every message it sends.
  if (::GetWindowThreadProcessId(status_bar, nullptr) != ::GetCurrentThreadId()) return true;
  // A status bar is subclassed once: another object's pane lives there.
  if (PreviousProcedure(status_bar)) return true;

  // The pane starts at a provisional place: in a client area 1000 pixels wide it begins at x 800.
  // SubclassStatusBar below sends the parts again, which moves it when there are three to thirty
  // of them.
  RECT client = {};
  ::GetClientRect(status_bar, &client);
  const int height = client.bottom - client.top;
  const int width = PaneWidthForHeight(height);
  const HWND pane = ::CreateWindowExW(
      0, kPaneWindowClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN,
      client.right - kPaneStartFromRight, 0, width, height, status_bar,
      reinterpret_cast<HMENU>(static_cast<INT_PTR>(kPaneControlId)), ModuleInstance(), nullptr);
  if (!pane) {
    ReportError(::GetLastError(), PLUGIN_ERROR_UI, UI_ERROR_CREATE_PANE,
                L"Class::CreateStatusBarPane - CreateWindowEx", false);
    return false;
  }
  // These fields must be set before the two calls that follow: UpdateTheme opens the theme for
  // pane_window_, and SubclassStatusBar triggers an SB_SETPARTS whose handler needs the pane and
  // its width.
  pane_width_ = width;
  pane_window_ = pane;
  tab_window_ = tab_window;
  status_bar_window_ = status_bar;
  UpdateTheme();
  SubclassStatusBar();
  return true;
}

// Swaps the bar's procedure, records the old one, then replays the current layout and repaints.
// Without the replay the pane would stay at its provisional place until the browser next sets the
// parts.
void StatusBarPane::SubclassStatusBar() {
  const HWND status_bar = status_bar_window_;
  {
    std::lock_guard<std::recursive_mutex> lock(HelperRegistry::InstanceLock());
    previous_status_bar_proc_ = reinterpret_cast<WNDPROC>(::SetWindowLongPtrW(
        status_bar, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&StatusBarPane::StatusBarWindowProc)));
    Panes().previous_procedures[status_bar] = previous_status_bar_proc_;
  }

  // The browser's parts again, so that the new procedure lays them out.
  const int parts = static_cast<int>(::SendMessageW(status_bar, SB_GETPARTS, 0, 0));
  // The first SB_GETPARTS passes no array and so only returns the count. The edges read next are
  // sent straight back, now through the new procedure.
  if (parts > 1) {
    std::vector<int> edges(static_cast<size_t>(parts));
    ::SendMessageW(status_bar, SB_GETPARTS, static_cast<WPARAM>(parts),
                   reinterpret_cast<LPARAM>(edges.data()));
    ::SendMessageW(status_bar, SB_SETPARTS, static_cast<WPARAM>(parts),
                   reinterpret_cast<LPARAM>(edges.data()));
  }
  if (const platform::WindowDc dc(status_bar, ::GetWindowDC(status_bar)); dc) {
    ::SendMessageW(status_bar, WM_PAINT, reinterpret_cast<WPARAM>(dc.get()), 0);
  }
}

// Can be called twice or without a pane, as each step tests its own fields and they are null
// afterwards. The lock is held only while the procedure is put back, not while the pane is
// destroyed.
void StatusBarPane::Remove() {
  if (previous_status_bar_proc_ && status_bar_window_) {
    std::lock_guard<std::recursive_mutex> lock(HelperRegistry::InstanceLock());
    // Only our own procedure is replaced: a procedure installed on top of
    // ours keeps its chain, which the table of previous procedures serves.
    const auto current =
        reinterpret_cast<WNDPROC>(::GetWindowLongPtrW(status_bar_window_, GWLP_WNDPROC));
    if (current == &StatusBarPane::StatusBarWindowProc) {
      ::SetWindowLongPtrW(status_bar_window_, GWLP_WNDPROC,
                          reinterpret_cast<LONG_PTR>(previous_status_bar_proc_));
      Panes().previous_procedures.erase(status_bar_window_);
    }
  }
  previous_status_bar_proc_ = nullptr;
  if (pane_window_) {
    // A window is destroyed by its own thread; from another one it is asked
    // to close.
    if (::GetWindowThreadProcessId(pane_window_, nullptr) == ::GetCurrentThreadId()) {
      ::DestroyWindow(pane_window_);
    } else {
      ::PostMessageW(pane_window_, WM_CLOSE, 0, 0);
    }
  }
  // Cleared at once, although a posted WM_CLOSE may still be waiting; PaneWindowProc leaves that
  // message to the default handling, which destroys the window.
  pane_window_ = nullptr;
  theme_.reset();
  tab_window_ = nullptr;
  status_bar_window_ = nullptr;
}

// Gives up the old theme handle before opening a new one. theme_ stays empty when the open
// function is missing or the system returns no theme, and Paint then draws the classic look.
void StatusBarPane::UpdateTheme() {
  const ThemeFunctions theme_functions = GetThemeFunctions();
  theme_.reset();
  if (theme_functions.open) {
    theme_.reset(theme_functions.open(pane_window_, L"STATUS"), theme_functions.close);
  }
}

// Create can answer true without making a pane, so the handle is tested again and not the result.
// The repaint is only queued and comes with a later WM_PAINT.
void StatusBarPane::Invalidate() {
  if (!pane_window_) Create();
  if (pane_window_ && !::InvalidateRect(pane_window_, nullptr, FALSE)) {
    ReportError(::GetLastError(), PLUGIN_ERROR_UI, UI_ERROR_INVALIDATE,
                L"Class::Invalidate statusbar", false);
  }
}

// ---- Window procedures ------------------------------------------------------------

LRESULT CALLBACK StatusBarPane::StatusBarWindowProc(HWND window, UINT message, WPARAM wparam,
                                                    LPARAM lparam) {
  // Read before the table entry may be erased: for WM_NCDESTROY this copy still takes the message
  // to the original procedure.
  const WNDPROC previous = PreviousProcedure(window);
  try {
    CPluginClass* helper = HelperRegistry::FindInstanceByStatusBar(window);
    // This is the last message a window gets. A stale entry would make Create take a later window
    // with the same handle for a bar that is already subclassed.
    if (message == WM_NCDESTROY) {
      std::lock_guard<std::recursive_mutex> lock(HelperRegistry::InstanceLock());
      Panes().previous_procedures.erase(window);
    }
    if (!helper) return PassOn(previous, window, message, wparam, lparam);
    StatusBarPane& pane = helper->Pane();
    switch (message) {
      case WM_SYSCOLORCHANGE:
        pane.UpdateTheme();
        break;
      // wparam is the number of parts and lparam the array of their right edges. The bar gets a
      // narrowed copy, so the browser's array is not changed. With edges 400, 500, 600 and a width
      // of 22 the pane moves to x 578, ends at 600 and takes the bar's current height.
      case SB_SETPARTS: {
        std::vector<int> edges;
        if (!pane.pane_window_ ||
            !NarrowStatusBarParts(reinterpret_cast<const int*>(lparam), static_cast<int>(wparam),
                                  pane.pane_width_, &edges)) {
          break;
        }
        const LRESULT result =
            PassOn(previous, window, message, wparam, reinterpret_cast<LPARAM>(edges.data()));
        RECT client = {};
        ::GetClientRect(window, &client);
        ::MoveWindow(pane.pane_window_, edges[2] - pane.pane_width_, 0, pane.pane_width_,
                     client.bottom - client.top, TRUE);
        // Returned here because the bar already has its parts; the forward at the end would set
        // the browser's own edges over them.
        return result;
      }
      case SB_SIMPLE:
        // A nonzero wparam switches simple mode on, where one text takes the whole bar and leaves
        // no part for the pane.
        if (pane.pane_window_) ::ShowWindow(pane.pane_window_, wparam == 0 ? SW_SHOW : SW_HIDE);
        break;
      default:
        break;
    }
  } catch (const std::exception&) {
  }
  // Also reached after a caught exception, which must not leave a window procedure; the bar then
  // still gets the message.
  return PassOn(previous, window, message, wparam, lparam);
}

LRESULT CALLBACK StatusBarPane::PaneWindowProc(HWND window, UINT message, WPARAM wparam,
                                               LPARAM lparam) {
  try {
    const HWND parent = ::GetParent(window);
    CPluginClass* helper = parent ? HelperRegistry::FindInstanceByStatusBar(parent) : nullptr;
    if (!helper) return ::DefWindowProcW(window, message, wparam, lparam);
    StatusBarPane& pane = helper->Pane();
    switch (message) {
      case WM_PAINT: {
        const platform::PaintScope paint(window);
        if (paint.dc()) pane.Paint(paint.dc());
        return 0;
      }
      case WM_PRINTCLIENT:
        pane.Paint(reinterpret_cast<HDC>(wparam));
        return 0;
      case WM_SETCURSOR:
        ::SetCursor(::LoadCursorW(nullptr, IDC_ARROW));
        return TRUE;
      case WM_UPDATEUISTATE:
        if (CPluginTab* tab = HelperRegistry::GetTabByThread(::GetCurrentThreadId())) {
          tab->OnUiStateChanged();
        }
        break;
      case WM_LBUTTONUP:
      case WM_RBUTTONUP:
        helper->Menu().OpenAtPane();
        return 0;
      case kInfoPanelMessage:
        PluginMenu::ShowRequestedPage(wparam);
        return 0;
      default:
        break;
    }
  } catch (const std::exception&) {
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

// ---- Painting ------------------------------------------------------------------------

void StatusBarPane::Paint(HDC dc) {
  RECT rect = {};
  ::GetClientRect(pane_window_, &rect);
  int offset = 0;
  if (theme_) {
    const ThemeFunctions theme_functions = GetThemeFunctions();
    if (theme_functions.draw) {
      RECT background = rect;
      background.right -= 2;
      theme_functions.draw(theme_.get(), dc, 0, 0, &background, nullptr);
    }
    // The two columns left of the background's right end, copied to the
    // left edge, unless they are (almost) black.
    const int width = rect.right - rect.left;
    // With a width of 22, columns 20 and 21 are copied to 0 and 1. A pixel is skipped when it
    // cannot be read or when red, green and blue are all at most 8, so 8, 8, 8 is skipped and 9,
    // 8, 8 is copied.
    for (int x = 0; x < 2; ++x) {
      for (int y = rect.top; y < rect.bottom; ++y) {
        const COLORREF color = ::GetPixel(dc, width - 2 + x, y);
        if (color == CLR_INVALID ||
            (GetRValue(color) <= 8 && GetGValue(color) <= 8 && GetBValue(color) <= 8)) {
          continue;
        }
        ::SetPixel(dc, x, y, color);
      }
    }
  } else {
    ::FillRect(dc, &rect, ::GetSysColorBrush(COLOR_BTNFACE));
    ::DrawEdge(dc, &rect, BDR_RAISEDINNER, BF_LEFT);
    rect.left += 3;
    offset = 3;
    ::DrawEdge(dc, &rect, BDR_SUNKENOUTER, BF_RECT);
  }
  if (helper_.Services().filter_manager) {
    if (const HICON icon = GetStatusIcon(helper_.GetTab()->GetDocumentUrl())) {
      // In a pane 22 high d is 3, so the icon's top is at 5. Its left is at 3, or at 6 with the
      // classic look, where its 16 pixels end exactly at a right edge of 22.
      const int d = (rect.bottom - rect.top - kPaneIconSize) / 2;
      ::DrawIconEx(dc, offset + d, d + 2, icon, kPaneIconSize, kPaneIconSize, 0, nullptr,
                   DI_NORMAL);
    }
  }
}

HICON StatusBarPane::GetIcon(int index) {
  if (index < 0 || index > 2) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(HelperRegistry::InstanceLock());
  platform::UniqueIcon& icon = Panes().icons[index];
  if (!icon) {
    icon.reset(static_cast<HICON>(::LoadImageW(ModuleInstance(), MAKEINTRESOURCEW(kIconIds[index]),
                                               IMAGE_ICON, kPaneIconSize, kPaneIconSize,
                                               LR_DEFAULTCOLOR)));
    // A failed load leaves the slot empty, so the next call tries to load the icon again.
    if (!icon) {
      ReportError(::GetLastError(), PLUGIN_ERROR_UI, UI_ERROR_ICON, L"Class::GetIcon - LoadIcon",
                  false);
    }
  }
  return icon.get();
}

// The off icon stands unless this thread has a tab and the plugin is enabled. Then a whitelisted
// address gives icon 0 and everything else icon 1, also when there is no filter manager.
HICON StatusBarPane::GetStatusIcon(const std::wstring& address) {
  HICON icon = GetIcon(2);
  if (HelperRegistry::GetTabByThread(::GetCurrentThreadId()) &&
      helper_.Services().settings->IsPluginEnabled()) {
    CPluginFilterManager* manager = helper_.Services().filter_manager;
    icon = manager && manager->IsWhitelistedUrl(address) ? GetIcon(0) : GetIcon(1);
  }
  return icon;
}

// ---- The browser's status bar setting --------------------------------------------------

bool StatusBarPane::IsStatusBarEnabled() {
  // Stays 1 when neither value exists, so a missing setting counts as on. StatusBarWeb wins when
  // present: 0 there with ShowStatusBar 1 gives false. A number other than 1 counts as off.
  DWORD value = 1;
  if (!ReadDword(kMainKey, kStatusBarWebValue, &value)) {
    ReadDword(kMinieKey, kShowStatusBarValue, &value);
  }
  return value == 1;
}

void StatusBarPane::ShowStatusBarPrompt() {
  const ComPtr<IWebBrowser2> browser = HelperRegistry::GetAsyncBrowser();
  if (!browser) return;
  VARIANT_BOOL visible = VARIANT_FALSE;
  const HRESULT read = browser->get_StatusBar(&visible);
  if (FAILED(read)) {
    ReportError(static_cast<uint32_t>(read), PLUGIN_ERROR_UI, UI_ERROR_STATUS_BAR_STATE,
                L"Class::Get statusbar state", false);
    return;
  }
  if (visible != VARIANT_FALSE) return;
  CPluginSettings* settings = helper_.Services().settings;
  // Checked after the visibility, so a user whose bar is already on is not marked as asked and can
  // still get the question later.
  if (settings->GetBool(kStatusBarAskedSetting, false)) return;

  SHANDLE_PTR owner = 0;
  browser->get_HWND(&owner);
  const int answer =
      ::MessageBoxW(reinterpret_cast<HWND>(owner), kPromptText, kPromptCaption, MB_YESNO);
  // Stored before the answer is acted on, for No as well as Yes, so neither leads to the question
  // again.
  settings->SetBool(kStatusBarAskedSetting, true);
  settings->Write();
  if (answer != IDYES) return;
  // Sets both values that IsStatusBarEnabled reads, so it gives the same answer whichever one it
  // finds.
  WriteDword(kMinieKey, kShowStatusBarValue, 1);
  WriteDword(kMainKey, kStatusBarWebValue, 1);
  const HRESULT shown = browser->put_StatusBar(VARIANT_TRUE);
  if (FAILED(shown)) {
    ReportError(static_cast<uint32_t>(shown), PLUGIN_ERROR_UI, UI_ERROR_SHOW_STATUS_BAR,
                L"Class::Enable statusbar", false);
  }
  Create();
}

}  // namespace veloxa
