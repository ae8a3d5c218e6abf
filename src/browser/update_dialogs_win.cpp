#include "browser/update_dialogs_win.h"

#include <commctrl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "interception/com_server.h"
#include "persistence/plugin_dictionary.h"
#include "platform/download.h"
#include "platform/error_report.h"
#include "platform/network_limits.h"
#include "platform/win_owners.h"
#include "resource.h"

namespace veloxa {
namespace {

// Retry interval of a progress post that the window's queue refused.
constexpr DWORD kPostRetryMilliseconds = 11;
// How long the download thread waits for the dialog to take a text or a
// state change (the dialog's thread pumps messages while the dialog exists).
constexpr UINT kSendTimeoutMilliseconds = 5000;

// Shown when a downloaded package is refused, followed by what failed in
// parentheses.
constexpr wchar_t kRefusedTextKey[] = L"DOWNLOAD_UPDATE_REFUSED_TEXT";

std::wstring Text(const wchar_t* key) {
  return CPluginDictionary::GetInstance()->Lookup(key);
}

void SetText(HWND window, const std::wstring& text) {
  ::SetWindowTextW(window, text.c_str());
}

// Posts a progress bar position, retrying while the post fails and the bar
// exists. Gone windows drop it.
void PostPosition(HWND progress, ULONG position) {
  while (!::PostMessageW(progress, PBM_SETPOS, position, 0) && ::IsWindow(progress)) {
    ::Sleep(kPostRetryMilliseconds);
  }
}

// Sets a control's text from another thread; a dialog that is gone or does
// not answer in time is left alone.
void SendText(HWND control, const std::wstring& text) {
  DWORD_PTR ignored = 0;
  ::SendMessageTimeoutW(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()),
                        SMTO_ABORTIFHUNG | SMTO_BLOCK, kSendTimeoutMilliseconds, &ignored);
}

// What the download thread owns: copies of the dialog's window handles and
// texts, and its share of the cancel flag.
struct CDownloadThreadData {
  HWND dialog = nullptr;
  HWND progress = nullptr;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::wstring url;
  std::wstring path;
  std::wstring error_text;
  std::wstring success_text;
  CPluginDownloadDialog::PackageCheck check;
};

void RunDownload(std::unique_ptr<CDownloadThreadData> data) noexcept {
  try {
    std::wstring failure;
    // The platform download applies the installer's deadline and size limit,
    // and ends when Cancel raises the stop; the bar follows its progress.
    platform::NetworkLimits limits = platform::kInstallerLimits;
    limits.stop = data->cancel.get();
    HWND progress = data->progress;
    const auto show_progress = [progress](uint64_t received, uint64_t total) {
      if (total > 0 && ::IsWindow(progress)) {
        PostPosition(progress,
                     static_cast<ULONG>(std::min<uint64_t>(received, total) * 100 / total));
      }
      return true;
    };
    const HRESULT result = static_cast<HRESULT>(
        platform::DownloadUrlToFile(data->url, data->path, show_progress, limits));
    const bool cancelled =
        result == static_cast<HRESULT>(platform::kDownloadAborted) && *data->cancel;
    // A complete package is checked before the install button is offered.
    uint32_t refused = 0;
    if (SUCCEEDED(result) && data->check) refused = data->check(data->path, &failure);
    if (FAILED(result)) {
      // No partial package or error page stays behind.
      ::DeleteFileW(data->path.c_str());
      // A download the user cancelled did not fail.
      if (!cancelled) {
        ReportError(static_cast<uint32_t>(result), PLUGIN_ERROR_UPDATE, UPDATE_ERROR_DOWNLOAD,
                    L"DownloadDialog::StartThead - URLDownloadToFile", false);
      }
      SendText(::GetDlgItem(data->dialog, IDC_DOWNLOAD_STATUS), data->error_text);
    } else if (refused) {
      // Not installable: the package goes and the user learns why.
      ::DeleteFileW(data->path.c_str());
      ReportError(refused, PLUGIN_ERROR_UPDATE, UPDATE_ERROR_PACKAGE_REFUSED,
                  L"DownloadDialog::StartThead - Package refused (" + failure + L")", false);
      // Looked up only now: a dictionary without the text reports it missing.
      SendText(::GetDlgItem(data->dialog, IDC_DOWNLOAD_STATUS),
               Text(kRefusedTextKey) + L" (" + failure + L")");
    } else {
      // The text first: an enabled install button comes with it.
      SendText(::GetDlgItem(data->dialog, IDC_DOWNLOAD_STATUS), data->success_text);
      if (HWND install = ::GetDlgItem(data->dialog, IDC_DOWNLOAD_INSTALL)) {
        ::EnableWindow(install, TRUE);
      }
      PostPosition(data->progress, 100);
    }
  } catch (...) {
  }
}

// The thread holds a count of the module's lock count, taken for it by the
// dialog: the module must not be unloaded while the thread runs its code,
// which goes on after a Cancel until the download notices it.
DWORD WINAPI DownloadThread(void* parameter) noexcept {
  RunDownload(std::unique_ptr<CDownloadThreadData>(static_cast<CDownloadThreadData*>(parameter)));
  com::UnlockModule();  // the last act
  return 0;
}

}  // namespace

HINSTANCE UpdateDialogResources() {
  HMODULE module = nullptr;
  ::GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&UpdateDialogResources), &module);
  return module;
}

// ---- CUpdateDialog ------------------------------------------------------------------

void CUpdateDialog::SetVersions(const std::wstring& announced, const std::wstring& running) {
  announced_version_ = announced;
  running_version_ = running;
}

