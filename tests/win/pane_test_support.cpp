/*
 * Gives the pane tests and the screenshot tool their shared means: driving a popup menu by
 * keyboard, capturing pixels, writing PNG files, telling pane icons apart and setting up a browser
 * fixture. DriveMenu sets a thread timer and opens the menu; while the menu's own loop runs,
 * OnTick looks at the shown windows and posts keys, with the state kept in a MenuDriver reached
 * through g_driver. Captures are plain arrays of 0x00RRGGBB values, so classifying, enlarging and
 * PNG writing need no GDI objects. The fixture writes its filter list and dictionary before it
 * registers the module, and drops the browser frame before the registration.
 */
#include "pane_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include <wincodec.h>

#include "persistence/plugin_dictionary.h"
#include "platform/files.h"
#include "standin/url_loader.h"

namespace veloxa::testing {

using com::ComPtr;

namespace {

// Window class name the system gives to popup menu windows.
constexpr wchar_t kPopupMenuClass[] = L"#32768";
// The menu is looked at and one key is pressed per tick.
constexpr UINT kTickMs = 40;
// A menu still open after this many ticks is closed without a choice.
constexpr int kMaxTicks = 250;

// Goes down into submenus recursively. Texts are cut to fit the 256-character buffer, and an item
// that cannot be read is skipped, so an index in the result may differ from the menu position.
std::vector<ShownMenuItem> ReadMenu(HMENU menu) {
  std::vector<ShownMenuItem> items;
  const int count = ::GetMenuItemCount(menu);
  for (int position = 0; position < count; ++position) {
    wchar_t text[256] = {};
    MENUITEMINFOW info = {};
    info.cbSize = sizeof(info);
    info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_SUBMENU | MIIM_STRING;
    info.dwTypeData = text;
    info.cch = 255;
    if (!::GetMenuItemInfoW(menu, static_cast<UINT>(position), TRUE, &info)) continue;
    ShownMenuItem item;
    item.id = info.wID;
    item.text = text;
    item.separator = (info.fType & MFT_SEPARATOR) != 0;
    item.grayed = (info.fState & MFS_GRAYED) != 0;
    item.checked = (info.fState & MFS_CHECKED) != 0;
    item.is_default = (info.fState & MFS_DEFAULT) != 0;
    item.has_submenu = info.hSubMenu != nullptr;
    if (info.hSubMenu) item.submenu = ReadMenu(info.hSubMenu);
    items.push_back(item);
  }
  return items;
}

}  // namespace

// Returns the first highlighted position, or -1 when nothing is highlighted, as in a menu just
// opened by mouse.
int Highlighted(HMENU menu) {
  const int count = ::GetMenuItemCount(menu);
  for (int position = 0; position < count; ++position) {
    if (::GetMenuState(menu, static_cast<UINT>(position), MF_BYPOSITION) & MF_HILITE) {
      return position;
    }
  }
  return -1;
}

namespace {

// Searches one level only and returns -1 if the id is absent; OnTick looks into the submenus
// itself.
int PositionOf(HMENU menu, UINT id) {
  const int count = ::GetMenuItemCount(menu);
  for (int position = 0; position < count; ++position) {
    if (::GetMenuItemID(menu, position) == id) return position;
  }
  return -1;
}

// Lives on DriveMenu's stack. A command of 0 means read the menu and close it without choosing.
struct MenuDriver {
  UINT command = 0;
  HMENU top = nullptr;
  std::vector<ShownMenuItem> shown;
  int ticks = 0;
};
// A timer callback takes no user pointer, so the driver is passed through this global; only one
// menu can be driven at a time.
MenuDriver* g_driver = nullptr;

BOOL CALLBACK CollectMenuWindow(HWND window, LPARAM found) {
  wchar_t name[16] = {};
  ::GetClassNameW(window, name, 16);
  if (std::wstring(name) == kPopupMenuClass && ::IsWindowVisible(window)) {
    const auto menu = reinterpret_cast<HMENU>(::SendMessageW(window, MN_GETHMENU, 0, 0));
    if (menu) (*reinterpret_cast<std::map<HMENU, HWND>*>(found))[menu] = window;
  }
  return TRUE;
}

// Highlights position `target` of `menu` (shown in `window`) one step per
// tick; true once it is highlighted.
bool MoveTo(HMENU menu, HWND window, int target) {
  // The posted key takes effect only after this callback returns, so the highlight is checked
  // again on the next tick. Down wraps from the last item to the first, so a target above the
  // current item is reached too.
  if (Highlighted(menu) == target) return true;
  PressKey(window, VK_DOWN);
  return false;
}

// One small step per tick, decided afresh from what is on screen. For a command in a closed
// submenu at position 2, with no separators and nothing highlighted, three ticks press Down (0, 1,
// 2), the next presses Right, and once the submenu's window shows, later ticks move inside it and
// press Return.
void CALLBACK OnTick(HWND, UINT, UINT_PTR, DWORD) {
  MenuDriver* driver = g_driver;
  if (!driver) return;
  // 250 ticks of 40 ms bound the wait to about ten seconds, so a stuck menu cannot hang the test.
  if (++driver->ticks > kMaxTicks) {
    ::EndMenu();
    return;
  }
  const std::map<HMENU, HWND> windows = ShownMenus();
  if (!driver->top) {
    // The top menu is identified while it is the only one shown; later an open submenu adds a
    // second window. The items are read once, at this moment.
    if (windows.size() != 1) return;
    driver->top = windows.begin()->first;
    driver->shown = ReadMenu(driver->top);
  }
  if (driver->command == 0) {
    ::EndMenu();
    return;
  }
  const auto top_window = windows.find(driver->top);
  if (top_window == windows.end()) return;
  const int position = PositionOf(driver->top, driver->command);
  if (position >= 0) {
    if (MoveTo(driver->top, top_window->second, position)) PressKey(top_window->second, VK_RETURN);
    return;
  }
  // In a submenu: open it, then choose there.
  const int count = ::GetMenuItemCount(driver->top);
  for (int parent = 0; parent < count; ++parent) {
    const HMENU submenu = ::GetSubMenu(driver->top, parent);
    if (!submenu) continue;
    const int inner = PositionOf(submenu, driver->command);
    if (inner < 0) continue;
    // A submenu handle exists before it is opened, but it has a window in the map only while
    // shown.
    const auto sub_window = windows.find(submenu);
    if (sub_window == windows.end()) {
      if (MoveTo(driver->top, top_window->second, parent)) PressKey(top_window->second, VK_RIGHT);
    } else if (MoveTo(submenu, sub_window->second, inner)) {
      PressKey(sub_window->second, VK_RETURN);
    }
    return;
  }
  ::EndMenu();  // no such command in the menu
}

}  // namespace

// Sees only the calling thread's windows, so it must run on the thread that shows the menu, as a
// timer callback there does.
std::map<HMENU, HWND> ShownMenus() {
  std::map<HMENU, HWND> windows;
  ::EnumThreadWindows(::GetCurrentThreadId(), &CollectMenuWindow,
                      reinterpret_cast<LPARAM>(&windows));
  return windows;
}

// Posted rather than sent, because a menu's modal loop takes its keys from the message queue. The
// key-up value carries the previous-state and transition bits.
void PressKey(HWND window, WPARAM key) {
  ::PostMessageW(window, WM_KEYDOWN, key, 1);
  ::PostMessageW(window, WM_KEYUP, key, 0xC0000001);
}

HWND FindPane(HWND status_bar) {
  return ::FindWindowExW(status_bar, nullptr, kPaneClass, nullptr);
}

namespace {

// Copies `width` x `height` pixels at (x, y) of `source`.
Capture Blit(HDC source, int x, int y, int width, int height) {
  Capture capture;
  // An empty area gives an empty capture with zero width and height.
  if (width <= 0 || height <= 0) return capture;
  capture.width = width;
  capture.height = height;
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top row first
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  const HBITMAP bitmap = ::CreateDIBSection(source, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  const HDC memory = ::CreateCompatibleDC(source);
  const HGDIOBJ previous = ::SelectObject(memory, bitmap);
  ::BitBlt(memory, 0, 0, width, height, source, x, y, SRCCOPY);
  ::GdiFlush();
  // The bits belong to the bitmap, so they are copied out before it is deleted, and after the
  // flush that completes batched drawing.
  const auto* pixels = static_cast<const uint32_t*>(bits);
  capture.pixels.assign(pixels, pixels + width * height);
  // The top byte holds no colour; clearing it leaves 0x00RRGGBB.
  for (uint32_t& pixel : capture.pixels) pixel &= 0xFFFFFF;
  ::SelectObject(memory, previous);
  ::DeleteDC(memory);
  ::DeleteObject(bitmap);
  return capture;
}

}  // namespace

// The forced repaint finishes before the pixels are read, so the capture shows the current state.
Capture CaptureWindow(HWND window) {
  ::RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
  RECT client = {};
  ::GetClientRect(window, &client);
  const HDC dc = ::GetDC(window);
  Capture capture = Blit(dc, 0, 0, client.right, client.bottom);
  ::ReleaseDC(window, dc);
  return capture;
}

Capture CaptureScreen(const RECT& area) {
  const HDC dc = ::GetDC(nullptr);
  Capture capture = Blit(dc, area.left, area.top, area.right - area.left, area.bottom - area.top);
  ::ReleaseDC(nullptr, dc);
  return capture;
}

// Repeats each source pixel as a factor by factor block: with factor 4, target (9, 5) takes source
// (2, 1).
Capture Enlarged(const Capture& capture, int factor) {
  Capture large;
  large.width = capture.width * factor;
  large.height = capture.height * factor;
  large.pixels.resize(static_cast<size_t>(large.width) * static_cast<size_t>(large.height));
  for (int y = 0; y < large.height; ++y) {
    for (int x = 0; x < large.width; ++x) {
      large.pixels[static_cast<size_t>(y * large.width + x)] =
          capture.pixels[static_cast<size_t>((y / factor) * capture.width + x / factor)];
    }
  }
  return large;
}

// Needs COM initialized on the calling thread. Returns false at the first failing step, which may
// leave an incomplete file behind.
bool WritePng(const Capture& capture, const std::wstring& path) {
  ComPtr<IWICImagingFactory> factory;
  ComPtr<IWICStream> stream;
  ComPtr<IWICBitmapEncoder> encoder;
  ComPtr<IWICBitmapFrameEncode> frame;
  if (FAILED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(&factory))) ||
      FAILED(factory->CreateStream(&stream)) ||
      FAILED(stream->InitializeFromFilename(path.c_str(), GENERIC_WRITE)) ||
      FAILED(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder)) ||
      FAILED(encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache)) ||
      FAILED(encoder->CreateNewFrame(&frame, nullptr)) || FAILED(frame->Initialize(nullptr)) ||
      FAILED(frame->SetSize(static_cast<UINT>(capture.width), static_cast<UINT>(capture.height)))) {
    return false;
  }
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  // The encoder may replace the requested format with one it supports; the rows below are laid out
  // for 24-bit BGR only.
  if (FAILED(frame->SetPixelFormat(&format)) || !IsEqualGUID(format, GUID_WICPixelFormat24bppBGR)) {
    return false;
  }
  // Rounds a row up to a multiple of four bytes: width 5 needs 15 bytes and gets 16.
  const UINT stride = static_cast<UINT>((capture.width * 3 + 3) & ~3);
  std::vector<BYTE> rows(static_cast<size_t>(stride) * static_cast<size_t>(capture.height));
  for (int y = 0; y < capture.height; ++y) {
    for (int x = 0; x < capture.width; ++x) {
      const uint32_t pixel = capture.pixels[static_cast<size_t>(y * capture.width + x)];
      BYTE* out = &rows[static_cast<size_t>(y) * stride + static_cast<size_t>(3 * x)];
      out[0] = static_cast<BYTE>(pixel);
      out[1] = static_cast<BYTE>(pixel >> 8);
      out[2] = static_cast<BYTE>(pixel >> 16);
    }
  }
  // The frame must be committed before the encoder that contains it.
  return SUCCEEDED(frame->WritePixels(static_cast<UINT>(capture.height), stride,
                                      static_cast<UINT>(rows.size()), rows.data())) &&
         SUCCEEDED(frame->Commit()) && SUCCEEDED(encoder->Commit());
}

