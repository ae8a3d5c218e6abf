// `veloxa sync`: one exchange with the account server, as the browser
// add-on's main thread makes it, and what the answer changed.
#include <sstream>
#include <string>

#include "commands.h"
#include "persistence/plugin_settings.h"
#include "platform/http.h"
#include "platform/system.h"
#include "server/plugin_http_request.h"
#include "server/plugin_user_manager.h"
#include "tool_common.h"
#include "tool_services.h"

namespace veloxa::tool {

const char kSyncHelp[] =
    R"(usage: veloxa sync [--server HOST[:PORT]]

Makes one exchange with the account server ("/user_manager.php") as the
browser add-on's main thread does once a day: it reports the installation's
identity, state, stored error codes and pending whitelist changes, and
applies an accepted answer to the data folder (user id, update offer,
information page, dictionary, server whitelist, filter subscriptions with
their downloads). Prints the request address and what the answer changed:
  request: ADDRESS
  exchange: ok
  user id: ID | none
  update offer: VERSION stored (ADDRESS) | removed | refused ADDRESS | none
  info panel: NUMBER | none
  dictionary: version N downloaded | version N not newer | ... | none
  whitelist: N domains: DOMAIN (REASON), ... | unchanged
  filter lists: version N | unchanged
    downloaded|unchanged|download failed|refused  ADDRESS  version N  FILE

Options:
  --server HOST[:PORT]  the account server; overrides VELOXA_ACCOUNT_SERVER,
                        which otherwise replaces the build's host (port 80)
  --help                this text

The exchange works on the data folder of VELOXA_DATA_DIR, else on a fresh
temporary folder removed afterwards (set VELOXA_DATA_DIR to keep the user id
and subscriptions for the next run).
Exit codes: 0 the exchange succeeded, 1 it failed (the reason is printed: no
connection, no answer, HTTP status, over-long answer line, bad checksum,
status not OK), 2 bad usage.
)";

namespace {

using Failure = CPluginHttpRequest::Failure;
using HttpFailure = platform::HttpOutcome::Failure;

// Why the exchange failed, in words.
std::string FailureReason(const CPluginUserManager& manager) {
  // Works from the outside in: first failures of the transport, then an HTTP status other than
  // 200, then faults in the answer itself. The system's error number is added only to the reasons
  // where it tells more.
  const platform::HttpOutcome& outcome = manager.GetLastHttpOutcome();
  const std::string error = " (error " + std::to_string(outcome.error) + ")";
  if (manager.GetLastFailure() == Failure::kNotSent) {
    switch (outcome.failure) {
      case HttpFailure::kAddress:
        return "request address too long";
      case HttpFailure::kConnection:
        return "no connection" + error;
      case HttpFailure::kNoAnswer:
        return "no answer" + error;
      case HttpFailure::kWrongOrigin:
        return "answer not from the account server (X-AIDPING)";
      case HttpFailure::kRead:
        return "answer cut off" + error;
      case HttpFailure::kTooLong:
        return "answer longer than " + std::to_string(platform::kMaxHttpAnswerBytes) + " bytes";
      case HttpFailure::kTimedOut:
        // Whole seconds by integer division: a limit of 2500 ms would read as 2 seconds.
        return "no complete answer within " +
               std::to_string(platform::kAnswerLimits.deadline_ms / 1000) + " seconds" + error;
      case HttpFailure::kStopped:
        return "stopped" + error;
      // No transport failure was recorded although the request counts as not sent; the general
      // text below covers it.
      case HttpFailure::kNone:
        break;
    }
    return "not sent";
  }
  // Tested before the answer's own failures, so a 404 is reported by its status and not as a bad
  // checksum or status line.
  if (outcome.http_status != 200) return "HTTP status " + std::to_string(outcome.http_status);
  switch (manager.GetLastFailure()) {
    case Failure::kAnswerLineTooLong:
      return "answer line longer than 254 characters";
    case Failure::kAnswerChecksum:
      return "bad answer checksum";
    case Failure::kAnswerStatus:
      return "status not OK";
    default:
      return "failed";
  }
}

const char* ListState(AppliedAnswer::List state) {
  switch (state) {
    case AppliedAnswer::List::kDownloaded:
      return "downloaded";
    case AppliedAnswer::List::kDownloadFailed:
      return "download failed";
    case AppliedAnswer::List::kUnchanged:
      return "unchanged";
    case AppliedAnswer::List::kRefused:
      return "refused";
  }
  // Reached only by a value outside the enumerators above.
  return "?";
}

// Prints one line for each part of the answer, also for parts that changed nothing, so the report
// keeps its shape; only the filter lists add further lines. It reads the record of what was
// applied and changes nothing itself.
void PrintApplied(const AppliedAnswer& applied, std::ostream& out) {
  out << "user id: " << (applied.user_id.empty() ? "none" : Utf8(applied.user_id)) << "\n";

  out << "update offer: ";
  switch (applied.update) {
    case AppliedAnswer::Update::kNone:
      out << "none";
      break;
    case AppliedAnswer::Update::kStored:
      out << Utf8(applied.update_version) << " stored (" << Utf8(applied.update_url) << ")";
      break;
    case AppliedAnswer::Update::kRemoved:
      out << "removed (" << Utf8(applied.update_version) << " is this version)";
      break;
    case AppliedAnswer::Update::kRefused:
      out << Utf8(applied.update_version) << " refused: " << Utf8(applied.update_url)
          << " is not an http or https address";
      break;
  }
  out << "\n";

  // Panel number 0 stands for no panel.
  out << "info panel: " << (applied.info_panel == 0 ? "none" : std::to_string(applied.info_panel))
      << "\n";

  // Built once for the four outcomes that name a version; kNone leaves it unused.
  const std::string version = "version " + std::to_string(applied.dictionary_version);
  out << "dictionary: ";
  switch (applied.dictionary) {
    case AppliedAnswer::Dictionary::kNone:
      out << "none";
      break;
    case AppliedAnswer::Dictionary::kNotNewer:
      out << version << " not newer";
      break;
    case AppliedAnswer::Dictionary::kDownloaded:
      out << version << " downloaded";
      break;
    case AppliedAnswer::Dictionary::kFailed:
      out << version << " download failed";
      break;
    case AppliedAnswer::Dictionary::kRefused:
      out << version << " refused (not an http or https address)";
      break;
  }
  out << "\n";

  out << "whitelist: ";
  if (!applied.whitelist_replaced) {
    out << "unchanged";
  } else {
    out << applied.whitelist.size() << (applied.whitelist.size() == 1 ? " domain" : " domains");
    // The first domain follows a colon and later ones a comma: "2 domains: a (R), b (S)". An
    // emptied whitelist prints "0 domains" with no colon, which differs from "unchanged".
    const char* separator = ": ";
    for (const auto& [domain, reason] : applied.whitelist) {
      out << separator << Utf8(domain) << " (" << reason << ")";
      separator = ", ";
    }
  }
  out << "\n";

  out << "filter lists: ";
  // Both conditions are needed: lists that were handled are still printed when the set of
  // subscriptions was not replaced.
  if (!applied.filters_replaced && applied.lists.empty()) {
    out << "unchanged\n";
    return;
  }
  out << "version " << applied.filter_version << "\n";
  for (const AppliedAnswer::FilterList& list : applied.lists) {
    out << "  " << ListState(list.state) << "  " << Utf8(list.address) << "  version "
        << list.version << "  " << Utf8(list.file_name) << "\n";
  }
}

}  // namespace

