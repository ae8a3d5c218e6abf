// pane_screenshots OUTPUT_FOLDER: pictures of veloxa.dll's status bar pane
// and plugin menu in the stand-in browser, as PNG files:
//   pane.png          the stand-in window with the pane in its status bar
//   pane_closeup.png  the right end of the status bar, four times enlarged
//   menu.png          the plugin menu opened at the pane, domain submenu open
// Runs with a fresh data folder of its own and a loopback server; registers
// the module for its run (needs an X server: DISPLAY).
#include <windows.h>

#include <commctrl.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "pane_test_support.h"
#include "persistence/plugin_dictionary.h"
#include "persistence/plugin_settings.h"
#include "platform/files.h"
#include "platform/win_owners.h"
#include "standin/standin_browser.h"
#include "support/http_server.h"
#include "win_test_support.h"

namespace veloxa::testing {
namespace {

constexpr UINT kDisableOn = 35014;

// A timer on the menu's thread: opens the domain submenu, highlights its
// first item, then takes the picture and closes the menu.
struct MenuShot {
  std::wstring path;
  RECT frame = {};
  bool written = false;
  int ticks = 0;
};
MenuShot* g_shot = nullptr;

void CALLBACK OnMenuTick(HWND, UINT, UINT_PTR, DWORD) {
  MenuShot* shot = g_shot;
  if (!shot) return;
  if (++shot->ticks > 200) {
    ::EndMenu();
    return;
  }
  const std::map<HMENU, HWND> menus = ShownMenus();
  HMENU top = nullptr;
  for (const auto& [menu, window] : menus) {
    if (::GetMenuItemCount(menu) > 5) top = menu;
  }
  if (!top) return;
  const HWND top_window = menus.at(top);
  int disable_on = -1;
  for (int position = 0; position < ::GetMenuItemCount(top); ++position) {
    MENUITEMINFOW info = {};
    info.cbSize = sizeof(info);
    info.fMask = MIIM_ID;
    if (::GetMenuItemInfoW(top, static_cast<UINT>(position), TRUE, &info) &&
        info.wID == kDisableOn) {
      disable_on = position;
    }
  }
  const HMENU submenu = ::GetSubMenu(top, disable_on);
  if (!submenu) {
    ::EndMenu();
    return;
  }
  const auto sub_window = menus.find(submenu);
  if (sub_window == menus.end()) {
    PressKey(top_window, Highlighted(top) == disable_on ? VK_RIGHT : VK_DOWN);
    return;
  }
  if (Highlighted(submenu) != 0) {
    PressKey(sub_window->second, VK_DOWN);
    return;
  }
  // Everything drawn: the union of the frame and both menus.
  RECT area = shot->frame;
  for (HWND window : {top_window, sub_window->second}) {
    RECT rect = {};
    ::GetWindowRect(window, &rect);
    ::UnionRect(&area, &area, &rect);
  }
  ::UpdateWindow(top_window);
  ::UpdateWindow(sub_window->second);
  shot->written = WritePng(CaptureScreen(area), shot->path);
  ::EndMenu();
}

int Run(const std::wstring& folder) {
  com::ScopedCoInitialize com;
  LocalHttpServer server;
  server.Serve("/page.html", {200, "<html><body>Veloxa</body></html>"});
  CPluginSettings settings;
  platform::WriteWholeFile(settings.GetDataPath(L"easylist.txt"), "[Adblock Plus 2.0]\n/ads/\n");
  // The dictionary file as the installer leaves it.
  CPluginDictionary dictionary(&settings, /*force_create=*/true);
  const std::wstring port = std::to_wstring(server.port());
  settings.AddWhiteListedDomain(L"127.0.0.3:" + port, WHITELIST_REASON_OFF, true);
  ScopedRegistration registration(WindowsPath(VELOXA_DLL_PATH));
  if (registration.result() != 0) {
    std::fprintf(stderr, "regsvr32 failed: %u\n", registration.result());
    return 1;
  }
  int status = 0;
  {
    standin::Frame frame;
    standin::Tab* tab = frame.OpenTab();
    for (const wchar_t* host : {L"127.0.0.3", L"127.0.0.2", L"127.0.0.1"}) {
      tab->Navigate(std::wstring(L"http://") + host + L":" + port + L"/page.html");
    }
    tab->Run([&] {
      const HWND status_bar = tab->status_bar();
      ::SendMessageW(status_bar, SB_SETTEXTW, 0, reinterpret_cast<LPARAM>(L"Done"));
      const HWND root = ::GetAncestor(status_bar, GA_ROOT);
      ::RedrawWindow(root, nullptr, nullptr,
                     RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
      RECT frame_rect = {};
      ::GetWindowRect(root, &frame_rect);
      if (!WritePng(CaptureScreen(frame_rect), folder + L"\\pane.png")) status = 2;

      RECT bar = {};
      ::GetWindowRect(status_bar, &bar);
      bar.left = bar.right - 240;
      if (!WritePng(Enlarged(CaptureScreen(bar), 4), folder + L"\\pane_closeup.png")) status = 3;

      MenuShot shot;
      shot.path = folder + L"\\menu.png";
      shot.frame = frame_rect;
      g_shot = &shot;
      const UINT_PTR timer = ::SetTimer(nullptr, 0, 60, &OnMenuTick);
      ::SendMessageW(FindPane(status_bar), WM_LBUTTONUP, 0, MAKELPARAM(4, 4));
      ::KillTimer(nullptr, timer);
      g_shot = nullptr;
      if (!shot.written) status = 4;
    });
  }
  return status;
}

}  // namespace
}  // namespace veloxa::testing

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pane_screenshots OUTPUT_FOLDER\n");
    return 2;
  }
  // A data folder of our own, never the user's.
  wchar_t temp[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, temp);
  const std::wstring data =
      std::wstring(temp) + L"veloxa-screenshots-" + std::to_wstring(::GetCurrentProcessId());
  ::CreateDirectoryW(data.c_str(), nullptr);
  ::SetEnvironmentVariableW(L"VELOXA_DATA_DIR", data.c_str());
  ::SetEnvironmentVariableW(L"VELOXA_CACHE_DIR", data.c_str());
  const int status = veloxa::testing::Run(argv[1]);
  std::error_code ignored;
  std::filesystem::remove_all(data, ignored);
  if (status != 0) std::fprintf(stderr, "screenshots failed (%d)\n", status);
  return status;
}
