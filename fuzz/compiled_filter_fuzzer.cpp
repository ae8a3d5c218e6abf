// The compiled form of an engine, as every tab process maps it from a folder
// the user can write: any bytes with a valid header and checksum are checked
// by LoadCompiled, and an engine it accepts answers requests, element-hiding
// questions and the listing of its filters, and takes a new filter, without
// reading outside the block or running forever.
//
// Input: a compiled form (starting with its magic), or else a filter list
// (8-bit ANSI text). A list is parsed and compiled: its compiled form must be
// accepted and answer exactly as the parsed engine. The mutator turns a list
// into its compiled form, so the seed lists become compiled forms to mutate;
// it mutates a compiled form as bytes, and now and then sets one 32-bit word
// of its content to a value near a table's size. Before a compiled form is
// loaded its header is written anew (SealCompiled): every change lies in the
// tables, behind a valid checksum, where only the table checks stand.
//
// The form is loaded from a heap block of exactly its size (a read past its
// end is a finding) and, depending on its last byte, checked in place or
// through a reader, as a mapped file is; for one in four of those accepted,
// new filters are then added, which moves the compiled filters back into
// the engine's own tables.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "filter/filter_index.h"
#include "filter/plugin_filter.h"
#include "fuzz_support.h"
#include "platform/text.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace veloxa {
namespace {

constexpr char kMagic[] = "VXFILTER";
constexpr size_t kHeaderSize = 72;
constexpr size_t kPlaceSize = 16;
// Addresses made from the engine's own filters, per set: the first and the
// last few of its listing; names of elements from the first few.
constexpr size_t kProbes = 6;
constexpr size_t kNames = 8;

CPluginFilter::CompiledKey Key() {
  CPluginFilter::CompiledKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  return key;
}

bool IsCompiled(const uint8_t* data, size_t size) {
  return size >= sizeof(kMagic) - 1 && std::memcmp(data, kMagic, sizeof(kMagic) - 1) == 0;
}

// A block of exactly `size` bytes, 8-aligned as a mapping is.
struct Block {
  explicit Block(size_t size_in)
      : size(size_in),
        bytes(static_cast<uint8_t*>(
            ::operator new(size_in == 0 ? 1 : size_in, std::align_val_t(8)))) {}
  ~Block() { ::operator delete(bytes, std::align_val_t(8)); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  size_t size;
  uint8_t* bytes;
};

struct FixedRequest {
  const wchar_t* url;
  uint32_t content_type;
  const wchar_t* page_domain;
};

const FixedRequest kRequests[] = {
    {L"http://ads.example.com/banner/468x60.gif", CONTENT_TYPE_IMAGE, L"news.example.org"},
    {L"http://www.example.com/ads/script.js?id=1&x=2", CONTENT_TYPE_SCRIPT, L"example.com"},
    {L"https://cdn.example.net/ad_frame.html", CONTENT_TYPE_SUBDOCUMENT, L"example.com"},
    {L"http://Example.COM/Path/To/AdServer.PHP?ZoneID=7", CONTENT_TYPE_OTHER, L"sub.example.com"},
    {L"http://doubleclick.net/adj/site;sz=300x250;ord=1", CONTENT_TYPE_SCRIPT, L"example.com"},
    {L"http://pagead2.googlesyndication.com/pagead/show_ads.js", CONTENT_TYPE_SCRIPT, L"a.com"},
    {L"http://example.com/flash/ad.swf", CONTENT_TYPE_OBJECT, L"example.com"},
    {L"http://example.com/", CONTENT_TYPE_DOCUMENT, L""},
    {L"http://a.b/", CONTENT_TYPE_XMLHTTPREQUEST, L"b"},
};

class Element : public DomElement {
 public:
  Element(std::wstring id, std::wstring class_name, std::wstring style)
      : id_(std::move(id)), class_(std::move(class_name)), style_(std::move(style)) {}
  std::wstring GetId() override { return id_; }
  std::wstring GetClassName() override { return class_; }
  std::wstring GetStyleText() override { return style_; }
  AttributeValue GetAttribute(const std::wstring& name) override {
    if (name == L"id") return id_.empty() ? AttributeValue() : AttributeValue(id_);
    if (name == L"class") return class_.empty() ? AttributeValue() : AttributeValue(class_);
    return std::wstring(L"ad");
  }

