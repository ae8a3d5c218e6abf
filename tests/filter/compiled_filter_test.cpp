// The compiled form of an engine: written out, read back in place, it answers
// every request of the corpus and every element-hiding question exactly as
// the parsed engine does, and damaged or foreign bytes are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "data_files.h"
#include "filter/plugin_filter.h"
#include "platform/files.h"
#include "platform/mapped_file.h"
#include "platform/text.h"
#include "reference_matcher.h"
#include "request_table.h"
#include "support/test_support.h"

namespace veloxa {
namespace {

using Check = CPluginFilter::CompiledCheck;

CPluginFilter::CompiledKey Key(uint8_t first) {
  CPluginFilter::CompiledKey key{};
  key[0] = first;
  key[31] = 0x5A;
  return key;
}

// An element with the given facts; any other attribute has the value "x".
class FakeElement : public DomElement {
 public:
  FakeElement(std::wstring id, std::wstring classes)
      : id_(std::move(id)), classes_(std::move(classes)) {}
  std::wstring GetId() override { return id_; }
  std::wstring GetClassName() override { return classes_; }
  std::wstring GetStyleText() override { return std::wstring(); }
  AttributeValue GetAttribute(const std::wstring&) override { return std::wstring(L"x"); }

 private:
  std::wstring id_;
  std::wstring classes_;
};

// Writes `bytes` into a fresh file and maps it, as another process would:
// the checks read the file, and the engine answers from the mapping.
std::unique_ptr<CPluginFilter> MapBytes(const testing::TempFolder& folder, const std::string& bytes,
                                        const CPluginFilter::CompiledKey& key, Check* check) {
  const std::wstring path = folder.File(L"engine.vxc");
  EXPECT_EQ(platform::WriteWholeFile(path, bytes), 0u);
  auto mapped = std::make_shared<platform::MappedFile>();
  EXPECT_EQ(mapped->Open(path), 0u);
  const uint8_t* data = mapped->data();
  const size_t size = mapped->size();
  const platform::MappedFile* file = mapped.get();
  return CPluginFilter::LoadCompiled(
      std::move(mapped), data, size, key, check,
      [file](uint64_t at, uint8_t* out, size_t count) { return file->Read(at, out, count) == 0; });
}

TEST(CompiledFilterTest, MappedEngineAnswersAsTheParsedOneOnTheCorpus) {
  CPluginFilter parsed;
  const std::string list = ReadBytes(testing::SourcePath(L"data/easylist.txt"));
  parsed.ParseFilterText(platform::AnsiToWide(list), L"easylist.txt");
  testing::TempFolder folder;
  Check check = Check::kTooShort;
  const std::unique_ptr<CPluginFilter> mapped =
      MapBytes(folder, parsed.Compile(Key(1)), Key(1), &check);
  ASSERT_TRUE(mapped) << static_cast<int>(check);
  EXPECT_TRUE(mapped->IsCompiled());
  EXPECT_FALSE(parsed.IsCompiled());
  EXPECT_EQ(mapped->GetCounts().primary[0], parsed.GetCounts().primary[0]);
  EXPECT_EQ(mapped->GetCounts().hide_domain_filters, parsed.GetCounts().hide_domain_filters);

  const std::vector<TableRequest> requests =
      ParseRequestTable(ReadBytes(BuildPath(VELOXA_CORPUS_PATH)));
  ASSERT_GT(requests.size(), 40000u);
  size_t differing = 0;
  size_t blocked = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    const TableRequest& r = requests[i];
    const bool expected = parsed.ShouldBlock(r.url, r.content_type, r.page_domain);
    blocked += expected;
    bool same = mapped->ShouldBlock(r.url, r.content_type, r.page_domain) == expected;
    if (i % 7 == 0) {
      // The deciding filters too, on a part of the corpus.
      for (int set = 0; set < 2; ++set) {
        const std::optional<CFilter> a =
            parsed.FindMatch(set, r.url, r.content_type, r.page_domain);
        const std::optional<CFilter> b =
            mapped->FindMatch(set, r.url, r.content_type, r.page_domain);
        same = same && a.has_value() == b.has_value() && (!a || a->text == b->text);
      }
      const std::wstring page = L"http://" + r.page_domain + L"/";
      same = same && parsed.IsWhitelistedByFilter(page) == mapped->IsWhitelistedByFilter(page);
    }
    if (!same && ++differing <= 5) ADD_FAILURE() << platform::WideToUtf8(r.url);
  }
  EXPECT_EQ(differing, 0u);
  EXPECT_EQ(blocked, 9073u);

