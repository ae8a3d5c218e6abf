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
// The operations are CPluginClass members (CreateStatusBarPane,
// StatusBarWindowProc, PaneWindowProc, GetIcon, GetStatusIcon, ...); this
// header holds what they share with the menu and with the rules' tests.
#pragma once

#include <windows.h>

#include <vector>

namespace veloxa {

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

}  // namespace veloxa
