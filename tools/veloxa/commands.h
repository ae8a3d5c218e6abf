// The commands of the `veloxa` tool. Each takes its arguments (without the
// program and command names), writes its report to `out` and messages to
// `err`, and returns the exit code: 0 done, 2 bad usage or unreadable input,
// 1 when the work itself failed.
//
// Each command's set-up (the overload without services, which main() calls)
// builds the objects the run works with over the data folder the environment
// names (VELOXA_DATA_DIR): the tool's main() points that at a fresh temporary
// folder unless the user set it. The overload with them does the work; tests
// call it with their own.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "server/process_services.h"

namespace veloxa {
class CPluginSettings;
}

namespace veloxa::tool {

class ToolServices;

int RunCheck(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int RunCheck(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
             ToolServices& tool);
int RunPage(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int RunPage(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            ToolServices& tool);
// One exchange as the main process makes it, on the settings, client and
// dictionary of `services`.
int RunSync(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int RunSync(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const ProcessServices& services);

// Reads or sets "blockhttps" in the data folder of VELOXA_DATA_DIR; the
// set-up refuses with kExitUsage when that is not set, before it reads any
// settings.
int RunSettings(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int RunSettings(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                CPluginSettings& settings);

extern const char kCheckHelp[];
extern const char kPageHelp[];
extern const char kSyncHelp[];
extern const char kSettingsHelp[];

}  // namespace veloxa::tool
