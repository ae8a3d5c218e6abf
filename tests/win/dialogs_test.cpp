// The update dialogs as the user sees them: each runs modally on a thread of
// its own (as on the main thread of the module) while the test reads its
// texts and presses its buttons from outside. The download dialog downloads
// from a real HTTP server on 127.0.0.1 through Wine's urlmon.
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "browser/update_dialogs_win.h"
#include "interception/com_server.h"
#include "persistence/plugin_dictionary.h"
#include "platform/error_report.h"
#include "platform/files.h"
#include "platform/text.h"
#include "resource.h"
#include "support/http_server.h"
#include "support/test_support.h"

namespace veloxa {
namespace {

using testing::HttpResponse;
using testing::LocalHttpServer;

constexpr uint32_t kWaitMilliseconds = 20000;

// Polls `condition` every 10 ms for at most kWaitMilliseconds.
bool WaitFor(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMilliseconds);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    ::Sleep(10);
  }
  return condition();
}

std::wstring WindowText(HWND window) {
  wchar_t text[512] = {};
  ::GetWindowTextW(window, text, 512);
  return text;
}

// A modal dialog shown on a thread of its own.
class ModalDialog {
 public:
  explicit ModalDialog(std::function<INT_PTR()> show) {
    std::promise<DWORD> thread_id;
    std::future<DWORD> id = thread_id.get_future();
    thread_ = std::thread([this, show, &thread_id] {
      thread_id.set_value(::GetCurrentThreadId());
      result_ = show();
      done_ = true;
    });
    thread_id_ = id.get();
  }
  ~ModalDialog() {
    if (HWND dialog = FindWindow()) ::PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    thread_.join();
  }

  // The dialog window once it is shown; null when none appeared in time.
  HWND Window() {
    HWND found = nullptr;
    WaitFor([&] { return (found = FindWindow()) != nullptr || done_; });
    return found;
  }
  // Presses the button `id` as a click does.
  void Press(int id) {
    HWND dialog = Window();
    ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(dialog, id)));
  }
  // Sends a key to the dialog as its message loop receives one.
  void Key(WPARAM key) {
    HWND dialog = Window();
    HWND focus = nullptr;
    GUITHREADINFO info{};
    info.cbSize = sizeof(info);
    if (::GetGUIThreadInfo(thread_id_, &info)) focus = info.hwndFocus;
    ::PostMessageW(focus ? focus : dialog, WM_KEYDOWN, key, 0);
  }
  // Waits for the dialog to end; its answer, or -100 when it did not end.
  INT_PTR Result() {
    if (!WaitFor([this] { return done_.load(); })) return -100;
    return result_;
  }
  bool done() const { return done_; }

 private:
  HWND FindWindow() {
    HWND found = nullptr;
    ::EnumThreadWindows(thread_id_, &TakeVisibleDialog, reinterpret_cast<LPARAM>(&found));
    return found;
  }
  // Stores the first visible dialog box of the thread in *found.
  static BOOL CALLBACK TakeVisibleDialog(HWND window, LPARAM found) {
    wchar_t name[32] = {};
    ::GetClassNameW(window, name, 32);
    if (std::wstring(name) != L"#32770" || !::IsWindowVisible(window)) return TRUE;
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
  }

  std::thread thread_;
  DWORD thread_id_ = 0;
  std::atomic<bool> done_{false};
  INT_PTR result_ = -1;
};

// The queued reports' "%2.2d%2.2d" keys of the update installation (area
// 4); the others are taken too.
std::vector<std::wstring> TakeUpdateReportKeys() {
  std::vector<std::wstring> keys;
  ErrorRecord record;
  while (TakePendingError(&record)) {
    if (record.area == PLUGIN_ERROR_UPDATE)
      keys.push_back(FormatErrorKey(record.area, record.code));
  }
  return keys;
}

// The user's data as the installer leaves it: the dictionary with its
// English texts.
class InstalledDictionary : public ::testing::Environment {
 public:
  void SetUp() override { CPluginDictionary::GetInstance(/*force_create=*/true)->Create(true); }
};
const auto* const kDictionary = ::testing::AddGlobalTestEnvironment(new InstalledDictionary);

