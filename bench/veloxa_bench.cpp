// veloxa-bench: loads filter lists into a CPluginFilter the way filter files
// are loaded (UTF-8 or 8-bit ANSI text, line dispatch), prints what the engine
// made of each list's lines (read, used, dropped by reason), then asks Match
// for every request of a request table, timing each request on its own.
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
// Then it puts the engine in use on a filter manager and asks it about the
// requests of the table, one check at a time, while another thread reloads
// the lists five times (a new engine parsed and swapped in each time): the
// number of checks, their median, p99 and the worst single check.
//
// Then it copies the lists into a fresh temporary data folder and loads them
// there with FilterFiles::LoadFilterFiles, as browser processes do: the first
// load parses and writes the compiled form and the stamp table, a second one
// (another browser process) maps the compiled form. It prints the steps of
// both, the steps of a load that reads and hashes the lists (their stamps not
// trusted) and of the parts of mapping and checking the compiled file, asks
// the second engine every request of the table and counts the verdicts that
// differ from the parsed engine's (there must be none).
//
// Last, a table of pathological inputs: each built, loaded and asked the
// costliest question about it, with the worst time of a few tries.
//
// Printed: readable tables, then as the last line
//   parse_ms=<float> memory_kb=<int> requests=<int> blocked=<int> median_ns=<float> p99_ns=<float>
//   mapped_load_ms=<float> mapped_private_kb=<int> reload_worst_check_us=<float>
// (one line) parse_ms covers the conversion of the lists' bytes and their
// dispatch into the engine; memory_kb is the growth of the heap (malloc's
// in-use bytes, mmap'ed blocks included) from before the engine is made to
// after the lists are parsed and their text is freed (on Windows: the busy
// blocks of the process heap). mapped_load_ms is the second engine's
// LoadFilterFiles; mapped_private_kb what the second engine costs this
// process of its own, from before that load to after it has answered every
// request: the growth of the heap in use (its own allocations, counted as
// memory_kb is) plus the growth of the written and anonymous pages of its
// mapping of the compiled file (Private_Dirty + Anonymous of that mapping in
// /proc/self/smaps; none on Windows, where the view is read-only). The file's
// clean pages are shared with every other process and not counted.
// reload_worst_check_us is the worst single check on the engine in use while
// the lists were reloaded on another thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filter/dom_element.h"
#include "filter/filter_manager.h"
#include "filter/plugin_filter.h"
#include "lists/filter_files.h"
#include "persistence/plugin_settings.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/mapped_file.h"
#include "platform/system.h"
#include "platform/text.h"
#include "process_memory.h"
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
    if (!engine.Match({L"http://example.com/" + miss, kUndetermined, L"example.com"}).blocked) {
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
      blocked = engine.Match({adversary.address, kUndetermined, L"example.com"}).blocked;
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

// An element of a made-up page: its id, classes and the attributes it
// carries; any other attribute is absent.
class PageElement : public veloxa::DomElement {
 public:
  std::wstring tag;
  std::map<std::wstring, std::wstring> attributes;

  std::wstring GetId() override { return Get(L"id"); }
  std::wstring GetClassName() override { return Get(L"class"); }
  std::wstring GetStyleText() override { return Get(L"style"); }
  veloxa::AttributeValue GetAttribute(const std::wstring& name) override {
    const auto found = attributes.find(name);
    if (found == attributes.end()) return veloxa::AttributeValue();
    return found->second;
  }

 private:
  std::wstring Get(const wchar_t* name) const {
    const auto found = attributes.find(name);
    return found == attributes.end() ? std::wstring() : found->second;
  }
};

// A page of `count` elements of the usual kinds: links, images, blocks and
// list items with ids, classes, addresses and data attributes.
std::vector<PageElement> MakePage(size_t count) {
  static const wchar_t* const kTags[] = {L"div", L"a", L"span", L"img", L"p", L"li", L"section"};
  std::vector<PageElement> page(count);
  for (size_t i = 0; i < count; ++i) {
    PageElement& e = page[i];
    const std::wstring n = std::to_wstring(i);
    e.tag = kTags[i % std::size(kTags)];
    if (i % 3 == 0) e.attributes[L"id"] = L"item-" + n;
    e.attributes[L"class"] = L"col-" + std::to_wstring(i % 40) + L" block" +
                             (i % 5 == 0 ? L" story-card" : L"");
    if (e.tag == L"a") e.attributes[L"href"] = L"https://news.example.com/story/" + n + L"?ref=home";
    if (e.tag == L"img") {
      e.attributes[L"src"] = L"https://img.example.com/p/" + n + L".jpg";
      e.attributes[L"alt"] = L"Photo " + n;
    }
    if (i % 4 == 0) e.attributes[L"data-index"] = n;
    if (i % 7 == 0) e.attributes[L"style"] = L"width: 100%";
  }
  return page;
}

// Every element of a 5,000-element page asked of the lists' hiding filters,
// as the old questions ask (the element alone).
void PrintHidingPage(const veloxa::CPluginFilter& engine) {
  std::vector<PageElement> page = MakePage(5000);
  size_t hidden = 0;
  const auto walk = [&] {
    hidden = 0;
    for (PageElement& element : page) {
      hidden += engine.IsElementHidden(element.tag, element, L"example.com", std::wstring(),
                                       L"www.example.com");
    }
  };
  // The processor time too: the wall time of a shared machine varies more.
  std::vector<double> cpu_ms;
  const std::pair<double, double> times = MedianAndWorstUs(7, [&] {
    const std::clock_t start = std::clock();
    walk();
    cpu_ms.push_back(1000.0 * static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
  });
  std::sort(cpu_ms.begin(), cpu_ms.end());
  std::printf(
      "Hiding: a page of 5,000 elements, %zu hidden: %.2f ms median, %.2f ms worst "
      "(processor %.2f ms best, %.2f ms median)\n",
      hidden, times.first / 1000, times.second / 1000, cpu_ms.front(), Median(cpu_ms));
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
  row("64 KiB address, one \"||\" filter", L"||example.com/ab/ab^x\n", [&](auto& engine) {
    engine.Match({long_address, kUndetermined, L"example.com"});
  });
  std::wstring wildcards = L"a";
  for (int i = 0; i < 1000; ++i) wildcards += L"*b" + std::to_wstring(i % 10);
  // Every piece but the last occurs, in order, in a 64 KiB address.
  std::wstring near = L"http://example.com/a";
  while (near.size() < kLongAddress - 8) near += L"b" + std::to_wstring(near.size() % 9);
  row("a filter of 1,000 wildcards, 64 KiB address", wildcards + L"\n", [&](auto& engine) {
    engine.Match({near, kUndetermined, L"example.com"});
  });
  std::wstring same_key;
  for (int i = 0; i < 100000; ++i)
    same_key += L"/banner/$domain=site" + std::to_wstring(i) + L".com\n";
  row("100,000 filters sharing one key", same_key, [&](auto& engine) {
    // A page none of them names: every one of them is tested.
    engine.Match(
        {L"http://example.com/banner/x.gif", veloxa::CONTENT_TYPE_IMAGE, L"elsewhere.com"});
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

// ---- Checks while a reload runs ----

struct ReloadChecks {
  size_t reloads = 0;
  double reload_ms = 0;  // all reloads, one after the other
  size_t checks = 0;     // answered while a reload ran
  double median_ns = 0;
  double p99_ns = 0;
  double worst_us = 0;
};

// Puts `engine` in use on a manager of its own, then reloads the lists on
// another thread (each a new engine parsed from the lists' bytes and swapped
// in, as FilterFiles::ReloadFilters does) while this thread asks the engine in
// use about the requests of the table, one by one, each timed as the cache
// miss of a request check is (take the engine in use, match).
ReloadChecks ChecksDuringReload(std::unique_ptr<veloxa::CPluginFilter> engine,
                                const std::vector<std::string>& lists,
                                const std::vector<std::string>& list_bytes,
                                const std::vector<veloxa::TableRequest>& requests) {
  constexpr size_t kReloads = 5;
  veloxa::CPluginFilterManager manager;
  manager.SetFilter(std::move(engine));
  ReloadChecks result;
  if (requests.empty()) return result;
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  std::thread reloader([&] {
    started = true;
    const Clock::time_point start = Clock::now();
    for (size_t r = 0; r < kReloads; ++r) {
      auto next = std::make_unique<veloxa::CPluginFilter>();
      for (size_t i = 0; i < lists.size(); ++i) {
        next->ParseFilterBytes(list_bytes[i], veloxa::platform::Utf8ToWide(BaseName(lists[i])));
      }
      manager.SetFilter(std::move(next));
    }
    result.reload_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    done = true;
  });
  while (!started) std::this_thread::yield();
  std::vector<double> times;
  times.reserve(1 << 20);
  for (size_t i = 0; !done; i = (i + 1) % requests.size()) {
    const veloxa::TableRequest& request = requests[i];
    const Clock::time_point start = Clock::now();
    manager.WithFilter([&](const veloxa::CPluginFilter& in_use) {
      return in_use.Match({request.url, request.content_type, request.page_domain}).blocked;
    });
    times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  }
  reloader.join();
  std::sort(times.begin(), times.end());
  result.reloads = kReloads;
  result.checks = times.size();
  result.median_ns = Median(times);
  result.p99_ns = Percentile(times, 0.99);
  result.worst_us = times.empty() ? 0 : times.back() / 1000;
  return result;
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
  const size_t heap_before = bench::HeapInUse();
  const Clock::time_point parse_start = Clock::now();
  auto engine = std::make_unique<veloxa::CPluginFilter>();
  for (size_t i = 0; i < lists.size(); ++i) {
    engine->ParseFilterBytes(list_bytes[i], veloxa::platform::Utf8ToWide(BaseName(lists[i])));
  }
  engine->GetCounts();  // the tables the answers read are taken here
  const double parse_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - parse_start).count();
  const size_t heap_after = bench::HeapInUse();
  const long memory_kb = static_cast<long>(
      (static_cast<double>(heap_after) - static_cast<double>(heap_before)) / 1024);

  // Match.
  for (int pass = 0; pass < warmup_passes; ++pass) {
    for (const veloxa::TableRequest& request : requests) {
      engine->Match({request.url, request.content_type, request.page_domain});
    }
  }
  std::vector<double> times(requests.size());
  std::vector<char> blocked(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    const veloxa::TableRequest& request = requests[i];
    const Clock::time_point start = Clock::now();
    blocked[i] = engine->Match({request.url, request.content_type, request.page_domain}).blocked;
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
  // What the engine made of each list's filter lines (neither blank, nor
  // comments, nor headers).
  std::printf("Lines of each list           read        used     dropped\n");
  for (const veloxa::ListLineCounts& list : engine->GetLineCounts()) {
    std::printf("  %-24s %10zu  %10zu  %10zu\n",
                veloxa::platform::WideToUtf8(list.file_name).c_str(), list.lines, list.used,
                list.lines - list.used);
    for (const auto& [reason, lines] : list.dropped) {
      std::printf("    %-46s %10zu\n", reason.c_str(), lines);
    }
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
  PrintHidingPage(*engine);

  const ReloadChecks reload = ChecksDuringReload(std::move(engine), lists, list_bytes, requests);
  std::printf(
      "Checks on the engine in use while another thread reloads the lists (%zu reloads, %.1f ms)\n"
      "  %zu checks: median %.1f ns, p99 %.1f ns, worst %.1f us\n",
      reload.reloads, reload.reload_ms, reload.checks, reload.median_ns, reload.p99_ns,
      reload.worst_us);

  double last_mapped_load_ms = 0;
  long last_mapped_private_kb = 0;
  // Engines loaded from a data folder as browser processes load them.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      ("veloxa-bench-" +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::error_code folder_error;
  if (!std::filesystem::create_directories(folder / "data", folder_error) ||
      !std::filesystem::create_directories(folder / "cache", folder_error)) {
    std::fprintf(stderr, "cannot make a temporary folder\n");
    return 1;
  }
  veloxa::platform::SetEnvironmentValue(L"VELOXA_DATA_DIR", (folder / "data").wstring());
  veloxa::platform::SetEnvironmentValue(L"VELOXA_CACHE_DIR", (folder / "cache").wstring());
  int load_status = 0;
  {
    veloxa::CPluginSettings settings;
    veloxa::FilterFiles::FileList file_list;
    for (size_t i = 0; i < lists.size(); ++i) {
      const std::wstring name = veloxa::platform::Utf8ToWide(BaseName(lists[i]));
      veloxa::platform::WriteWholeFile(settings.GetDataPath(name), list_bytes[i]);
      file_list.emplace(name, std::wstring());
    }
    // The personal file, as the first load of a browser writes it.
    veloxa::FilterFiles(nullptr, &settings)
        .ParseFilters(std::make_unique<veloxa::CPluginFilter>().get(),
                      veloxa::FilterFiles::kPersonalFileName, std::wstring());
    list_bytes.clear();
    list_bytes.shrink_to_fit();
    // Lists are downloaded long before a browser process loads them: their
    // stamps are trusted once the file system's time granularity has passed.
    std::this_thread::sleep_for(
        std::chrono::nanoseconds((veloxa::FilterFiles::kStampSettleTime + 1000000) * 100));

    const auto print_steps = [](const char* name, double total_ms,
                                const veloxa::FilterFiles::LoadSteps& steps) {
      std::printf(
          "  %-34s %8.2f ms: stamps %.2f, read %.2f, hashed %.2f, lock %.2f, mapped %.2f, "
          "checked %.2f, parsed %.2f, written %.2f (%zu lists read)\n",
          name, total_ms, steps.stamps_ms, steps.read_ms, steps.hash_ms, steps.lock_ms,
          steps.map_ms, steps.check_ms, steps.parse_ms, steps.write_ms, steps.lists_read);
    };
    const auto load = [&](int64_t settle_time, veloxa::FilterFiles::LoadSteps* steps, double* ms) {
      veloxa::FilterFiles files(nullptr, &settings);
      files.SetStampSettleTime(settle_time);
      const Clock::time_point start = Clock::now();
      std::unique_ptr<veloxa::CPluginFilter> loaded = files.LoadFilterFiles(file_list, steps);
      *ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      return loaded;
    };
    std::printf("Loads from the data folder (LoadFilterFiles)\n");
    veloxa::FilterFiles::LoadSteps first_steps;
    double first_ms = 0;
    load(veloxa::FilterFiles::kStampSettleTime, &first_steps, &first_ms).reset();
    print_steps("first (parses, writes)", first_ms, first_steps);
    // The old way, for comparison: every list read and hashed into the key.
    veloxa::FilterFiles::LoadSteps hashed_steps;
    double hashed_ms = 0;
    load(INT64_MAX / 2, &hashed_steps, &hashed_ms).reset();
    print_steps("another, lists read and hashed", hashed_ms, hashed_steps);

    std::filesystem::path compiled_file;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(settings.GetDataPath()))) {
      if (entry.path().extension() == ".vxc") compiled_file = entry.path();
    }
    const std::string compiled_path = compiled_file.string();
    bench::ReturnFreedMemory();
    const size_t heap_before_second = bench::HeapInUse();
    const long written_before = bench::MappingWrittenKb(compiled_path);
    veloxa::FilterFiles::LoadSteps steps;
    double mapped_load_ms = 0;
    std::unique_ptr<veloxa::CPluginFilter> second =
        load(veloxa::FilterFiles::kStampSettleTime, &steps, &mapped_load_ms);
    print_steps("second (another browser process)", mapped_load_ms, steps);
    if (!second->IsCompiled() || !steps.from_stamps) {
      std::fprintf(stderr, "the second engine was not mapped from the stamps\n");
      load_status = 1;
    }
    // The pages of the view are read in as the answers first need them: the
    // first pass over the corpus pays for them, the second does not.
    size_t differing = 0;
    double pass_ms[2] = {};
    for (double& ms : pass_ms) {
      const Clock::time_point pass_start = Clock::now();
      differing = 0;
      for (size_t i = 0; i < requests.size(); ++i) {
        const veloxa::TableRequest& request = requests[i];
        if (second->Match({request.url, request.content_type, request.page_domain}).blocked !=
            static_cast<bool>(blocked[i])) {
          ++differing;
        }
      }
      ms = std::chrono::duration<double, std::milli>(Clock::now() - pass_start).count();
    }
    bench::ReturnFreedMemory();
    const size_t heap_after_second = bench::HeapInUse();
    const long written_after = bench::MappingWrittenKb(compiled_path);
    const long mapped_private_kb = static_cast<long>((static_cast<double>(heap_after_second) -
                                                      static_cast<double>(heap_before_second)) /
                                                     1024) +
                                   (written_after - written_before);
    std::printf(
        "Second engine: heap in use %zu -> %zu bytes; written pages of its mapping %ld -> %ld "
        "KiB\n",
        heap_before_second, heap_after_second, written_before, written_after);
    std::printf("Second engine: stamps %.2f ms, mapped %.2f ms, checked %.2f ms\n", steps.stamps_ms,
                steps.map_ms, steps.check_ms);
    std::printf("Second engine: the corpus answered in %.1f ms at first, %.1f ms the second time\n",
                pass_ms[0], pass_ms[1]);
    second.reset();
    if (differing != 0) load_status = 1;

    // The parts of mapping and checking the compiled file, each on its own.
    std::string compiled;
    ReadFile(compiled_path, &compiled);
    veloxa::platform::MappedFile mapped;
    Clock::time_point start = Clock::now();
    mapped.Open(compiled_file.wstring());
    const double open_map_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::vector<std::pair<std::wstring, std::string>> named;
    for (const auto& [name, address] : file_list) named.emplace_back(name, std::string());
    named.emplace_back(veloxa::FilterFiles::kPersonalFileName, std::string());
    for (auto& [name, bytes_read] : named) {
      veloxa::platform::ReadWholeFile(settings.GetDataPath(name), &bytes_read);
    }
    veloxa::CPluginFilter::CompiledKey key{};
    veloxa::FilterFiles::ListsKey(named, &key);
    veloxa::CPluginFilter::CompiledKey other_key = key;
    other_key[0] ^= 1;
    // Checked as a load does, reading the file (the view is not touched).
    const auto read = [&mapped](uint64_t offset, uint8_t* out, size_t count) {
      return mapped.Read(offset, out, count) == veloxa::platform::kErrorSuccess;
    };
    const double read_check_ms =
        MedianAndWorstUs(5,
                         [&] {
                           veloxa::CPluginFilter::LoadCompiled(nullptr, mapped.data(),
                                                               mapped.size(), key, nullptr, read);
                         })
            .first /
        1000;
    start = Clock::now();
    unsigned touched = 0;
    for (size_t at = 0; at < mapped.size(); at += 4096) touched += mapped.data()[at];
    const double touch_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    mapped.Close();
    // A copy in memory: header (another key), everything (the right key).
    std::vector<uint64_t> words((compiled.size() + 7) / 8);
    std::memcpy(words.data(), compiled.data(), compiled.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(words.data());
    const auto check_ms = [&](const veloxa::CPluginFilter::CompiledKey& with) {
      return MedianAndWorstUs(5,
                              [&] {
                                veloxa::CPluginFilter::LoadCompiled(nullptr, bytes, compiled.size(),
                                                                    with, nullptr);
                              })
                 .first /
             1000;
    };
    const double header_ms = check_ms(other_key);
    const double memory_check_ms = check_ms(key);
    std::printf(
        "Compiled form  %10zu bytes; open+map %.2f ms, checked reading the file %.2f ms; in "
        "memory: header+key %.3f ms, checksum and tables %.2f ms; first touch of every page of "
        "the view %.2f ms (%u)\n",
        compiled.size(), open_map_ms, read_check_ms, header_ms, memory_check_ms, touch_ms,
        touched & 1);
    std::printf("Second engine  loaded in %.2f ms, %ld KiB private, %zu verdicts differ\n",
                mapped_load_ms, mapped_private_kb, differing);
    std::printf("Second engine: lists read %.2f ms, hashed %.2f ms, mapped and checked %.2f ms\n",
                steps.read_ms, steps.hash_ms, steps.map_ms + steps.check_ms);
    last_mapped_load_ms = mapped_load_ms;
    last_mapped_private_kb = mapped_private_kb;
  }
  std::filesystem::remove_all(folder, folder_error);

  PrintPathological();
  std::printf(
      "parse_ms=%.1f memory_kb=%ld requests=%zu blocked=%zu median_ns=%.1f p99_ns=%.1f "
      "mapped_load_ms=%.2f mapped_private_kb=%ld reload_worst_check_us=%.1f\n",
      parse_ms, memory_kb, requests.size(), blocked_total, median, p99, last_mapped_load_ms,
      last_mapped_private_kb, reload.worst_us);
  return load_status;
}
