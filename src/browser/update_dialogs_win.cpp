#include "browser/update_dialogs_win.h"

#include <commctrl.h>
#include <urlmon.h>

#include <atomic>
#include <chrono>
#include <cwchar>
#include <memory>
#include <utility>

#include "interception/com_support.h"
#include "persistence/plugin_dictionary.h"
#include "platform/error_report.h"
#include "platform/network_limits.h"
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

bool IsWebAddress(const std::wstring& url) {
  return _wcsnicmp(url.c_str(), L"http://", 7) == 0 || _wcsnicmp(url.c_str(), L"https://", 8) == 0;
}

HANDLE Duplicate(HANDLE handle) {
  HANDLE copy = nullptr;
  if (!handle || !::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0,
                                    /*bInheritHandle=*/FALSE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

// What the download thread owns: copies of the dialog's window handles and
// texts, and its own handle of the cancel event.
struct CDownloadThreadData {
  ~CDownloadThreadData() {
    if (cancel_event) ::CloseHandle(cancel_event);
  }
  HWND dialog = nullptr;
  HWND progress = nullptr;
  HANDLE cancel_event = nullptr;
  std::wstring url;
  std::wstring path;
  std::wstring error_text;
  std::wstring success_text;
  CPluginDownloadDialog::PackageCheck check;
};

}  // namespace

// The download's bind-status callback: moves the progress bar and stops the
// download when the cancel event is set, the package grows beyond its size
// limit or its deadline passes (platform::kInstallerLimits). It also learns the HTTP status
// (IHttpNegotiate): urlmon saves an error page like any other body and calls
// the download a success, so an error status stops the download here.
// Reference counted for real: urlmon may hold it a little longer than the
// download call lasts.
class CBSCallbackImpl final : public IBindStatusCallback, public IHttpNegotiate {
 public:
  CBSCallbackImpl(HWND progress, HANDLE cancel_event)
      : progress_window_(progress),
        cancel_event_(Duplicate(cancel_event)),
        start_(std::chrono::steady_clock::now()) {}

  bool cancelled() const { return cancelled_; }
  // The failure the limits imposed (S_OK: none).
  HRESULT limit_failure() const { return limit_failure_; }
  DWORD http_status() const { return http_status_; }

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID iid, void** object) noexcept override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IBindStatusCallback)) {
      *object = static_cast<IBindStatusCallback*>(this);
    } else if (IsEqualIID(iid, IID_IHttpNegotiate)) {
      *object = static_cast<IHttpNegotiate*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() noexcept override {
    return static_cast<ULONG>(::InterlockedIncrement(&references_));
  }
  STDMETHODIMP_(ULONG) Release() noexcept override {
    const LONG left = ::InterlockedDecrement(&references_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

  // IBindStatusCallback
  STDMETHODIMP OnStartBinding(DWORD /*reserved*/, IBinding* /*binding*/) noexcept override {
    return S_OK;
  }
  STDMETHODIMP GetPriority(LONG* /*priority*/) noexcept override { return E_NOTIMPL; }
  STDMETHODIMP OnLowResource(DWORD /*reserved*/) noexcept override { return S_OK; }
  STDMETHODIMP OnProgress(ULONG progress, ULONG maximum, ULONG status,
                          LPCWSTR /*text*/) noexcept override {
    if (owner_present_ && ::IsWindow(progress_window_)) {
      switch (status) {
        case BINDSTATUS_BEGINDOWNLOADDATA:
          PostPosition(progress_window_, 0);
          break;
        case BINDSTATUS_DOWNLOADINGDATA:
          if (maximum > 0) {
            const uint64_t percent =
                static_cast<uint64_t>(progress) * 100 / static_cast<uint64_t>(maximum);
            PostPosition(progress_window_, static_cast<ULONG>(percent));
          }
          break;
        case BINDSTATUS_ENDDOWNLOADDATA:
          PostPosition(progress_window_, 100);
          break;
        default:
          break;
      }
    }
    if (http_status_ >= 400 || FAILED(limit_failure_)) return E_ABORT;
    constexpr platform::NetworkLimits kLimits = platform::kInstallerLimits;
    if (std::chrono::steady_clock::now() - start_ >=
        std::chrono::milliseconds(kLimits.deadline_ms)) {
      limit_failure_ = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
      return E_ABORT;
    }
    if (status == BINDSTATUS_DOWNLOADINGDATA && progress > kLimits.max_bytes) {
      limit_failure_ = HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
      return E_ABORT;
    }
    if (cancel_event_ && ::WaitForSingleObject(cancel_event_, 0) == WAIT_OBJECT_0) {
      cancelled_ = true;
      return E_ABORT;
    }
    return S_OK;
  }
  STDMETHODIMP OnStopBinding(HRESULT /*result*/, LPCWSTR /*error*/) noexcept override {
    return S_OK;
  }
  STDMETHODIMP GetBindInfo(DWORD* /*flags*/, BINDINFO* /*info*/) noexcept override { return S_OK; }
  STDMETHODIMP OnDataAvailable(DWORD /*flags*/, DWORD /*size*/, FORMATETC* /*format*/,
                               STGMEDIUM* /*medium*/) noexcept override {
    return S_OK;
  }
  STDMETHODIMP OnObjectAvailable(REFIID /*iid*/, IUnknown* /*object*/) noexcept override {
    return S_OK;
  }

  // IHttpNegotiate
  STDMETHODIMP BeginningTransaction(LPCWSTR /*url*/, LPCWSTR /*headers*/, DWORD /*reserved*/,
                                    LPWSTR* additional_headers) noexcept override {
    if (additional_headers) *additional_headers = nullptr;
    return S_OK;
  }
  STDMETHODIMP OnResponse(DWORD status, LPCWSTR /*response_headers*/, LPCWSTR /*request_headers*/,
                          LPWSTR* additional_headers) noexcept override {
    if (additional_headers) *additional_headers = nullptr;
    http_status_ = status;
    return S_OK;
  }

 private:
  ~CBSCallbackImpl() {
    if (cancel_event_) ::CloseHandle(cancel_event_);
  }

  LONG references_ = 1;
  bool owner_present_ = true;
  HWND progress_window_;
  HANDLE cancel_event_;
  const std::chrono::steady_clock::time_point start_;
  std::atomic<bool> cancelled_{false};
  std::atomic<HRESULT> limit_failure_{S_OK};
  std::atomic<DWORD> http_status_{0};
};

namespace {

void RunDownload(std::unique_ptr<CDownloadThreadData> data) noexcept {
  try {
    const HRESULT initialized = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    HRESULT result = INET_E_DOWNLOAD_FAILURE;
    bool cancelled = false;
    std::wstring failure;
    // Only the web: an address from outside must not copy local files.
    if (IsWebAddress(data->url)) {
      com::ComPtr<CBSCallbackImpl> callback;
      callback.Attach(new CBSCallbackImpl(data->progress, data->cancel_event));
      result = ::URLDownloadToFileW(/*pCaller=*/nullptr, data->url.c_str(), data->path.c_str(),
                                    /*dwReserved=*/0, callback.Get());
      cancelled = callback->cancelled();
      const DWORD status = callback->http_status();
      if (FAILED(callback->limit_failure())) {
        result = callback->limit_failure();
      } else if (cancelled) {
        result = E_ABORT;
      } else if (status == 404 || status == 410) {
        result = INET_E_RESOURCE_NOT_FOUND;
      } else if (status >= 400) {
        result = INET_E_DOWNLOAD_FAILURE;
      }
    }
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
    if (SUCCEEDED(initialized)) ::CoUninitialize();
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

CPluginDownloadDialog::CPluginDownloadDialog()
    : cancel_event_(
          ::CreateEventW(nullptr, /*bManualReset=*/TRUE, /*bInitialState=*/FALSE, nullptr)) {}

CPluginDownloadDialog::~CPluginDownloadDialog() {
  if (cancel_event_) ::CloseHandle(cancel_event_);
}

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
  if (cancel_event_) ::ResetEvent(cancel_event_);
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
  data->cancel_event = Duplicate(cancel_event_);
  data->url = url_;
  data->path = path_;
  data->error_text = error_text_;
  data->success_text = success_text_;
  data->check = check_;
  com::LockModule();  // the thread's, released as its last act
  HANDLE thread = ::CreateThread(nullptr, 0, &DownloadThread, data.get(), 0, nullptr);
  if (!thread) {
    com::UnlockModule();
    ReportError(::GetLastError(), PLUGIN_ERROR_UPDATE, UPDATE_ERROR_DOWNLOAD,
                L"DownloadDialog::StartThead - URLDownloadToFile", false);
    SetText(::GetDlgItem(dialog, IDC_DOWNLOAD_STATUS), error_text_);
    return;
  }
  data.release();  // the thread owns it now
  ::CloseHandle(thread);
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
          if (self && self->cancel_event_) ::SetEvent(self->cancel_event_);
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