  // Element hiding: elements made from the list's own hiding lines, on pages
  // of their domains, of other domains and of excluded ones.
  size_t hidden = 0;
  size_t asked = 0;
  std::istringstream lines(list);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find('#') == std::string::npos || line.rfind("@@", 0) == 0) continue;
    std::vector<std::wstring> domains;
    const std::wstring wide = platform::AnsiToWide(line);
    const std::optional<CFilterElementHide> filter =
        CPluginFilter::ParseHideFilter(wide, L"easylist.txt", &domains);
    if (!filter) continue;
    std::set<std::wstring> pages = {L"example.com", L"news.example.org"};
    for (const std::wstring& domain : domains) pages.insert(L"www2." + domain);
    for (const std::wstring& domain : filter->excluded_domains) pages.insert(domain);
    const std::wstring tag = filter->tag.empty() ? L"div" : filter->tag;
    for (const std::wstring& page : pages) {
      for (const std::wstring& classes :
           {filter->class_name, filter->class_name + L" other", std::wstring()}) {
        FakeElement a(filter->id, classes);
        FakeElement b(filter->id, classes);
        const std::optional<CFilterElementHide> expected =
            parsed.FindElementHideFilter(tag, a, page);
        const std::optional<CFilterElementHide> got = mapped->FindElementHideFilter(tag, b, page);
        ++asked;
        hidden += expected.has_value();
        if (expected.has_value() != got.has_value() ||
            (expected && (expected->text != got->text || expected->file_name != got->file_name))) {
          ADD_FAILURE() << line << " on " << platform::WideToUtf8(page);
          return;
        }
      }
    }
  }
  EXPECT_GT(asked, 50000u);
  EXPECT_GT(hidden, asked / 4);
}

