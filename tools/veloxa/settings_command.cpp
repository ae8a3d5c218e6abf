// `veloxa settings`: reads or sets a user setting in the data folder the
// browser add-on uses, through the add-on's own settings store, so that the
// file keeps its checksum and every browser process reloads it.
#include <optional>
#include <string>

#include "commands.h"
#include "persistence/plugin_settings.h"
#include "platform/system.h"
#include "platform/text.h"
#include "tool_common.h"

namespace veloxa::tool {

const char kSettingsHelp[] =
    R"(usage: veloxa settings blockhttps [on|off]

Reads or sets a setting of the browser add-on in the data folder of
VELOXA_DATA_DIR (settings.ini in its "Veloxa" folder), as the add-on's plugin
menu does: the file is written under the add-on's lock with a valid
checksum, and every running browser process reloads it.

Settings:
  blockhttps  on: "https" requests are examined as well as "http" ones; off
              (the default): "http" only. A browser process reads it when it
              registers its handler (its first window or tab while blocking
              is on, or when the menu item is switched).

Without on|off the current value is printed; with it, the new one:
  blockhttps on|off

Options:
  --help  this text

VELOXA_DATA_DIR must name the data folder's base: this command never works on
a temporary one.
Exit codes: 0 done, 1 settings.ini could not be written, 2 bad usage.
)";

namespace {

// Prints the help or refuses bad usage; the exit code then, else nothing.
std::optional<int> HelpOrUsageError(const std::vector<std::string>& args, std::ostream& out,
                                    std::ostream& err) {
  // Help is looked for before anything is checked, so it wins at any position, even beside wrong
  // arguments.
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      out << kSettingsHelp;
      return kExitOk;
    }
  }
  // The test for no arguments comes first because the later ones read args[0]; likewise args[1] is
  // read only when there are two.
  if (args.empty() || args.size() > 2 || args[0] != "blockhttps" ||
      (args.size() == 2 && args[1] != "on" && args[1] != "off")) {
    err << "veloxa settings: expected 'blockhttps [on|off]'\n" << kSettingsHelp;
    return kExitUsage;
  }
  return std::nullopt;
}

}  // namespace

int RunSettings(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Arguments are checked before the environment, so --help works without VELOXA_DATA_DIR. The
  // variable in turn is checked before the settings store is created.
  if (const std::optional<int> done = HelpOrUsageError(args, out, err)) return *done;
  if (platform::GetEnvironmentValue(L"VELOXA_DATA_DIR").empty()) {
    err << "veloxa settings: set VELOXA_DATA_DIR to the data folder's base\n";
    return kExitUsage;
  }
  CPluginSettings settings;
  return RunSettings(args, out, err, settings);
}

int RunSettings(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                CPluginSettings& settings) {
  // Checked again because this overload can be called directly with a store. After the overload
  // above, the same arguments pass here a second time without printing anything.
  if (const std::optional<int> done = HelpOrUsageError(args, out, err)) return *done;
  if (args.size() == 2) {
    // SetBool is followed by Write, and a failed Write returns before the value is printed, so a
    // new value appears in the output only after a successful write.
    settings.SetBool(SETTING_BLOCK_HTTPS, args[1] == "on");
    if (!settings.Write()) {
      err << "veloxa settings: cannot write "
          << platform::WideToUtf8(settings.GetDataPath(L"settings.ini")) << "\n";
      return kExitFailure;
    }
  }
  // Printed from the store and not from the argument, so reading and setting share this line. A
  // setting without a value counts as off.
  out << "blockhttps " << (settings.GetBool(SETTING_BLOCK_HTTPS, false) ? "on" : "off") << "\n";
  return kExitOk;
}

}  // namespace veloxa::tool
