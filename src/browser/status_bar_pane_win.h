// The status bar pane: the small window with Veloxa's icon that each helper
// object puts into the browser's own status bar.
//
// Why it works this way: the browser owns the status bar and lays out its
// parts itself (SB_SETPARTS) whenever its window changes size. The pane is a
// child window of that status bar, so the helper object subclasses the
// status bar to see every SB_SETPARTS: it narrows the first two parts by the
// pane's width and moves the pane to the right end of the third part, and it
// hides the pane while the status bar is in simple mode (SB_SIMPLE). A status
// bar is subclassed at most once (a process-wide table remembers the
// procedure each subclassed status bar had), and the table still forwards
// every message after the helper object has gone.
//
// Each helper object owns one StatusBarPane. The window procedures find the
// object of a status bar through the helper registry, under the instance
// lock, so a message that arrives after the object detached finds none. The
// process-wide parts (the pane's window class, the icons, the theme
// functions and the table of subclassed status bars) are guarded by the
// instance lock too.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "platform/win_owners.h"

namespace veloxa {

class CPluginClass;

// The pane's window class and its control id in the status bar.
constexpr wchar_t kPaneWindowClass[] = L"VeloxaStatusBarPane";
constexpr int kPaneControlId = 3671;
// The size of the icons drawn in the pane.
constexpr int kPaneIconSize = 16;

// The theme functions of uxtheme.dll, looked up at run time (each may be
// null: the library is used only when the browser loaded it).
typedef HANDLE(WINAPI* OpenThemeDataFunction)(HWND window, LPCWSTR class_list);
typedef HRESULT(WINAPI* DrawThemeBackgroundFunction)(HANDLE theme, HDC dc, int part, int state,
                                                     const RECT* rect, const RECT* clip);
typedef HRESULT(WINAPI* CloseThemeDataFunction)(HANDLE theme);
struct ThemeFunctions {
  OpenThemeDataFunction open = nullptr;
  DrawThemeBackgroundFunction draw = nullptr;
  CloseThemeDataFunction close = nullptr;
};

// The pane's width for a status bar whose client area is `height` pixels
// high: the height itself from 1 to 21, else 22.
int PaneWidthForHeight(int height);

// The part edges the status bar receives when the browser sets `edges`
// while a pane of `pane_width` pixels sits in it: edges 0 and 1 moved left
// by the pane's width. False (and `narrowed` untouched) when the message is
// passed on unchanged: no edges, fewer than three or more than 30 parts.
bool NarrowStatusBarParts(const int* edges, int count, int pane_width, std::vector<int>* narrowed);

// This module's instance handle.
HINSTANCE ModuleInstance();

class StatusBarPane {
 public:
  // `helper` owns the pane and outlives it.
  explicit StatusBarPane(CPluginClass& helper) : helper_(helper) {}
  StatusBarPane(const StatusBarPane&) = delete;
  StatusBarPane& operator=(const StatusBarPane&) = delete;

  // Finds the tab's status bar and puts the pane into it. False only when
  // there is no browser window or the pane could not be created; a missing
  // status bar answers true with no pane. Never a second pane or a second
  // subclassing: with a pane already made, or a status bar that another
  // object subclassed, nothing is done. On the browser thread only.
  bool Create();
  // Puts the status bar back as it was and destroys the pane (detach).
  void Remove();
  // Makes the pane when it is missing, then repaints it. On the browser
  // thread only.
  void Invalidate();
  // Opens the pane's theme data again (after a system colour change).
  void UpdateTheme();
  // Asks once per user whether to switch the browser's status bar on.
  void ShowStatusBarPrompt();

  // The pane's window, its status bar and the tab window claimed for it;
  // null while there is no pane.
  HWND Window() const { return pane_window_; }
  HWND StatusBarWindow() const { return status_bar_window_; }
  HWND TabWindow() const { return tab_window_; }

  // True unless the browser's registry values say its status bar is off.
  static bool IsStatusBarEnabled();
  // Loads the theme functions once per process from the uxtheme.dll that
  // the browser loaded (a missing library is looked up again next time).
  static void LoadThemeFunctions();
  // Registers the pane window class once per process; false on failure.
  static bool RegisterPaneWindowClass();

 private:
  // Puts this pane's procedure in front of its status bar's and has the
  // browser's parts laid out again through it.
  void SubclassStatusBar();
  void Paint(HDC dc);
  // The icon of index 0 (whitelisted), 1 (blocking) or 2 (off), loaded once.
  static HICON GetIcon(int index);
  // The icon the pane shows for the page `address` on the current thread.
  HICON GetStatusIcon(const std::wstring& address);
  // Copies of the theme functions LoadThemeFunctions found.
  static ThemeFunctions GetThemeFunctions();
  static LRESULT CALLBACK StatusBarWindowProc(HWND window, UINT message, WPARAM wparam,
                                              LPARAM lparam);
  static LRESULT CALLBACK PaneWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  CPluginClass& helper_;
  HWND tab_window_ = nullptr;
  HWND status_bar_window_ = nullptr;
  HWND pane_window_ = nullptr;
  WNDPROC previous_status_bar_proc_ = nullptr;
  int pane_width_ = 0;
  platform::UniqueThemeData theme_;
};

}  // namespace veloxa