// Records keep a filter's pieces, content types and list in more than one
// form (a single piece beside its line or a list of pieces; a type mask that
// does or does not reach past the named types; lists as runs of records):
// each form answers alike in the parsed engine, in the mapped one and in the
// plain reading of the rules.
TEST(CompiledFilterTest, FiltersOfEveryLayoutAnswerAlikeParsedAndMapped) {
  const std::wstring long_name(70000, L'q');
  std::wstring far_key = L"/";
  far_key.append(300, L'^');
  far_key += L"Abcd";
  CPluginFilter parsed;
  parsed.ParseFilterText(
      L"ad*Banner*x$image\n"
      L"/neg$~image\n"
      L"/pos$image\n" +
          far_key + L"\n",
      L"one.txt");
  parsed.AddFilter(L"/" + long_name + L"Z", L"two.txt", false);
  parsed.AddFilter(L"/AdBanner$domain=" + long_name + L".com|d5.com", L"two.txt", false);
  parsed.ParseFilterText(L"/Third*Piece^\n", L"one.txt");
  testing::TempFolder folder;
  Check check;
  const std::unique_ptr<CPluginFilter> mapped =
      MapBytes(folder, parsed.Compile(Key(4)), Key(4), &check);
  ASSERT_TRUE(mapped) << static_cast<int>(check);

  struct Case {
    std::wstring address;
    uint32_t content_type;
    const wchar_t* page_domain;
    std::wstring line;  // the deciding filter; empty: none
    const wchar_t* file;
  };
  std::wstring far_address = L"http://x.com/";
  far_address.append(300, L'/');
  far_address += L"abcd";
  const Case kCases[] = {
      {L"http://x.com/ad/BANNER/x.gif", CONTENT_TYPE_IMAGE, L"x.com", L"ad*Banner*x$image",
       L"one.txt"},
      {L"http://x.com/ad/banne/x.gif", CONTENT_TYPE_IMAGE, L"x.com", L"", L""},
      {L"http://x.com/ad/banner/x.gif", CONTENT_TYPE_SCRIPT, L"x.com", L"", L""},
      // A type beyond the named ones: "~image" lets it through, "image" not.
      {L"http://x.com/neg", 0x10000, L"x.com", L"/neg$~image", L"one.txt"},
      {L"http://x.com/neg", CONTENT_TYPE_IMAGE, L"x.com", L"", L""},
      {L"http://x.com/pos", 0x10000, L"x.com", L"", L""},
      {L"http://x.com/pos", CONTENT_TYPE_IMAGE | 0x10000, L"x.com", L"/pos$image", L"one.txt"},
      {far_address, CONTENT_TYPE_SCRIPT, L"x.com", far_key, L"one.txt"},
      // A piece longer than a record names beside its line.
      {L"http://x.com/" + long_name + L"z", CONTENT_TYPE_SCRIPT, L"x.com", L"/" + long_name + L"Z",
       L"two.txt"},
      {L"http://x.com/" + long_name.substr(1) + L"z", CONTENT_TYPE_SCRIPT, L"x.com", L"", L""},
      // A lower-cased piece stored beyond a long line.
      {L"http://x.com/ADBANNER", CONTENT_TYPE_SCRIPT, L"a.d5.com",
       L"/AdBanner$domain=" + long_name + L".com|d5.com", L"two.txt"},
      {L"http://x.com/adbanner", CONTENT_TYPE_SCRIPT, L"d6.com", L"", L""},
      {L"http://x.com/third/a/piece/", CONTENT_TYPE_SCRIPT, L"x.com", L"/Third*Piece^", L"one.txt"},
  };
  // Lines of 70,000 characters are named by their first 40.
  const auto head = [](const std::wstring& text) {
    return platform::WideToUtf8(text.substr(0, 40));
  };
  const ReferenceMatcher reference(parsed, CPluginFilter::kBlocking);
  for (const Case& c : kCases) {
    SCOPED_TRACE(head(c.address) + " expecting " + head(c.line));
    for (const CPluginFilter* engine : {&parsed, mapped.get()}) {
      EXPECT_EQ(engine->ShouldBlock(c.address, c.content_type, c.page_domain), !c.line.empty());
      const std::optional<CFilter> match =
          engine->FindMatch(CPluginFilter::kBlocking, c.address, c.content_type, c.page_domain);
      EXPECT_EQ(head(match ? match->text : std::wstring()), head(c.line));
      EXPECT_TRUE(match ? match->text == c.line : c.line.empty());
      EXPECT_EQ(match ? match->file_name : std::wstring(), c.file);
    }
    if (c.address.size() < 1000 && c.line.size() < 1000) {
      EXPECT_EQ(reference.FindMatch(c.address, c.content_type, c.page_domain), c.line);
    }
  }
}