TEST(UpdateDialogTest, ShowsTheDictionaryTextsAndAnswersYesOrNo) {
  struct Case {
    const char* name;
    std::function<void(ModalDialog&)> answer;
    INT_PTR expected;
  };
  const Case kCases[] = {
      {"Yes", [](ModalDialog& d) { d.Press(IDOK); }, IDOK},
      {"No", [](ModalDialog& d) { d.Press(IDCANCEL); }, IDCANCEL},
      {"Escape", [](ModalDialog& d) { d.Key(VK_ESCAPE); }, IDCANCEL},
      {"Enter", [](ModalDialog& d) { d.Key(VK_RETURN); }, IDOK},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CUpdateDialog update;
    update.SetVersions(L"1.0.0", L"0.8.8");
    ModalDialog dialog([&] { return update.DoModal(::GetDesktopWindow()); });
    HWND window = dialog.Window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(WindowText(window), L"Update Veloxa");
    EXPECT_EQ(WindowText(::GetDlgItem(window, IDC_UPDATE_NEW_VERSION)),
              L"A new version of Veloxa is available");
    EXPECT_EQ(WindowText(::GetDlgItem(window, IDC_UPDATE_DO_YOU_WISH)),
              L"Do you wish to download it now?");
    EXPECT_EQ(WindowText(::GetDlgItem(window, IDOK)), L"Yes");
    EXPECT_EQ(WindowText(::GetDlgItem(window, IDCANCEL)), L"No");
    c.answer(dialog);
    EXPECT_EQ(dialog.Result(), c.expected);
  }
}

class DownloadDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TakeUpdateReportKeys();
    // Wine's urlmon would send loopback requests to a proxy named here.
    for (const wchar_t* name : {L"http_proxy", L"HTTP_PROXY", L"https_proxy", L"HTTPS_PROXY"}) {
      ::SetEnvironmentVariableW(name, nullptr);
    }
  }

  // The dialog's status line, install button and progress bar.
  static std::wstring Status(HWND dialog) {
    return WindowText(::GetDlgItem(dialog, IDC_DOWNLOAD_STATUS));
  }
  static bool InstallEnabled(HWND dialog) {
    return ::IsWindowEnabled(::GetDlgItem(dialog, IDC_DOWNLOAD_INSTALL)) != FALSE;
  }
  static int Position(HWND dialog) {
    return static_cast<int>(
        ::SendMessageW(::GetDlgItem(dialog, IDC_DOWNLOAD_PROGRESS), PBM_GETPOS, 0, 0));
  }

  testing::TempFolder folder_;
  LocalHttpServer server_;
};

constexpr wchar_t kSuccessText[] =
    L"If you choose to update Veloxa, your Internet Explorer will close before installation";
constexpr wchar_t kErrorText[] = L"Error downloading installer";

