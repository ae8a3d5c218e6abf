/*
 * Gives the update flow its Windows side. A shell object without state supplies the dialogs, the
 * installer start, the process end and the file deletion, while OfferUpdate and
 * RunUpdateInstallation decide when each is used. Both entry points build a fresh shell for one
 * call, so the shell carries nothing from an offer to a later installation.
 */
#include "browser/plugin_update_win.h"

#include <windows.h>

#include "browser/update_dialogs_win.h"
#include "browser/update_package_win.h"
#include "persistence/plugin_settings.h"
#include "server/main_thread.h"
#include "server/update_flow.h"

namespace veloxa {
namespace {

// How long the installer gets to open the package before this process lets
// it go.
constexpr uint32_t kInstallerOpenMilliseconds = 30000;

class ModuleUpdateShell final : public UpdateShell {
 public:
  bool AskToUpdate(const std::wstring& announced, const std::wstring& running) override {
    CUpdateDialog dialog;
    dialog.SetVersions(announced, running);
    // DoModal blocks until the dialog closes; every result other than IDOK counts as a no.
    return dialog.DoModal(::GetDesktopWindow()) == IDOK;
  }
  int DownloadPackage(const std::wstring& url, const std::wstring& package_path) override {
    CPluginDownloadDialog dialog;
    dialog.SetDownload(url, package_path);
    // A refused package is named in the dialog, before anyone presses install.
    dialog.SetPackageCheck([](const std::wstring& path, std::wstring* failure) {
      // This object lives only for the check, against the same publisher pins that Updater passes
      // when it starts the installer from the path.
      UpdatePackage package;
      return package.Open(path, BuildPublisherPins(), failure);
    });
    return static_cast<int>(dialog.DoModal(::GetDesktopWindow()));
  }
  bool StartInstaller(const std::wstring& package_path) override { return Updater(package_path); }
  void EndProcess() override { ::ExitProcess(0); }
  void DeleteFile(const std::wstring& path) override { ::DeleteFileW(path.c_str()); }
};

}  // namespace

bool Updater(const std::wstring& package_path) {
  return StartUpdateInstaller(package_path, BuildPublisherPins(), kInstallerOpenMilliseconds,
                              nullptr);
}

bool OfferPluginUpdate(CPluginSettings& settings) {
  ModuleUpdateShell shell;
  return OfferUpdate(settings, SystemMainThreadClock().GetTime(), shell);
}

void RunPluginUpdate(CPluginSettings& settings) {
  ModuleUpdateShell shell;
  RunUpdateInstallation(settings, shell);
}

}  // namespace veloxa