TEST(CompiledFilterTest, DamagedOrForeignBytesAreRefused) {
  CPluginFilter parsed;
  parsed.ParseFilterText(
      L"||ads.example^\r\n@@||ads.example/ok^\r\n##.banner\r\nexample.com##div#top\r\n",
      L"list.txt");
  const std::string good = parsed.Compile(Key(7));
  // The header: magic (8 bytes), version (4), layout (4), size (8), checksum (8), key (32).
  constexpr size_t kVersionAt = 8;
  constexpr size_t kContentAt = 72;
  struct Case {
    const char* name;
    std::string bytes;
    uint8_t key;
    Check expected;
  };
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x10;
  std::string version = good;
  version[kVersionAt] ^= 0x7F;
  std::string content = good;
  content[kContentAt + 3] ^= 1;  // a table's place
  const Case kCases[] = {
      {"intact", good, 7, Check::kOk},
      {"empty", std::string(), 7, Check::kTooShort},
      {"truncated header", good.substr(0, 40), 7, Check::kTooShort},
      {"truncated content", good.substr(0, good.size() - 8), 7, Check::kTooShort},
      {"longer than written", good + std::string(8, '\0'), 7, Check::kTooShort},
      {"bit flipped in the content", flipped, 7, Check::kBadChecksum},
      {"bit flipped in a table's place", content, 7, Check::kBadChecksum},
      {"foreign format version", version, 7, Check::kOtherVersion},
      {"built from other lists", good, 8, Check::kOtherKey},
      {"not a compiled engine", std::string(4096, 'x'), 7, Check::kNotCompiled},
  };
  testing::TempFolder folder;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Check check = Check::kOk;
    std::unique_ptr<CPluginFilter> engine;
    if (c.bytes.empty()) {
      engine = CPluginFilter::LoadCompiled(nullptr, nullptr, 0, Key(c.key), &check);
    } else {
      engine = MapBytes(folder, c.bytes, Key(c.key), &check);
    }
    EXPECT_EQ(check, c.expected);
    EXPECT_EQ(engine != nullptr, c.expected == Check::kOk);
    if (engine) {
      EXPECT_TRUE(engine->ShouldBlock(L"http://ads.example/x.gif", CONTENT_TYPE_IMAGE, L"a.com"));
      EXPECT_FALSE(
          engine->ShouldBlock(L"http://ads.example/ok/x.gif", CONTENT_TYPE_IMAGE, L"a.com"));
    }
  }
}

// Given a reader, the checks go by the bytes it reads: the whole content once,
// front to back, in chunks that start 4-aligned; bytes that differ from the
// block, or a failed read, are refused.
TEST(CompiledFilterTest, ChecksGoByTheBytesTheReaderReads) {
  CPluginFilter parsed;
  std::wstring list;
  for (int i = 0; i < 6000; ++i) {
    list += L"||host" + std::to_wstring(i) + L".example^\r\n##.box" + std::to_wstring(i) + L"\r\n";
  }
  parsed.ParseFilterText(list, L"list.txt");
  const std::string good = parsed.Compile(Key(5));
  constexpr size_t kContentAt = 72;
  std::vector<uint64_t> words((good.size() + 7) / 8);
  auto* bytes = reinterpret_cast<uint8_t*>(words.data());
  std::memcpy(bytes, good.data(), good.size());

  struct Case {
    const char* name;
    size_t flip_at;  // a byte of the read copy that differs, or 0
    bool fail;       // every read fails
    Check expected;
  } const kCases[] = {
      {"same bytes", 0, false, Check::kOk},
      {"a bit differs late in the content", good.size() - 100, false, Check::kBadChecksum},
      {"a bit differs in a table", good.size() / 3, false, Check::kBadChecksum},
      {"reads fail", 0, true, Check::kUnreadable},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    size_t next = kContentAt;
    size_t reads = 0;
    bool in_order = true;
    const auto read = [&](uint64_t at, uint8_t* out, size_t count) {
      in_order &= at == next && at % 4 == 0 && count != 0;
      next = static_cast<size_t>(at) + count;
      ++reads;
      std::memcpy(out, good.data() + at, count);
      if (c.flip_at >= at && c.flip_at < at + count) out[c.flip_at - at] ^= 0x20;
      return !c.fail;
    };
    Check check = Check::kOk;
    const std::unique_ptr<CPluginFilter> engine =
        CPluginFilter::LoadCompiled(nullptr, bytes, good.size(), Key(5), &check, read);
    EXPECT_EQ(check, c.expected);
    EXPECT_EQ(engine != nullptr, c.expected == Check::kOk);
    EXPECT_TRUE(in_order);
    if (c.fail) continue;
    EXPECT_EQ(next, good.size()) << "the whole content is read";
    EXPECT_GT(reads, 1u) << "in chunks";
    if (engine) {
      EXPECT_TRUE(engine->ShouldBlock(L"http://host5999.example/a", CONTENT_TYPE_IMAGE, L"a.com"));
      EXPECT_FALSE(engine->ShouldBlock(L"http://host6000.example/a", CONTENT_TYPE_IMAGE, L"a.com"));
    }
  }
}

