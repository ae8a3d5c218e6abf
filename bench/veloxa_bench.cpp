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
// Then it times a table of adversarial addresses of up to 64 KiB (a key that
// many filters are stored under, repeated; near misses of many different
// filters one after the other; a long host), each asked until enough time has
// passed for a steady figure.
//
// Printed: readable tables, then as the last line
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

// ---- Adversarial addresses ----

constexpr size_t kLongAddress = 64 * 1024;
constexpr uint32_t kUndetermined = veloxa::CONTENT_TYPE_ANY & ~veloxa::CONTENT_TYPE_SUBDOCUMENT;

// "http://example.com/" followed by `unit` repeated up to `length` code units.
std::wstring Repeated(const std::wstring& unit, size_t length = kLongAddress) {
  std::wstring address = L"http://example.com/";
  while (address.size() + unit.size() <= length) address += unit;
  return address;
}

// "http://example.com/" followed by `units` in turn (each used once) up to
// `length` code units.
std::wstring Concatenated(const std::vector<std::wstring>& units, size_t length = kLongAddress) {
  std::wstring address = L"http://example.com/";
  for (const std::wstring& unit : units) {
    if (address.size() + unit.size() > length) break;
    address += unit;
  }
  return address;
}

// The text a filter's pattern matches at the least: its pieces one after
// the other, each "^" written as "/".
std::wstring PatternText(const veloxa::CFilter& filter) {
  std::wstring text;
  for (const std::wstring& piece : filter.pieces) text += piece;
  for (wchar_t& c : text) {
    if (c == L'^') c = L'/';
  }
  return text;
}

struct Adversary {
  std::string name;
  std::wstring address;
};

// Addresses that make a matcher do as much work as it can be made to do.
std::vector<Adversary> Adversaries(const veloxa::CPluginFilter& engine) {
  std::vector<Adversary> adversaries;
  for (size_t length : {1024, 4096, 16384, 65536}) {
    adversaries.push_back({"\"468_\" repeated, " + std::to_string(length / 1024) + " KiB",
                           Repeated(L"468_", length)});
  }
  adversaries.push_back({"\"/ads/\" repeated", Repeated(L"/ads/")});
  adversaries.push_back({"\"banner\" repeated", Repeated(L"banner")});
  adversaries.push_back({"\"ad/x/\" repeated", Repeated(L"ad/x/")});

  // Near misses of many different filters, each once; a miss that the lists
  // block on its own is left out, so that no early answer cuts the work short.
  std::vector<std::wstring> host_misses;
  std::vector<std::wstring> caret_misses;
  std::vector<std::wstring> path_misses;
  std::vector<std::wstring> star_misses;
  const auto add = [&](std::vector<std::wstring>* misses, std::wstring miss) {
    if (!engine.ShouldBlock(L"http://example.com/" + miss, kUndetermined, L"example.com")) {
      misses->push_back(std::move(miss));
    }
  };
  for (const veloxa::StoredFilter& stored :
       engine.GetStoredFilters(veloxa::CPluginFilter::kBlocking)) {
    const veloxa::CFilter& filter = stored.filter;
    const std::wstring text = PatternText(filter);
    if (text.size() < 5) continue;
    if (filter.host_anchor) {
      // The pattern, but not where a host starts.
      add(&host_misses, L"/x" + text);
    }
    std::wstring pattern;
    for (const std::wstring& piece : filter.pieces) pattern += piece;
    if (pattern.find(L'^') != std::wstring::npos) {
      // The pattern with a character that is no separator for each "^".
      for (wchar_t& c : pattern) {
        if (c == L'^') c = L'-';
      }
      add(&caret_misses, L"/" + pattern);
    } else if (filter.pieces.size() == 1 && !filter.host_anchor && !filter.start_anchor) {
      // The whole piece but its last character.
      add(&path_misses, text.substr(0, text.size() - 1) + L"~");
    }
    if (filter.pieces.size() > 1 && !filter.start_anchor && filter.pieces[0].size() >= 4) {
      // The first piece, without the later ones.
      std::wstring first = filter.pieces[0];
      for (wchar_t& c : first) {
        if (c == L'^') c = L'/';
      }
      add(&star_misses, L"/" + first);
    }
  }
  adversaries.push_back({"near misses of \"||\" filters", Concatenated(host_misses)});
  adversaries.push_back({"near misses of \"^\" filters", Concatenated(caret_misses)});
  adversaries.push_back({"near misses of path filters", Concatenated(path_misses)});
  adversaries.push_back({"first pieces of \"*\" filters", Concatenated(star_misses)});

  std::wstring host = L"http://";
  while (host.size() + 6 < kLongAddress) host += L"ad.";
  adversaries.push_back({"one host of 64 KiB", host + L"com/"});

  std::wstring letters = L"http://example.com/";
  uint32_t state = 12345;
  while (letters.size() < kLongAddress) {
    state = state * 1103515245u + 12345u;
    letters += static_cast<wchar_t>(L'a' + (state >> 16) % 26);
  }
  adversaries.push_back({"random letters", letters});
  return adversaries;
}

void PrintAdversaries(const veloxa::CPluginFilter& engine) {
  std::printf("Adversarial addresses (page example.com, type %u)\n", kUndetermined);
  std::printf("  %-36s %8s %8s %12s %7s\n", "address", "length", "blocked", "median us", "asked");
  for (const Adversary& adversary : Adversaries(engine)) {
    std::vector<double> times;
    bool blocked = false;
    const Clock::time_point begin = Clock::now();
    // At least three times, then until 50 ms have passed (at most 1,000).
    while (times.size() < 3 ||
           (times.size() < 1000 && Clock::now() - begin < std::chrono::milliseconds(50))) {
      const Clock::time_point start = Clock::now();
      blocked = engine.ShouldBlock(adversary.address, kUndetermined, L"example.com");
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    std::printf("  %-36s %8zu %8s %12.1f %7zu\n", adversary.name.c_str(), adversary.address.size(),
                blocked ? "yes" : "no", Median(times), times.size());
  }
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
  PrintAdversaries(*engine);
  std::printf("parse_ms=%.1f memory_kb=%ld requests=%zu blocked=%zu median_ns=%.1f p99_ns=%.1f\n",
              parse_ms, memory_kb, requests.size(), blocked_total, median, p99);
  return 0;
}
