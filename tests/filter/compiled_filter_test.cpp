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
#include "filter/filter_index.h"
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

// Keys made here differ in their first byte alone, so two numbers give two different keys and the
// same number gives equal ones. The last of the 32 bytes is set as well, to the same value in all
// of them.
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
  // The name is ignored, so a condition that an attribute exists holds for any name, while one
  // such as [title^="ad"] fails against "x".
  AttributeValue GetAttribute(const std::wstring&) override { return std::wstring(L"x"); }

 private:
  std::wstring id_;
  std::wstring classes_;
};

// Writes `bytes` into a fresh file and maps it, as another process would:
// the checks read the file, and the engine answers from the mapping.
std::unique_ptr<CPluginFilter> MapBytes(const testing::TempFolder& folder, const std::string& bytes,
                                        const CPluginFilter::CompiledKey& key, Check* check) {
  // Calls with one folder share this file name, so a later call replaces what an earlier engine
  // may still have mapped. Tests that call this in a loop let the earlier engine go out of scope
  // first.
  const std::wstring path = folder.File(L"engine.vxc");
  EXPECT_EQ(platform::WriteWholeFile(path, bytes), 0u);
  auto mapped = std::make_shared<platform::MappedFile>();
  EXPECT_EQ(mapped->Open(path), 0u);
  // The address, the size and the plain pointer are taken before the owner is moved into the call:
  // the order in which arguments are evaluated is not fixed, and a moved shared_ptr is empty. The
  // reader holds just the plain pointer, so it may be called only while that owner lives.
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
  // Guards against a corpus that is missing or cut short, with which the loop below would compare
  // little or nothing and still pass.
  ASSERT_GT(requests.size(), 40000u);
  size_t differing = 0;
  size_t blocked = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    const TableRequest& r = requests[i];
    const bool expected = parsed.ShouldBlock(r.url, r.content_type, r.page_domain);
    blocked += expected;
    bool same = mapped->ShouldBlock(r.url, r.content_type, r.page_domain) == expected;
    // Every seventh request, from index 0: with more than 40,000 requests that makes at least
    // 5,715 samples.
    if (i % 7 == 0) {
      // The deciding filters too, on a part of the corpus.
      for (int set = 0; set < 2; ++set) {
        // Set 0 holds the blocking filters and set 1 the exceptions. ShouldBlock gives one answer
        // out of both, so comparing the sets singly also shows differences that cancel out there.
        const std::optional<CFilter> a =
            parsed.FindMatch(set, r.url, r.content_type, r.page_domain);
        const std::optional<CFilter> b =
            mapped->FindMatch(set, r.url, r.content_type, r.page_domain);
        // The order matters: once both are known to be present or both absent, a set `a` means
        // that `b` may be read too.
        same = same && a.has_value() == b.has_value() && (!a || a->text == b->text);
      }
      const std::wstring page = L"http://" + r.page_domain + L"/";
      same = same && parsed.IsWhitelistedByFilter(page) == mapped->IsWhitelistedByFilter(page);
    }
    // The count goes up for each differing request, but only the first five are printed, so a
    // broad failure stays readable.
    if (!same && ++differing <= 5) ADD_FAILURE() << platform::WideToUtf8(r.url);
  }
  EXPECT_EQ(differing, 0u);
  // Agreement alone would also hold if both engines were wrong in the same way, so the number of
  // blocked requests is fixed too. It has to be determined again when the list, the corpus or the
  // matching rules change.
  EXPECT_EQ(blocked, 9218u);

  // Element hiding: elements made from the list's own hiding lines, on pages
  // of their domains, of other domains and of excluded ones.
  size_t hidden = 0;
  size_t asked = 0;
  std::istringstream lines(list);
  std::string line;
  while (std::getline(lines, line)) {
    // getline cuts at the line feed and leaves the carriage return of a Windows line ending, which
    // would otherwise become part of the selector.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A cheap sieve: a hiding line contains '#', and lines starting with "@@" are exceptions for
    // requests. ParseHideFilter decides about the rest, and lines that it gives no filter for are
    // passed over.
    if (line.find('#') == std::string::npos || line.rfind("@@", 0) == 0) continue;
    std::vector<std::wstring> domains;
    const std::wstring wide = platform::AnsiToWide(line);
    const std::optional<CFilterElementHide> filter =
        CPluginFilter::ParseHideFilter(wide, L"easylist.txt", &domains);
    if (!filter) continue;
    // A set, so a page that comes from more than one source is asked about once. The two fixed
    // pages stand for sites that the filter need not name.
    std::set<std::wstring> pages = {L"example.com", L"news.example.org"};
    // A subdomain instead of the domain itself: a filter for "a.com" is asked about on
    // "www2.a.com", which needs the lookup to climb to the parent domain.
    for (const std::wstring& domain : domains) pages.insert(L"www2." + domain);
    for (const std::wstring& domain : filter->excluded_domains) pages.insert(domain);
    // A filter without a tag fits elements of any tag, so an ordinary one is put in for the
    // question.
    const std::wstring tag = filter->tag.empty() ? L"div" : filter->tag;
    for (const std::wstring& page : pages) {
      // The class alone, the class among others, and no class at all. The last form gives
      // questions that a filter requiring a class must answer with no.
      for (const std::wstring& classes :
           {filter->class_name, filter->class_name + L" other", std::wstring()}) {
        // Each engine gets an element of its own, as the element's methods are not const and one
        // lookup must not affect the other.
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
          // Leaves the whole test at the first difference, as a fault in a table would otherwise
          // repeat over thousands of questions.
          return;
        }
      }
    }
  }
  // Both limits keep the comparison from becoming empty: enough questions were asked, and at least
  // a quarter of them found a filter, so the engines did not merely agree on "nothing".
  EXPECT_GT(asked, 50000u);
  EXPECT_GT(hidden, asked / 4);
}

