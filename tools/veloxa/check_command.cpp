// `veloxa check`: the request verdict for addresses, with the filter that
// decided each one.
#include <optional>

#include "check_command.h"

#include "commands.h"
#include "filter/filter_manager.h"
#include "filter/url_helpers.h"
#include "simulated_browser.h"
#include "tool_common.h"
#include "tool_services.h"

namespace veloxa::tool {

const char kCheckHelp[] =
    R"(usage: veloxa check [--list FILE]... [--page URL] [--type TYPE|auto] [--json] URL...
       veloxa check [--list FILE]... --stats [--json] [URL...]

Prints the verdict of the request verdict for each URL, one line each:
  blocked<TAB>URL<TAB>FILTER
  allowed<TAB>URL
  allowed<TAB>URL<TAB>exception FILTER    (an exception filter won)
  allowed<TAB>URL<TAB>whitelisted page    (blocking is off on the page)

Options:
  --list FILE   a filter list (UTF-8, or else 8-bit ANSI text); repeat for
                more, read in the order given. Without --list the built-in
                default list is used.
  --page URL    the address of the page that makes the requests; its domain
                decides domain and third-party options. Default: no page.
  --type TYPE   the request's content type, by the option names of the filter
                syntax (script, image, stylesheet, object, subdocument,
                document, background, xmlhttprequest, object-subrequest,
                other), or auto (default): derived from the address as the
                browser add-on does (".gif" image, ".js" script, ...).
                popup: URL is a new window that the page opens; the
                verdict is the add-on's for such windows (only "$popup"
                filters refuse one).
  --stats       first, what the engine made of each list's lines:
                  LIST<TAB>lines N<TAB>used N<TAB>dropped N
                  LIST<TAB>dropped N<TAB>REASON    (one per reason, most first)
                filter lines are those neither blank nor "!" comments nor
                "[...]" headers; URLs are then optional
  --json        one JSON object: {"page": ..., "results": [{"url", "verdict",
                "content_type", "filter", "exception", "whitelisted_page"}]},
                with --stats also "lists": [{"list", "lines", "used",
                "dropped": [{"reason", "lines"}]}]
  --help        this text

Addresses are percent-decoded before matching, as the browser add-on does.
The run uses a fresh temporary data folder unless VELOXA_DATA_DIR is set.
Exit codes: 0 done, 2 bad usage or unreadable list.
)";

namespace {

// The parsed command line. A present page is never empty text, so an absent one is the only form
// of "no page".
struct CheckOptions {
  std::vector<std::string> lists;
  std::optional<std::string> page;
  std::optional<uint32_t> type;  // empty: auto
  bool json = false;
  bool stats = false;
  std::vector<std::string> urls;
};

// Reads the arguments from left to right and throws UsageError at the first one it cannot use.
// TakeValue gets the address of the index because an option's value is the argument after it.
// Lists and URLs keep their given order.
CheckOptions ParseCheckOptions(const std::vector<std::string>& args) {
  CheckOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--list") {
      options.lists.push_back(TakeValue(args, &i));
    } else if (arg == "--page") {
      options.page = TakeValue(args, &i);
      if (options.page->empty()) throw UsageError{"--page needs an address, not an empty text"};
    } else if (arg == "--type") {
      const std::string name = TakeValue(args, &i);
      // Handled apart from the named types because it later selects CheckPopup instead of
      // CheckRequest.
      if (name == "popup") {
        options.type = CONTENT_TYPE_POPUP;
      } else if (name != "auto") {
        options.type = ContentTypeByName(name);
        if (!options.type) throw UsageError{"unknown content type '" + name + "'"};
      }
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--stats") {
      options.stats = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" is too short for this branch and counts as a URL.
      throw UsageError{"unknown option " + arg};
    } else {
      options.urls.push_back(arg);
    }
  }
  // Tested after the loop, so --stats may stand anywhere on the command line.
  if (options.urls.empty() && !options.stats) throw UsageError{"no URL to check"};
  return options;
}

}  // namespace

