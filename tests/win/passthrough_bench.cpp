// What the passthrough costs a request: N loads through Wine's urlmon from a
// local HTTP server, as the browser loads page content (asynchronous binds on
// a single-threaded apartment thread), first without and then with the
// namespace handler registered, and the request verdict the start hook asks
// timed alone. Prints a table and one summary line.
//
//   passthrough_bench.exe [--list FILE] [--requests FILE.tsv] [--count N]
//
// Without --requests the addresses are a synthetic mix (a fifth of them match
// "/ads/"); with a request table (url, page_url, type, source) the paths and
// queries of its first N distinct http rows are asked of the local server.
// The filter list defaults to the project's data/easylist.txt plus "/ads/".
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "filter/filter_manager.h"
#include "filter/request_context.h"
#include "interception/plugin_mime_client.h"
#include "lists/filter_files.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/win_owners.h"
#include "standin/url_loader.h"
#include "support/http_server.h"

namespace {

using namespace veloxa;
using Clock = std::chrono::steady_clock;

// The page against which each request is judged: its address and domain stay fixed, and it reports
// no address as a known frame, so a blocked load counts as a refused resource instead of a frame
// that gets a replacement page.
class BenchTab final : public RequestTab {
 public:
  explicit BenchTab(std::wstring url) : url_(std::move(url)) {}
  std::wstring GetDocumentUrl() override { return url_; }
  std::wstring GetDocumentDomain() override { return L"127.0.0.1"; }
  bool IsFrameCached(const std::wstring&) override { return false; }

 private:
  std::wstring url_;
};

// Answers only for the thread that constructed it, so it must be built on the thread that asks the
// verdicts and does the loads. It borrows the tab, which has to outlive it.
class BenchRegistry final : public TabRegistry {
 public:
  explicit BenchRegistry(RequestTab* tab) : tab_(tab), thread_(::GetCurrentThreadId()) {}
  RequestTab* GetTabByThread(uint32_t thread_id) override {
    return thread_id == thread_ ? tab_ : nullptr;
  }

 private:
  RequestTab* tab_;
  uint32_t thread_;
};

// Times are in microseconds; with no samples everything stays 0, and PrintRow then shows a row of
// zeros.
struct Stats {
  double median_us = 0;
  double mean_us = 0;
  double p99_us = 0;
  size_t count = 0;
};

// Takes the samples by value because it sorts them. For an even count the median is the upper of
// the two middle values: of 4 samples it is the one at index 2.
Stats Summarise(std::vector<double> samples) {
  Stats stats;
  stats.count = samples.size();
  if (samples.empty()) return stats;
  std::sort(samples.begin(), samples.end());
  stats.median_us = samples[samples.size() / 2];
  // With 1000 samples this is index 990, the 991st smallest; with a single sample it is index 0,
  // the sample itself.
  stats.p99_us = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  stats.mean_us = std::accumulate(samples.begin(), samples.end(), 0.0) / samples.size();
  return stats;
}

void PrintRow(const char* name, const Stats& stats) {
  std::printf("%-38s %6zu %12.1f %12.1f %12.1f\n", name, stats.count, stats.median_us,
              stats.mean_us, stats.p99_us);
}

// Cycles through five kinds of address; the running number makes every path distinct, so no
// verdict is asked twice for the same one. A count of 1000 gives 200 paths with "/ads/".
std::vector<std::string> SyntheticPaths(size_t count) {
  std::vector<std::string> paths;
  for (size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 5) {
      case 0:
        paths.push_back("/ads/banner" + n + ".gif");
        break;
      case 1:
        paths.push_back("/img/photo" + n + ".jpg");
        break;
      case 2:
        paths.push_back("/js/app" + n + ".js?v=" + n);
        break;
      case 3:
        paths.push_back("/css/site" + n + ".css");
        break;
      default:
        paths.push_back("/media/clip" + n + ".swf");
        break;
    }
  }
  return paths;
}

