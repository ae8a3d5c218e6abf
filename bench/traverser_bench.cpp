// veloxa-traverser-bench --list FILE [--list FILE]... [--elements N] [--runs N]
//
// The DOM traverser's decisions on one generated page: N elements (5,000 by
// default) with the tags, ids, classes and attributes of a news page, a few of
// them the kinds of advertisement the lists hide. Each run walks a fresh copy
// of the page as the tab does on its first walk (every element is asked
// about), then walks it again unchanged (only the body's count is read).
// Prints the medians of the elapsed time and of the process's processor time
// (the walk runs on one thread; on a machine shared with other work the
// second is the steadier figure): the per-page cost of element hiding and of
// the image, object and iframe checks, with every element-hiding filter of the
// lists loaded.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "browser/dom_traverser.h"
#include "fake_dom.h"
#include "filter/filter_manager.h"
#include "filter/url_helpers.h"
#include "platform/files.h"
#include "platform/text.h"

namespace {

using veloxa::AttributeValue;
using veloxa::testing::FakeBrowser;
using veloxa::testing::FakeNode;

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double ProcessorMillisecondsSince(std::clock_t start) {
  return 1000.0 * static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
}

// One timed call: elapsed and processor milliseconds.
template <typename Walk>
void Time(Walk walk, std::vector<double>* elapsed, std::vector<double>* processor) {
  const std::clock_t cpu = std::clock();
  const Clock::time_point start = Clock::now();
  walk();
  elapsed->push_back(MillisecondsSince(start));
  processor->push_back(ProcessorMillisecondsSince(cpu));
}

// A page of `elements` elements below the body, the same for the same seed.
// Blocks of a news page (header, navigation, articles with paragraphs, links
// and pictures, a sidebar list, a footer), with here and there what
// advertising looks like: ad containers by id and class, sponsored teasers,
// ad images and iframes from ad servers.
void BuildPage(FakeBrowser& page, int elements, unsigned seed) {
  std::mt19937 random(seed);
  const auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  static const wchar_t* const kPlainClasses[] = {
      L"container", L"row",    L"col-md-8", L"article-body", L"headline", L"byline", L"teaser",
      L"card",      L"media",  L"caption",  L"btn btn-link", L"nav-item", L"footer-links",
      L"clearfix",  L"active", L"hidden-xs", L"story",       L"related",  L"share-buttons"};
  static const wchar_t* const kAdClasses[] = {L"adsbygoogle", L"ad-slot", L"sponsored-ad",
                                              L"ad-container", L"advert", L"banner-ad"};
  static const wchar_t* const kAdIds[] = {L"AdBanner", L"ad-top", L"div-gpt-ad-123", L"sidebar-ad"};
  static const wchar_t* const kBlockTags[] = {L"DIV", L"SECTION", L"ARTICLE", L"ASIDE", L"UL"};
  static const wchar_t* const kInlineTags[] = {L"P", L"A", L"SPAN", L"IMG", L"H2", L"LI", L"EM"};

  int made = 0;
  std::vector<FakeNode*> blocks{page.body};
  while (made < elements) {
    FakeNode* parent = blocks[static_cast<size_t>(pick(static_cast<int>(blocks.size())))];
    const bool block = pick(3) == 0 && blocks.size() < 2000;
    std::map<std::wstring, AttributeValue> attributes;
    const int kind = pick(100);
    if (kind < 2) {
      attributes[L"id"] = std::wstring(kAdIds[pick(4)]);
    } else if (kind < 5) {
      attributes[L"class"] = std::wstring(kAdClasses[pick(6)]);
    } else if (kind < 50) {
      attributes[L"class"] = std::wstring(kPlainClasses[pick(19)]);
    }
    if (pick(10) == 0) attributes[L"id"] = L"e" + std::to_wstring(made);
    const wchar_t* tag = block ? kBlockTags[pick(5)] : kInlineTags[pick(7)];
    if (!block && std::wcscmp(tag, L"IMG") == 0) {
      attributes[L"src"] = pick(20) == 0 ? std::wstring(L"http://ad.doubleclick.net/ad/x.gif")
                                         : L"/images/photo" + std::to_wstring(made) + L".jpg";
    } else if (!block && std::wcscmp(tag, L"A") == 0) {
      attributes[L"href"] = L"/news/story-" + std::to_wstring(made) + L".html";
    }
    if (pick(8) == 0) attributes[L"data-track"] = L"t" + std::to_wstring(pick(50));
    FakeNode* node = parent->Add(tag, std::move(attributes));
    if (!block) node->text = L"Some words of the story";
    if (block) blocks.push_back(node);
    ++made;
  }
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> lists;
  int elements = 5000;
  int runs = 21;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--list" && i + 1 < argc) {
      lists.push_back(argv[++i]);
    } else if (arg == "--elements" && i + 1 < argc) {
      elements = std::atoi(argv[++i]);
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: veloxa-traverser-bench --list FILE [--list FILE]... [--elements N] "
                   "[--runs N]\n");
      return 2;
    }
  }
  if (lists.empty() || elements <= 0 || runs <= 0) {
    std::fprintf(stderr, "veloxa-traverser-bench: give at least one --list\n");
    return 2;
  }

  auto engine = std::make_unique<veloxa::CPluginFilter>();
  for (const std::string& list : lists) {
    std::string bytes;
    if (veloxa::platform::ReadWholeFile(veloxa::platform::Utf8ToWide(list), &bytes) != 0) {
      std::fprintf(stderr, "cannot read %s\n", list.c_str());
      return 2;
    }
    engine->ParseFilterBytes(bytes, veloxa::platform::Utf8ToWide(list));
  }
  const veloxa::FilterCounts counts = engine->GetCounts();
  veloxa::CPluginFilterManager manager;
  manager.SetFilter(std::move(engine));
  veloxa::CPluginDomTraverser traverser(nullptr, nullptr, &manager);
  const std::wstring page_url = L"http://www.example-news.com/2025/story.html";
  traverser.SetPageUrl(page_url);
  traverser.SetPageDomain(veloxa::GetDomain(page_url));

  std::vector<double> first_ms;
  std::vector<double> first_cpu_ms;
  std::vector<double> again_ms;
  std::vector<double> again_cpu_ms;
  int hidden = 0;
  for (int run = 0; run < runs; ++run) {
    FakeBrowser page;
    BuildPage(page, elements, 1234);
    const auto walk = [&] { traverser.TraverseDocument(page, true, L""); };
    Time(walk, &first_ms, &first_cpu_ms);
    Time(walk, &again_ms, &again_cpu_ms);
    hidden = 0;
    page.html.ForEach([&](FakeNode& node) { hidden += node.display == L"none"; });
  }

  std::printf("Element hiding: %zu by id, %zu by class, %zu by tag, %zu for %zu domains\n",
              counts.hide_id, counts.hide_class, counts.hide_tag, counts.hide_domain_filters,
              counts.hide_domains);
  std::printf("Traverser on a page of %d elements (%d runs, medians)\n", elements, runs);
  std::printf("  first walk     %8.2f ms, processor %8.2f ms   (%d elements hidden)\n",
              Median(first_ms), Median(first_cpu_ms), hidden);
  std::printf("  walk again     %8.3f ms, processor %8.3f ms   (unchanged page)\n",
              Median(again_ms), Median(again_cpu_ms));
  return 0;
}
