// The stand-in browser as a program: opens a frame with one tab, which creates
// the registered browser helper objects (register veloxa.dll with regsvr32
// first), loads each address given on the command line and prints what every
// element of the page received and which elements the helper objects hid.
//
//   standin.exe [--popups] [--screenshot FILE.png] ADDRESS...
//   standin.exe --site FOLDER [--ready ADDRESS] [--summary FILE] [--screenshot FILE.png] ADDRESS
//
// With --site the folder is served as every host of the web (see
// page_report.h): http://veloxa.test/page.html shows FOLDER\page.html, and the
// report says which of the page's requests never left the browser. --ready
// names an address the filters block: the page is loaded once the add-on
// refuses it (its filters are loaded in the background). --summary writes the
// report's comparable lines to FILE. --popups clicks each page's new-window
// links (target="_blank") and tells which windows opened and which a helper
// object refused; a site run always does.
#include <windows.h>

#include <cstdio>
#include <exception>
#include <string>

#include "platform/win_owners.h"
#include "standin/page_report.h"
#include "standin/standin_browser.h"

namespace {

constexpr wchar_t kUsage[] =
    L"usage: standin [--popups] [--screenshot FILE.png] ADDRESS...\n"
    L"       standin --site FOLDER [--ready ADDRESS] [--summary FILE] [--screenshot FILE.png] "
    L"ADDRESS\n";

int ShowPages(const std::vector<std::wstring>& addresses, const std::wstring& screenshot,
              bool popups) {
  using namespace veloxa::standin;
  Frame frame;
  Tab* tab = frame.OpenTab();
  for (const auto& [clsid, result] : tab->helper_objects()) {
    std::wprintf(L"helper object %ls: 0x%08lx\n", clsid.c_str(),
                 static_cast<unsigned long>(result));
  }
  for (const std::wstring& address : addresses) {
    const PageLoad page = tab->Navigate(address);
    std::wprintf(L"page\t%ls\t0x%08lx\t%zu bytes\n", page.url.c_str(),
                 static_cast<unsigned long>(page.result), page.html.size());
    for (const ResourceLoad& resource : page.resources) {
      std::wprintf(L"%ls\t%ls\t0x%08lx\t%zu bytes\n", resource.tag.c_str(), resource.url.c_str(),
                   static_cast<unsigned long>(resource.result), resource.data.size());
    }
    tab->Run([&] {
      for (const HiddenElement& hidden : CollectHiddenElements(tab->document())) {
        std::wprintf(L"hidden\t%ls\t%ls\n", hidden.document.c_str(),
                     DescribeElement(hidden).c_str());
      }
    });
    if (!popups) continue;
    for (const PopupOpen& popup : tab->OpenNewWindowLinks()) {
      std::wprintf(L"popup\t%ls\t%ls\n", popup.url.c_str(), popup.opened ? L"opened" : L"refused");
    }
  }
  if (!screenshot.empty()) {
    tab->Run([] { PumpMessagesUntil([] { return false; }, 500); });
    if (!SaveWindowImage(frame.window(), screenshot)) {
      std::fwprintf(stderr, L"standin: no screenshot written to %ls\n", screenshot.c_str());
    }
  }
  frame.CloseTab(tab);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  veloxa::standin::SiteOptions site;
  std::wstring report;  // the browser process of a site run
  std::vector<std::wstring> addresses;
  bool popups = false;
  for (int i = 1; i < argc; ++i) {
    const std::wstring arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == L"--site" && has_value) {
      site.folder = argv[++i];
    } else if (arg == L"--site-browser" && has_value) {
      report = argv[++i];
    } else if (arg == L"--ready" && has_value) {
      site.ready_probe = argv[++i];
    } else if (arg == L"--summary" && has_value) {
      site.summary = argv[++i];
    } else if (arg == L"--screenshot" && has_value) {
      site.screenshot = argv[++i];
    } else if (arg == L"--popups") {
      popups = true;
    } else if (arg.compare(0, 2, L"--") == 0) {
      std::fputws(kUsage, stderr);
      return 2;
    } else {
      addresses.push_back(arg);
    }
  }
  const bool one_page = !site.folder.empty() || !report.empty();
  if (addresses.empty() || (one_page && addresses.size() != 1)) {
    std::fputws(kUsage, stderr);
    return 2;
  }
  veloxa::com::ScopedCoInitialize com;
  try {
    if (!report.empty()) {
      site.address = addresses[0];
      return veloxa::standin::RunSiteBrowser(site, report);
    }
    if (!site.folder.empty()) {
      site.address = addresses[0];
      return veloxa::standin::RunSite(site);
    }
    return ShowPages(addresses, site.screenshot, popups);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "standin: %s\n", error.what());
    return 1;
  }
}
