// Helpers of the tests of the status bar pane and the plugin menu: finding
// the pane, reading what it shows, and driving a popup menu the way a user
// does with the keyboard.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "persistence/plugin_settings.h"
#include "platform/win_owners.h"
#include "standin/standin_browser.h"
#include "support/http_server.h"
#include "win_test_support.h"

namespace veloxa::testing {

constexpr wchar_t kPaneClass[] = L"VeloxaStatusBarPane";
constexpr int kPaneId = 3671;

// The pane window inside `status_bar`, or null.
HWND FindPane(HWND status_bar);

// A picture of a window's client area, pixels 0x00RRGGBB, top row first.
struct Capture {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
};
// Repaints `window` and copies what it shows on the screen. Call on the
// window's own thread.
Capture CaptureWindow(HWND window);
// Copies the screen's rectangle `area`.
Capture CaptureScreen(const RECT& area);
// `capture` enlarged `factor` times (each pixel a square).
Capture Enlarged(const Capture& capture, int factor);
// Writes `capture` as a PNG file (Windows Imaging Component); false when it
// cannot be written. COM must be initialised.
bool WritePng(const Capture& capture, const std::wstring& path);

// Which of the status icons a picture of the pane shows, told by its
// colours: blue disc, yellow band and red stroke (blocking); blue disc and
// yellow band (whitelisted); grey sign (off).
enum class ShownIcon { kNone, kBlocking, kWhitelisted, kOff };
ShownIcon ClassifyIcon(const Capture& capture);
const char* IconName(ShownIcon icon);

// One item of a popup menu as it was shown.
struct ShownMenuItem {
  UINT id = 0;
  std::wstring text;
  bool separator = false;
  bool grayed = false;
  bool checked = false;
  bool is_default = false;  // drawn bold
  bool has_submenu = false;
  std::vector<ShownMenuItem> submenu;
};

// Runs `open`, which must show a popup menu on the calling thread (and
// return when the menu closes); while the menu is shown, records it and
// chooses `command` with arrow keys and Enter (in the submenu too), or closes
// it without a choice when `command` is 0. Answers the menu as shown (empty
// when no menu appeared).
std::vector<ShownMenuItem> DriveMenu(const std::function<void()>& open, UINT command);

// The popup menus shown by the calling thread, by menu.
std::map<HMENU, HWND> ShownMenus();
// The position of the highlighted item of `menu`, or -1.
int Highlighted(HMENU menu);
// Posts a key press to a menu window.
void PressKey(HWND window, WPARAM key);

// The item of `items` (submenus included) with `id`, or null.
const ShownMenuItem* FindItem(const std::vector<ShownMenuItem>& items, UINT id);

// veloxa.dll registered, a loopback server with a page and a probe image
// that the user's filter list blocks, and the stand-in browser's frame.
class PaneBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens a tab whose helper object is attached.
  standin::Tab* OpenTab();
  // Opens a tab and shows `path` of `host` in it (the tab's thread is then
  // registered, and the pane shows that page's state).
  standin::Tab* OpenTabAt(const std::wstring& host, const std::string& path = "/page.html");
  std::wstring Url(const std::wstring& host, const std::string& path) const;
  // The page domain of an address of the server on `host` (with its port).
  std::wstring Domain(const std::wstring& host) const;
  // Whether the probe image is refused when `tab` loads it (waits up to
  // `wait_ms` for the answer `refused` to come).
  bool ProbeRefused(standin::Tab* tab, bool expected, int wait_ms = 10000);
  // The pane of `tab`'s status bar and what it shows (on the tab thread).
  HWND Pane(standin::Tab* tab);
  ShownIcon PaneIcon(standin::Tab* tab);

  com::ScopedCoInitialize com_;
  LocalHttpServer server_;
  std::unique_ptr<CPluginSettings> settings_;
  std::unique_ptr<ScopedRegistration> registration_;
  std::unique_ptr<standin::Frame> frame_;
};

}  // namespace veloxa::testing
