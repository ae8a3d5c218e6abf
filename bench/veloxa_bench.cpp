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
// Then it writes the engine's compiled form into a fresh temporary folder and
// loads a second engine from it the way another browser process does (read
// the lists, hash them into the key, map the file, check it), asks it every
// request of the table and counts the verdicts that differ from the parsed
// engine's (there must be none).
//
// Last, a table of pathological inputs: each built, loaded and asked the
// costliest question about it, with the worst time of a few tries.
//
// Printed: readable tables, then as the last line
//   parse_ms=<float> memory_kb=<int> requests=<int> blocked=<int> median_ns=<float> p99_ns=<float>
//   mapped_load_ms=<float> mapped_private_kb=<int>
// (one line) parse_ms covers the conversion of the lists' bytes and their
// dispatch into the engine; memory_kb is the growth of the heap (malloc's
// in-use bytes, mmap'ed blocks included) from before the engine is made to
// after the lists are parsed and their text is freed. mapped_load_ms is the
// load of the second engine; mapped_private_kb the growth of this process's
// private memory (Private_Clean + Private_Dirty of /proc/self/smaps_rollup:
// the mapped file's pages are shared, not counted) from before that load to
// after the second engine has answered every request.
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "filter/dom_element.h"
#include "filter/plugin_filter.h"
#include "lists/filter_files.h"
#include "platform/files.h"
#include "platform/mapped_file.h"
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

// Private memory of this process in KiB: Private_Clean + Private_Dirty of
// every mapping but those of the file at `shared_path`, whose pages other
// processes share (a file page that only this process happens to map counts
// as private in /proc, though it costs no memory of its own).
long PrivateKb(const std::string& shared_path) {
  std::ifstream in("/proc/self/smaps");
  std::string line;
  long total = 0;
  bool counted = true;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') != std::string::npos && line.find(':') > line.find(' ')) {
      // A mapping's first line: "start-end perms offset dev inode path".
      counted =
          shared_path.empty() || line.size() < shared_path.size() ||
          line.compare(line.size() - shared_path.size(), shared_path.size(), shared_path) != 0;
    } else if (counted &&
               (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)) {
      total += std::atol(line.c_str() + line.find(':') + 1);
    }
  }
  return total;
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

// ---- Pathological inputs ----

// An element with an id, classes and any attribute asked for.
class BenchElement : public veloxa::DomElement {
 public:
  BenchElement(std::wstring id, std::wstring classes)
      : id_(std::move(id)), classes_(std::move(classes)) {}
  std::wstring GetId() override { return id_; }
  std::wstring GetClassName() override { return classes_; }
  std::wstring GetStyleText() override { return std::wstring(); }
  veloxa::AttributeValue GetAttribute(const std::wstring&) override { return std::wstring(L"x"); }

 private:
  std::wstring id_;
  std::wstring classes_;
};