// Records keep a filter's pieces, content types and list in more than one
// form (a single piece beside its line or a list of pieces; a type mask with
// types within and outside CONTENT_TYPE_ANY; lists as runs of records):
// each form answers alike in the parsed engine, in the mapped one and in the
// plain reading of the rules.
TEST(CompiledFilterTest, FiltersOfEveryLayoutAnswerAlikeParsedAndMapped) {
  // Longer than the 65,535 that fits in 16 bits, so a length or position kept in such a field
  // could not describe it.
  const std::wstring long_name(70000, L'q');
  // The letters start after one slash and 300 separators, at position 301, which is more than a
  // byte can hold. The address built below has 301 slashes before "abcd", one for each of those
  // characters.
  std::wstring far_key = L"/";
  far_key.append(300, L'^');
  far_key += L"Abcd";
  CPluginFilter parsed;
  parsed.ParseFilterText(
      L"ad*Banner*x$image\n"
      L"/neg$~image\n"
      L"/pos$image\n"
      L"/pop$popup,script\n" +
          far_key + L"\n",
      L"one.txt");
  parsed.AddFilter(L"/" + long_name + L"Z", L"two.txt", false);
  parsed.AddFilter(L"/AdBanner$domain=" + long_name + L".com|d5.com", L"two.txt", false);
  // Goes back to the first list after the second one, so the filters of one.txt lie on both sides
  // of those of two.txt. Taking the file name from a single range for each list would name the
  // wrong one.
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
    // When this is empty, nothing may match, and the file is empty too.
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
      // Types outside CONTENT_TYPE_ANY: "~image" does not reach a popup,
      // "popup" reaches nothing else.
      {L"http://x.com/neg", CONTENT_TYPE_SCRIPT, L"x.com", L"/neg$~image", L"one.txt"},
      {L"http://x.com/neg", CONTENT_TYPE_POPUP, L"x.com", L"", L""},
      {L"http://x.com/neg", CONTENT_TYPE_IMAGE, L"x.com", L"", L""},
      {L"http://x.com/pos", CONTENT_TYPE_POPUP, L"x.com", L"", L""},
      {L"http://x.com/pos", CONTENT_TYPE_IMAGE, L"x.com", L"/pos$image", L"one.txt"},
      {L"http://x.com/pop", CONTENT_TYPE_POPUP, L"x.com", L"/pop$popup,script", L"one.txt"},
      {L"http://x.com/pop", CONTENT_TYPE_SCRIPT, L"x.com", L"/pop$popup,script", L"one.txt"},
      {L"http://x.com/pop", CONTENT_TYPE_IMAGE, L"x.com", L"", L""},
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
  // Made from the parsed engine's blocking filters, it serves as a third opinion beside the two
  // engines.
  const ReferenceMatcher reference(parsed, CPluginFilter::kBlocking);
  for (const Case& c : kCases) {
    SCOPED_TRACE(head(c.address) + " expecting " + head(c.line));
    for (const CPluginFilter* engine : {&parsed, mapped.get()}) {
      EXPECT_EQ(engine->ShouldBlock(c.address, c.content_type, c.page_domain), !c.line.empty());
      const std::optional<CFilter> match =
          engine->FindMatch(CPluginFilter::kBlocking, c.address, c.content_type, c.page_domain);
      // The shortened texts come first, for a readable message. The full texts are compared in the
      // next check as a plain truth value, so that a failure does not print 70,000 characters.
      EXPECT_EQ(head(match ? match->text : std::wstring()), head(c.line));
      EXPECT_TRUE(match ? match->text == c.line : c.line.empty());
      EXPECT_EQ(match ? match->file_name : std::wstring(), c.file);
    }
    // The three cases whose address or line holds the long name are left to the two engines. The
    // far key stays in: its address has 13 + 300 + 4 = 317 characters.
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
  // The fields listed above end at byte 64. The count of tables stands there, and the content
  // begins at 72 with the places of the tables.
  constexpr size_t kContentAt = 72;
  struct Case {
    const char* name;
    std::string bytes;
    uint8_t key;
    Check expected;
  };
  std::string flipped = good;
  // The middle of the bytes lies well behind the header, so this changes content while every
  // header field still reads as written.
  flipped[flipped.size() / 2] ^= 0x10;
  std::string version = good;
  // The version must be looked at before anything that depends on the layout, so this case expects
  // its own answer and not a checksum error.
  version[kVersionAt] ^= 0x7F;
  std::string content = good;
  // The fourth byte of the first table's offset: on a little-endian machine its lowest bit is
  // worth 16,777,216, which puts the table far outside the block. A checksum error is expected all
  // the same, so the checksum has to be tested before any place is used.
  content[kContentAt + 3] ^= 1;  // a table's place
  // The stored size must match exactly, so eight bytes too many are refused with the same answer
  // as eight too few. The "other lists" case passes intact bytes and asks for them with key 8
  // instead of 7.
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
    // Windows does not map a file of length zero, so the empty case calls the loader directly,
    // with no data and no reader.
    if (c.bytes.empty()) {
      engine = CPluginFilter::LoadCompiled(nullptr, nullptr, 0, Key(c.key), &check);
    } else {
      engine = MapBytes(folder, c.bytes, Key(c.key), &check);
    }
    EXPECT_EQ(check, c.expected);
    // An engine comes back exactly when the answer is kOk, so a caller may go by either.
    EXPECT_EQ(engine != nullptr, c.expected == Check::kOk);
    if (engine) {
      EXPECT_TRUE(engine->ShouldBlock(L"http://ads.example/x.gif", CONTENT_TYPE_IMAGE, L"a.com"));
      EXPECT_FALSE(
          engine->ShouldBlock(L"http://ads.example/ok/x.gif", CONTENT_TYPE_IMAGE, L"a.com"));
    }
  }
}

// The tables of a compiled form, in the order of the format: the pools, file
// names and the counts of their lines, then per filter set (blocking, exception) its tables, then
// the pieces, domains and element-hiding tables, and the sizes last.
enum TableNumber : uint32_t {
  kPool,
  kWidePool,
  kFileNames,
  kListLines,
  kDroppedLines,
  kRecords,  // the blocking set's; the exception set's are kSetTables later
  kFiles,
  kPrimarySlots,
  kPrimaryRecords,
  kSecondarySlots,
  kSecondaryRecords,
  kPrimaryBits,
  kSecondaryBits,
  kUnkeyed,
  kUnkeyedBits,
  kUnkeyedSlots,
  kUnkeyedChain,
  kUnkeyedWithoutWindow,
  // The number of tables in one filter set, 17 + 1 - 5 = 13, not a table itself. Added to a
  // blocking table's number it gives the exception set's: kRecords is 5, so the exception records
  // are table 18.
  kSetTables = kUnkeyedWithoutWindow + 1 - kRecords,
  // The shared tables start after both sets: 5 + 2 * 13 = 31. A table added to the sets moves this
  // and all later numbers by two.
  kPieces = kRecords + 2 * kSetTables,
  kPieceLists,
  kDomainLists,
  kDomainNames,
  kHides,
  kHideExtras,
  kHideExcluded,
  kHideSelectors,
  kHideIdSlots,
  kHideClassSlots,
  kHideTagSlots,
  kHideDomainSlots,
  kHideExceptionSlots,
  kHideDomains,
  kHideDomainEntries,
  kHideComplex,
  kHideAttributeKeys,
  kHideExceptions,
  kHideExceptionDomains,
  kParams,
  // With the tables above this comes to 51. The intact form's header is compared with it below, so
  // a table added to the format but not here is noticed.
  kTableCount
};

