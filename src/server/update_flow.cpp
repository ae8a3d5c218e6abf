/*
 * Takes an announced version from the question to the user, through download and installer start,
 * to the end of the process. Dialogs, file deletion and process work go through the UpdateShell
 * passed in. The offer and the installation are separate calls that share the settings and the
 * temp path of kUpdatePackageName; the caller carries the yes from one to the other. The pin
 * functions stand apart from this sequence: they turn a text list into digests and look one digest
 * up among them.
 */
#include "server/update_flow.h"

#include "build_config.h"
#include "persistence/plugin_ini_file.h"
#include "persistence/plugin_settings.h"

namespace veloxa {
namespace {

constexpr double kSecondsPerDay = 86400.0;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool IsUpdateOfferDue(int64_t now, const std::wstring& stored) {
  // An empty text is read as now, so the equality below makes a first offer due at once. With now
  // at 1000000 and 568000 stored, 432000 seconds lie between them, exactly 5 days, and the offer
  // is due.
  const int64_t last = stored.empty() ? now : static_cast<int64_t>(ParseIniNumber(stored));
  if (now == -1 || last == -1) return false;
  if (now == last) return true;
  return static_cast<double>(now - last) / kSecondsPerDay >= kUpdateOfferIntervalDays;
}

bool OfferUpdate(CPluginSettings& settings, int64_t now, UpdateShell& shell) {
  // A package an installer started from before this start is done with.
  shell.DeleteFile(settings.GetTempPath(kUpdatePackageName));
  if (!settings.IsPluginUpdateAvailable()) return false;
  if (!IsUpdateOfferDue(now, settings.GetString(SETTING_PLUGIN_UPDATE_TIME))) return false;
  const bool yes =
      shell.AskToUpdate(settings.GetString(SETTING_PLUGIN_UPDATE_VERSION), config::kModuleVersion);
  // Stored after a no as well as a yes, so either answer starts the interval anew.
  settings.SetValue(SETTING_PLUGIN_UPDATE_TIME, static_cast<int32_t>(now));
  settings.Write();
  return yes;
}

void RunUpdateInstallation(CPluginSettings& settings, UpdateShell& shell) {
  const std::wstring url = settings.GetString(SETTING_PLUGIN_UPDATE_URL);
  const std::wstring package = settings.GetTempPath(kUpdatePackageName);
  shell.DeleteFile(package);
  if (shell.DownloadPackage(url, package) != kDownloadDialogInstall) return;
  if (!shell.StartInstaller(package)) {
    // Refused: the package goes, the browser stays.
    shell.DeleteFile(package);
    return;
  }
  // The package stays: the installer may not have opened it yet when its
  // process starts. The next start's offer removes it.
  settings.ResetTab();
  // Must stay last: in the module it does not return, so the tab reset has to come before it.
  shell.EndProcess();
}

std::wstring BuildInstallerCommandLine(const std::wstring& msiexec_path,
                                       const std::wstring& package_path) {
  return L"\"" + msiexec_path + L"\" /i \"" + package_path + L"\" UPDATEPLUGIN=\"True\"";
}

bool ParsePublisherPins(std::string_view text, std::vector<PublisherPin>* pins) {
  pins->clear();
  while (true) {
    const size_t end = text.find(';');
    const std::string_view entry = TrimBlanks(text.substr(0, end));
    if (!entry.empty()) {
      // Two digits for each of the 32 bytes. One bad entry also drops the pins read before it, so
      // a caller never works with part of a list.
      if (entry.size() != 64) {
        pins->clear();
        return false;
      }
      PublisherPin pin{};
      for (size_t i = 0; i < pin.size(); ++i) {
        const int high = HexDigit(entry[2 * i]);
        const int low = HexDigit(entry[2 * i + 1]);
        if (high < 0 || low < 0) {
          pins->clear();
          return false;
        }
        // The digits "a3" give 10 << 4 | 3, the byte 0xA3.
        pin[i] = static_cast<uint8_t>(high << 4 | low);
      }
      pins->push_back(pin);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return true;
}

const std::vector<PublisherPin>& BuildPublisherPins() {
  // Parsed once, at the first call, and never freed, so the returned reference stays valid until
  // the process ends. A failed parse leaves the list empty.
  static const std::vector<PublisherPin>* pins = [] {
    auto* parsed = new std::vector<PublisherPin>;
    ParsePublisherPins(config::kUpdatePublisherPins, parsed);
    return parsed;
  }();
  return *pins;
}

bool IsPinnedPublisher(const PublisherPin& digest, const std::vector<PublisherPin>& pins) {
  for (const PublisherPin& pin : pins) {
    if (pin == digest) return true;
  }
  return false;
}

}  // namespace veloxa