// Counts pixels in loose colour ranges, so blended edges matter little: 0xFFCC33 counts as yellow,
// 0x808080 as grey. Blue and yellow with at least 5 red pixels is blocking, with no red
// whitelisted; 1 to 4 red pixels fit neither and give kNone.
ShownIcon ClassifyIcon(const Capture& capture) {
  int blue = 0, yellow = 0, red = 0, grey = 0;
  for (uint32_t pixel : capture.pixels) {
    const int r = (pixel >> 16) & 0xFF;
    const int g = (pixel >> 8) & 0xFF;
    const int b = pixel & 0xFF;
    if (b >= 150 && r <= 100 && g <= 150) ++blue;
    if (r >= 200 && g >= 160 && b <= 110) ++yellow;
    if (r >= 170 && g <= 90 && b <= 90) ++red;
    if (std::abs(r - g) <= 12 && std::abs(g - b) <= 12 && r >= 110 && r <= 145) ++grey;
  }
  if (blue >= 10 && yellow >= 5 && red >= 5) return ShownIcon::kBlocking;
  if (blue >= 10 && yellow >= 5 && red == 0) return ShownIcon::kWhitelisted;
  if (blue == 0 && yellow == 0 && red == 0 && grey >= 15) return ShownIcon::kOff;
  return ShownIcon::kNone;
}