// The sizes kept beside the tables (the table kParams), as the format lays
// them out.
struct Params {
  // Index 0 is the blocking set and index 1 the exception set. The struct is copied over the
  // stored bytes as it is, so the order and size of its fields must match the format.
  KeyIndexParams primary[2];
  KeyIndexParams secondary[2];
  uint32_t unkeyed_by_key[2][2];  // mask, size
  // The first index follows the order of the slot tables from kHideIdSlots on: hide_stores[1][0]
  // is the mask of the class store and hide_stores[2][1] the size of the tag store.
  uint32_t hide_stores[5][2];     // id, class, tag, domain, exception: mask, size
  // The first index is the set, so bit_shifts[1][1] belongs to the secondary bits of the
  // exceptions.
  uint32_t bit_shifts[2][3];      // primary, secondary, unkeyed
};

// A compiled form in memory, 8-aligned as a mapping is, with its tables at
// hand by number.
class Image {
 public:
  static constexpr size_t kHeaderSize = 72;
  static constexpr size_t kTableCountAt = 64;

  // Words of 64 bits give the alignment that a byte vector does not promise. The count is rounded
  // up: 73 bytes take (73 + 7) / 8 = 10 words.
  explicit Image(const std::string& bytes) : size_(bytes.size()), words_((bytes.size() + 7) / 8) {
    std::memcpy(data(), bytes.data(), bytes.size());
  }
  uint8_t* data() { return reinterpret_cast<uint8_t*>(words_.data()); }
  size_t size() const { return size_; }
  // Uses the true size, so the padding of the last word does not get into the result.
  std::string bytes() { return std::string(reinterpret_cast<const char*>(data()), size_); }

  // Copies the bytes out, so the position need not suit the type's alignment. The bounds are not
  // checked: the caller must keep position plus size within the block.
  template <typename T>
  T Get(size_t at) {
    T value;
    std::memcpy(&value, data() + at, sizeof(T));
    return value;
  }
  template <typename T>
  void Set(size_t at, const T& value) {
    std::memcpy(data() + at, &value, sizeof(T));
  }

  // Where table `n` lies: its offset in the block and its count of items.
  uint64_t Offset(uint32_t n) { return Get<uint64_t>(kHeaderSize + 16 * n); }
  // Each table has a 16-byte place, an offset and then a count of 8 bytes each. For kHides, table
  // 35, the offset stands at 72 + 560 = 632 and the count at 640.
  uint64_t Count(uint32_t n) { return Get<uint64_t>(kHeaderSize + 16 * n + 8); }
  void SetOffset(uint32_t n, uint64_t offset) { Set(kHeaderSize + 16 * n, offset); }
  void SetCount(uint32_t n, uint64_t count) { Set(kHeaderSize + 16 * n + 8, count); }

  // Changes item `i` of table `n`.
  template <typename T, typename Change>
  void Edit(uint32_t n, size_t i, Change change) {
    // The test goes on after a failed expectation, so the return below is what keeps the edit from
    // writing beyond the table.
    EXPECT_LT(i, Count(n)) << "table " << n << " has no item " << i;
    if (i >= Count(n)) return;
    // The type given must be the table's real item type, since its size determines where item `i`
    // lies. Count and offset are read from the image, so an earlier change to them in the same
    // case takes effect here.
    const size_t at = static_cast<size_t>(Offset(n)) + i * sizeof(T);
    T item = Get<T>(at);
    change(item);
    Set(at, item);
  }
  template <typename Change>
  void EditParams(Change change) {
    Edit<Params>(kParams, 0, change);
  }

 private:
  size_t size_;
  std::vector<uint64_t> words_;
};

