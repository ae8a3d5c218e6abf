// The stand-in browser as a program: opens a frame with one tab, which creates
// the registered browser helper objects (register veloxa.dll with regsvr32
// first), loads each address given on the command line and prints what every
// element of the page received.
//
//   standin.exe http://127.0.0.1:8080/page.html [more addresses...]
#include <windows.h>

#include <cstdio>
#include <exception>

#include "interception/com_support.h"
#include "standin/standin_browser.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fwprintf(stderr, L"usage: standin ADDRESS...\n");
    return 2;
  }
  try {
    veloxa::standin::Frame frame;
    veloxa::standin::Tab* tab = frame.OpenTab();
    for (const auto& [clsid, result] : tab->helper_objects()) {
      std::wprintf(L"helper object %ls: 0x%08lx\n", clsid.c_str(),
                   static_cast<unsigned long>(result));
    }
    for (int i = 1; i < argc; ++i) {
      const veloxa::standin::PageLoad page = tab->Navigate(argv[i]);
      std::wprintf(L"page\t%ls\t0x%08lx\t%zu bytes\n", page.url.c_str(),
                   static_cast<unsigned long>(page.result), page.html.size());
      for (const veloxa::standin::ResourceLoad& resource : page.resources) {
        std::wprintf(L"%ls\t%ls\t0x%08lx\t%zu bytes\n", resource.tag.c_str(), resource.url.c_str(),
                     static_cast<unsigned long>(resource.result), resource.data.size());
      }
    }
    frame.CloseTab(tab);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "standin: %s\n", error.what());
    return 1;
  }
  return 0;
}