// The median and the worst of `tries` runs of `work`, in microseconds.
template <typename Work>
std::pair<double, double> MedianAndWorstUs(int tries, Work work) {
  std::vector<double> times;
  for (int i = 0; i < tries; ++i) {
    const Clock::time_point start = Clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return {Median(times), times.back()};
}

void PrintPathological() {
  std::printf(
      "Pathological inputs (5 tries each: median / worst; load = parse of the list text)\n");
  std::printf("  %-46s %20s %20s\n", "input", "load ms", "question us");
  const auto row = [](const std::string& name, const std::wstring& list, auto question) {
    std::unique_ptr<veloxa::CPluginFilter> engine;
    const auto load = MedianAndWorstUs(5, [&] {
      engine = std::make_unique<veloxa::CPluginFilter>();
      engine->ParseFilterText(list, L"bench.txt");
      engine->GetCounts();
    });
    const auto asked = MedianAndWorstUs(5, [&] { question(*engine); });
    std::printf("  %-46s %9.2f / %8.2f %9.1f / %8.1f\n", name.c_str(), load.first / 1000,
                load.second / 1000, asked.first, asked.second);
  };
  const std::wstring long_address = Repeated(L"ab/");
  row("64 KiB address, one \"||\" filter", L"||example.com/ab/ab^x\n",
      [&](auto& engine) { engine.ShouldBlock(long_address, kUndetermined, L"example.com"); });
  std::wstring wildcards = L"a";
  for (int i = 0; i < 1000; ++i) wildcards += L"*b" + std::to_wstring(i % 10);
  // Every piece but the last occurs, in order, in a 64 KiB address.
  std::wstring near = L"http://example.com/a";
  while (near.size() < kLongAddress - 8) near += L"b" + std::to_wstring(near.size() % 9);
  row("a filter of 1,000 wildcards, 64 KiB address", wildcards + L"\n",
      [&](auto& engine) { engine.ShouldBlock(near, kUndetermined, L"example.com"); });
  std::wstring same_key;
  for (int i = 0; i < 100000; ++i)
    same_key += L"/banner/$domain=site" + std::to_wstring(i) + L".com\n";
  row("100,000 filters sharing one key", same_key, [&](auto& engine) {
    // A page none of them names: every one of them is tested.
    engine.ShouldBlock(L"http://example.com/banner/x.gif", veloxa::CONTENT_TYPE_IMAGE,
                       L"elsewhere.com");
  });
  std::wstring global_hiding;
  for (int i = 0; i < 100000; ++i) global_hiding += L"##.ad[title=t" + std::to_wstring(i) + L"]\n";
  row("100,000 global hiding filters under one key", global_hiding, [&](auto& engine) {
    BenchElement element(L"", L"ad");
    engine.IsElementHidden(L"div", element, L"example.com");
  });
  std::wstring selectors = L"##div";
  for (int i = 0; i < 10000; ++i) selectors += L"[a" + std::to_wstring(i) + L"=x]";
  selectors += L"[never=y]";
  row("a hiding filter with 10,000 selectors", selectors + L"\n", [&](auto& engine) {
    BenchElement element(L"", L"");
    engine.IsElementHidden(L"div", element, L"example.com");
  });
  std::wstring domains;
  for (int i = 0; i < 10000; ++i)
    domains += (i ? L"," : L"") + std::wstring(L"d") + std::to_wstring(i) + L".com";
  row("a hiding filter bound to 10,000 domains", domains + L"##.ad\n", [&](auto& engine) {
    BenchElement element(L"", L"ad");
    engine.IsElementHidden(L"div", element, L"d9999.com");
  });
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
  engine->GetCounts();  // the tables the answers read are taken here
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

  // A second engine from the compiled form, as another process loads it.
  char folder_template[] = "/tmp/veloxa-bench-XXXXXX";
  if (mkdtemp(folder_template) == nullptr) {
    std::fprintf(stderr, "cannot make a temporary folder\n");
    return 1;
  }
  const std::string folder = folder_template;
  std::vector<std::pair<std::wstring, std::string>> named_lists;
  for (size_t i = 0; i < lists.size(); ++i) {
    named_lists.emplace_back(veloxa::platform::Utf8ToWide(BaseName(lists[i])), list_bytes[i]);
  }
  veloxa::CPluginFilter::CompiledKey key{};
  veloxa::FilterFiles::ListsKey(named_lists, &key);
  const std::wstring compiled_path =
      veloxa::platform::Utf8ToWide(folder) + L"/" + veloxa::FilterFiles::CompiledFileName(key);
  const std::string compiled = engine->Compile(key);
  veloxa::platform::WriteWholeFile(compiled_path, compiled);
  named_lists.clear();
  list_bytes.clear();
  list_bytes.shrink_to_fit();
  malloc_trim(0);

  const std::string compiled_native = veloxa::platform::WideToUtf8(compiled_path);
  const long private_before = PrivateKb(compiled_native);
  const Clock::time_point load_start = Clock::now();
  std::vector<std::pair<std::wstring, std::string>> read_lists;
  for (const std::string& path : lists) {
    std::string bytes;
    veloxa::platform::ReadWholeFile(veloxa::platform::Utf8ToWide(path), &bytes);
    read_lists.emplace_back(veloxa::platform::Utf8ToWide(BaseName(path)), std::move(bytes));
  }
  const Clock::time_point key_start = Clock::now();
  veloxa::CPluginFilter::CompiledKey load_key{};
  veloxa::FilterFiles::ListsKey(read_lists, &load_key);
  const Clock::time_point key_end = Clock::now();
  read_lists.clear();
  auto mapped = std::make_shared<veloxa::platform::MappedFile>();
  const uint32_t map_error = mapped->Open(compiled_path);
  veloxa::CPluginFilter::CompiledCheck check = veloxa::CPluginFilter::CompiledCheck::kNotCompiled;
  std::unique_ptr<veloxa::CPluginFilter> second;
  if (map_error == 0) {
    const uint8_t* data = mapped->data();
    const size_t size = mapped->size();
    second = veloxa::CPluginFilter::LoadCompiled(std::move(mapped), data, size, load_key, &check);
  }
  const Clock::time_point load_end = Clock::now();
  const double mapped_load_ms =
      std::chrono::duration<double, std::milli>(load_end - load_start).count();
  std::printf("Second engine: lists read %.2f ms, hashed %.2f ms, mapped and checked %.2f ms\n",
              std::chrono::duration<double, std::milli>(key_start - load_start).count(),
              std::chrono::duration<double, std::milli>(key_end - key_start).count(),
              std::chrono::duration<double, std::milli>(load_end - key_end).count());
  if (!second) {
    std::fprintf(stderr, "the compiled form did not load (error %u, check %d)\n", map_error,
                 static_cast<int>(check));
    return 1;
  }
  size_t differing = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    const veloxa::TableRequest& request = requests[i];
    if (second->ShouldBlock(request.url, request.content_type, request.page_domain) !=
        static_cast<bool>(blocked[i])) {
      ++differing;
    }
  }
  malloc_trim(0);  // what the load freed (the lists' bytes) goes back
  const long mapped_private_kb = PrivateKb(compiled_native) - private_before;
  std::printf(
      "Compiled form  %10zu bytes; second engine loaded in %.2f ms, %ld KiB private, "
      "%zu verdicts differ\n",
      compiled.size(), mapped_load_ms, mapped_private_kb, differing);
  second.reset();
  veloxa::platform::RemoveFile(compiled_path);
  rmdir(folder.c_str());

  PrintPathological();
  std::printf(
      "parse_ms=%.1f memory_kb=%ld requests=%zu blocked=%zu median_ns=%.1f p99_ns=%.1f "
      "mapped_load_ms=%.2f mapped_private_kb=%ld\n",
      parse_ms, memory_kb, requests.size(), blocked_total, median, p99, mapped_load_ms,
      mapped_private_kb);
  return differing == 0 ? 0 : 1;
}