const char* IconName(ShownIcon icon) {
  switch (icon) {
    case ShownIcon::kBlocking:
      return "blocking";
    case ShownIcon::kWhitelisted:
      return "whitelisted";
    case ShownIcon::kOff:
      return "off";
    case ShownIcon::kNone:
      break;
  }
  return "none";
}

// `open` must block on this thread until the menu closes, since its message loop is what
// dispatches the ticks. Returns the items read, or an empty list if no menu was seen.
std::vector<ShownMenuItem> DriveMenu(const std::function<void()>& open, UINT command) {
  MenuDriver driver;
  driver.command = command;
  g_driver = &driver;
  const UINT_PTR timer = ::SetTimer(nullptr, 0, kTickMs, &OnTick);
  open();
  ::KillTimer(nullptr, timer);
  g_driver = nullptr;
  // A tick already queued finds no driver.
  MSG message;
  while (::PeekMessageW(&message, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE)) {
  }
  return driver.shown;
}

// Depth first, a parent before its submenu. The pointer refers into `items` and is valid only
// while that list is unchanged.
const ShownMenuItem* FindItem(const std::vector<ShownMenuItem>& items, UINT id) {
  for (const ShownMenuItem& item : items) {
    if (item.id == id) return &item;
    if (const ShownMenuItem* inner = FindItem(item.submenu, id)) return inner;
  }
  return nullptr;
}

