// Filters, addresses and DOM values beyond ASCII: text of code units below
// 0x100 (Latin-1) and text with units above it (Cyrillic, CJK, the euro sign,
// surrogate pairs) must give the same answers whichever way the engine keeps
// it, in a parsed engine and in one mapped from its compiled form.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "filter/plugin_filter.h"
#include "platform/files.h"
#include "platform/mapped_file.h"
#include "reference_matcher.h"
#include "support/test_support.h"

namespace veloxa {
namespace {

// "пример.рф", "sub.пример.рф", "реклама", "РЕКЛАМА", "баннер", "Ре".
#define PRIMER L"\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444"
// Macros and not constants, because neighbouring string literals join only at compile time, as the
// lists below need.
#define REKLAMA L"\u0440\u0435\u043a\u043b\u0430\u043c\u0430"
#define REKLAMA_UPPER L"\u0420\u0415\u041a\u041b\u0410\u041c\u0410"
#define BANNER_RU L"\u0431\u0430\u043d\u043d\u0435\u0440"

constexpr uint32_t kAny = CONTENT_TYPE_ANY & ~CONTENT_TYPE_SUBDOCUMENT;

const wchar_t kList[] =
    L"/caf\u00e9/\n"
    L"@@/caf\u00e9/ok$image\n"
    L"/" REKLAMA L"/\n"
    L"||" PRIMER L"^\n"
    L"/Banner\u20ac$match-case\n"
    L"/ad.gif$domain=" PRIMER L"|~sub." PRIMER L"\n"
    L"/x\uffe9y/\n"
    L"/smile\U0001F600/\n"
    L"/\u00c9t\u00e9^\n" PRIMER L"##." BANNER_RU L"\n"
    L"##div#" REKLAMA L"\n"
    L"~" PRIMER L"##.pub\n"
    L"##a[title*=\"\u00e9t\u00e9\"]\n"
    L"##a[title^=\"\u0420\u0435\"]\n"
    L"caf\u00e9.fr##.promo\n";

// An element with an id, classes and a title.
class FakeElement : public DomElement {
 public:
  FakeElement(std::wstring id, std::wstring classes, std::wstring title)
      : id_(std::move(id)), classes_(std::move(classes)), title_(std::move(title)) {}
  std::wstring GetId() override { return id_; }
  std::wstring GetClassName() override { return classes_; }
  std::wstring GetStyleText() override { return std::wstring(); }
  AttributeValue GetAttribute(const std::wstring& name) override {
    // An empty title stands for a missing attribute, so the cases that pass L"" have no title at
    // all.
    return name == L"title" && !title_.empty() ? AttributeValue(title_) : AttributeValue();
  }

 private:
  std::wstring id_;
  std::wstring classes_;
  std::wstring title_;
};

// The parsed engine over kList and a second one mapped from its compiled
// form, as another process loads it.
class TextWidthTest : public ::testing::Test {
 protected:
  // Builds both engines from one parse. A failed ASSERT here keeps the test body from running, so
  // the tests may use mapped_ without checking it.
  void SetUp() override {
    // The file name holds a unit on either side of 0x100 too, since the tests expect it back
    // unchanged from both engines.
    parsed_.ParseFilterText(kList, L"t\u00e9st-\u0444.txt");
    CPluginFilter::CompiledKey key{};
    key[0] = 3;
    const std::wstring path = folder_.File(L"engine.vxc");
    ASSERT_EQ(platform::WriteWholeFile(path, parsed_.Compile(key)), 0u);
    auto mapped = std::make_shared<platform::MappedFile>();
    ASSERT_EQ(mapped->Open(path), 0u);
    // Read before the call below, because std::move(mapped) may empty the pointer before the other
    // arguments are evaluated.
    const uint8_t* data = mapped->data();
    const size_t size = mapped->size();
    CPluginFilter::CompiledCheck check;
    mapped_ = CPluginFilter::LoadCompiled(std::move(mapped), data, size, key, &check);
    // Prints the check's result as a number, to tell why the load was refused.
    ASSERT_TRUE(mapped_) << static_cast<int>(check);
  }