// `tool` owns the services and stays alive until the inner call has returned.
int RunSync(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  ToolServices tool;
  return RunSync(args, out, err, tool.services());
}

int RunSync(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const ProcessServices& services) {
  std::string server;
  // Arguments are taken from left to right and the first one that settles the matter ends the
  // loop: a wrong option before --help is a usage error, while one after it is never looked at.
  // With --server given twice, the last value counts.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      out << kSyncHelp;
      return kExitOk;
    }
    // Errors are thrown and caught within the same iteration, so that every kind of usage error
    // prints the same prefix and hint and ends with the same exit code.
    try {
      if (arg == "--server") {
        // Gets the address of `i` so that it can move the loop past the option's value, which
        // would otherwise be read as an argument of its own.
        server = TakeValue(args, &i);
        if (!ParseAccountServerAddress(Wide(server))) {
          throw UsageError{"--server wants HOST[:PORT], not '" + server + "'"};
        }
      } else {
        // A lone "-" is reported as an unexpected argument, since an option needs at least one
        // character after the dash.
        throw UsageError{arg.size() > 1 && arg[0] == '-' ? "unknown option " + arg
                                                         : "unexpected argument '" + arg + "'"};
      }
    } catch (const UsageError& error) {
      err << "veloxa sync: " << error.message << "\n"
          << "Try 'veloxa sync --help'.\n";
      return kExitUsage;
    }
  }
  if (!server.empty()) {
    // The option is passed on through the environment, so this has to come before the exchange.
    // The variable stays set for the rest of the process.
    platform::SetEnvironmentValue(L"VELOXA_ACCOUNT_SERVER", Wide(server));
  } else {
    const std::wstring configured = platform::GetEnvironmentValue(L"VELOXA_ACCOUNT_SERVER");
    // Only looked at when no --server was given, so a malformed variable does no harm beside a
    // valid option. An unset variable is accepted and leaves the choice of host to the code that
    // reads it.
    if (!configured.empty() && !ParseAccountServerAddress(configured)) {
      err << "veloxa sync: VELOXA_ACCOUNT_SERVER wants HOST[:PORT], not '" << Utf8(configured)
          << "'\n";
      return kExitUsage;
    }
  }

  // This process plays the main process and its main thread.
  services.settings->SetMainProcessId();
  // Both ids are stored before the user manager is created, so that it finds this thread in its
  // role from the start.
  services.settings->SetMainThreadId();

  // One manager serves the whole run: the request text, the failure and the answer are all read
  // back from it after Exchange().
  CPluginUserManager manager(services);
  const bool ok = manager.Exchange();
  const AccountServerAddress address = GetAccountServerAddress();
  const std::wstring scheme = address.port == 443 ? L"https://" : L"http://";
  // Printed before the result is looked at, so a failed exchange also shows which address was
  // asked.
  out << "request: " << Utf8(scheme + address.Authority() + manager.GetLastRequest()) << "\n";
  if (!ok) {
    // The reason goes to both streams: to `out` as part of the report, to `err` for a caller who
    // reads only errors.
    out << "exchange: failed: " << FailureReason(manager) << "\n";
    err << "veloxa sync: the exchange failed: " << FailureReason(manager) << "\n";
    return kExitFailure;
  }
  out << "exchange: ok\n";
  // Runs only after a successful exchange, since it applies the answer that Exchange() received. A
  // list or dictionary that could not be downloaded appears in the report but leaves the exit code
  // at success.
  PrintApplied(manager.ApplyAnswer(), out);
  return kExitOk;
}

}  // namespace veloxa::tool
