// What the add-on costs the browser, counted as the browser's add-on manager
// counts it: the time the browser waits on creating the helper object
// (CoCreateInstance) and on its SetSite, for the first object of a process
// and for later ones, and the time one navigation spends inside the add-on's
// event handlers (BeforeNavigate2, DownloadComplete, DocumentComplete and the
// rest, the element hiding walk included). Runs the stand-in browser with
// veloxa.dll registered (regsvr32) and a fresh data folder holding a whole
// filter list; pages come from a local HTTP server. Prints a table and, as
// its last line, the figures.
//
//   addon_cost_bench.exe [--list FILE] [--tabs N] [--navigations N] [--elements N]
//                        [--load-first 1]
//
// It opens windows: run it with DISPLAY set to an X server, for example
// through tests/win/with-display.sh of the build once tests/win/display.sh
// started one. The list defaults to the project's data/easylist.txt; the
// large page has --elements elements (5000), some of them named by the list's
// simple element hiding rules. With --load-first 1 the module is loaded
// (LoadLibrary, timed) before the first tab: the first object's figures then
// leave out loading the DLL and its imports.
#include <windows.h>
// windows.h first: the browser's event numbers build on it.
#include <exdispid.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "persistence/plugin_settings.h"
#include "platform/files.h"
#include "platform/text.h"
#include "standin/standin_browser.h"
#include "standin/url_loader.h"
#include "support/http_server.h"
#include "support/test_support.h"
#include "win_test_support.h"

namespace {

using namespace veloxa;
using Clock = std::chrono::steady_clock;
using standin::Tab;

// An address the list blocks: the add-on has loaded its filters once it
// refuses this.
constexpr char kReadyProbe[] = "/adbanners/veloxa-ready.gif";

double Ms(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

double Median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

double Maximum(const std::vector<double>& samples) {
  return samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
}

// The simple element hiding rules of a list ("###id" and "##.class" for every
// site), as (attribute, value) pairs: every `step`th of them.
std::vector<std::pair<std::string, std::string>> SimpleHidingRules(const std::string& list,
                                                                   size_t step) {
  std::vector<std::pair<std::string, std::string>> rules;
  size_t seen = 0;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find('\n', at);
    if (end == std::string::npos) end = list.size();
    std::string line = list.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const bool id = line.compare(0, 3, "###") == 0;
    const bool cls = line.compare(0, 3, "##.") == 0;
    if (!id && !cls) continue;
    const std::string name = line.substr(3);
    if (name.empty() ||
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                               "0123456789_-") != std::string::npos) {
      continue;
    }
    if (seen++ % step == 0) rules.emplace_back(id ? "id" : "class", name);
  }
  return rules;
}

// A page of `count` elements: blocks of nested div, p, span, a, ul and li
// elements with ids and classes, every 25th element named by one of
// `rules`.
std::string LargePage(size_t count, const std::vector<std::pair<std::string, std::string>>& rules,
                      size_t* matching) {
  static const char* const kTags[] = {"p", "span", "a", "li", "span", "div"};
  std::string html = "<html><head><title>Large page</title></head><body>\n";
  size_t made = 0;
  size_t next_rule = 0;
  *matching = 0;
  auto attributes = [&](size_t n) {
    if (n % 25 == 7 && !rules.empty()) {
      const auto& [attribute, value] = rules[next_rule++ % rules.size()];
      ++*matching;
      return " " + attribute + "=\"" + value + "\"";
    }
    return " id=\"e" + std::to_string(n) + "\" class=\"item c" + std::to_string(n % 13) + "\"";
  };
  while (made < count) {
    html += "<div" + attributes(made++) + ">";
    html += "<ul" + attributes(made++) + ">";
    for (int i = 0; i < 18 && made < count; ++i) {
      const char* tag = kTags[i % 6];
      const size_t n = made++;
      html +=
          std::string("<") + tag + attributes(n) + ">text " + std::to_string(n) + "</" + tag + ">";
    }
    html += "</ul></div>\n";
  }
  html += "</body></html>\n";
  return html;
}