// Each table check, with the checksum made anew over the damaged content so
// that no other check stands in the way, refuses a compiled form whose table
// breaks it, and names that table. Before the checks named the table, every
// damage of this kind was reported alike and none was known to reach its own
// check.
TEST(CompiledFilterTest, EveryDamagedTableIsRefusedByItsCheck) {
  CPluginFilter parsed;
  // A list that fills every table: a non-Latin-1 line (the wide pool), one
  // key taken three times (the secondary index, the unkeyed list by key), a
  // filter without a window, lines of several pieces and with domains, and
  // hiding filters of every store, with exclusions, conditions and a second
  // filter under one key and under one domain, a full selector, and two
  // hiding exceptions of one selector.
  parsed.ParseFilterText(
      L"||ads.example^\r\n||\u4f8b\u3048.jp^\r\nabcd$image\r\nabcd$script\r\nabcd$stylesheet\r\n"
      L"a*b\r\nad*Banner*x$domain=a.com|~b.com\r\n/track^$domain=c.com\r\n"
      L"@@abcd$image\r\n@@abcd$script\r\n@@abcd$object\r\n@@x*y\r\n@@||ok.example^\r\n"
      L"###top\r\n##.banner\r\n##.banner[title^=\"ad\"]\r\n##table\r\n~a.com##.wide\r\n"
      L"example.com##div#top\r\nexample.com##.side\r\nad$csp=x\r\n"
      L"##div > .x:has(img)\r\n##[data-ad^=x]\r\n##[data-ad$=y]\r\n"
      L"example.com,~a.example.com#@#.banner\r\nb.com#@#.banner\r\n",
      L"list.txt");
  const std::string good = parsed.Compile(Key(6));
  // An undamaged copy, from which a case can read true counts. The accessors are not const, hence
  // the cast where it is used; nothing is written through it.
  const Image intact(good);

  using Edit = std::function<void(Image&)>;
  // The damage, then what the check must report: the kind of check that fails and the number of
  // the table it blames.
  struct Case {
    const char* name;
    Edit edit;
    TableCheck check;
    uint32_t table;
  };
  // Added to a table of the blocking set, this gives the one of the exceptions: kExceptions +
  // kFiles is 13 + 6 = 19.
  constexpr uint32_t kExceptions = kSetTables;
  // The number of units in the narrow pool. Valid positions end just before it, so a string of one
  // unit or more that starts here is already outside.
  const auto pool_end = [](Image& image) { return static_cast<uint32_t>(image.Count(kPool)); };
  const Case kCases[] = {
      // Where the tables lie.
      {"a table begins past the end",
       [](Image& image) { image.SetOffset(kHides, (image.size() + 8) & ~size_t{7}); },
       TableCheck::kPlace, kHides},
      {"a table ends past the end",
       [](Image& image) { image.SetCount(kRecords, image.size() / sizeof(FilterRecord)); },
       TableCheck::kPlace, kRecords},
      {"a count whose size in bytes overflows",
       [](Image& image) { image.SetCount(kPieces, UINT64_MAX / sizeof(Span) + 2); },
       TableCheck::kPlace, kPieces},
      {"a table not 8-aligned",
       [](Image& image) { image.SetOffset(kPieceLists, image.Offset(kPieceLists) + 4); },
       TableCheck::kPlace, kPieceLists},
      {"a table overlapping the one before",
       [](Image& image) { image.SetOffset(kHideExtras, image.Offset(kHides)); }, TableCheck::kPlace,
       kHideExtras},
      {"a table over the tables' places",
       [](Image& image) { image.SetOffset(kPool, Image::kHeaderSize); }, TableCheck::kPlace, kPool},
      {"the header names a table fewer",
       [](Image& image) { image.Set<uint32_t>(Image::kTableCountAt, kTableCount - 1); },
       TableCheck::kPlace, kTableCount - 1},
      // The places of the tables then reach over the first table.
      {"the header names a table more",
       [](Image& image) { image.Set<uint32_t>(Image::kTableCountAt, kTableCount + 1); },
       TableCheck::kPlace, kPool},
      {"the header names more tables than the block holds",
       [](Image& image) { image.Set<uint32_t>(Image::kTableCountAt, 0xFFFFFFFF); },
       TableCheck::kPlace, kPool},
      // The counts of the lists' lines.
      {"a count of lines for a list too few",
       [](Image& image) { image.SetCount(kListLines, image.Count(kListLines) - 1); },
       TableCheck::kShape, kListLines},
      {"dropped lines of a list that is not there",
       [](Image& image) {
         image.Edit<DroppedLines>(kDroppedLines, 0, [&](DroppedLines& d) {
           // Numbers of lists run from 0 to the count less one, so the count itself is the
           // smallest number that names none. Many of the cases below use this same boundary.
           d.file = static_cast<uint32_t>(image.Count(kFileNames));
         });
       },
       TableCheck::kItems, kDroppedLines},
      {"a drop reason outside the pool",
       [&](Image& image) {
         image.Edit<DroppedLines>(kDroppedLines, 0, [&](DroppedLines& d) {
           // Places the reason so that just its last unit falls outside: with a pool of 100 and a
           // reason of 10 units the offset is 91, and 91 + 10 = 101.
           d.reason.offset = pool_end(image) - static_cast<uint32_t>(d.reason.size()) + 1;
         });
       },
       TableCheck::kItems, kDroppedLines},
      // The sizes kept for the tables.
      {"no sizes", [](Image& image) { image.SetCount(kParams, 0); }, TableCheck::kShape, kParams},
      {"a bit filter's hash reaches past its words",
       [](Image& image) { image.EditParams([](Params& p) { p.bit_shifts[0][0] -= 1; }); },
       TableCheck::kShape, kPrimaryBits},
      {"a bit filter's words fewer than its hash reaches",
       [](Image& image) { image.SetCount(kUnkeyedBits, image.Count(kUnkeyedBits) - 1); },
       TableCheck::kShape, kUnkeyedBits},
      {"a bit filter's hash that shifts past its word",
       [](Image& image) { image.EditParams([](Params& p) { p.bit_shifts[1][1] = 40; }); },
       TableCheck::kShape, kExceptions + kSecondaryBits},
      {"a key index's mask wider than its slots",
       [](Image& image) {
         // Doubling and adding one keeps the form of a mask, as 7 becomes 15. What is wrong is the
         // reach, as a hash could then lead to a slot beyond the table.
         image.EditParams([](Params& p) { p.primary[0].mask = p.primary[0].mask * 2 + 1; });
       },
       TableCheck::kShape, kPrimarySlots},
      {"a key index's shift off its slots",
       [](Image& image) { image.EditParams([](Params& p) { p.primary[0].shift -= 1; }); },
       TableCheck::kShape, kPrimarySlots},
      {"a key index with every slot in use",
       [](Image& image) {
         // A mask of 7 means 8 slots, and a size of 8 leaves none free. In a probed table the
         // search for an absent key ends at a free slot, so a full one might never let it end.
         image.EditParams([](Params& p) { p.secondary[0].size = p.secondary[0].mask + 1; });
       },
       TableCheck::kShape, kSecondarySlots},
      {"a key index with fewer record numbers than slots",
       [](Image& image) { image.SetCount(kSecondaryRecords, image.Count(kSecondaryRecords) - 1); },
       TableCheck::kShape, kSecondarySlots},
      {"the empty key's record past the set",
       [&intact](Image& image) {
         const auto records = static_cast<uint32_t>(const_cast<Image&>(intact).Count(kRecords));
         // Both fields are needed: the flag says that there is a record for the empty key, and the
         // number is one past the last record of the set.
         image.EditParams([records](Params& p) {
           p.primary[0].has_empty_key = 1;
           p.primary[0].empty_key_record = records;
         });
       },
       TableCheck::kShape, kPrimarySlots},
      {"a hashed store's mask wider than its slots",
       [](Image& image) {
         image.EditParams([](Params& p) { p.hide_stores[1][0] = p.hide_stores[1][0] * 2 + 1; });
       },
       TableCheck::kShape, kHideClassSlots},
      {"an unkeyed store's slots all in use",
       [](Image& image) {
         // Here [1] is the exception set, with its size set to the mask plus one, so the fault
         // must be reported for that set's slots and not for the blocking ones.
         image.EditParams([](Params& p) { p.unkeyed_by_key[1][1] = p.unkeyed_by_key[1][0] + 1; });
       },
       TableCheck::kShape, kExceptions + kUnkeyedSlots},
      {"records of no list", [](Image& image) { image.SetCount(kFiles, 0); }, TableCheck::kShape,
       kFiles},
      // An index or a string of an item.
      {"a file name past its pool",
       [&](Image& image) {
         // Leaves two units before the end of the pool, while the name "list.txt" needs eight.
         image.Edit<Span>(kFileNames, 0, [&](Span& s) { s.offset = pool_end(image) - 2; });
       },
       TableCheck::kItems, kFileNames},
      {"a filter's line past its pool",
       [&](Image& image) {
         image.Edit<FilterRecord>(kRecords, 0,
                                  [&](FilterRecord& r) { r.text.offset = pool_end(image); });
       },
       TableCheck::kItems, kRecords},
      {"a filter's line past the wide pool",
       [](Image& image) {
         // The flag in the length selects the wide pool. With the offset at 0 and one unit more
         // than that pool holds, the length alone is at fault.
         image.Edit<FilterRecord>(kRecords, 0, [&](FilterRecord& r) {
           r.text.units = static_cast<uint32_t>(image.Count(kWidePool) + 1) | Span::kWide;
           r.text.offset = 0;
         });
       },
       TableCheck::kItems, kRecords},
      {"a filter's only piece past its pool",
       [&](Image& image) {
         // Replaces the lower 16 bits by the largest value they can hold and keeps the upper 16,
         // so half of the packed field stays as it was written.
         image.Edit<FilterRecord>(
             kRecords, 0, [&](FilterRecord& r) { r.pieces = (r.pieces & 0xFFFF0000u) | 0xFFFF; });
       },
       TableCheck::kItems, kRecords},
      {"a key run longer than its piece",
       [](Image& image) {
         image.Edit<FilterRecord>(kRecords, 0, [](FilterRecord& r) { r.run_length = 0xFFFF; });
       },
       TableCheck::kItems, kRecords},
      {"a filter's piece list past the lists",
       [](Image& image) {
         for (uint32_t i = 0; i < image.Count(kRecords); ++i) {
           image.Edit<FilterRecord>(kRecords, i, [&](FilterRecord& r) {
             // Only without the inline flag is this field the number of a piece list; with it, the
             // field describes the piece itself. The loop goes over all records, so the case does
             // not depend on which of them have lists.
             if (!(r.flags & kInlinePiece))
               r.pieces = static_cast<uint32_t>(image.Count(kPieceLists));
           });
         }
       },
       TableCheck::kItems, kRecords},
      {"a list's first record not the set's first",
       [](Image& image) {
         // The runs must cover the set from record 0 on. Starting at 1 would leave the first
         // filter without a list.
         image.Edit<FileRun>(kFiles, 0, [](FileRun& run) { run.first_record = 1; });
       },
       TableCheck::kItems, kFiles},
      {"a list past the file names",
       [](Image& image) {
         image.Edit<FileRun>(kExceptions + kFiles, 0, [&](FileRun& run) {
           run.file = static_cast<uint32_t>(image.Count(kFileNames));
         });
       },
       TableCheck::kItems, kExceptions + kFiles},
      {"a key index's record past the set",
       [](Image& image) {
         const auto records = static_cast<uint32_t>(image.Count(kRecords));
         image.Edit<uint32_t>(kPrimaryRecords, 3, [records](uint32_t& r) { r = records; });
       },
       TableCheck::kItems, kPrimaryRecords},
      {"an unkeyed filter's record past the set",
       [](Image& image) {
         image.Edit<UnkeyedFilter>(kExceptions + kUnkeyed, 0, [&](UnkeyedFilter& f) {
           f.record = static_cast<uint32_t>(image.Count(kExceptions + kRecords));
         });
       },
       TableCheck::kItems, kExceptions + kUnkeyed},
      {"an unkeyed store's value past its chain",
       [](Image& image) {
         for (uint32_t i = 0; i < image.Count(kUnkeyedSlots); ++i) {
           image.Edit<HashSlot>(kUnkeyedSlots, i, [&](HashSlot& slot) {
             // Unused slots hold kNone and are left alone, so the damage is confined to slots that
             // really lead somewhere.
             if (slot.value != kNone)
               slot.value = static_cast<uint32_t>(image.Count(kUnkeyedChain));
           });
         }
       },
       TableCheck::kItems, kUnkeyedSlots},
      {"an unkeyed chain that runs forwards",
       [](Image& image) {
         // Link 0 now points to itself, a circle of one. Requiring that links only go to lower
         // numbers rules out circles of any length.
         image.Edit<UnkeyedLink>(kUnkeyedChain, 0, [](UnkeyedLink& link) { link.next = 0; });
       },
       TableCheck::kItems, kUnkeyedChain},
      {"an unkeyed chain's filter past the list",
       [](Image& image) {
         image.Edit<UnkeyedLink>(kUnkeyedChain, 0, [&](UnkeyedLink& link) {
           link.unkeyed = static_cast<uint32_t>(image.Count(kUnkeyed));
         });
       },
       TableCheck::kItems, kUnkeyedChain},
      {"a filter without a window past the list",
       [](Image& image) {
         image.Edit<uint32_t>(kUnkeyedWithoutWindow, 0, [&](uint32_t& index) {
           index = static_cast<uint32_t>(image.Count(kUnkeyed));
         });
       },
       TableCheck::kItems, kUnkeyedWithoutWindow},
      {"a piece past its pool",
       [&](Image& image) {
         image.Edit<Span>(kPieces, 0, [&](Span& s) {
           s.units = pool_end(image) + 1;
           s.offset = 0;
         });
       },
       TableCheck::kItems, kPieces},
      {"a piece list past the pieces",
       [](Image& image) {
         image.Edit<PieceList>(kPieceLists, 0, [&](PieceList& list) {
           // Moves the run so that its last piece is one too far: with 10 pieces and a run of 3
           // the start becomes 8, and 8 + 3 = 11.
           list.first = static_cast<uint32_t>(image.Count(kPieces)) - list.count + 1;
         });
       },
       TableCheck::kItems, kPieceLists},
      {"a piece list of no piece",
       [](Image& image) {
         // The range would fit anywhere, so a check of bounds alone would pass it. A filter must
         // have at least one piece.
         image.Edit<PieceList>(kPieceLists, 0, [](PieceList& list) { list.count = 0; });
       },
       TableCheck::kItems, kPieceLists},
      {"a piece list's domains past the domain lists",
       [](Image& image) {
         for (uint32_t i = 0; i < image.Count(kPieceLists); ++i) {
           image.Edit<PieceList>(kPieceLists, i, [&](PieceList& list) {
             // A list without domains holds kNone here, which stays valid and is not touched.
             if (list.domains != kNone)
               list.domains = static_cast<uint32_t>(image.Count(kDomainLists));
           });
         }
       },
       TableCheck::kItems, kPieceLists},
      {"excluded domains past the names",
       [](Image& image) {
         image.Edit<DomainLists>(kDomainLists, 0, [&](DomainLists& lists) {
           // One more than the names that are left: with 5 names and a start at 4 the count
           // becomes 2, and 4 + 2 = 6.
           lists.exclude_count =
               static_cast<uint32_t>(image.Count(kDomainNames)) - lists.first_exclude + 1;
         });
       },
       TableCheck::kItems, kDomainLists},
      {"a count of domains that wraps round",
       [](Image& image) {
         // Tests the arithmetic of the check itself: in 32 bits a start of 1 plus this count gives
         // 0, which looks like an end within the table.
         image.Edit<DomainLists>(kDomainLists, 0,
                                 [](DomainLists& lists) { lists.include_count = 0xFFFFFFFF; });
       },
       TableCheck::kItems, kDomainLists},
      {"a domain name past its pool",
       [&](Image& image) {
         image.Edit<Span>(kDomainNames, 0, [&](Span& s) { s.offset = 0xFFFFFFF0; });
       },
       TableCheck::kItems, kDomainNames},
      {"a hiding filter's extras past the table",
       [](Image& image) {
         for (uint32_t i = 0; i < image.Count(kHides); ++i) {
           image.Edit<HideRecord>(kHides, i, [&](HideRecord& r) {
             if (r.extras != kNone) r.extras = static_cast<uint32_t>(image.Count(kHideExtras));
           });
         }
       },
       TableCheck::kItems, kHides},
      {"a hiding filter's list past the file names",
       [](Image& image) { image.Edit<HideRecord>(kHides, 1, [](HideRecord& r) { r.file = 1; }); },
       TableCheck::kItems, kHides},
      {"a hiding filter's tag, id and class past its pool",
       [&](Image& image) {
         image.Edit<HideRecord>(kHides, 0, [&](HideRecord& r) {
           // Tag, id and class are measured from one start as a single stretch, so the sum of the
           // three lengths counts. With lengths 0, 3 and 0 and a pool of 100 the start is 98, and
           // the stretch ends at 101.
           r.strings = pool_end(image) - r.id_length + 1 - r.tag_length - r.class_length;
         });
       },
       TableCheck::kItems, kHides},
      {"a chain of one key that runs backwards",
       [](Image& image) {
         // Chains of hiding filters must go to higher numbers, the opposite of the unkeyed links.
         // A step from 2 back to 1 would close a circle as soon as 1 leads on to 2.
         image.Edit<HideRecord>(kHides, 2, [](HideRecord& r) { r.next_same_key = 1; });
       },
       TableCheck::kItems, kHides},
      {"a chain of one key that stays on its filter",
       [](Image& image) {
         // The boundary of the same rule: the next number must be greater, so an equal one is
         // refused as well.
         image.Edit<HideRecord>(kHides, 2, [](HideRecord& r) { r.next_same_key = 2; });
       },
       TableCheck::kItems, kHides},
      {"attribute conditions past the table",
       [](Image& image) {
         image.Edit<HideExtras>(kHideExtras, 0, [&](HideExtras& e) {
           // The range is empty, but its start is past even the end of the table. It must be
           // refused although no condition would be read from it.
           e.first_selector = static_cast<uint32_t>(image.Count(kHideSelectors)) + 1;
           e.selector_count = 0;
         });
       },
       TableCheck::kItems, kHideExtras},
      {"excluded hiding domains past the table",
       [](Image& image) {
         for (uint32_t i = 0; i < image.Count(kHideExtras); ++i) {
           image.Edit<HideExtras>(kHideExtras, i, [&](HideExtras& e) {
             // Adds the size of the whole table to each count. A filter without exclusions may
             // then still fit, but one that had at least one now claims more than the table holds,
             // whichever filter that is.
             e.excluded_count += static_cast<uint32_t>(image.Count(kHideExcluded));
           });
         }
       },
       TableCheck::kItems, kHideExtras},
      {"an excluded hiding domain past its pool",
       [&](Image& image) {
         image.Edit<Span>(kHideExcluded, 0, [&](Span& s) { s.units += pool_end(image); });
       },
       TableCheck::kItems, kHideExcluded},
      {"an attribute condition of an unknown kind",
       [](Image& image) {
         image.Edit<AttrSelectorRecord>(kHideSelectors, 0, [](AttrSelectorRecord& a) {
           // The first number after kExists, which the check must treat as no kind at all.
           a.compare = static_cast<AttrCompare>(static_cast<int>(AttrCompare::kExists) + 1);
         });
       },
       TableCheck::kItems, kHideSelectors},
      {"an attribute condition's value past its pool",
       [&](Image& image) {
         image.Edit<AttrSelectorRecord>(
             kHideSelectors, 0, [&](AttrSelectorRecord& a) { a.value.offset = pool_end(image); });
       },
       TableCheck::kItems, kHideSelectors},
      {"an id store's filter past the filters",
       [](Image& image) {
         for (uint32_t i = 0; i < image.Count(kHideIdSlots); ++i) {
           image.Edit<HashSlot>(kHideIdSlots, i, [&](HashSlot& slot) {
             if (slot.value != kNone) slot.value = static_cast<uint32_t>(image.Count(kHides));
           });
         }
       },
       TableCheck::kItems, kHideIdSlots},
      {"a domain store's domain past the domains",
       [](Image& image) {
         for (uint32_t i = 0; i < image.Count(kHideDomainSlots); ++i) {
           image.Edit<HashSlot>(kHideDomainSlots, i, [&](HashSlot& slot) {
             // The values of this store are numbers of domains, not of filters as in the id store,
             // so the limit is taken from kHideDomains.
             if (slot.value != kNone) slot.value = static_cast<uint32_t>(image.Count(kHideDomains));
           });
         }
       },
       TableCheck::kItems, kHideDomainSlots},
      {"a domain's last filter past the entries",
       [](Image& image) {
         image.Edit<HideDomain>(kHideDomains, 0, [&](HideDomain& d) {
           d.last_entry = static_cast<uint32_t>(image.Count(kHideDomainEntries));
         });
       },
       TableCheck::kItems, kHideDomains},
      {"a domain's name past its pool",
       [&](Image& image) {
         image.Edit<HideDomain>(kHideDomains, 0,
                                [&](HideDomain& d) { d.name.offset = pool_end(image); });
       },
       TableCheck::kItems, kHideDomains},
      {"a domain's entry of no filter",
       [](Image& image) {
         image.Edit<HideDomainEntry>(kHideDomainEntries, 1, [&](HideDomainEntry& e) {
           e.record = static_cast<uint32_t>(image.Count(kHides));
         });
       },
       TableCheck::kItems, kHideDomainEntries},
      {"a full selector past the selectors",
       [](Image& image) {
         for (uint32_t i = 0; i < image.Count(kHideExtras); ++i) {
           image.Edit<HideExtras>(kHideExtras, i, [&](HideExtras& e) {
             if (e.complex != kNone) e.complex = static_cast<uint32_t>(image.Count(kHideComplex));
           });
         }
       },
       TableCheck::kItems, kHideExtras},
      {"a full selector's text past its pool",
       [&](Image& image) {
         image.Edit<HideComplex>(kHideComplex, 0,
                                 [&](HideComplex& c) { c.selector.offset = pool_end(image); });
       },
       TableCheck::kItems, kHideComplex},
      {"an attribute's chain of no filter",
       [](Image& image) {
         image.Edit<HideAttributeKey>(kHideAttributeKeys, 0, [&](HideAttributeKey& k) {
           k.first = static_cast<uint32_t>(image.Count(kHides));
         });
       },
       TableCheck::kItems, kHideAttributeKeys},
      {"an exception store naming no exception",
       [](Image& image) {
         for (uint32_t i = 0; i < image.Count(kHideExceptionSlots); ++i) {
           image.Edit<HashSlot>(kHideExceptionSlots, i, [&](HashSlot& slot) {
             if (slot.value != kNone) {
               slot.value = static_cast<uint32_t>(image.Count(kHideExceptions));
             }
           });
         }
       },
       TableCheck::kItems, kHideExceptionSlots},
      {"exceptions of one selector that run in a circle",
       [](Image& image) {
         // The list has two exceptions for ".banner". If the first leads to the second, sending
         // the second back to the first makes a walk over them endless.
         image.Edit<HideException>(kHideExceptions, 1, [](HideException& e) { e.next = 0; });
       },
       TableCheck::kItems, kHideExceptions},
      {"an exception's domains past their table",
       [](Image& image) {
         image.Edit<HideException>(kHideExceptions, 0, [&](HideException& e) {
           // A count equal to the whole table fits only if the range begins at its very first
           // entry.
           e.exclude_count = static_cast<uint32_t>(image.Count(kHideExceptionDomains));
         });
       },
       TableCheck::kItems, kHideExceptions},
      {"an exception's domain past its pool",
       [&](Image& image) {
         image.Edit<Span>(kHideExceptionDomains, 0, [&](Span& s) { s.offset = pool_end(image); });
       },
       TableCheck::kItems, kHideExceptionDomains},
      {"a domain's entries that run in a circle",
       [](Image& image) {
         // Entry 1 is sent back to entry 0, so a walk along the domain's filters would not end
         // once 0 leads on to 1.
         image.Edit<HideDomainEntry>(kHideDomainEntries, 1, [](HideDomainEntry& e) { e.next = 0; });
       },
       TableCheck::kItems, kHideDomainEntries},
      // The count of entries of a hashed table.
      {"a key index holding fewer keys than its size",
       [](Image& image) {
         // Stops after the first slot in use, so exactly one key is lost while the stored size
         // stays the same.
         for (uint32_t i = 0, cleared = 0; i < image.Count(kPrimarySlots) && !cleared; ++i) {
           image.Edit<KeySlot>(kPrimarySlots, i, [&](KeySlot& slot) {
             // A key of 0 marks a free slot. That is why the record for the empty key is kept
             // among the sizes and not in a slot.
             if (slot.key != 0) slot.key = 0, cleared = 1;
           });
         }
       },
       TableCheck::kSlotsInUse, kPrimarySlots},
      {"a hashed store holding more filters than its size",
       [](Image& image) { image.EditParams([](Params& p) { p.hide_stores[2][1] -= 1; }); },
       TableCheck::kSlotsInUse, kHideTagSlots},
  };

  testing::TempFolder folder;
  {
    Image image(good);
    TableFault fault;
    // The undamaged form must pass first; otherwise the refusals below would prove nothing about
    // the damage.
    ASSERT_EQ(CheckCompiled(image.data(), image.size(), Key(6), &fault), Check::kOk);
    // Every table the cases damage has items.
    for (uint32_t n = 0; n < kTableCount; ++n) {
      // An empty table would leave a case with nothing to change. When a table is added, the list
      // above needs a line that fills it.
      EXPECT_GT(image.Count(n), 0u) << "table " << n;
    }
    EXPECT_EQ(image.Get<uint32_t>(Image::kTableCountAt), uint32_t{kTableCount});
    EXPECT_EQ(image.Count(kParams), 1u);
  }
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Image image(good);
    c.edit(image);
    // Must come after the edit: with the old checksum the form would be refused before any table
    // is looked at.
    ASSERT_TRUE(SealCompiled(image.data(), image.size(), Key(6)));
    // Catches cases whose loop found no item to change, which would otherwise look like a failure
    // of the check.
    ASSERT_NE(image.bytes(), good) << "the case changes nothing";
    TableFault fault;
    EXPECT_EQ(CheckCompiled(image.data(), image.size(), Key(6), &fault), Check::kBadTables);
    EXPECT_EQ(fault.check, c.check);
    EXPECT_EQ(fault.table, c.table);
    // As a process maps it.
    Check check = Check::kOk;
    // The same bytes once more through a file and a reader. The loader gives just the general
    // answer, without the table.
    EXPECT_FALSE(MapBytes(folder, image.bytes(), Key(6), &check));
    EXPECT_EQ(check, Check::kBadTables);
  }
}

