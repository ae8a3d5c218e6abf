// veloxa-bench: loads filter lists into a CPluginFilter the way filter files
// are loaded (8-bit ANSI text, line dispatch), then asks ShouldBlock for every
// request of a request table, timing each request on its own.
//
//   veloxa-bench --list FILE [--list FILE]... --requests FILE.tsv [--warmup N]
//
// The request table is tab-separated: url, page_url, type, source (an
// optional header line). The page domain is GetDomain(page_url); the type
// becomes content type bits as tests/filter/request_table.h describes.
//
// Printed: a readable table, then as the last line
//   parse_ms=<float> memory_kb=<int> requests=<int> blocked=<int> median_ns=<float> p99_ns=<float>
// parse_ms covers the conversion of the lists' bytes and their dispatch into
// the engine; memory_kb is the growth of the heap (malloc's in-use bytes,
// mmap'ed blocks included) from before the engine is made to after the lists
// are parsed and their text is freed.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "filter/plugin_filter.h"
#include "platform/text.h"
#include "request_table.h"

namespace {

using Clock = std::chrono::steady_clock;

bool ReadFile(const std::string& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream data;
  data << in.rdbuf();
  *bytes = data.str();
  return true;
}

size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

double Percentile(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(fraction * sorted.size()));
  return sorted[index];
}

double Median(const std::vector<double>& sorted) {
  if (sorted.empty()) return 0;
  const size_t n = sorted.size();
  return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int Usage() {
  std::fprintf(stderr,
               "usage: veloxa-bench --list FILE [--list FILE]... --requests FILE.tsv "
               "[--warmup N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> lists;
  std::string requests_path;
  int warmup_passes = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--list" && i + 1 < argc) {
      lists.push_back(argv[++i]);
    } else if (arg == "--requests" && i + 1 < argc) {
      requests_path = argv[++i];
    } else if (arg == "--warmup" && i + 1 < argc) {
      warmup_passes = std::max(0, std::atoi(argv[++i]));
    } else {
      return Usage();
    }
  }
  if (lists.empty() || requests_path.empty()) return Usage();

  // Inputs are read before anything is measured.
  std::vector<std::string> list_bytes(lists.size());
  for (size_t i = 0; i < lists.size(); ++i) {
    if (!ReadFile(lists[i], &list_bytes[i])) {
      std::fprintf(stderr, "cannot read %s\n", lists[i].c_str());
      return 1;
    }
  }
  std::string table_bytes;
  if (!ReadFile(requests_path, &table_bytes)) {
    std::fprintf(stderr, "cannot read %s\n", requests_path.c_str());
    return 1;
  }
  const std::vector<veloxa::TableRequest> requests = veloxa::ParseRequestTable(table_bytes);
  table_bytes.clear();
  table_bytes.shrink_to_fit();

  // Parse.
  const size_t heap_before = HeapInUse();
  const Clock::time_point parse_start = Clock::now();
  auto engine = std::make_unique<veloxa::CPluginFilter>();
  for (size_t i = 0; i < lists.size(); ++i) {
    const std::wstring text = veloxa::platform::AnsiToWide(list_bytes[i]);
    engine->ParseFilterText(text, veloxa::platform::Utf8ToWide(BaseName(lists[i])));
  }
  const double parse_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - parse_start).count();
  const size_t heap_after = HeapInUse();
  const long memory_kb = static_cast<long>(
      (static_cast<double>(heap_after) - static_cast<double>(heap_before)) / 1024);

  // Match.
  for (int pass = 0; pass < warmup_passes; ++pass) {
    for (const veloxa::TableRequest& request : requests) {
      engine->ShouldBlock(request.url, request.content_type, request.page_domain);
    }
  }
  std::vector<double> times(requests.size());
  std::vector<char> blocked(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    const veloxa::TableRequest& request = requests[i];
    const Clock::time_point start = Clock::now();
    blocked[i] = engine->ShouldBlock(request.url, request.content_type, request.page_domain);
    const Clock::time_point end = Clock::now();
    times[i] = std::chrono::duration<double, std::nano>(end - start).count();
  }
  // What one reading of the clock pair costs, for reading the figures.
  std::vector<double> overhead(10000);
  for (double& t : overhead) {
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = Clock::now();
    t = std::chrono::duration<double, std::nano>(end - start).count();
  }
  std::sort(overhead.begin(), overhead.end());

  // Report.
  const veloxa::FilterCounts counts = engine->GetCounts();
  std::printf("Lists\n");
  for (size_t i = 0; i < lists.size(); ++i) {
    std::printf("  %-40s %10zu bytes\n", lists[i].c_str(), list_bytes[i].size());
  }
  std::printf("Filters                      blocking   exception\n");
  std::printf("  primary index            %10zu  %10zu\n", counts.primary[0], counts.primary[1]);
  std::printf("  secondary index          %10zu  %10zu\n", counts.secondary[0],
              counts.secondary[1]);
  std::printf("  unkeyed list             %10zu  %10zu\n", counts.unkeyed[0], counts.unkeyed[1]);
  std::printf("Element hiding: %zu by id, %zu by class, %zu by tag, %zu for %zu domains\n",
              counts.hide_id, counts.hide_class, counts.hide_tag, counts.hide_domain_filters,
              counts.hide_domains);
  std::printf("Parse          %10.1f ms\n", parse_ms);
  std::printf("Heap growth    %10ld KiB\n", memory_kb);

  std::map<uint32_t, std::vector<double>> by_type;
  std::map<uint32_t, size_t> blocked_by_type;
  size_t blocked_total = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    by_type[requests[i].content_type].push_back(times[i]);
    if (blocked[i]) {
      ++blocked_total;
      ++blocked_by_type[requests[i].content_type];
    }
  }
  std::printf("Requests (%d warm-up pass%s, then each request timed once)\n", warmup_passes,
              warmup_passes == 1 ? "" : "es");
  std::printf("  type   requests   blocked   median ns      p99 ns\n");
  for (auto& [type, type_times] : by_type) {
    std::sort(type_times.begin(), type_times.end());
    std::printf("  %4u %10zu %9zu %11.1f %11.1f\n", type, type_times.size(), blocked_by_type[type],
                Median(type_times), Percentile(type_times, 0.99));
  }
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  const double median = Median(sorted);
  const double p99 = Percentile(sorted, 0.99);
  std::printf("  all  %10zu %9zu %11.1f %11.1f   (%.1f%% blocked)\n", requests.size(),
              blocked_total, median, p99,
              requests.empty() ? 0.0 : 100.0 * blocked_total / requests.size());
  std::printf("  p90 %.1f ns, p99.9 %.1f ns, max %.1f ns, mean %.1f ns; clock pair %.1f ns\n",
              Percentile(sorted, 0.90), Percentile(sorted, 0.999),
              sorted.empty() ? 0.0 : sorted.back(),
              sorted.empty() ? 0.0
                             : [&] {
                                 double sum = 0;
                                 for (double t : sorted) sum += t;
                                 return sum / sorted.size();
                               }(),
              Median(overhead));
  std::printf("parse_ms=%.1f memory_kb=%ld requests=%zu blocked=%zu median_ns=%.1f p99_ns=%.1f\n",
              parse_ms, memory_kb, requests.size(), blocked_total, median, p99);
  return 0;
}