// Path and query of the first `count` distinct http addresses of a request
// table.
std::vector<std::string> TablePaths(const std::wstring& file, size_t count) {
  std::string bytes;
  if (platform::ReadWholeFile(file, &bytes) != 0) return {};
  std::vector<std::string> paths;
  std::set<std::string> seen;
  // Reading starts behind the first line break, so a file without one yields no paths. On the last
  // line `at` becomes npos, which ends the loop after that line was handled.
  size_t at = bytes.find('\n');  // header
  while (at != std::string::npos && paths.size() < count) {
    const size_t start = at + 1;
    at = bytes.find('\n', start);
    const std::string line =
        bytes.substr(start, at == std::string::npos ? std::string::npos : at - start);
    const std::string url = line.substr(0, line.find('\t'));
    if (url.compare(0, 7, "http://") != 0) continue;
    const size_t slash = url.find('/', 7);
    std::string path = slash == std::string::npos ? "/" : url.substr(slash);
    // A space or a line end cannot stand inside an HTTP request line, so such rows are passed over
    // and do not count towards `count`.
    if (path.find_first_of(" \r\"<>") != std::string::npos) continue;
    // Distinct means distinct without the host: the same path on two hosts is taken once, since
    // both would become the same address on the local server.
    if (seen.insert(path).second) paths.push_back(path);
  }
  return paths;
}

}  // namespace