  // Declared first and so destroyed last, after mapped_, which was loaded from a file inside it.
  testing::TempFolder folder_;
  CPluginFilter parsed_;
  std::unique_ptr<CPluginFilter> mapped_;
};

// Puts each address to both engines twice, once for the verdict and once for the filter behind it.
// The verdict is compared with the table and the filter with the ReferenceMatcher, so the table
// needs no filter texts.
TEST_F(TextWidthTest, RequestsAnswerAlikeInEveryWidth) {
  struct Case {
    const wchar_t* address;
    uint32_t content_type;
    const wchar_t* page_domain;
    bool blocked;
  };
  // Most cases sit beside a near miss. "CAFé" is blocked and "cafÉ" is not, as only ASCII folds.
  // U+1F600 and U+1F601 are D83D DE00 and D83D DE01 in UTF-16, so they differ only in the second
  // unit of the pair. The page "a." under the listed domain keeps the rule, while "sub." under it
  // is excluded by name. The domain in a query is no host, so the "||" rule leaves it alone.
  const Case kCases[] = {
      {L"http://x.com/caf\u00e9/a.gif", kAny, L"x.com", true},
      {L"http://x.com/CAF\u00e9/a.gif", kAny, L"x.com", true},
      // Only ASCII letters change case; a unit below 0x100 is not one above.
      {L"http://x.com/caf\u00c9/a.gif", kAny, L"x.com", false},
      {L"http://x.com/caf\uffe9/a.gif", kAny, L"x.com", false},
      {L"http://x.com/caf\u00e9/ok.gif", CONTENT_TYPE_IMAGE, L"x.com", false},
      {L"http://x.com/caf\u00e9/ok.gif", CONTENT_TYPE_SCRIPT, L"x.com", true},
      {L"http://\u4f8b\u3048.jp/caf\u00e9/", kAny, L"x.com", true},
      {L"http://x.com/" REKLAMA L"/1.js", kAny, L"x.com", true},
      {L"http://X.com/" REKLAMA L"/1.js", kAny, L"x.com", true},
      {L"http://x.com/" REKLAMA_UPPER L"/1.js", kAny, L"x.com", false},
      {L"http://" PRIMER L"/x", kAny, L"x.com", true},
      {L"http://a." PRIMER L"/x", kAny, L"x.com", true},
      {L"http://x.com/?" PRIMER, kAny, L"x.com", false},
      {L"http://x.com/Banner\u20ac.png", kAny, L"x.com", true},
      {L"http://x.com/banner\u20ac.png", kAny, L"x.com", false},
      {L"http://x.com/ad.gif", kAny, PRIMER, true},
      {L"http://x.com/ad.gif", kAny, L"a." PRIMER, true},
      {L"http://x.com/ad.gif", kAny, L"sub." PRIMER, false},
      {L"http://x.com/ad.gif", kAny, L"x.com", false},
      {L"http://x.com/x\uffe9y/", kAny, L"x.com", true},
      {L"http://x.com/x\u00e9y/", kAny, L"x.com", false},
      {L"http://x.com/smile\U0001F600/", kAny, L"x.com", true},
      {L"http://x.com/smile\U0001F601/", kAny, L"x.com", false},
      // "^": any unit but an ASCII letter or digit, ".", "-" and "%".
      {L"http://x.com/\u00e9t\u00e9\u00e0", kAny, L"x.com", false},
      {L"http://x.com/\u00c9t\u00e9\u0444", kAny, L"x.com", true},
      {L"http://x.com/\u00c9t\u00e9", kAny, L"x.com", true},
      {L"http://x.com/\u00c9t\u00e9a", kAny, L"x.com", false},
  };
  // Built once from the parsed engine; the mapped one is held to the same answers.
  const ReferenceMatcher reference(parsed_, CPluginFilter::kBlocking);
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.address)));
    EXPECT_EQ(parsed_.ShouldBlock(c.address, c.content_type, c.page_domain), c.blocked);
    EXPECT_EQ(mapped_->ShouldBlock(c.address, c.content_type, c.page_domain), c.blocked);
    // The deciding filter comes back with its line and file as written.
    const std::wstring expected = reference.FindMatch(c.address, c.content_type, c.page_domain);
    // Asks the blocking set alone, so an address that an exception lets through can still have a
    // filter here while c.blocked is false.
    for (const CPluginFilter* engine : {&parsed_, mapped_.get()}) {
      const std::optional<CFilter> match =
          engine->FindMatch(CPluginFilter::kBlocking, c.address, c.content_type, c.page_domain);
      // No match becomes the empty string on both sides, so one comparison covers hits and misses.
      EXPECT_EQ(match ? match->text : std::wstring(), expected);
      if (match) {
        EXPECT_EQ(match->file_name, L"t\u00e9st-\u0444.txt");
      }
    }
  }
}