// Gives the verdict for one request of the page that the tab shows, so the tab must have been
// navigated beforehand. Without a type the manager derives it and decides as for a real request.
// With a type this function applies the page rules itself and then asks MatchUrl directly.
CheckResult CheckRequest(const std::string& url, const std::optional<uint32_t>& type,
                         CPluginTab& tab, CPluginFilterManager& manager) {
  CheckResult result;
  result.url = url;
  // Both forms are needed: GetRequestVerdict takes the address as given, while the comparison with
  // the page and MatchUrl use the decoded one.
  const std::wstring given = Wide(url);
  const std::wstring address = DecodeUrl(given);
  const std::wstring page = tab.GetDocumentUrl();
  const std::wstring page_domain = tab.GetDocumentDomain();
  const std::wstring page_host = GetPageHost(page);

  MatchResult match;
  if (!type) {
    // The verdict exactly as a request of the tab gets it.
    const CPluginFilterManager::RequestVerdict verdict = manager.GetRequestVerdict(given);
    result.content_type = verdict.content_type;
    match = verdict.match;
    // The verdict alone does not tell why a request was allowed, so the whitelist is asked again
    // here. The page's own address is left out, as in the branch for a given type.
    if (!verdict.blocked && address != page && manager.IsWhitelistedUrl(page)) {
      result.whitelisted_page = true;
      return result;
    }
  } else {
    result.content_type = *type;
    // The page's own address is allowed before any filter is tried. Testing it ahead of the
    // whitelist leaves whitelisted_page false, so the output gives no reason for it.
    if (address == page) return result;
    if (manager.IsWhitelistedUrl(page)) {
      result.whitelisted_page = true;
      return result;
    }
    match = manager.MatchUrl({address, *type, page_domain, page_host});
  }
  // At most one of filter and exception is filled. Both stay empty when the request is allowed
  // without an exception filter.
  result.blocked = match.blocked;
  if (result.blocked) {
    result.filter = match.blocking_filter;
  } else {
    result.exception = match.exception_filter;
  }
  return result;
}

// Takes the opener's address directly instead of reading it from a tab; an empty page stands for
// no opener given. The opener's whitelisting is reported in the same field as a whitelisted page,
// so both kinds of result print alike.
CheckResult CheckPopup(const std::string& url, const std::string& page,
                       CPluginFilterManager& manager) {
  CheckResult result;
  result.url = url;
  result.content_type = CONTENT_TYPE_POPUP;
  const CPluginFilterManager::PopupVerdict verdict = manager.GetPopupVerdict(Wide(url), Wide(page));
  result.whitelisted_page = verdict.whitelisted_opener;
  result.blocked = verdict.blocked;
  if (result.blocked) {
    result.filter = verdict.match.blocking_filter;
  } else {
    result.exception = verdict.match.exception_filter;
  }
  return result;
}