int main(int argc, char** argv) {
  std::wstring list = platform::Utf8ToWide(VELOXA_SOURCE_DIR "/data/easylist.txt");
  std::wstring table;
  size_t count = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--list") {
      list = platform::Utf8ToWide(argv[i + 1]);
    } else if (option == "--requests") {
      table = platform::Utf8ToWide(argv[i + 1]);
    } else if (option == "--count") {
      count = std::stoul(argv[i + 1]);
    } else {
      std::fprintf(stderr,
                   "usage: passthrough_bench [--list FILE] [--requests FILE.tsv] [--count N]\n");
      return 2;
    }
  }
  // The default list path is a Unix one from the build, while the program runs under Wine, whose
  // drive Z: is by default the Unix root: "/src/data/easylist.txt" becomes
  // "Z:\src\data\easylist.txt".
  for (wchar_t& c : list) c = c == L'/' ? L'\\' : c;
  if (list.size() > 1 && list[0] == L'\\') list = L"Z:" + list;

  com::ScopedCoInitialize com;
  testing::LocalHttpServer server;
  std::vector<std::string> paths = table.empty() ? SyntheticPaths(count) : TablePaths(table, count);
  if (paths.empty()) {
    std::fprintf(stderr, "no requests\n");
    return 2;
  }
  // Pages are registered without their query, so "/js/app2.js?v=2" is served as "/js/app2.js", and
  // paths that differ only in the query share one entry. All bodies have 512 bytes, which keeps
  // the transfer the same for each request.
  std::set<std::string> served;
  for (const std::string& path : paths) {
    const std::string bare = path.substr(0, path.find('?'));
    if (served.insert(bare).second) server.Serve(bare, {200, std::string(512, 'x')});
  }
  server.Serve("/page.html", {200, "<html></html>"});
  server.Serve("/warmup.gif", {200, "warm"});
  // The full addresses are built here, ahead of the timed loops, so that string building is not
  // measured.
  std::vector<std::wstring> urls;
  for (const std::string& path : paths) urls.push_back(server.Url(path));

  // The engine: the list as the module reads filter files, and "/ads/".
  std::string bytes;
  if (platform::ReadWholeFile(list, &bytes) != 0) {
    std::fprintf(stderr, "cannot read the filter list\n");
    return 2;
  }
  auto filter = std::make_unique<CPluginFilter>();
  filter->ParseFilterText(FilterFiles::FilterFileText(bytes), L"easylist.txt");
  filter->ParseFilterText(L"/ads/\n", L"bench.txt");
  CPluginFilterManager* manager = CPluginFilterManager::GetInstance();
  manager->SetFilter(std::move(filter));
  BenchTab tab(server.Url("/page.html"));
  BenchRegistry registry(&tab);
  // The manager is the process-wide instance and keeps a pointer to `registry`, a local of main,
  // which is why the pointer is taken back before main returns.
  manager->SetTabRegistry(&registry);

  // The verdict alone, as the start hook asks it (a manager of its own, so
  // that the passthrough run below meets a cold verdict cache too).
  CPluginFilterManager verdicts;
  {
    std::string bytes_again = bytes;
    auto own = std::make_unique<CPluginFilter>();
    own->ParseFilterText(FilterFiles::FilterFileText(bytes_again), L"easylist.txt");
    own->ParseFilterText(L"/ads/\n", L"bench.txt");
    verdicts.SetFilter(std::move(own));
  }
  verdicts.SetTabRegistry(&registry);
  std::vector<double> verdict_us;
  size_t blocked_by_verdict = 0;
  // The paths are distinct, so each address is new to this manager and the time is that of a first
  // verdict, without an earlier answer for the same address.
  for (const std::wstring& url : urls) {
    const auto start = Clock::now();
    const bool blocked = verdicts.GetRequestVerdict(url).blocked;
    verdict_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    blocked_by_verdict += blocked ? 1 : 0;
  }

  // Times every load from the call to its end and sorts it by outcome. A failed load goes to the
  // second list whatever its cause, so quick refusals do not pull down the median of the loads
  // that succeeded.
  auto load_all = [&](std::vector<double>* allowed_us, std::vector<double>* refused_us) {
    for (const std::wstring& url : urls) {
      const auto start = Clock::now();
      const HRESULT result = standin::LoadUrl(url).result;
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      (SUCCEEDED(result) ? allowed_us : refused_us)->push_back(us);
    }
  };
  // Untimed loads, so that the costs of first use fall on none of the three measured runs, least
  // of all on the first baseline.
  for (int i = 0; i < 50; ++i) standin::LoadUrl(server.Url("/warmup.gif"));

  std::vector<double> baseline_us, baseline_failed_us;
  load_all(&baseline_us, &baseline_failed_us);

  std::vector<double> passthrough_us, refused_us;
  {
    // The handler lives as long as `client`. The surrounding block ends it before the second
    // baseline, which has to run without it.
    CPluginMimeClient client(/*https=*/false);
    // Without this check a failed registration would go unnoticed: the run would measure plain
    // urlmon again and report an added cost near zero.
    if (!client.IsRegistered(L"http")) {
      std::fprintf(stderr, "the namespace handler was not registered\n");
      return 1;
    }
    load_all(&passthrough_us, &refused_us);
  }

  // A second run without the handler shows how far times drifted during the program, which one
  // baseline could not tell apart from the handler's cost.
  std::vector<double> baseline_again_us, baseline_again_failed_us;
  load_all(&baseline_again_us, &baseline_again_failed_us);
  manager->SetTabRegistry(nullptr);
  verdicts.SetTabRegistry(nullptr);

  const Stats baseline = Summarise(baseline_us);
  const Stats baseline_again = Summarise(baseline_again_us);
  const Stats passthrough = Summarise(passthrough_us);
  const Stats refused = Summarise(refused_us);
  const Stats verdict = Summarise(verdict_us);
  std::printf(
      "%zu requests to 127.0.0.1 through urlmon (asynchronous binds), times in microseconds\n",
      urls.size());
  std::printf("%-38s %6s %12s %12s %12s\n", "", "count", "median", "mean", "p99");
  PrintRow("without handler", baseline);
  PrintRow("without handler (again, after)", baseline_again);
  PrintRow("with handler: allowed, loaded", passthrough);
  PrintRow("with handler: blocked, refused", refused);
  PrintRow("request verdict alone (start hook)", verdict);
  // The faster baseline is the reference, so drift is not credited to the handler: medians of 400
  // and 380 give 380, and a passthrough median of 420 then counts as 40 added.
  const double base_median = std::min(baseline.median_us, baseline_again.median_us);
  std::printf(
      "requests=%zu blocked=%zu baseline_median_us=%.1f passthrough_median_us=%.1f "
      "added_median_us=%.1f refused_median_us=%.1f verdict_median_us=%.2f verdict_p99_us=%.2f\n",
      urls.size(), blocked_by_verdict, base_median, passthrough.median_us,
      passthrough.median_us - base_median, refused.median_us, verdict.median_us, verdict.p99_us);
  return 0;
}