// Does for element hiding what the test above does for requests, but takes the expected line from
// the table, as the reference reads only request filters.
TEST_F(TextWidthTest, ElementsAnswerAlikeInEveryWidth) {
  struct Case {
    const wchar_t* tag;
    const wchar_t* id;
    const wchar_t* classes;
    const wchar_t* title;
    const wchar_t* page_domain;
    const wchar_t* hiding_line;  // empty: not hidden
  };
  // The misses differ from a hit in one respect: the tag (p for div), the case of an id or title,
  // the page's domain, or the high byte. U+FFE9 t U+FFE9 has the same low bytes as "été" and must
  // not satisfy the title selector.
  const Case kCases[] = {
      {L"span", L"", BANNER_RU, L"", PRIMER, PRIMER L"##." BANNER_RU},
      {L"span", L"", L"x " BANNER_RU, L"", L"a." PRIMER, PRIMER L"##." BANNER_RU},
      {L"span", L"", BANNER_RU, L"", L"x.com", L""},
      {L"div", REKLAMA, L"", L"", L"x.com", L"##div#" REKLAMA},
      {L"p", REKLAMA, L"", L"", L"x.com", L""},
      {L"div", REKLAMA_UPPER, L"", L"", L"x.com", L""},
      {L"div", L"", L"pub", L"", L"x.com", L"~" PRIMER L"##.pub"},
      {L"div", L"", L"pub", L"", PRIMER, L""},
      {L"a", L"", L"", L"l'\u00e9t\u00e9", L"x.com", L"##a[title*=\"\u00e9t\u00e9\"]"},
      {L"a", L"", L"", L"l'\uffe9t\uffe9", L"x.com", L""},
      {L"a", L"", L"", L"\u0420\u0435\u043a", L"x.com", L"##a[title^=\"\u0420\u0435\"]"},
      {L"a", L"", L"", L"\u0440\u0435\u043a", L"x.com", L""},
      {L"div", L"", L"promo", L"", L"caf\u00e9.fr", L"caf\u00e9.fr##.promo"},
      {L"div", L"", L"promo", L"", L"cafe.fr", L""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << "<" << std::wstring(c.tag) << "> on "
                 << ::testing::PrintToString(std::wstring(c.page_domain)) << " expecting "
                 << ::testing::PrintToString(std::wstring(c.hiding_line)));
    for (const CPluginFilter* engine : {&parsed_, mapped_.get()}) {
      // A new element for each engine, so the two lookups share no state.
      FakeElement element(c.id, c.classes, c.title);
      const std::optional<CFilterElementHide> found =
          engine->FindElementHideFilter(c.tag, element, c.page_domain);
      // Comparing the whole line shows which rule hid the element, and not just that one did.
      EXPECT_EQ(found ? found->text : std::wstring(), c.hiding_line);
      if (found) {
        EXPECT_EQ(found->file_name, L"t\u00e9st-\u0444.txt");
      }
    }
  }
}

}  // namespace
}  // namespace veloxa
