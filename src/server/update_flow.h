// The module update flow: from an announced version to the running installer.
//
// The account server announces a newer version in the exchange; the settings
// keep its version ("pluginupdateversion") and the address of its Windows
// Installer package ("pluginupdateurl"). At the start of the main thread the
// user is asked, at most once every 5 days ("pluginupdatetime"), whether to
// download it; a yes (or the menu's update command) raises the process's
// update request flag, and the main thread's next pass downloads the package
// into the browser's cache folder as "veloxa.msi" with a progress dialog and,
// when the user presses its install button, starts the installer and ends the
// browser process.
//
// Downloaded code is never run unchecked: the package must carry an
// Authenticode signature whose digest is that of the package's content, with
// a clean chain to a trusted root, made by a publisher whose public key is one
// of the build's pinned keys (VELOXA_UPDATE_PUBLISHER_PINS). A package that
// fails is refused, deleted and reported (area 4,
// UPDATE_ERROR_PACKAGE_REFUSED), and the download dialog says why; nothing
// runs and the browser goes on.
//
// This file holds the portable part: the rules, the order of the steps and
// the installer's command line. The dialogs, the signature checks and
// starting processes come through UpdateShell, which the Windows module
// implements (and the tests).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veloxa {

class CPluginSettings;

// The name of the package in the browser's cache folder.
constexpr wchar_t kUpdatePackageName[] = L"veloxa.msi";
// Days between two offers of the same announcement.
constexpr double kUpdateOfferIntervalDays = 5.0;
// The download dialog's answer when the user pressed the install button.
constexpr int kDownloadDialogInstall = 222;

// What the update flow asks of the browser shell. Called on the main thread.
class UpdateShell {
 public:
  virtual ~UpdateShell() = default;
  // The update dialog: true when the user answered yes.
  virtual bool AskToUpdate(const std::wstring& announced_version,
                           const std::wstring& running_version) = 0;
  // The download dialog, downloading `url` into `package_path`: its answer
  // (kDownloadDialogInstall, or 2 for cancel).
  virtual int DownloadPackage(const std::wstring& url, const std::wstring& package_path) = 0;
  // Checks the package and starts the installer (the module's Updater).
  // False when the package was refused: nothing was started then, and the
  // refusal is reported. A package that passed but whose installer could not
  // be started counts as started (the failure is reported; the process still
  // ends, as after a successful start).
  virtual bool StartInstaller(const std::wstring& package_path) = 0;
  // Ends the process at once with exit code 0; never returns in the module.
  virtual void EndProcess() = 0;
  // Deletes a file; the result is not used (a file in use stays).
  virtual void DeleteFile(const std::wstring& path) = 0;
};

// True when the offer is due now. `now`: seconds since 1970 (-1: unknown);
// `stored`: the "pluginupdatetime" text (empty: never offered, read as now; a
// text that is no number reads as 0). Due when neither time is -1 and either
// they are equal or at least 5 days lie between `stored` and `now`.
bool IsUpdateOfferDue(int64_t now, const std::wstring& stored);

// The offer at the start of the main thread: first deletes the package a
// previous installation left in the cache folder; then, when a newer version is
// announced and the offer is due, asks the user, stores `now` (as 32 bits)
// in "pluginupdatetime" and writes the settings. True when the user said yes:
// the caller raises the update request flag.
bool OfferUpdate(CPluginSettings& settings, int64_t now, UpdateShell& shell);

// The installation, once the update request flag was taken (cleared) by the
// caller: deletes an old package, shows the download dialog and, when the
// user presses install, starts the installer, resets the tab-shared file and
// ends the process. The package stays for the installer, which may open it
// after its process started; the next start's offer removes it. Returns when
// the user cancelled or the package was refused.
void RunUpdateInstallation(CPluginSettings& settings, UpdateShell& shell);

// The installer's command line: `msiexec_path` and `package_path` each in
// double quotes, as
//   "C:\Windows\system32\msiexec.exe" /i "C:\Cache\veloxa.msi" UPDATEPLUGIN="True"
std::wstring BuildInstallerCommandLine(const std::wstring& msiexec_path,
                                       const std::wstring& package_path);

// A SHA-256 digest of a publisher's SubjectPublicKeyInfo (DER).
using PublisherPin = std::array<uint8_t, 32>;

// Reads a pin list: 64 hex digits per pin (either case), pins separated by
// ';', blanks around them ignored, empty entries skipped. False (and `pins`
// emptied) when an entry is not exactly 64 hex digits.
bool ParsePublisherPins(std::string_view text, std::vector<PublisherPin>* pins);

// The pins this module was built with (VELOXA_UPDATE_PUBLISHER_PINS). Empty
// when none are set or the setting is malformed: every package is refused.
const std::vector<PublisherPin>& BuildPublisherPins();

// True when `digest` is one of `pins`.
bool IsPinnedPublisher(const PublisherPin& digest, const std::vector<PublisherPin>& pins);

}  // namespace veloxa