// A compiled form may name one list twice (the checks do not compare names):
// filling it gave the second name's filters the number of the list added
// next, or of none (reading past the engine's list names).
TEST(CompiledFilterTest, FillingAFormThatNamesAListTwiceKeepsItsFiltersNamed) {
  CPluginFilter parsed;
  parsed.ParseFilterText(L"||one.example^\r\n##.one\r\n", L"a.txt");
  parsed.ParseFilterText(L"||two.example^\r\n##.two\r\n", L"b.txt");
  Image image(parsed.Compile(Key(9)));
  ASSERT_EQ(image.Count(kFileNames), 2u);
  // The second name becomes the first one's text.
  const Span first = image.Get<Span>(static_cast<size_t>(image.Offset(kFileNames)));
  // Copies the place of the text and not the text itself: both names now refer to the same
  // characters in the pool.
  image.Edit<Span>(kFileNames, 1, [&](Span& name) { name = first; });
  ASSERT_TRUE(SealCompiled(image.data(), image.size(), Key(9)));
  testing::TempFolder folder;
  Check check = Check::kTooShort;
  std::unique_ptr<CPluginFilter> engine = MapBytes(folder, image.bytes(), Key(9), &check);
  ASSERT_TRUE(engine) << static_cast<int>(check);
  // Adding a filter turns the compiled form into an ordinary engine. The numbers of the lists are
  // assigned again in that step, which is where the doubled name matters.
  engine->AddFilter(L"||three.example^", L"c.txt", false);
  ASSERT_FALSE(engine->IsCompiled());
  FakeElement two(L"", L"two");
  const std::optional<CFilterElementHide> hide =
      engine->FindElementHideFilter(L"div", two, L"x.com");
  ASSERT_TRUE(hide);
  // The filter came from b.txt, but the form now calls its list a.txt, and this is the name that
  // must survive the conversion.
  EXPECT_EQ(hide->file_name, L"a.txt");
  const std::optional<CFilter> block = engine->FindMatch(
      CPluginFilter::kBlocking, L"http://two.example/", CONTENT_TYPE_IMAGE, L"x.com");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->file_name, L"a.txt");
  const std::optional<CFilter> added = engine->FindMatch(
      CPluginFilter::kBlocking, L"http://three.example/", CONTENT_TYPE_IMAGE, L"x.com");
  ASSERT_TRUE(added);
  // The added list must get a number of its own, not one that filters of the doubled name already
  // use.
  EXPECT_EQ(added->file_name, L"c.txt");
}