// ---- PaneBrowserTest ----------------------------------------------------------------

void PaneBrowserTest::SetUp() {
  ASSERT_TRUE(SUCCEEDED(com_.result()));
  server_.Serve("/page.html", {200, "<html><body><img src=\"/img/photo.gif\"></body></html>"});
  server_.Serve("/img/photo.gif", {200, "photo"});
  // Served normally although the filter list names it, so a failed load points to blocking and not
  // to a missing file.
  server_.Serve("/probe.gif", {200, "probe"});
  settings_ = std::make_unique<CPluginSettings>();
  ASSERT_EQ(platform::WriteWholeFile(settings_->GetDataPath(L"easylist.txt"),
                                     "[Adblock Plus 2.0]\n/probe.gif\n"),
            0u);
  // The dictionary file as the installer leaves it.
  CPluginDictionary dictionary(settings_.get(), /*force_create=*/true);
  registration_ = std::make_unique<ScopedRegistration>(WindowsPath(VELOXA_DLL_PATH));
  ASSERT_EQ(registration_->result(), 0u);
}

void PaneBrowserTest::TearDown() {
  // The tabs go first, so the browser is closed before the module's registration ends.
  frame_.reset();
  registration_.reset();
}

standin::Tab* PaneBrowserTest::OpenTab() {
  // Made on first use; later tabs share the frame, and a test may put its own in frame_
  // beforehand.
  if (!frame_) frame_ = std::make_unique<standin::Frame>();
  return frame_->OpenTab();
}

standin::Tab* PaneBrowserTest::OpenTabAt(const std::wstring& host, const std::string& path) {
  standin::Tab* tab = OpenTab();
  tab->Navigate(Url(host, path));
  return tab;
}

std::wstring PaneBrowserTest::Url(const std::wstring& host, const std::string& path) const {
  // Widens the path character by character, which is right for ASCII paths only.
  return L"http://" + Domain(host) + std::wstring(path.begin(), path.end());
}

std::wstring PaneBrowserTest::Domain(const std::wstring& host) const {
  return host + L":" + std::to_wstring(server_.port());
}

// Polls until the probe's outcome matches `expected`, and returns the last outcome seen. Starting
// from the opposite value forces at least one load; wait_ms of 100 allows five tries, at 0, 25,
// 50, 75 and 100, not counting the time the loads take.
bool PaneBrowserTest::ProbeRefused(standin::Tab* tab, bool expected, int wait_ms) {
  bool refused = !expected;
  tab->Run([&] {
    for (int waited = 0; refused != expected && waited <= wait_ms; waited += 25) {
      refused = FAILED(standin::LoadUrl(Url(L"127.0.0.1", "/probe.gif")).result);
      // The condition is never true, so this just handles the tab thread's messages between tries.
      if (refused != expected) standin::PumpMessagesUntil([] { return false; }, 25);
    }
  });
  return refused;
}

HWND PaneBrowserTest::Pane(standin::Tab* tab) {
  return FindPane(tab->status_bar());
}

// Captures on the tab's thread; a missing pane gives kNone, the same as an unrecognized icon.
ShownIcon PaneBrowserTest::PaneIcon(standin::Tab* tab) {
  ShownIcon icon = ShownIcon::kNone;
  tab->Run([&] {
    const HWND pane = Pane(tab);
    if (pane) icon = ClassifyIcon(CaptureWindow(pane));
  });
  return icon;
}

}  // namespace veloxa::testing