 private:
  std::wstring id_;
  std::wstring class_;
  std::wstring style_;
};

// What an engine answers: verdicts, deciding filters and hiding filters for
// fixed questions and questions made from its own filters, in one text.
std::wstring Answers(const CPluginFilter& engine) {
  std::wstring answers;
  std::vector<std::wstring> addresses;
  std::vector<std::wstring> names = {L"ad", L"banner", L"sponsor", L"top"};
  for (int set = 0; set < 2; ++set) {
    const std::vector<StoredFilter> stored = engine.GetStoredFilters(set);
    for (size_t i = 0; i < stored.size(); ++i) {
      if (i >= kProbes / 2 && stored.size() - i > kProbes / 2) continue;
      const CFilter& filter = stored[i].filter;
      std::wstring address = L"http://x.example.com/";
      for (const std::wstring& piece : filter.pieces) address += piece + L"/";
      addresses.push_back(address);
      if (!filter.pieces.empty() && names.size() < kNames) names.push_back(filter.pieces.front());
      answers += filter.text + filter.file_name + L"\n";
    }
  }
  const auto ask = [&](const std::wstring& url, uint32_t type, const std::wstring& page) {
    answers += engine.ShouldBlock(url, type, page) ? L"B" : L"-";
    for (int set = 0; set < 2; ++set) {
      const std::optional<CFilter> match = engine.FindMatch(set, url, type, page, L"www." + page);
      answers += match ? match->text + match->file_name : L"-";
    }
  };
  for (const FixedRequest& request : kRequests) {
    ask(request.url, request.content_type, request.page_domain);
  }
  for (const std::wstring& address : addresses) {
    ask(address, CONTENT_TYPE_IMAGE, L"example.com");
    ask(address, CONTENT_TYPE_SCRIPT, L"x.example.com");
    answers += engine.IsWhitelistedByFilter(address) ? L"W" : L"-";
  }
  const FilterCounts counts = engine.GetCounts();
  answers += std::to_wstring(counts.hide_id + counts.hide_class + counts.hide_tag +
                             counts.hide_domains + counts.hide_domain_filters);
  for (const wchar_t* page : {L"sub.example.com", L"news.example.org", L""}) {
    for (const std::wstring& name : names) {
      for (const wchar_t* tag : {L"div", L"a", L"img"}) {
        Element element(name, name + L" other", L"width: 1px");
        const std::optional<CFilterElementHide> found =
            engine.FindElementHideFilter(tag, element, page, std::wstring(L"www.") + page);
        answers += found ? found->text + found->file_name : L"-";
      }
    }
  }
  return answers;
}

// Loads `block` as another process does: in place, or checked through a
// reader of the same bytes.
std::unique_ptr<CPluginFilter> Load(const std::shared_ptr<Block>& block, bool through_reader,
                                    CPluginFilter::CompiledCheck* check) {
  CPluginFilter::CompiledReader read;
  if (through_reader) {
    const Block* source = block.get();
    read = [source](uint64_t at, uint8_t* out, size_t count) {
      if (at > source->size || count > source->size - at) return false;
      std::memcpy(out, source->bytes + at, count);
      return true;
    };
  }
  return CPluginFilter::LoadCompiled(block, block->bytes, block->size, Key(), check, read);
}

void TestList(std::string_view list) {
  CPluginFilter parsed;
  parsed.ParseFilterText(platform::AnsiToWide(list), L"fuzz.txt");
  const std::string image = parsed.Compile(Key());
  auto block = std::make_shared<Block>(image.size());
  std::memcpy(block->bytes, image.data(), image.size());
  CPluginFilter::CompiledCheck check = CPluginFilter::CompiledCheck::kOk;
  const std::unique_ptr<CPluginFilter> mapped = Load(block, list.size() % 2 == 1, &check);
  if (!mapped) {
    fuzz::Fail("the compiled form of a list is refused",
               std::to_string(static_cast<int>(check)) + "\n" + std::string(list));
  }
  fuzz::Check(Answers(*mapped) == Answers(parsed),
              "the compiled form answers otherwise than the parsed engine", list);
}

void TestCompiled(const uint8_t* data, size_t size) {
  auto block = std::make_shared<Block>(size);
  std::memcpy(block->bytes, data, size);
  fuzz::Check(SealCompiled(block->bytes, block->size, Key()), "no room for a header");
  CPluginFilter::CompiledCheck check = CPluginFilter::CompiledCheck::kOk;
  std::unique_ptr<CPluginFilter> engine = Load(block, data[size - 1] % 2 == 1, &check);
  TableFault fault;
  const CPluginFilter::CompiledCheck checked = CheckCompiled(block->bytes, size, Key(), &fault);
  fuzz::Check(checked == check, "the checks alone give another result");
  fuzz::Check(
      (check == CPluginFilter::CompiledCheck::kBadTables) == (fault.check != TableCheck::kNone),
      "a refusal of the tables names no check");
  if (!engine) {
    fuzz::Check(check == CPluginFilter::CompiledCheck::kBadTables,
                "a sealed block is refused by another check than the tables'",
                std::to_string(static_cast<int>(check)));
    return;
  }
  Answers(*engine);
  if (data[size - 1] % 8 >= 2) return;
  // A new filter moves the compiled filters back into the engine's tables.
  engine->AddFilter(L"/fuzz-added/*$image", L"added.txt", false);
  engine->AddHideFilter(L"example.com##div#fuzz", L"added.txt");
  fuzz::Check(!engine->IsCompiled(), "a filled engine still answers from its compiled form");
  Answers(*engine);
}

// Sets one 32-bit word of the content to a value near a table's size or to a
// boundary value: the indexes the checks compare with a size.
void SetWordNearASize(uint8_t* data, size_t size, std::minstd_rand& random) {
  if (size < kHeaderSize + kPlaceSize + 4) return;
  uint32_t table_count = 0;
  std::memcpy(&table_count, data + 64, sizeof(table_count));
  const size_t places = std::min<size_t>(table_count, (size - kHeaderSize) / kPlaceSize);
  uint64_t value = 0;
  switch (random() % 3) {
    case 0: {
      if (places == 0) return;
      uint64_t count = 0;
      std::memcpy(&count, data + kHeaderSize + random() % places * kPlaceSize + 8, sizeof(count));
      value = count + random() % 3 - 1;
      break;
    }
    case 1: {
      const uint64_t kBoundaries[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFF};
      value = kBoundaries[random() % std::size(kBoundaries)];
      break;
    }
    default:
      value = size + random() % 9 - 4;
  }
  const size_t at = kHeaderSize + (random() % ((size - kHeaderSize) / 4)) * 4;
  const uint32_t word = static_cast<uint32_t>(value);
  std::memcpy(data + at, &word, sizeof(word));
}

}  // namespace
}  // namespace veloxa

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  using namespace veloxa;
  std::minstd_rand random(seed);
  if (!IsCompiled(data, size)) {
    if (random() % 4 == 0) return LLVMFuzzerMutate(data, size, max_size);
    // The list's compiled form takes its place.
    CPluginFilter parsed;
    parsed.ParseFilterText(
        platform::AnsiToWide(std::string_view(reinterpret_cast<const char*>(data), size)),
        L"fuzz.txt");
    const std::string image = parsed.Compile(Key());
    if (image.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
    std::memcpy(data, image.data(), image.size());
    return image.size();
  }
  if (random() % 4 == 0) {
    SetWordNearASize(data, size, random);
    return size;
  }
  size = LLVMFuzzerMutate(data, size, max_size);
  // The magic is kept, so that the mutated form stays one.
  if (size >= sizeof(kMagic) - 1) std::memcpy(data, kMagic, sizeof(kMagic) - 1);
  return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veloxa;
  if (IsCompiled(data, size)) {
    if (size >= kHeaderSize) TestCompiled(data, size);
  } else {
    TestList(std::string_view(reinterpret_cast<const char*>(data), size));
  }
  return 0;
}
