// Takes the README's pictures of the two update dialogs, as PNG files:
//   update_dialog.png    the update offer
//   download_dialog.png  the installer download, complete (Install enabled)
// Usage (under wine64 with an X server): dialog_screenshots.exe OUTPUT_FOLDER
#include <windows.h>

#include <commctrl.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "browser/update_dialogs_win.h"
#include "pane_test_support.h"
#include "persistence/plugin_dictionary.h"
#include "platform/files.h"
#include "platform/win_owners.h"
#include "resource.h"
#include "support/http_server.h"

namespace {

using namespace veloxa;

bool WaitFor(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    ::Sleep(20);
  }
  return condition();
}

HWND FindDialog(const wchar_t* caption) {
  HWND dialog = ::FindWindowW(L"#32770", caption);
  return dialog && ::IsWindowVisible(dialog) ? dialog : nullptr;
}

// Shows a dialog with `show` on a thread of its own, waits for `ready`,
// photographs the dialog's window into `path` and closes it.
bool Photograph(const std::function<INT_PTR()>& show, const wchar_t* caption,
                const std::function<bool(HWND)>& ready, const std::wstring& path) {
  std::thread shower([&] { show(); });
  HWND dialog = nullptr;
  bool written = false;
  if (WaitFor([&] { return (dialog = FindDialog(caption)) != nullptr; }) &&
      WaitFor([&] { return ready(dialog); })) {
    ::SetForegroundWindow(dialog);
    ::RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    ::Sleep(300);
    RECT area{};
    ::GetWindowRect(dialog, &area);
    written = veloxa::testing::WritePng(veloxa::testing::CaptureScreen(area), path);
  }
  if (dialog) ::PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
  shower.join();
  return written;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: dialog_screenshots OUTPUT_FOLDER\n");
    return 2;
  }
  const std::wstring folder = argv[1];
  com::ScopedCoInitialize com;
  // A data folder of its own (the dictionary's built-in English texts) and
  // the download's target beside it.
  wchar_t temp[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, temp);
  const std::wstring work =
      std::wstring(temp) + L"veloxa-dialog-shots-" + std::to_wstring(::GetCurrentProcessId());
  platform::MakeFolder(work);
  ::SetEnvironmentVariableW(L"VELOXA_DATA_DIR", work.c_str());
  ::SetEnvironmentVariableW(L"VELOXA_CACHE_DIR", work.c_str());
  CPluginDictionary::GetInstance(/*force_create=*/true)->Create(true);
  veloxa::testing::LocalHttpServer server;
  server.Serve("/veloxa.msi", {200, std::string(100000, 'p')});
  int status = 0;

  CUpdateDialog update;
  update.SetVersions(L"1.0.0", L"0.8.8");
  if (!Photograph([&] { return update.DoModal(::GetDesktopWindow()); }, L"Update Veloxa",
                  [](HWND) { return true; }, folder + L"\\update_dialog.png")) {
    status = 3;
  }

  CPluginDownloadDialog download;
  download.SetDownload(server.Url("/veloxa.msi"), work + L"\\veloxa.msi");
  auto complete = [](HWND dialog) {
    return ::IsWindowEnabled(::GetDlgItem(dialog, IDC_DOWNLOAD_INSTALL)) &&
           ::SendMessageW(::GetDlgItem(dialog, IDC_DOWNLOAD_PROGRESS), PBM_GETPOS, 0, 0) == 100;
  };
  if (!Photograph([&] { return download.DoModal(::GetDesktopWindow()); }, L"Download Veloxa",
                  complete, folder + L"\\download_dialog.png")) {
    status = 4;
  }
  platform::RemoveFile(work + L"\\veloxa.msi");
  return status;
}
