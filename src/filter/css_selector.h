// CSS selectors for element hiding: a parser that compiles the selector text
// of a hiding line into a matcher, and the element interface the matcher
// walks.
//
// Selector text read here (a list "a, b" of complex selectors):
//   compounds    tag (any case), *, #id, .class, [a] [a=v] [a^=v] [a$=v] [a*=v]
//                [a~=v] [a|=v] (v quoted or bare, then " i" or " s" for the case)
//   combinators  "a b" descendant, "a > b" child, "a + b" next sibling,
//                "a ~ b" later sibling
//   pseudo-classes  :not(list) :is(list) :where(list) :has(relative list)
//                (also spelt :-abp-has), :first-child :last-child :only-child
//                :first-of-type :last-of-type :only-of-type :empty :root
//                :nth-child(An+B [of list]) :nth-last-child(An+B [of list])
//                :nth-of-type(An+B) :nth-last-of-type(An+B)
//                :has-text(text) and :-abp-contains(text) (text contained in
//                the element's text)
// Identifiers and strings take CSS escapes: "\31 0" (hex, one optional space
// after it) and "\." (the character itself). Everything else is refused with a
// reason: pseudo-elements ("::before"), other pseudo-classes (":xpath()",
// ":style()", ":upward()", ":remove()", ...), "/regex/" text arguments, style
// rules ("selector { declarations }") and text over the bounds below.
//
// Matching runs right to left from the subject (the element in question). A
// descendant or later-sibling combinator tries the candidate ancestors or
// siblings in turn; a failure that no farther candidate can mend stops the
// search (the "fails completely / fails all siblings" shortcut), so a chain
// of descendant combinators costs O(d) steps in all rather than a power of d.
// Worst cases, with d the depth of the tree, s the largest number of
// siblings, n the elements below an element and k the compounds of one
// complex selector: O(k * (d + s)) element steps when no later-sibling
// combinator stands left of a descendant one, else O(k * d * s) ("a ~ b c"
// scans the earlier siblings of every ancestor). A :has() costs n times its
// relative selector, a :not() or :is() the cost of its list, an
// ":nth-child(An+B of S)" s times that of S. Every match call also has a
// fixed budget of element steps (kMatchStepBudget); a call that exceeds it
// answers "no match".
//
// Neither parsing nor matching throws; parsing recurses only into
// parentheses, at most kMaxSelectorNesting deep, and matching recurses once
// per compound of a complex selector and once per nested pseudo-class, so at
// most kMaxSelectorNesting * kMaxCompounds levels (under 256 KB of stack
// even in an unoptimised build).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veloxa {

// A page element as the selector matcher sees it. Adapters: the browser's
// document objects, the tool's HTML page, test doubles. Every call answers
// from the live document; a failed call answers as "nothing" (empty, absent,
// no such element).
class SelectorElement {
 public:
  virtual ~SelectorElement() = default;

  // The tag name, in any case (the matcher compares ASCII case-insensitively).
  virtual std::wstring TagName() const = 0;
  // The id; empty when it has none.
  virtual std::wstring Id() const = 0;
  // The class attribute as written (names separated by white space).
  virtual std::wstring ClassName() const = 0;
  // The value of the attribute `name` (lower-case), or nothing when the
  // element does not carry it. "id" and "class" are asked through Id() and
  // ClassName() instead.
  virtual std::optional<std::wstring> Attribute(const std::wstring& name) const = 0;
  // The element's text (all text below it, as textContent / innerText), or
  // nothing when the adapter cannot read it; then the text pseudo-classes and
  // :empty do not match.
  virtual std::optional<std::wstring> TextContent() const = 0;

  // Neighbours among elements (text and comment nodes are skipped); null at
  // the edges. The parent of the document element is null.
  virtual std::unique_ptr<SelectorElement> Parent() const = 0;
  virtual std::unique_ptr<SelectorElement> PreviousSibling() const = 0;
  virtual std::unique_ptr<SelectorElement> NextSibling() const = 0;
  virtual std::unique_ptr<SelectorElement> FirstChild() const = 0;
  // True iff `other` stands for the same element of the page.
  virtual bool IsSame(const SelectorElement& other) const = 0;
};

// Why a selector text was refused.
enum class SelectorRefusal {
  kNone,
  kEmpty,                   // no selector at all
  kTooLong,                 // longer than kMaxSelectorLength
  kTooDeep,                 // parentheses nested deeper than kMaxSelectorNesting
  kTooComplex,              // more than kMaxCompounds compounds in one complex selector
  kSyntax,                  // not a selector
  kPseudoElement,           // "::before" and the like
  kUnsupportedPseudoClass,  // a pseudo-class this matcher does not know
  kTextRegex,               // ":has-text(/.../)": regular expressions are not matched
  kStyleRule,               // "selector {declarations}": restyles rather than hides
};

// A short English name of a refusal ("unsupported pseudo-class").
const wchar_t* SelectorRefusalName(SelectorRefusal refusal);

inline constexpr size_t kMaxSelectorLength = 8192;
inline constexpr int kMaxSelectorNesting = 8;
inline constexpr size_t kMaxCompounds = 32;
inline constexpr size_t kMatchStepBudget = 200000;

// The key under which a keyed lookup files a complex selector: from its last
// compound (the subject), the id, else its first class, else its tag (lower
// case). kNone: the selector must be tried on every element.
struct SubjectKey {
  enum class Kind { kId, kClass, kTag, kNone };
  Kind kind = Kind::kNone;
  std::wstring value;
};

namespace css {
struct Complex;
}

// One compiled complex selector ("div.ad > a[href^=x]"). Copies share the
// compiled form, which never changes.
class ComplexSelector {
 public:
  explicit ComplexSelector(std::shared_ptr<const css::Complex> complex);

  SubjectKey Key() const;
  // True iff matching reads nothing but the element itself (its tag, id,
  // classes and attributes): one compound, whose pseudo-classes are only
  // :not(), :is() and :where() of such selectors.
  bool ElementOnly() const;
  // The name (lower case) of an attribute that the subject compound tests,
  // which a matching element therefore carries; empty when it tests none.
  std::wstring SubjectAttribute() const;
  // True iff `element` is matched. Never throws; a failed element call counts
  // as "nothing", and a match that runs over kMatchStepBudget answers false.
  bool Matches(const SelectorElement& element) const noexcept;

 private:
  std::shared_ptr<const css::Complex> complex_;
};

// The result of parsing one selector text: the complex selectors of its list,
// or a refusal with a detail that names what was refused (":xpath", the
// offending text, the position of a syntax error).
struct SelectorParse {
  std::vector<ComplexSelector> selectors;
  SelectorRefusal refusal = SelectorRefusal::kNone;
  std::wstring detail;

  bool ok() const { return refusal == SelectorRefusal::kNone; }
};

// Parses a selector list. Never throws; on failure `selectors` is empty.
SelectorParse ParseSelectorList(std::wstring_view text) noexcept;

// True iff any of `selectors` matches `element`.
bool MatchesAny(const std::vector<ComplexSelector>& selectors,
                const SelectorElement& element) noexcept;

}  // namespace veloxa