namespace {

// Loads the lists, installs the engine, opens the page and collects every result before it writes
// any of them. An exception during the checks therefore leaves no partial output in `out`.
int RunCheckOrThrow(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                    ToolServices& tool) {
  // Looked for before parsing, so help is printed even when other arguments are wrong. It also
  // wins where it stands as an option's value, as in "--page --help".
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      out << kCheckHelp;
      return kExitOk;
    }
  }
  CheckOptions options;
  std::vector<FilterList> lists;
  // A UsageError from parsing or from loading the lists ends in the same message and exit code.
  // Other exceptions pass on to RunCheck.
  try {
    options = ParseCheckOptions(args);
    lists = LoadLists(options.lists);
  } catch (const UsageError& error) {
    err << "veloxa check: " << error.message << "\n"
        << "Try 'veloxa check --help'.\n";
    return kExitUsage;
  }

  // The engine has to be in place before the checks, which all go through this manager.
  tool.manager().SetFilter(BuildEngine(lists));
  SimulatedTab simulated(tool);
  if (options.page) simulated.tab().OnNavigate(Wide(*options.page));

  std::vector<CheckResult> results;
  for (const std::string& url : options.urls) {
    // An empty optional compares unequal to any value, so automatic type detection goes to
    // CheckRequest.
    if (options.type == CONTENT_TYPE_POPUP) {
      results.push_back(CheckPopup(url, options.page.value_or(""), tool.manager()));
    } else {
      results.push_back(CheckRequest(url, options.type, simulated.tab(), tool.manager()));
    }
  }
  // Stays empty without --stats, so the text output below prints no list lines.
  std::vector<ListLineCounts> counts;
  if (options.stats) counts = tool.manager().GetFilter()->GetLineCounts();

  if (options.json) {
    out << "{\"page\": " << (options.page ? JsonString(*options.page) : "null");
    if (options.stats) {
      out << ", \"lists\": [";
      for (size_t i = 0; i < counts.size(); ++i) {
        const ListLineCounts& list = counts[i];
        // The separator is written before each entry, without a comma for the first, so no comma
        // trails the last one.
        out << (i ? ",\n  " : "\n  ") << "{\"list\": " << JsonString(list.file_name)
            << ", \"lines\": " << list.lines << ", \"used\": " << list.used << ", \"dropped\": [";
        for (size_t k = 0; k < list.dropped.size(); ++k) {
          out << (k ? ", " : "") << "{\"reason\": " << JsonString(list.dropped[k].first)
              << ", \"lines\": " << list.dropped[k].second << "}";
        }
        out << "]}";
      }
      out << "\n]";
    }
    // Written even when there are no URLs, which --stats permits; the array is then empty.
    out << ", \"results\": [";
    for (size_t i = 0; i < results.size(); ++i) {
      const CheckResult& r = results[i];
      // Unlike the text lines, each object carries all fields, with null for an empty filter or
      // exception. The popup type is named here rather than through ContentTypeName.
      out << (i ? ",\n  " : "\n  ") << "{\"url\": " << JsonString(r.url)
          << ", \"verdict\": " << (r.blocked ? "\"blocked\"" : "\"allowed\"")
          << ", \"content_type\": "
          << JsonString(r.content_type == CONTENT_TYPE_POPUP ? "popup"
                                                             : ContentTypeName(r.content_type))
          << ", \"filter\": " << (r.filter.empty() ? "null" : JsonString(r.filter))
          << ", \"exception\": " << (r.exception.empty() ? "null" : JsonString(r.exception))
          << ", \"whitelisted_page\": " << (r.whitelisted_page ? "true" : "false") << "}";
    }
    out << "\n]}\n";
    return kExitOk;
  }
  for (const ListLineCounts& list : counts) {
    const std::string name = Utf8(list.file_name);
    // The dropped total is derived: 10 lines with 7 used give 3 dropped. The lines per reason
    // follow below.
    out << name << "\tlines " << list.lines << "\tused " << list.used << "\tdropped "
        << list.lines - list.used << "\n";
    for (const auto& [reason, lines] : list.dropped) {
      out << name << "\tdropped " << lines << "\t" << reason << "\n";
    }
  }
  for (const CheckResult& r : results) {
    // The order of the tests decides which reason is shown. A result that has both a whitelisted
    // page and an exception filter prints only the page; the JSON form shows both.
    if (r.blocked) {
      out << "blocked\t" << r.url << "\t" << Utf8(r.filter) << "\n";
    } else if (r.whitelisted_page) {
      out << "allowed\t" << r.url << "\twhitelisted page\n";
    } else if (!r.exception.empty()) {
      out << "allowed\t" << r.url << "\texception " << Utf8(r.exception) << "\n";
    } else {
      out << "allowed\t" << r.url << "\n";
    }
  }
  return kExitOk;
}

}  // namespace

// Runs with services of its own, which are destroyed when the run ends.
int RunCheck(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  ToolServices tool;
  return RunCheck(args, out, err, tool);
}

// Works on the caller's services. The run replaces the filter in their manager and does not put
// the earlier one back.
int RunCheck(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
             ToolServices& tool) {
  try {
    return RunCheckOrThrow(args, out, err, tool);
  } catch (const std::exception& error) {
    // Not bad usage, which is reported above: a failure of the run itself.
    err << "veloxa check: " << error.what() << "\n";
    // Differs from the usage code, so a script can tell a failed run from a wrong command line.
    return kExitFailure;
  }
}

}  // namespace veloxa::tool
