// What explaining a verdict costs: the filter that decided a request is found
// with no more memory than the verdict itself needs, however long the address.
//
// The program counts the bytes it holds on the heap (the global operator new
// and delete are replaced below), so that the peak of one call can be read.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "filter/plugin_filter.h"

namespace {

std::atomic<size_t> g_live_bytes{0};
std::atomic<size_t> g_peak_bytes{0};

// Each block carries its size in front of it.
constexpr size_t kHeader = alignof(std::max_align_t);

void* Allocate(size_t size) {
  void* block = std::malloc(size + kHeader);
  if (!block) throw std::bad_alloc();
  *static_cast<size_t*>(block) = size;
  const size_t live = g_live_bytes.fetch_add(size) + size;
  size_t peak = g_peak_bytes.load();
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(block) + kHeader;
}

void Release(void* memory) {
  if (!memory) return;
  void* block = static_cast<char*>(memory) - kHeader;
  g_live_bytes.fetch_sub(*static_cast<size_t*>(block));
  std::free(block);
}

}  // namespace

void* operator new(size_t size) {
  return Allocate(size);
}
void* operator new[](size_t size) {
  return Allocate(size);
}
void operator delete(void* memory) noexcept {
  Release(memory);
}
void operator delete[](void* memory) noexcept {
  Release(memory);
}
void operator delete(void* memory, size_t) noexcept {
  Release(memory);
}
void operator delete[](void* memory, size_t) noexcept {
  Release(memory);
}

namespace veloxa {
namespace {

// The most heap bytes held at once while `work` runs, beyond those held
// before it.
template <typename Work>
size_t PeakBytesOf(Work work) {
  const size_t before = g_live_bytes.load();
  g_peak_bytes.store(before);
  work();
  return g_peak_bytes.load() - before;
}

// Finding the deciding filter of a long address built a table of 16 to 32
// bytes per address character that the verdict never needs.
TEST(ExplanationMemoryTest, FindingTheDecidingFilterNeedsNoMoreMemoryThanTheVerdict) {
  CPluginFilter engine;
  engine.ParseFilterText(L"||ads.example.com^\n/banner/*$image\n@@||ads.example.com/ok/\n",
                         L"list.txt");
  constexpr size_t kLength = 4 * 1024 * 1024;
  std::wstring repeated_key;
  while (repeated_key.size() < kLength) repeated_key += L"/bannex";
  struct Case {
    const char* name;
    std::wstring address;
  };
  const Case kCases[] = {
      {"one letter", L"http://ads.example.com/" + std::wstring(kLength, L'a')},
      {"a key without its filter", L"http://ads.example.com/" + repeated_key},
      {"allowed", L"http://other.example.org/banner/" + std::wstring(kLength, L'b')},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    bool blocked = false;
    const size_t verdict = PeakBytesOf(
        [&] { blocked = engine.ShouldBlock(c.address, CONTENT_TYPE_IMAGE, L"example.com"); });
    for (const int set : {CPluginFilter::kBlocking, CPluginFilter::kException}) {
      bool found = false;
      const size_t explanation = PeakBytesOf([&] {
        found = engine.FindMatch(set, c.address, CONTENT_TYPE_IMAGE, L"example.com").has_value();
      });
      std::printf("%-26s %-9s verdict %6.1f bytes/char, explanation %6.1f bytes/char\n", c.name,
                  set == CPluginFilter::kBlocking ? "blocking" : "exception",
                  static_cast<double>(verdict) / c.address.size(),
                  static_cast<double>(explanation) / c.address.size());
      if (set == CPluginFilter::kBlocking) {
        EXPECT_EQ(found, blocked);
      }
      EXPECT_LE(explanation, 2 * verdict);
    }
  }
}

}  // namespace
}  // namespace veloxa