// The time the tab's sinks spent per event, since the last call.
class SinkClock {
 public:
  explicit SinkClock(Tab* tab) : tab_(tab) { Take(); }
  std::map<DISPID, Clock::duration> Take() {
    std::map<DISPID, Clock::duration> now;
    tab_->Run([&] { now = tab_->browser()->SinkTimes(); });
    std::map<DISPID, Clock::duration> spent;
    for (const auto& [id, total] : now) spent[id] = total - last_[id];
    last_ = now;
    return spent;
  }

 private:
  Tab* tab_;
  std::map<DISPID, Clock::duration> last_;
};

const char* EventName(DISPID id) {
  switch (id) {
    case DISPID_BEFORENAVIGATE2:
      return "BeforeNavigate2";
    case DISPID_DOWNLOADBEGIN:
      return "DownloadBegin";
    case DISPID_NAVIGATECOMPLETE2:
      return "NavigateComplete2";
    case DISPID_DOWNLOADCOMPLETE:
      return "DownloadComplete";
    case DISPID_DOCUMENTCOMPLETE:
      return "DocumentComplete";
    case DISPID_WINDOWSTATECHANGED:
      return "WindowStateChanged";
    default:
      return "other";
  }
}

struct NavigationCost {
  std::vector<double> handlers_ms;  // per navigation: all events
  std::vector<double> wall_ms;      // per navigation: Navigate as a whole
  std::map<std::string, std::vector<double>> per_event_ms;
  int hidden = 0;
  standin::DocumentCalls calls;  // of the last navigation
};

NavigationCost Navigate(Tab* tab, const std::wstring& url, int navigations) {
  NavigationCost cost;
  SinkClock sinks(tab);
  for (int i = 0; i < navigations; ++i) {
    const auto start = Clock::now();
    tab->Navigate(url);
    cost.wall_ms.push_back(Ms(Clock::now() - start));
    double total = 0;
    std::map<std::string, double> events;
    for (const auto& [id, spent] : sinks.Take()) {
      total += Ms(spent);
      events[EventName(id)] += Ms(spent);
    }
    for (const auto& [name, ms] : events) cost.per_event_ms[name].push_back(ms);
    cost.handlers_ms.push_back(total);
  }
  tab->Run([&] {
    cost.calls = tab->document()->calls();
    for (standin::HtmlElement* element : tab->document()->AllElements()) {
      cost.hidden += element->HiddenByScript() ? 1 : 0;
    }
  });
  return cost;
}

void PrintNavigation(const char* name, const NavigationCost& with, const NavigationCost& without) {
  std::printf("%-34s %10.2f %10.2f %10.2f\n", (std::string(name) + ": in the add-on").c_str(),
              with.handlers_ms.front(), Median(with.handlers_ms), Maximum(with.handlers_ms));
  for (const auto& [event, samples] : with.per_event_ms) {
    std::printf("%-34s %10.2f %10.2f %10.2f\n", ("  " + event).c_str(), samples.front(),
                Median(samples), Maximum(samples));
  }
  std::printf("%-34s %10.2f %10.2f %10.2f\n", (std::string(name) + ": whole, with").c_str(),
              with.wall_ms.front(), Median(with.wall_ms), Maximum(with.wall_ms));
  std::printf("%-34s %10.2f %10.2f %10.2f\n", (std::string(name) + ": whole, without").c_str(),
              without.wall_ms.front(), Median(without.wall_ms), Maximum(without.wall_ms));
  std::printf(
      "  %d elements hidden; the last walk: %d tag reads, %d attribute reads, %d all, "
      "%d children, %d display writes\n",
      with.hidden, with.calls.tag_reads, with.calls.attribute_reads, with.calls.all_reads,
      with.calls.children_reads, with.calls.display_writes);
}

}  // namespace