TEST_F(DownloadDialogTest, ACompleteDownloadEnablesInstallAndFillsTheBar) {
  const std::string package(200000, 'p');
  server_.Serve("/veloxa.msi", {200, package});
  server_.Serve("/no-length.msi",
                HttpResponse(200, package, /*send_length=*/false).Slow(20000, 30));
  struct Case {
    const char* name;
    const char* path;
  };
  const Case kCases[] = {{"with a length", "/veloxa.msi"}, {"without a length", "/no-length.msi"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::wstring target = folder_.File(L"veloxa.msi");
    platform::RemoveFile(target);
    CPluginDownloadDialog download;
    download.SetDownload(server_.Url(c.path), target);
    ModalDialog dialog([&] { return download.DoModal(::GetDesktopWindow()); });
    HWND window = dialog.Window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(WindowText(window), L"Download Veloxa");
    EXPECT_EQ(WindowText(::GetDlgItem(window, IDC_DOWNLOAD_INSTALL)), L"Update");
    EXPECT_EQ(WindowText(::GetDlgItem(window, IDCANCEL)), L"Cancel");
    // Without a length the bar cannot move until the end.
    std::vector<int> positions;
    ASSERT_TRUE(WaitFor([&] {
      positions.push_back(Position(window));
      return InstallEnabled(window) && Position(window) == 100;
    }));
    EXPECT_EQ(Status(window), kSuccessText);
    if (std::string(c.path) == "/no-length.msi") {
      for (size_t i = 0; i + 1 < positions.size(); ++i) {
        EXPECT_TRUE(positions[i] == 0 || positions[i] == 100) << positions[i];
      }
    }
    dialog.Press(IDC_DOWNLOAD_INSTALL);
    EXPECT_EQ(dialog.Result(), IDC_DOWNLOAD_INSTALL);
    std::string bytes;
    ASSERT_EQ(platform::ReadWholeFile(target, &bytes), 0u);
    EXPECT_EQ(bytes == package, true);
    EXPECT_EQ(TakeUpdateReportKeys(), std::vector<std::wstring>{});
  }
}

TEST_F(DownloadDialogTest, AFailedDownloadShowsTheErrorAndLeavesOnlyCancel) {
  server_.Serve("/error.msi", {500, "<html>server error</html>"});
  struct Case {
    const char* name;
    std::wstring url;
  };
  const Case kCases[] = {
      {"not found", server_.Url("/missing.msi")},
      {"server error", server_.Url("/error.msi")},
      {"connection refused",
       L"http://127.0.0.1:" + std::to_wstring(testing::ClosedLocalPort()) + L"/veloxa.msi"},
      {"not a web address", L"file:///C:/windows/win.ini"},
      {"no address", L""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::wstring target = folder_.File(L"veloxa.msi");
    CPluginDownloadDialog download;
    download.SetDownload(c.url, target);
    ModalDialog dialog([&] { return download.DoModal(::GetDesktopWindow()); });
    HWND window = dialog.Window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(WaitFor([&] { return Status(window) == kErrorText; }));
    EXPECT_FALSE(InstallEnabled(window));
    EXPECT_EQ(TakeUpdateReportKeys(), std::vector<std::wstring>{L"0402"});
    // The install button does nothing while inactive; only Cancel ends it.
    dialog.Press(IDC_DOWNLOAD_INSTALL);
    ::Sleep(50);
    EXPECT_FALSE(dialog.done());
    dialog.Press(IDCANCEL);
    EXPECT_EQ(dialog.Result(), IDCANCEL);
    EXPECT_FALSE(platform::FileExists(target));
  }
}

// A refused package closed the dialog without a word: the user saw nothing.
TEST_F(DownloadDialogTest, ARefusedPackageIsNamedInTheDialogAndDeleted) {
  const std::string package(100000, 'p');
  server_.Serve("/veloxa.msi", {200, package});
  struct Case {
    const char* name;
    uint32_t error;  // the check's answer
    const wchar_t* failure;
    std::wstring status;
  };
  const Case kCases[] = {
      {"refused", 0x80096010, L"digest",
       L"The download is not an unchanged package of Veloxa's publisher and was deleted (digest)"},
      {"accepted", 0, L"", kSuccessText},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TakeUpdateReportKeys();
    const std::wstring target = folder_.File(L"veloxa.msi");
    std::atomic<bool> checked_whole_package{false};
    CPluginDownloadDialog download;
    download.SetDownload(server_.Url("/veloxa.msi"), target);
    download.SetPackageCheck([&](const std::wstring& path, std::wstring* failure) {
      std::string bytes;
      checked_whole_package =
          path == target && platform::ReadWholeFile(path, &bytes) == 0 && bytes == package;
      *failure = c.failure;
      return c.error;
    });
    ModalDialog dialog([&] { return download.DoModal(::GetDesktopWindow()); });
    HWND window = dialog.Window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(WaitFor([&] { return Status(window) == c.status; })) << Status(window);
    EXPECT_TRUE(checked_whole_package);
    EXPECT_EQ(InstallEnabled(window), c.error == 0);
    EXPECT_EQ(platform::FileExists(target), c.error == 0);
    EXPECT_EQ(TakeUpdateReportKeys(),
              c.error ? std::vector<std::wstring>{L"0403"} : std::vector<std::wstring>{});
    dialog.Press(c.error ? IDCANCEL : IDC_DOWNLOAD_INSTALL);
    EXPECT_EQ(dialog.Result(), c.error ? IDCANCEL : IDC_DOWNLOAD_INSTALL);
    platform::RemoveFile(target);
  }
}

TEST_F(DownloadDialogTest, CancelClosesAtOnceAndStopsTheDownload) {
  // 400 pieces of 1 KiB, one every 50 ms: 20 seconds when taken to the end.
  server_.Serve("/slow.msi", HttpResponse(200, std::string(400 * 1024, 's')).Slow(1024, 50));
  const std::wstring target = folder_.File(L"veloxa.msi");
  CPluginDownloadDialog download;
  download.SetDownload(server_.Url("/slow.msi"), target);
  ModalDialog dialog([&] { return download.DoModal(::GetDesktopWindow()); });
  HWND window = dialog.Window();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(WaitFor([&] { return Position(window) > 0; }));

  dialog.Press(IDCANCEL);
  EXPECT_EQ(dialog.Result(), IDCANCEL);
  EXPECT_FALSE(::IsWindow(window));
  // The download itself stops: the server sees its client go away long
  // before the body's end, and nothing is left in the target.
  EXPECT_TRUE(WaitFor([&] { return server_.CutResponses() == 1; }));
  EXPECT_FALSE(platform::FileExists(target));
  // A cancel is the user's choice, not a failure to report.
  EXPECT_EQ(TakeUpdateReportKeys(), std::vector<std::wstring>{});
}

// The download thread held no count of the module's lock count: after Cancel
// it could still be inside the download while the module answered that it
// could be unloaded.
TEST_F(DownloadDialogTest, TheDownloadThreadHoldsTheModuleUntilCancelEndsIt) {
  // 100 pieces of 16 bytes, one every 200 ms: 20 seconds when taken to the end.
  server_.Serve("/dribble.msi", HttpResponse(200, std::string(1600, 'd')).Slow(16, 200));
  const std::wstring target = folder_.File(L"veloxa.msi");
  const long unlocked = com::ModuleLockCount();
  CPluginDownloadDialog download;
  download.SetDownload(server_.Url("/dribble.msi"), target);
  ModalDialog dialog([&] { return download.DoModal(::GetDesktopWindow()); });
  HWND window = dialog.Window();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(WaitFor([&] { return Position(window) > 0; }));
  EXPECT_EQ(com::ModuleLockCount(), unlocked + 1) << "the running thread holds the module";

  const auto cancelled = std::chrono::steady_clock::now();
  dialog.Press(IDCANCEL);
  EXPECT_EQ(dialog.Result(), IDCANCEL);
  ASSERT_TRUE(WaitFor([&] { return com::ModuleLockCount() == unlocked; }));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - cancelled);
  EXPECT_LT(took.count(), 5000) << "the thread ended long before the body's end";
  EXPECT_TRUE(WaitFor([&] { return server_.CutResponses() == 1; }));
  EXPECT_FALSE(platform::FileExists(target));
}

// Against a server that took the request and then sent nothing, Cancel
// closed the dialog but the download thread waited on, for as long as the
// download stack's own time-outs let it, since only arriving data was
// checked.
TEST_F(DownloadDialogTest, CancelEndsTheDownloadThreadWhileTheServerIsSilent) {
  // The server's thread lets go when the test ends, however it ends; the
  // flags outlive this frame, since that thread may look once more after it.
  const auto release = std::make_shared<std::atomic<bool>>(false);
  struct Release {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Release() { *flag = true; }
  } const released{release};
  const auto asked = std::make_shared<std::atomic<bool>>(false);
  server_.Handle("/silent.msi", [release, asked](const testing::HttpRequest&) {
    *asked = true;
    while (!*release) ::Sleep(20);
    return HttpResponse().NoAnswer();
  });
  const std::wstring target = folder_.File(L"veloxa.msi");
  const long unlocked = com::ModuleLockCount();
  CPluginDownloadDialog download;
  download.SetDownload(server_.Url("/silent.msi"), target);
  ModalDialog dialog([&] { return download.DoModal(::GetDesktopWindow()); });
  ASSERT_NE(dialog.Window(), nullptr);
  ASSERT_TRUE(WaitFor([&] { return asked->load(); }));
  ::Sleep(300);  // the download waits for an answer
  ASSERT_EQ(com::ModuleLockCount(), unlocked + 1) << "the download thread runs";

  const auto cancelled = std::chrono::steady_clock::now();
  dialog.Press(IDCANCEL);
  EXPECT_EQ(dialog.Result(), IDCANCEL);
  ASSERT_TRUE(WaitFor([&] { return com::ModuleLockCount() == unlocked; }));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - cancelled);
  std::printf("[ figures  ] silent server: the download thread ended %lld ms after Cancel\n",
              static_cast<long long>(took.count()));
  EXPECT_LT(took.count(), 1000);
  EXPECT_FALSE(platform::FileExists(target));
  EXPECT_EQ(TakeUpdateReportKeys(), std::vector<std::wstring>{});
}

}  // namespace
}  // namespace veloxa