// Given a reader, the checks go by the bytes it reads: the whole content once,
// front to back, in chunks that start 4-aligned; bytes that differ from the
// block, or a failed read, are refused.
TEST(CompiledFilterTest, ChecksGoByTheBytesTheReaderReads) {
  CPluginFilter parsed;
  std::wstring list;
  // The list is this long so that its content takes more than one chunk, which is checked below by
  // the number of reads.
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
    // Zero can stand for "no difference" because the reads begin at byte 72, so position 0 is in
    // none of them.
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
    // Starts behind the header, so the test also requires that the header is not asked for through
    // the reader.
    size_t next = kContentAt;
    size_t reads = 0;
    bool in_order = true;
    const auto read = [&](uint64_t at, uint8_t* out, size_t count) {
      // Each read must begin where the last one ended, which rules out gaps, repeats and jumps.
      // The start at 72 is itself a multiple of 4.
      in_order &= at == next && at % 4 == 0 && count != 0;
      next = static_cast<size_t>(at) + count;
      ++reads;
      std::memcpy(out, good.data() + at, count);
      // Changes only the copy handed out. The block in memory stays intact, so the difference can
      // be noticed only by going by the bytes that were read.
      if (c.flip_at >= at && c.flip_at < at + count) out[c.flip_at - at] ^= 0x20;
      // A failing read has still delivered the right bytes, so the refusal must come from the
      // result and not from the content.
      return !c.fail;
    };
    Check check = Check::kOk;
    const std::unique_ptr<CPluginFilter> engine =
        CPluginFilter::LoadCompiled(nullptr, bytes, good.size(), Key(5), &check, read);
    EXPECT_EQ(check, c.expected);
    EXPECT_EQ(engine != nullptr, c.expected == Check::kOk);
    EXPECT_TRUE(in_order);
    // After a failed read the checks may stop, so how far they got is not laid down.
    if (c.fail) continue;
    // Holds for the differing copies too: the content is read to its end before the checksum is
    // judged.
    EXPECT_EQ(next, good.size()) << "the whole content is read";
    EXPECT_GT(reads, 1u) << "in chunks";
    if (engine) {
      // The last host of the list and the first one beyond it: the end of the tables came through
      // whole.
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
  // Ensures enough whole blocks for the exchanges below, where a block and its neighbour must be
  // two different ones.
  ASSERT_GT(good.size(), kContentAt + 4 * kBlock);
  // In memory, 8-byte aligned as a mapping is.
  std::vector<uint64_t> words((good.size() + 7) / 8);
  auto* bytes = reinterpret_cast<uint8_t*>(words.data());
  const auto load = [&] {
    Check check = Check::kOk;
    const bool loaded =
        CPluginFilter::LoadCompiled(nullptr, bytes, good.size(), Key(3), &check) != nullptr;
    // Gives 0 only for a refusal by the checksum. A damaged form that is refused for another
    // reason counts as accepted, because then the checksum has missed the change.
    return loaded || check != Check::kBadChecksum ? 1 : 0;
  };
  std::memcpy(bytes, good.data(), good.size());
  ASSERT_EQ(load(), 1) << "intact";

  // Every bit of every sixteenth block (each lane, each bit position) and one
  // bit of every other byte.
  size_t accepted = 0;
  for (size_t at = kContentAt; at < good.size(); ++at) {
    // Blocks 0, 16, 32 and so on, counted from the start of the content: its bytes 0 to 63, then
    // 1024 to 1087.
    const bool every_bit = (at - kContentAt) / kBlock % 16 == 0;
    for (int bit = 0; bit < 8; ++bit) {
      // Elsewhere the bit follows the position: byte 73 has its bit 1 flipped, byte 74 its bit 2.
      // All eight positions are covered with an eighth of the loads.
      if (!every_bit && bit != static_cast<int>(at % 8)) continue;
      bytes[at] ^= static_cast<uint8_t>(1 << bit);
      accepted += load();
      // Flipping the same bit again restores the byte, which is cheaper than copying the whole
      // form back.
      bytes[at] ^= static_cast<uint8_t>(1 << bit);
    }
  }
  EXPECT_EQ(accepted, 0u) << "single bit flips";

  const auto block = [&](size_t i) { return bytes + kContentAt + i * kBlock; };
  // Counts whole blocks only. A shorter rest at the end is covered by the bit flips but is neither
  // zeroed nor moved.
  const size_t blocks = (good.size() - kContentAt) / kBlock;
  for (size_t i = 0; i < blocks; ++i) {
    SCOPED_TRACE(i);
    // Zeroing such a block would change nothing, and the form would rightly be accepted.
    if (std::all_of(block(i), block(i) + kBlock, [](uint8_t b) { return b == 0; })) continue;
    std::memset(block(i), 0, kBlock);
    EXPECT_EQ(load(), 0) << "zeroed";
    std::memcpy(bytes, good.data(), good.size());
    // The last block is exchanged with the first, so the remainder keeps the index within the
    // content.
    const size_t j = (i + 1) % blocks;
    // Two equal blocks exchanged leave the same bytes, so there would be no change to notice.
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
  // The fourth filter with the window "abcd". The primary and secondary places are taken, so it
  // has to join the third copy in the unkeyed list.
  engine->AddFilter(L"abcd$object", L"two.txt", false);
  engine->AddHideFilter(L"##.ad2", L"two.txt");
  EXPECT_FALSE(engine->IsCompiled());
  const FilterCounts counts = engine->GetCounts();
  // One filter each in the primary and secondary index and two in the unkeyed list: the old
  // filters kept their places through the conversion, and the new one came after them.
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