int main(int argc, char** argv) {
  std::wstring list = testing::SourcePath(L"data/easylist.txt");
  int tabs = 20;
  int navigations = 20;
  size_t elements = 5000;
  bool load_first = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--list") {
      list = testing::HostPath(platform::Utf8ToWide(argv[i + 1]));
    } else if (option == "--tabs") {
      tabs = std::max(2, std::stoi(argv[i + 1]));
    } else if (option == "--navigations") {
      navigations = std::max(1, std::stoi(argv[i + 1]));
    } else if (option == "--elements") {
      elements = std::stoul(argv[i + 1]);
    } else if (option == "--load-first") {
      load_first = std::string(argv[i + 1]) != "0";
    } else {
      std::fprintf(stderr,
                   "usage: addon_cost_bench [--list FILE] [--tabs N] [--navigations N] "
                   "[--elements N] [--load-first 1]\n");
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "addon_cost_bench: an option without its value\n");
    return 2;
  }

  com::ScopedCoInitialize com(COINIT_APARTMENTTHREADED);
  testing::ScopedDataFolders folders;
  std::string list_text;
  if (platform::ReadWholeFile(list, &list_text) != 0) {
    std::fprintf(stderr, "addon_cost_bench: cannot read the filter list\n");
    return 2;
  }
  std::string sample;
  if (platform::ReadWholeFile(testing::SourcePath(L"samples/page.html"), &sample) != 0) {
    std::fprintf(stderr, "addon_cost_bench: cannot read samples/page.html\n");
    return 2;
  }
  {
    CPluginSettings settings;
    if (platform::WriteWholeFile(settings.GetDataPath(L"easylist.txt"), list_text) != 0) {
      std::fprintf(stderr, "addon_cost_bench: cannot write the data folder's list\n");
      return 2;
    }
  }

  testing::LocalHttpServer server;
  server.Serve("/page.html", {200, sample});
  for (const char* file : {"style.css", "frame.html"}) {
    std::string bytes;
    platform::ReadWholeFile(testing::SourcePath(L"samples/" + platform::Utf8ToWide(file)), &bytes);
    server.Serve(std::string("/") + file, {200, bytes});
  }
  server.Serve("/js/site.js", {200, "var site = 1;"});
  server.Serve("/images/photo.jpg", {200, "photo"});
  server.Serve("/adbanners/leaderboard.gif", {200, "banner"});
  server.Serve(kReadyProbe, {200, "ready"});
  size_t matching = 0;
  const auto rules = SimpleHidingRules(list_text, 97);
  server.Serve("/large.html", {200, LargePage(elements, rules, &matching)});
  const std::wstring sample_url = server.Url("/page.html");
  const std::wstring large_url = server.Url("/large.html");

  // Without the add-on: the same navigations, nothing registered.
  NavigationCost sample_without, large_without;
  {
    standin::Frame frame;
    Tab* tab = frame.OpenTab();
    if (!tab->helper_objects().empty()) {
      std::fprintf(stderr,
                   "addon_cost_bench: helper objects are registered already (unregister "
                   "veloxa.dll in this prefix first)\n");
      return 2;
    }
    tab->Navigate(sample_url);  // warms urlmon up
    sample_without = Navigate(tab, sample_url, navigations);
    large_without = Navigate(tab, large_url, navigations);
  }

  testing::ScopedRegistration registration(testing::WindowsPath(VELOXA_DLL_PATH));
  if (registration.result() != 0) {
    std::fprintf(stderr, "addon_cost_bench: regsvr32 failed (%u)\n", registration.result());
    return 1;
  }

  double load_ms = -1;
  if (load_first) {
    const auto start = Clock::now();
    if (!::LoadLibraryW(testing::WindowsPath(VELOXA_DLL_PATH).c_str())) {
      std::fprintf(stderr, "addon_cost_bench: veloxa.dll not loaded\n");
      return 1;
    }
    load_ms = Ms(Clock::now() - start);
  }

  // The first tab of the process loads the module; it stays open while
  // later tabs open and close, as a browser's first tab does.
  standin::Frame frame;
  Tab* first = frame.OpenTab();
  const std::vector<standin::HelperStartTime> first_times = first->helper_start_times();
  if (first_times.size() != 1) {
    std::fprintf(stderr, "addon_cost_bench: %zu helper objects created, one expected\n",
                 first_times.size());
    return 1;
  }
  first->Show();
  const auto loading = Clock::now();
  bool ready = false;
  first->Run([&] {
    for (int attempt = 0; attempt < 2400 && !ready; ++attempt) {
      ready = FAILED(standin::LoadUrl(server.Url(kReadyProbe)).result);
      if (!ready) standin::PumpMessagesUntil([] { return false; }, 25);
    }
  });
  const double filters_loaded_ms = Ms(Clock::now() - loading);
  if (!ready) {
    std::fprintf(stderr, "addon_cost_bench: the add-on never blocked %s\n", kReadyProbe);
    return 1;
  }

  std::vector<double> later_create_ms, later_site_ms, later_total_ms;
  for (int i = 1; i < tabs; ++i) {
    Tab* tab = frame.OpenTab();
    for (const standin::HelperStartTime& times : tab->helper_start_times()) {
      later_create_ms.push_back(Ms(times.create));
      later_site_ms.push_back(Ms(times.set_site));
      later_total_ms.push_back(Ms(times.create + times.set_site));
    }
    frame.CloseTab(tab);
  }

  // The later objects' creation split: COM's part (finding the class in
  // the registry, the apartment) and the module's own (its class factory
  // and the object), both on the first tab's thread.
  CLSID clsid = {};
  ::CLSIDFromString(first_times[0].clsid.c_str(), &clsid);
  std::vector<double> again_co_create_ms, factory_create_ms;
  first->Run([&] {
    using GetClassObject = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);
    const auto get_class_object = reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"veloxa.dll"), "DllGetClassObject")));
    for (int i = 0; i < tabs && get_class_object; ++i) {
      com::ComPtr<IObjectWithSite> object;
      auto start = Clock::now();
      ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&object));
      again_co_create_ms.push_back(Ms(Clock::now() - start));
      object.Reset();
      start = Clock::now();
      com::ComPtr<IClassFactory> factory;
      if (SUCCEEDED(get_class_object(clsid, IID_PPV_ARGS(&factory)))) {
        factory->CreateInstance(nullptr, IID_PPV_ARGS(&object));
      }
      factory_create_ms.push_back(Ms(Clock::now() - start));
    }
  });

  const NavigationCost sample_with = Navigate(first, sample_url, navigations);
  const NavigationCost large_with = Navigate(first, large_url, navigations);

  const double create_first_ms = Ms(first_times[0].create + first_times[0].set_site);
  const double create_later_ms = Median(later_total_ms);
  std::printf(
      "veloxa.dll in the stand-in browser; list %zu bytes; large page %zu elements, %zu "
      "named by %zu of the list's hiding rules\n",
      list_text.size(), elements, matching, rules.size());
  std::printf("%-34s %10s %10s %10s\n", "times in ms", "first", "median", "max");
  if (load_first) std::printf("%-34s %10.2f\n", "LoadLibrary before the first tab", load_ms);
  std::printf("%-34s %10.2f\n", "first object: CoCreateInstance", Ms(first_times[0].create));
  std::printf("%-34s %10.2f\n", "first object: SetSite", Ms(first_times[0].set_site));
  std::printf("%-34s %10.2f %10.2f %10.2f\n", "later objects: CoCreateInstance",
              later_create_ms.front(), Median(later_create_ms), Maximum(later_create_ms));
  std::printf("%-34s %10.2f %10.2f %10.2f\n", "later objects: SetSite", later_site_ms.front(),
              Median(later_site_ms), Maximum(later_site_ms));
  std::printf("%-34s %10.2f %10.2f %10.2f\n", "  CoCreateInstance, same thread",
              again_co_create_ms.front(), Median(again_co_create_ms), Maximum(again_co_create_ms));
  std::printf("%-34s %10.2f %10.2f %10.2f\n", "  class factory alone", factory_create_ms.front(),
              Median(factory_create_ms), Maximum(factory_create_ms));
  std::printf("%-34s %10.2f\n", "filters loaded after (background)", filters_loaded_ms);
  PrintNavigation("sample page", sample_with, sample_without);
  PrintNavigation("large page", large_with, large_without);
  std::printf(
      "create_first_ms=%.2f create_later_ms=%.2f sample_nav_added_ms=%.2f "
      "large_nav_added_ms=%.2f\n",
      create_first_ms, create_later_ms, Median(sample_with.handlers_ms),
      Median(large_with.handlers_ms));
  return 0;
}
