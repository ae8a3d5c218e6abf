// veloxa: the Veloxa add-on's filter engine, request verdict and element
// hiding on the command line.
//
//   veloxa check ...   verdicts for request addresses
//   veloxa page ...    what the add-on does to one page
//   veloxa sync ...    one exchange with the account server
//   veloxa settings .. reads or sets a user setting in VELOXA_DATA_DIR
//
// The add-on keeps per-user state in a data folder (settings, whitelist,
// change counters). So that a run never touches the user's own folder, the
// tool points VELOXA_DATA_DIR and VELOXA_CACHE_DIR at a fresh temporary folder
// for the run and removes it afterwards; a folder the user names in those
// variables is used as it is.
#include <stdlib.h>  // mkdtemp

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "platform/system.h"
#include "tool_common.h"

namespace {

constexpr char kHelp[] =
    R"(usage: veloxa COMMAND [OPTIONS]

Commands:
  check   the request verdict for addresses, with the deciding filter
  page    loads a page in a simulated browser tab and reports the blocked
          requests and hidden elements
  sync    makes one exchange with the account server and applies its answer
  settings
          reads or sets a setting (blockhttps) in the data folder of
          VELOXA_DATA_DIR
Run 'veloxa COMMAND --help' for the options of a command.

Without --list the built-in default filter list is used. Each run works in a
fresh temporary data folder (removed at the end) unless VELOXA_DATA_DIR is set;
'settings' works only on the folder VELOXA_DATA_DIR names.
)";

// A temporary folder for the run's data and cache folders, removed when done.
class RunFolders {
 public:
  RunFolders() {
    const bool have_data = !veloxa::platform::GetEnvironmentValue(L"VELOXA_DATA_DIR").empty();
    const bool have_cache = !veloxa::platform::GetEnvironmentValue(L"VELOXA_CACHE_DIR").empty();
    if (have_data && have_cache) return;
    std::error_code error;
    std::string pattern = (std::filesystem::temp_directory_path(error) / "veloxa-XXXXXX").string();
    if (error || !mkdtemp(pattern.data())) return;
    root_ = pattern;
    const std::filesystem::path data = root_ / "data";
    const std::filesystem::path cache = root_ / "cache";
    std::filesystem::create_directory(data, error);
    std::filesystem::create_directory(cache, error);
    if (!have_data) {
      veloxa::platform::SetEnvironmentValue(L"VELOXA_DATA_DIR", veloxa::tool::Wide(data.string()));
    }
    if (!have_cache) {
      veloxa::platform::SetEnvironmentValue(L"VELOXA_CACHE_DIR",
                                            veloxa::tool::Wide(cache.string()));
    }
  }
  ~RunFolders() {
    std::error_code error;
    if (!root_.empty()) std::filesystem::remove_all(root_, error);
  }
  bool ok() const {
    return !root_.empty() || (!veloxa::platform::GetEnvironmentValue(L"VELOXA_DATA_DIR").empty() &&
                              !veloxa::platform::GetEnvironmentValue(L"VELOXA_CACHE_DIR").empty());
  }

 private:
  std::filesystem::path root_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << kHelp;
    return veloxa::tool::kExitUsage;
  }
  const std::string command = args.front();
  args.erase(args.begin());
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kHelp;
    return veloxa::tool::kExitOk;
  }
  if (command == "settings") {
    // The user's own data folder, never a temporary one.
    const int result = veloxa::tool::RunSettings(args, std::cout, std::cerr);
    std::cout.flush();
    return result;
  }
  if (command != "check" && command != "page" && command != "sync") {
    std::cerr << "veloxa: unknown command '" << command << "'\n" << kHelp;
    return veloxa::tool::kExitUsage;
  }
  int result = veloxa::tool::kExitFailure;
  {
    RunFolders folders;
    if (!folders.ok()) {
      std::cerr << "veloxa: cannot create a temporary data folder\n";
      return veloxa::tool::kExitFailure;
    }
    if (command == "check") {
      result = veloxa::tool::RunCheck(args, std::cout, std::cerr);
    } else if (command == "page") {
      result = veloxa::tool::RunPage(args, std::cout, std::cerr);
    } else {
      result = veloxa::tool::RunSync(args, std::cout, std::cerr);
    }
    std::cout.flush();
  }
  return result;
}
