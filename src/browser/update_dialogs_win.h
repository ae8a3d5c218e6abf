// The two dialogs of a module update, plain Win32 dialog boxes from the
// templates 401 and 402 of the module's resources, with the dictionary's
// texts.
//
// CUpdateDialog asks whether to download an announced version. The download
// dialog, CPluginDownloadDialog, downloads the installer package on a thread
// of its own while it is open; the thread knows the dialog only by copies of
// its window handles (the user may close the dialog at any time) and moves
// the progress bar from the platform download's progress. Cancel closes the
// dialog at once and raises the download's stop, so the download really
// stops, even while the server sends nothing; the thread then ends on its
// own. A complete download is
// checked on that thread (SetPackageCheck) before the install button is
// offered; a refused package is deleted and the status line says why.
//
// Both dialogs are modal with the desktop as parent and run on the calling
// thread's message loop (the main thread of the main process).
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace veloxa {

// The dialogs' resources live in the module that holds this code (veloxa.dll,
// or a test program linked with the resources).
HINSTANCE UpdateDialogResources();

class CUpdateDialog {
 public:
  // The announced and the running version (kept; the texts come from the
  // dictionary alone).
  void SetVersions(const std::wstring& announced, const std::wstring& running);
  // Shows the dialog modally: 1 for Yes (also Enter), 2 for No (also
  // Escape), -1 when it could not be shown.
  INT_PTR DoModal(HWND parent);

 private:
  static INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wparam,
                                     LPARAM lparam) noexcept;

  std::wstring announced_version_;
  std::wstring running_version_;
};

class CPluginDownloadDialog {
 public:
  CPluginDownloadDialog();
  ~CPluginDownloadDialog();
  CPluginDownloadDialog(const CPluginDownloadDialog&) = delete;
  CPluginDownloadDialog& operator=(const CPluginDownloadDialog&) = delete;

  void SetDownload(const std::wstring& url, const std::wstring& path);
  // Checks a downloaded package: 0 when it may be installed; otherwise an
  // error, with `*failure` naming what failed. Called on the download
  // thread; it must not touch the dialog.
  using PackageCheck = std::function<uint32_t(const std::wstring& path, std::wstring* failure)>;
  // A package that `check` refuses is deleted and reported (area 4,
  // UPDATE_ERROR_PACKAGE_REFUSED); the status line says why and the install
  // button stays inactive. Without a check every complete download may be
  // installed.
  void SetPackageCheck(PackageCheck check);
  // Shows the dialog modally and downloads while it is open: 222 when the
  // user pressed the install button (enabled only after a complete
  // download), 2 for Cancel or Escape, -1 when it could not be shown.
  INT_PTR DoModal(HWND parent);

 private:
  static INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wparam,
                                     LPARAM lparam) noexcept;
  void OnInitDialog(HWND dialog);

  std::wstring url_;
  std::wstring path_;
  std::wstring error_text_;
  std::wstring success_text_;
  PackageCheck check_;
  // The download's stop, raised by Cancel; one per showing. The download
  // thread holds a share, so it outlives this object safely.
  std::shared_ptr<std::atomic<bool>> cancel_;
};

}  // namespace veloxa
