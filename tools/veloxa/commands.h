// The commands of the `veloxa` tool. Each takes its arguments (without the
// program and command names), writes its report to `out` and messages to
// `err`, and returns the exit code: 0 done, 2 bad usage or unreadable input,
// 1 when the work itself failed.
//
// A command works on the process's filter manager, settings and thread
// registry, in the data folder the environment names (VELOXA_DATA_DIR); the
// tool's main() points that at a fresh temporary folder unless the user set
// it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace veloxa {
class CPluginSettings;
}

namespace veloxa::tool {

int RunCheck(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int RunPage(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// `settings` null: the process's settings (CPluginSettings::GetInstance());
// tests pass their own.
int RunSync(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            CPluginSettings* settings = nullptr);

// Reads or sets "blockhttps" in the data folder of VELOXA_DATA_DIR (refused
// with kExitUsage when it is not set and `settings` is null).
int RunSettings(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                CPluginSettings* settings = nullptr);

extern const char kCheckHelp[];
extern const char kPageHelp[];
extern const char kSyncHelp[];
extern const char kSettingsHelp[];

}  // namespace veloxa::tool