// The checksum covers every bit of the content: no flipped bit, no 64-byte
// block zeroed or moved elsewhere, goes unnoticed.
TEST(CompiledFilterTest, EveryFlippedBitAndMovedBlockIsRefused) {
  CPluginFilter parsed;
  parsed.ParseFilterText(
      L"||ads.example^\r\n@@||ads.example/ok^\r\n/banner/*$image\r\n##.banner\r\n"
      L"example.com##div#top\r\n",
      L"list.txt");
  const std::string good = parsed.Compile(Key(3));
  constexpr size_t kContentAt = 72;  // after the header
  constexpr size_t kBlock = 64;
  ASSERT_GT(good.size(), kContentAt + 4 * kBlock);
  // In memory, 8-byte aligned as a mapping is.
  std::vector<uint64_t> words((good.size() + 7) / 8);
  auto* bytes = reinterpret_cast<uint8_t*>(words.data());
  const auto load = [&] {
    Check check = Check::kOk;
    const bool loaded =
        CPluginFilter::LoadCompiled(nullptr, bytes, good.size(), Key(3), &check) != nullptr;
    return loaded || check != Check::kBadChecksum ? 1 : 0;
  };
  std::memcpy(bytes, good.data(), good.size());
  ASSERT_EQ(load(), 1) << "intact";

  // Every bit of every sixteenth block (each lane, each bit position) and one
  // bit of every other byte.
  size_t accepted = 0;
  for (size_t at = kContentAt; at < good.size(); ++at) {
    const bool every_bit = (at - kContentAt) / kBlock % 16 == 0;
    for (int bit = 0; bit < 8; ++bit) {
      if (!every_bit && bit != static_cast<int>(at % 8)) continue;
      bytes[at] ^= static_cast<uint8_t>(1 << bit);
      accepted += load();
      bytes[at] ^= static_cast<uint8_t>(1 << bit);
    }
  }
  EXPECT_EQ(accepted, 0u) << "single bit flips";

  const auto block = [&](size_t i) { return bytes + kContentAt + i * kBlock; };
  const size_t blocks = (good.size() - kContentAt) / kBlock;
  for (size_t i = 0; i < blocks; ++i) {
    SCOPED_TRACE(i);
    if (std::all_of(block(i), block(i) + kBlock, [](uint8_t b) { return b == 0; })) continue;
    std::memset(block(i), 0, kBlock);
    EXPECT_EQ(load(), 0) << "zeroed";
    std::memcpy(bytes, good.data(), good.size());
    const size_t j = (i + 1) % blocks;
    if (std::memcmp(block(i), block(j), kBlock) != 0) {
      uint8_t held[kBlock];
      std::memcpy(held, block(i), kBlock);
      std::memcpy(block(i), block(j), kBlock);
      std::memcpy(block(j), held, kBlock);
      EXPECT_EQ(load(), 0) << "swapped with the next block";
      std::memcpy(bytes, good.data(), good.size());
    }
  }
}

TEST(CompiledFilterTest, FillingACompiledEngineKeepsItsFiltersAndOrder) {
  CPluginFilter parsed;
  // Three copies of one window: primary, secondary, unkeyed.
  parsed.ParseFilterText(L"abcd$image\r\nabcd$script\r\nabcd$stylesheet\r\n##.ad\r\n", L"one.txt");
  testing::TempFolder folder;
  Check check;
  std::unique_ptr<CPluginFilter> engine = MapBytes(folder, parsed.Compile(Key(2)), Key(2), &check);
  ASSERT_TRUE(engine);
  engine->AddFilter(L"abcd$object", L"two.txt", false);
  engine->AddHideFilter(L"##.ad2", L"two.txt");
  EXPECT_FALSE(engine->IsCompiled());
  const FilterCounts counts = engine->GetCounts();
  EXPECT_EQ(counts.primary[0], 1u);
  EXPECT_EQ(counts.secondary[0], 1u);
  EXPECT_EQ(counts.unkeyed[0], 2u);
  EXPECT_EQ(counts.hide_class, 2u);
  const std::optional<CFilter> match =
      engine->FindMatch(0, L"http://x.com/abcd", CONTENT_TYPE_OBJECT, L"x.com");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->file_name, L"two.txt");
}

}  // namespace
}  // namespace veloxa