INT_PTR CUpdateDialog::DoModal(HWND parent) {
  return ::DialogBoxParamW(UpdateDialogResources(), MAKEINTRESOURCEW(IDD_UPDATE_DIALOG), parent,
                           &CUpdateDialog::DialogProc, reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CUpdateDialog::DialogProc(HWND dialog, UINT message, WPARAM wparam,
                                           LPARAM /*lparam*/) noexcept {
  try {
    switch (message) {
      case WM_INITDIALOG:
        SetText(dialog, Text(L"UPDATE_TITLE"));
        SetText(::GetDlgItem(dialog, IDC_UPDATE_NEW_VERSION), Text(L"UPDATE_NEW_VERSION_EXISTS"));
        SetText(::GetDlgItem(dialog, IDC_UPDATE_DO_YOU_WISH),
                Text(L"UPDATE_DO_YOU_WISH_TO_DOWNLOAD"));
        SetText(::GetDlgItem(dialog, IDOK), Text(L"GENERAL_YES"));
        SetText(::GetDlgItem(dialog, IDCANCEL), Text(L"GENERAL_NO"));
        return TRUE;
      case WM_COMMAND:
        if (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL) {
          ::EndDialog(dialog, LOWORD(wparam));
          return TRUE;
        }
        break;
      default:
        break;
    }
  } catch (...) {
  }
  return FALSE;
}

// ---- CPluginDownloadDialog ----------------------------------------------------------

CPluginDownloadDialog::CPluginDownloadDialog() = default;

CPluginDownloadDialog::~CPluginDownloadDialog() = default;

void CPluginDownloadDialog::SetDownload(const std::wstring& url, const std::wstring& path) {
  url_ = url;
  path_ = path;
}

void CPluginDownloadDialog::SetPackageCheck(PackageCheck check) {
  check_ = std::move(check);
}

INT_PTR CPluginDownloadDialog::DoModal(HWND parent) {
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_PROGRESS_CLASS};
  ::InitCommonControlsEx(&controls);
  // A flag of this showing's own: a download a former showing cancelled
  // stays cancelled.
  cancel_ = std::make_shared<std::atomic<bool>>(false);
  return ::DialogBoxParamW(UpdateDialogResources(), MAKEINTRESOURCEW(IDD_DOWNLOAD_DIALOG), parent,
                           &CPluginDownloadDialog::DialogProc, reinterpret_cast<LPARAM>(this));
}

void CPluginDownloadDialog::OnInitDialog(HWND dialog) {
  SetText(dialog, Text(L"DOWNLOAD_UPDATE_TITLE"));
  SetText(::GetDlgItem(dialog, IDC_DOWNLOAD_STATUS), Text(L"DOWNLOAD_PLEASE_WAIT"));
  SetText(::GetDlgItem(dialog, IDC_DOWNLOAD_INSTALL), Text(L"DOWNLOAD_UPDATE_BUTTON"));
  SetText(::GetDlgItem(dialog, IDCANCEL), Text(L"GENERAL_CANCEL"));
  error_text_ = Text(L"DOWNLOAD_UPDATE_ERROR_TEXT");
  success_text_ = Text(L"DOWNLOAD_UPDATE_SUCCESS_TEXT");

  HWND progress = ::GetDlgItem(dialog, IDC_DOWNLOAD_PROGRESS);
  ::PostMessageW(progress, PBM_SETPOS, 0, 0);

  auto data = std::make_unique<CDownloadThreadData>();
  data->dialog = dialog;
  data->progress = progress;
  data->cancel = cancel_;
  data->url = url_;
  data->path = path_;
  data->error_text = error_text_;
  data->success_text = success_text_;
  data->check = check_;
  com::LockModule();  // the thread's, released as its last act
  const platform::UniqueKernelHandle thread(
      ::CreateThread(nullptr, 0, &DownloadThread, data.get(), 0, nullptr));
  if (!thread) {
    com::UnlockModule();
    ReportError(::GetLastError(), PLUGIN_ERROR_UPDATE, UPDATE_ERROR_DOWNLOAD,
                L"DownloadDialog::StartThead - URLDownloadToFile", false);
    SetText(::GetDlgItem(dialog, IDC_DOWNLOAD_STATUS), error_text_);
    return;
  }
  data.release();  // the thread owns it now
}

INT_PTR CALLBACK CPluginDownloadDialog::DialogProc(HWND dialog, UINT message, WPARAM wparam,
                                                   LPARAM lparam) noexcept {
  try {
    switch (message) {
      case WM_INITDIALOG: {
        auto* self = reinterpret_cast<CPluginDownloadDialog*>(lparam);
        ::SetWindowLongPtrW(dialog, DWLP_USER, lparam);
        self->OnInitDialog(dialog);
        return TRUE;
      }
      case WM_COMMAND: {
        auto* self =
            reinterpret_cast<CPluginDownloadDialog*>(::GetWindowLongPtrW(dialog, DWLP_USER));
        if (LOWORD(wparam) == IDCANCEL) {
          if (self && self->cancel_) *self->cancel_ = true;
          ::EndDialog(dialog, IDCANCEL);
          return TRUE;
        }
        if (LOWORD(wparam) == IDC_DOWNLOAD_INSTALL) {
          // Only a complete download installs, whatever sent the command.
          if (::IsWindowEnabled(::GetDlgItem(dialog, IDC_DOWNLOAD_INSTALL))) {
            ::EndDialog(dialog, IDC_DOWNLOAD_INSTALL);
          }
          return TRUE;
        }
        break;
      }
      default:
        break;
    }
  } catch (...) {
  }
  return FALSE;
}

}  // namespace veloxa
