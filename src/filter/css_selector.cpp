// CSS selectors for element hiding: the compiled form, its parser (which runs
// once per hiding line) and its matcher (which runs per element). The syntax
// read and the cost of matching are described in css_selector.h.
#include "filter/css_selector.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace veloxa {
namespace css {

// ---------------------------------------------------------------------------
// The compiled form.

enum class Combinator { kDescendant, kChild, kAdjacent, kSibling };

// From kEquals on, these stand for the operators =, ^=, $=, *=, ~= and |= in that order, as
// ParseAttribute assigns them; kExists is the bare "[name]".
enum class AttributeOp { kExists, kEquals, kPrefix, kSuffix, kContains, kWord, kDash };

// One bracket test of a compound. `value` stays empty for kExists, and ignore_case is set only by
// the trailing "i" flag.
struct AttributeTest {
  std::wstring name;  // lower case
  AttributeOp op = AttributeOp::kExists;
  std::wstring value;  // lower case when ignore_case
  bool ignore_case = false;
};

// An+B: the 1-based positions a*n + b for some n >= 0.
struct Nth {
  long long a = 0;
  long long b = 0;

  // With a == 0 the position must equal b, which also keeps the remainder below from dividing by
  // zero. Otherwise n = (index - b) / a must be whole and not negative. For "-n+3" (a = -1, b =
  // 3), index 1 gives diff -2 and n = 2, so it holds; index 4 gives diff 1 and n = -1, so it does
  // not.
  bool Holds(long long index) const {
    if (a == 0) return index == b;
    const long long diff = index - b;
    return diff % a == 0 && diff / a >= 0;
  }
};

// Kinds, not spellings: kPseudoNames maps several names to one kind, such as "is" and "where" to
// kIs. A new kind needs an entry there and a case in Matcher::MatchesPseudo; if it takes an
// argument, also a look at the switch in ParsePseudo, whose default reads An+B.
enum class PseudoKind {
  kNot,
  kIs,
  kHas,
  kFirstChild,
  kLastChild,
  kOnlyChild,
  kFirstOfType,
  kLastOfType,
  kOnlyOfType,
  kNthChild,
  kNthLastChild,
  kNthOfType,
  kNthLastOfType,
  kEmpty,
  kRoot,
  kHasText,
};

// Which fields count depends on `kind`: the An+B kinds read `nth`, kHasText reads `text`, and
// kinds without an argument read neither. The list makes the compiled form recursive, since a
// Complex holds compounds that hold pseudos.
struct Pseudo {
  PseudoKind kind = PseudoKind::kNot;
  Nth nth;
  std::vector<Complex> list;  // :not, :is, :has (relative), the "of" list of :nth-child
  std::wstring text;          // :has-text
};

// Parts are joined by "and": an element must pass all of them. A compound with every part empty
// comes from "*" and matches any element.
struct Compound {
  std::wstring tag;  // lower case; empty for any element
  std::vector<std::wstring> ids;
  std::vector<std::wstring> classes;
  std::vector<AttributeTest> attributes;
  std::vector<Pseudo> pseudos;
};

// compounds[i] and compounds[i + 1] are joined by combinators[i]; the subject
// is the last compound. A relative selector (inside :has) joins its anchor and
// compounds[0] by `leading`.
struct Complex {
  // After a successful parse there is at least one compound and exactly one combinator fewer than
  // compounds. The matcher relies on this when it starts at size() - 1.
  std::vector<Compound> compounds;
  std::vector<Combinator> combinators;
  Combinator leading = Combinator::kDescendant;
};

namespace {

// ---------------------------------------------------------------------------
// Characters.

bool IsSpace(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r' || c == L'\f';
}

// ASCII digits only. HexValue depends on this test having passed, as it takes any character that
// is neither 0-9 nor a-f for one of A-F.
bool IsHexDigit(wchar_t c) {
  return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

int HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  return c - L'A' + 10;
}

// Everything from 0x80 up counts as a name character, as in CSS. The cast to unsigned keeps the
// comparison right where wchar_t is signed. L'\0', which Peek returns at the end, is not a name
// character, so name loops stop there.
bool IsNameChar(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
         c == L'_' || c == L'-' || static_cast<unsigned long>(c) >= 0x80;
}

// Folds ASCII letters only and does not depend on the locale, so letters such as "Ä" keep their
// case in all comparisons that ignore case.
wchar_t AsciiLower(wchar_t c) {
  return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

std::wstring LowerCopy(std::wstring text) {
  for (wchar_t& c : text) c = AsciiLower(c);
  return text;
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Appends one code point: as a surrogate pair where wchar_t is 16 bits wide.
void AppendCodePoint(unsigned long code, std::wstring* out) {
  // Zero, surrogate values and numbers beyond Unicode become U+FFFD, the replacement character, so
  // an escape cannot put a NUL or half a pair into a name.
  if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
  if constexpr (sizeof(wchar_t) == 2) {
    if (code > 0xFFFF) {
      // For example 0x1F600 less 0x10000 is 0xF600; its upper part 0x3D gives 0xD83D and its lower
      // ten bits 0x200 give 0xDE00.
      code -= 0x10000;
      out->push_back(static_cast<wchar_t>(0xD800 + (code >> 10)));
      out->push_back(static_cast<wchar_t>(0xDC00 + (code & 0x3FF)));
      return;
    }
  }
  out->push_back(static_cast<wchar_t>(code));
}

// ---------------------------------------------------------------------------
// The parser: recursive descent over the text, one level per parenthesis.

struct PseudoName {
  // `functional` says whether the name must be followed by "(": ParsePseudo refuses ":not" without
  // an argument just as it refuses ":empty(".
  const wchar_t* name;
  PseudoKind kind;
  bool functional;
};

// Names are in lower case because ParsePseudo lowers what it read before comparing. The "-abp-"
// spellings share the kinds of their plain counterparts, so the matcher needs no cases for them.
constexpr PseudoName kPseudoNames[] = {
    {L"not", PseudoKind::kNot, true},
    {L"is", PseudoKind::kIs, true},
    {L"where", PseudoKind::kIs, true},
    {L"has", PseudoKind::kHas, true},
    {L"-abp-has", PseudoKind::kHas, true},
    {L"first-child", PseudoKind::kFirstChild, false},
    {L"last-child", PseudoKind::kLastChild, false},
    {L"only-child", PseudoKind::kOnlyChild, false},
    {L"first-of-type", PseudoKind::kFirstOfType, false},
    {L"last-of-type", PseudoKind::kLastOfType, false},
    {L"only-of-type", PseudoKind::kOnlyOfType, false},
    {L"nth-child", PseudoKind::kNthChild, true},
    {L"nth-last-child", PseudoKind::kNthLastChild, true},
    {L"nth-of-type", PseudoKind::kNthOfType, true},
    {L"nth-last-of-type", PseudoKind::kNthLastOfType, true},
    {L"empty", PseudoKind::kEmpty, false},
    {L"root", PseudoKind::kRoot, false},
    {L"has-text", PseudoKind::kHasText, true},
    {L"-abp-contains", PseudoKind::kHasText, true},
};

// Each Parse method moves pos_ past what it read and returns false on the first error, which
// callers hand straight up without trying another reading. The refusal recorded at that point is
// therefore the one reported.
class Parser {
 public:
  explicit Parser(std::wstring_view text) : text_(text) {}

  SelectorRefusal refusal() const { return refusal_; }
  const std::wstring& detail() const { return detail_; }

  // The whole text as one selector list.
  bool ParseAll(std::vector<Complex>* list) {
    if (!ParseList(list, /*relative=*/false, 0)) return false;
    // ParseList also stops at a ")" so that it can serve nested lists. At the top level nothing
    // opened it, so "a)" ends here as an error.
    if (pos_ < text_.size()) return Unexpected();
    return true;
  }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  wchar_t Peek(size_t ahead = 0) const {
    // L'\0' stands for the end, so callers can compare without a bounds check. Code that reads
    // text_[pos_] directly must first know that a character is there.
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : L'\0';
  }

  // Skips white space; true iff there was some.
  bool SkipSpace() {
    const size_t start = pos_;
    while (!AtEnd() && IsSpace(text_[pos_])) ++pos_;
    return pos_ != start;
  }

  // Always returns false, so a caller can record the reason and leave in one return statement.
  bool Fail(SelectorRefusal refusal, std::wstring detail) {
    refusal_ = refusal;
    detail_ = std::move(detail);
    return false;
  }

  bool Unexpected() {
    if (AtEnd()) return Fail(SelectorRefusal::kSyntax, L"unexpected end");
    // The position is a 0-based index into the whole text, also for errors inside parentheses.
    return Fail(SelectorRefusal::kSyntax,
                std::wstring(L"unexpected '") + text_[pos_] + L"' at " + std::to_wstring(pos_));
  }

  // A list of complex (or, inside :has, relative) selectors separated by
  // commas; stops before anything else (")", the end, an error).
  bool ParseList(std::vector<Complex>* list, bool relative, int depth) {
    for (;;) {
      SkipSpace();
      Complex complex;
      // Inside the loop this also refuses empty items: "a,,b", "a," and ":not()" reach
      // ParseCompound with nothing to read and fail there.
      if (!ParseComplex(&complex, relative, depth)) return false;
      list->push_back(std::move(complex));
      SkipSpace();
      if (Peek() != L',') return true;
      ++pos_;
    }
  }

  static bool IsCombinator(wchar_t c) { return c == L'>' || c == L'+' || c == L'~'; }

  // Expects a character that IsCombinator accepted; whatever is neither ">" nor "+" becomes
  // kSibling.
  static Combinator CombinatorOf(wchar_t c) {
    return c == L'>'   ? Combinator::kChild
           : c == L'+' ? Combinator::kAdjacent
                       : Combinator::kSibling;
  }

  bool ParseComplex(Complex* complex, bool relative, int depth) {
    // Only relative selectors may start with a combinator. In a plain list "> a" falls through to
    // ParseCompound, which refuses the ">". Without a leading combinator a relative selector keeps
    // kDescendant, so ":has(a)" means an "a" anywhere below the anchor.
    if (relative && IsCombinator(Peek())) {
      complex->leading = CombinatorOf(Peek());
      ++pos_;
      SkipSpace();
    }
    for (;;) {
      Compound compound;
      if (!ParseCompound(&compound, depth)) return false;
      complex->compounds.push_back(std::move(compound));
      // The limit holds for one complex selector, not for the whole comma list. It also bounds how
      // deep MatchFrom recurses, one level per compound.
      if (complex->compounds.size() > kMaxCompounds) {
        return Fail(SelectorRefusal::kTooComplex,
                    L"more than " + std::to_wstring(kMaxCompounds) + L" compounds");
      }
      // White space is only remembered here, since its meaning depends on what follows: in "a > b"
      // it is padding, in "a b" it is the descendant combinator, and before "," or ")" it means
      // nothing.
      const bool space = SkipSpace();
      const wchar_t c = Peek();
      if (AtEnd() || c == L',' || c == L')') return true;
      if (IsCombinator(c)) {
        complex->combinators.push_back(CombinatorOf(c));
        ++pos_;
        // The loop then demands another compound, so a combinator at the end, as in "a >", fails
        // with "unexpected end".
        SkipSpace();
      } else if (c == L'{' && depth == 0) {
        // Text such as "div { ... }" gets its own refusal, with everything from the brace on as
        // the detail, so a caller can tell it from a plain syntax error. Inside parentheses a
        // brace is just unexpected.
        return Fail(SelectorRefusal::kStyleRule, std::wstring(text_.substr(pos_)));
      } else if (space) {
        complex->combinators.push_back(Combinator::kDescendant);
      } else {
        // Two parts touch without a separator, as in "a*" or "[x]div": a tag is accepted only at
        // the start of a compound.
        return Unexpected();
      }
    }
  }

  bool ParseCompound(Compound* compound, int depth) {
    const size_t start = pos_;
    // "*" leaves the tag empty, which the matcher reads as any element; moving pos_ is enough to
    // make the compound count as present.
    if (Peek() == L'*') {
      ++pos_;
    } else if (IsIdentifierStart()) {
      std::wstring tag;
      if (!ParseName(&tag)) return false;
      compound->tag = LowerCopy(std::move(tag));
    }
    for (;;) {
      const wchar_t c = Peek();
      if (c == L'#' || c == L'.') {
        ++pos_;
        std::wstring name;
        // The name after "#" or "." is not held to IsIdentifierStart, so "#1ad" is accepted
        // although "1ad" is refused as a tag.
        if (!ParseName(&name)) return false;
        if (name.empty()) return Unexpected();
        (c == L'#' ? compound->ids : compound->classes).push_back(std::move(name));
      } else if (c == L'[') {
        if (!ParseAttribute(compound)) return false;
      } else if (c == L':') {
        if (!ParsePseudo(compound, depth)) return false;
      } else {
        break;
      }
    }
    // Nothing was consumed, so there is no compound here. Without this test an empty one would be
    // stored and would match every element.
    if (pos_ == start) return Unexpected();
    return true;
  }

  bool IsIdentifierStart() const {
    const wchar_t c = Peek();
    if (c == L'\\') return true;
    // A hyphen starts a name only when a name character other than a digit follows, so "-ad" is a
    // tag and "-1" is not.
    if (c == L'-') return IsNameChar(Peek(1)) && !(Peek(1) >= L'0' && Peek(1) <= L'9');
    return IsNameChar(c) && !(c >= L'0' && c <= L'9');
  }

  // An escape after its backslash (pos_ at the backslash).
  bool ParseEscape(std::wstring* out) {
    ++pos_;
    if (AtEnd() || Peek() == L'\n' || Peek() == L'\r' || Peek() == L'\f') return Unexpected();
    // Any character that is not a hex digit stands for itself, which is how names get characters
    // such as ":" or "/", as in ".md\:hide".
    if (!IsHexDigit(Peek())) {
      out->push_back(text_[pos_++]);
      return true;
    }
    unsigned long code = 0;
    // At most six digits are read, so the value fits easily and AppendCodePoint can judge its
    // range.
    for (int digits = 0; digits < 6 && IsHexDigit(Peek()); ++digits) {
      code = code * 16 + static_cast<unsigned long>(HexValue(text_[pos_++]));
    }
    // One white-space character after the digits ends the escape and is dropped, with "\r\n"
    // counted as one. So "\26 B" reads as "&B", while "\26B" is the single code point 0x26B.
    if (Peek() == L'\r' && Peek(1) == L'\n') {
      pos_ += 2;
    } else if (IsSpace(Peek())) {
      ++pos_;
    }
    AppendCodePoint(code, out);
    return true;
  }

  // A run of name characters and escapes (possibly empty).
  bool ParseName(std::wstring* out) {
    while (!AtEnd()) {
      const wchar_t c = text_[pos_];
      if (c == L'\\') {
        if (!ParseEscape(out)) return false;
      } else if (IsNameChar(c)) {
        out->push_back(c);
        ++pos_;
      } else {
        break;
      }
    }
    return true;
  }

  // A quoted string (pos_ at the quote).
  bool ParseString(std::wstring* out) {
    // Only the same kind of quote closes the string, so the other kind can stand inside it
    // unescaped.
    const wchar_t quote = text_[pos_++];
    for (;;) {
      if (AtEnd()) return Fail(SelectorRefusal::kSyntax, L"unterminated string");
      const wchar_t c = text_[pos_];
      if (c == quote) {
        ++pos_;
        return true;
      }
      if (c == L'\n' || c == L'\r' || c == L'\f') return Unexpected();
      if (c == L'\\') {
        // A backslash before a line feed continues the string on the next line and adds nothing to
        // the value.
        if (Peek(1) == L'\n') {
          pos_ += 2;
        } else if (!ParseEscape(out)) {
          return false;
        }
      } else {
        out->push_back(c);
        ++pos_;
      }
    }
  }

  // "[name]", "[name op value]", "[name op value i]" (pos_ at "[").
  bool ParseAttribute(Compound* compound) {
    ++pos_;
    SkipSpace();
    AttributeTest test;
    // The name is lowered below, so the name handed to SelectorElement::Attribute is in lower
    // case.
    if (!ParseName(&test.name)) return false;
    if (test.name.empty()) return Unexpected();
    test.name = LowerCopy(std::move(test.name));
    SkipSpace();
    if (Peek() != L']') {
      const wchar_t c = Peek();
      // "=" is tested first because the other operators are two characters long and are recognised
      // by the "=" in second place.
      if (c == L'=') {
        test.op = AttributeOp::kEquals;
        ++pos_;
      } else if (Peek(1) == L'=' &&
                 (c == L'^' || c == L'$' || c == L'*' || c == L'~' || c == L'|')) {
        test.op = c == L'^'   ? AttributeOp::kPrefix
                  : c == L'$' ? AttributeOp::kSuffix
                  : c == L'*' ? AttributeOp::kContains
                  : c == L'~' ? AttributeOp::kWord
                              : AttributeOp::kDash;
        pos_ += 2;
      } else {
        return Unexpected();
      }
      SkipSpace();
      // A quoted value may be empty, as in [a=""], while a bare one must have at least one
      // character. A bare value runs to white space or "]", so its flag needs a space before it:
      // in "[a=bi]" the value is "bi".
      if (Peek() == L'"' || Peek() == L'\'') {
        if (!ParseString(&test.value)) return false;
      } else {
        // A bare value: lists write addresses unquoted ("[href^=http://x/]").
        while (!AtEnd() && !IsSpace(Peek()) && Peek() != L']') {
          if (Peek() == L'\\') {
            if (!ParseEscape(&test.value)) return false;
          } else {
            test.value.push_back(text_[pos_++]);
          }
        }
        if (test.value.empty()) return Unexpected();
      }
      SkipSpace();
      const wchar_t flag = AsciiLower(Peek());
      // The flag must stand alone, so "[a=b in]" is an error. "s" is accepted and leaves the
      // comparison case-sensitive, which is the default.
      if ((flag == L'i' || flag == L's') && !IsNameChar(Peek(1))) {
        test.ignore_case = flag == L'i';
        ++pos_;
        SkipSpace();
      }
      // Lowered once here; TestAttribute then lowers only the element's value and compares the two
      // directly.
      if (test.ignore_case) test.value = LowerCopy(std::move(test.value));
    }
    if (Peek() != L']') return Unexpected();
    ++pos_;
    compound->attributes.push_back(std::move(test));
    return true;
  }

  // Reads an unsigned number of at most 9 digits; false when there is none.
  bool ParseNumber(long long* value) {
    if (!(Peek() >= L'0' && Peek() <= L'9')) return false;
    *value = 0;
    for (int digits = 0; Peek() >= L'0' && Peek() <= L'9'; ++digits) {
      // A tenth digit is refused instead of being added, which keeps values below 10^9 and the
      // arithmetic in Nth::Holds far from overflow.
      if (digits == 9) return false;
      *value = *value * 10 + (text_[pos_++] - L'0');
    }
    return true;
  }

  // "odd", "even", "B", "An", "An+B", "-n+B", "n" (white space around the
  // sign of B allowed).
  bool ParseNth(Nth* nth) {
    SkipSpace();
    // "odd" is 2n+1 and "even" is 2n+0. The test of the character after the word keeps something
    // like "oddly" from passing.
    for (const auto& [word, a, b] : {std::tuple{L"odd", 2, 1}, std::tuple{L"even", 2, 0}}) {
      const std::wstring_view name(word);
      if (EqualsNoCase(text_.substr(pos_, name.size()), name) && !IsNameChar(Peek(name.size()))) {
        pos_ += name.size();
        nth->a = a;
        nth->b = b;
        SkipSpace();
        return true;
      }
    }
    // This sign belongs to A if an "n" follows and to B otherwise: "-n+3" gives a = -1 and b = 3,
    // the first three positions, while "5" gives a = 0 and b = 5.
    long long sign = 1;
    if (Peek() == L'+' || Peek() == L'-') {
      sign = Peek() == L'-' ? -1 : 1;
      ++pos_;
    }
    long long number = 0;
    const bool has_number = Peek() >= L'0' && Peek() <= L'9';
    if (has_number && !ParseNumber(&number)) return Unexpected();
    if (AsciiLower(Peek()) == L'n') {
      ++pos_;
      // A missing number before "n" means 1. The value is stored now because `number` is reused
      // for B below; without a B, nth->b keeps its 0.
      nth->a = sign * (has_number ? number : 1);
      SkipSpace();
      if (Peek() == L'+' || Peek() == L'-') {
        const long long b_sign = Peek() == L'-' ? -1 : 1;
        ++pos_;
        SkipSpace();
        if (!ParseNumber(&number)) return Unexpected();
        nth->b = b_sign * number;
      }
    } else {
      if (!has_number) return Unexpected();
      nth->b = sign * number;
    }
    SkipSpace();
    return true;
  }

  // The text of :has-text(...): everything up to the ")" that closes it,
  // parentheses inside balanced, surrounding white space dropped.
  bool ParseText(std::wstring* out) {
    int open = 0;
    while (!AtEnd()) {
      const wchar_t c = text_[pos_];
      // An escaped character is copied together with its backslash and skipped as a pair, so an
      // escaped parenthesis does not change the count in `open`.
      if (c == L'\\' && pos_ + 1 < text_.size()) {
        out->push_back(c);
        out->push_back(text_[pos_ + 1]);
        pos_ += 2;
        continue;
      }
      if (c == L'(') ++open;
      // The count drops at each ")", and the one met at zero closes the pseudo-class; it stays
      // unread for ParsePseudo to check. In "a(b)c)" the first ")" finds 1 and is kept, the second
      // finds 0 and stops, leaving "a(b)c".
      if (c == L')' && open-- == 0) break;
      out->push_back(c);
      ++pos_;
    }
    while (!out->empty() && IsSpace(out->back())) out->pop_back();
    // find_first_not_of returns npos for an empty string; the minimum turns that into 0, so that
    // erase gets a valid count.
    const size_t first = std::min(out->size(), out->find_first_not_of(L" \t\n\r\f"));
    out->erase(0, first);
    if (out->empty()) return Unexpected();
    const size_t last_slash = out->rfind(L'/');
    // Text shaped like "/.../" with optional lower-case letters after the last slash, such as
    // "/ads?/i", is refused because the matcher only looks for plain substrings. A text whose only
    // slash is the first character passes as plain text.
    if (out->size() >= 2 && (*out)[0] == L'/' && last_slash > 0 &&
        std::all_of(out->begin() + static_cast<std::ptrdiff_t>(last_slash) + 1, out->end(),
                    [](wchar_t c) { return c >= L'a' && c <= L'z'; })) {
      return Fail(SelectorRefusal::kTextRegex, *out);
    }
    return true;
  }

  bool ParsePseudo(Compound* compound, int depth) {
    ++pos_;
    if (Peek() == L':') {
      ++pos_;
      std::wstring name;
      if (!ParseName(&name)) return false;
      // A double colon is refused whatever name follows. A single-colon ":before" is instead
      // looked up in the table and refused as an unsupported pseudo-class.
      return Fail(SelectorRefusal::kPseudoElement, L"::" + LowerCopy(std::move(name)));
    }
    std::wstring name;
    if (!ParseName(&name)) return false;
    if (name.empty()) return Unexpected();
    name = LowerCopy(std::move(name));
    const PseudoName* known = nullptr;
    for (const PseudoName& candidate : kPseudoNames) {
      if (name == candidate.name) known = &candidate;
    }
    if (!known) return Fail(SelectorRefusal::kUnsupportedPseudoClass, L":" + name);
    Pseudo pseudo;
    pseudo.kind = known->kind;
    if (!known->functional) {
      if (Peek() == L'(') return Unexpected();
      compound->pseudos.push_back(std::move(pseudo));
      return true;
    }
    if (Peek() != L'(') return Unexpected();
    // Every argument counts as a level, also that of :has-text and :nth-child. The limit bounds
    // the recursion here and, since the matcher follows the same nesting, there too.
    if (depth + 1 > kMaxSelectorNesting) {
      return Fail(SelectorRefusal::kTooDeep,
                  L"more than " + std::to_wstring(kMaxSelectorNesting) + L" levels");
    }
    ++pos_;
    switch (pseudo.kind) {
      case PseudoKind::kNot:
      case PseudoKind::kIs:
      case PseudoKind::kHas:
        // Only :has reads its list as relative, which is what allows ":has(> a)".
        if (!ParseList(&pseudo.list, pseudo.kind == PseudoKind::kHas, depth + 1)) return false;
        break;
      case PseudoKind::kHasText:
        if (!ParseText(&pseudo.text)) return false;
        break;
      default:
        if (!ParseNth(&pseudo.nth)) return false;
        // ParseNth has already skipped the space before "of". White space is required after it, as
        // in ":nth-child(2 of .ad)"; the "-of-type" kinds take no such list.
        if ((pseudo.kind == PseudoKind::kNthChild || pseudo.kind == PseudoKind::kNthLastChild) &&
            AsciiLower(Peek()) == L'o' && AsciiLower(Peek(1)) == L'f' && IsSpace(Peek(2))) {
          pos_ += 2;
          if (!ParseList(&pseudo.list, /*relative=*/false, depth + 1)) return false;
        }
        break;
    }
    SkipSpace();
    // All argument readers stop before the closing parenthesis, so one check serves them all. A
    // missing one gives "unexpected end".
    if (Peek() != L')') return Unexpected();
    ++pos_;
    compound->pseudos.push_back(std::move(pseudo));
    return true;
  }

  // A view, not a copy: the text must outlive the parser.
  std::wstring_view text_;
  // Never goes beyond text_.size(), which the substr calls need in order not to throw.
  size_t pos_ = 0;
  SelectorRefusal refusal_ = SelectorRefusal::kNone;
  std::wstring detail_;
};

// ---------------------------------------------------------------------------
// The matcher: runs per element and only reads the compiled form.

using ElementPtr = std::unique_ptr<SelectorElement>;

// The answer of matching a complex selector from one compound on: besides a
// match, how far the failure reaches, so that the loops of the descendant and
// sibling combinators stop when no farther candidate can succeed.
enum class Outcome { kMatches, kFailsLocally, kFailsAllSiblings, kFailsCompletely };

// Does `word` occur among the white-space separated words of `list`?
bool HasWord(std::wstring_view list, std::wstring_view word, bool ignore_case) {
  size_t pos = 0;
  while (pos < list.size()) {
    while (pos < list.size() && IsSpace(list[pos])) ++pos;
    size_t end = pos;
    while (end < list.size() && !IsSpace(list[end])) ++end;
    const std::wstring_view item = list.substr(pos, end - pos);
    // Whole words only: "ad" is found in "top ad" but not in "adbox". The empty word left by
    // trailing white space is skipped.
    if (!item.empty() && (ignore_case ? EqualsNoCase(item, word) : item == word)) return true;
    pos = end;
  }
  return false;
}

bool TestAttribute(const AttributeTest& test, const std::optional<std::wstring>& actual) {
  // A missing attribute fails every operator, so kExists can answer true without looking further.
  if (!actual) return false;
  const std::wstring value = test.ignore_case ? LowerCopy(*actual) : *actual;
  const std::wstring& wanted = test.value;
  switch (test.op) {
    case AttributeOp::kExists:
      return true;
    case AttributeOp::kEquals:
      return value == wanted;
    case AttributeOp::kPrefix:
      // An empty wanted value matches nothing with ^=, $=, *= and ~=, as CSS defines. No length
      // test is needed here, since compare cuts the range at the end of a shorter value; the
      // suffix case needs one, or its subtraction would wrap around.
      return !wanted.empty() && value.compare(0, wanted.size(), wanted) == 0;
    case AttributeOp::kSuffix:
      return !wanted.empty() && value.size() >= wanted.size() &&
             value.compare(value.size() - wanted.size(), wanted.size(), wanted) == 0;
    case AttributeOp::kContains:
      return !wanted.empty() && value.find(wanted) != std::wstring::npos;
    case AttributeOp::kWord:
      // A wanted value with white space in it can never equal a single word, so it fails at once.
      // Case was already folded above, hence the false.
      return !wanted.empty() && std::none_of(wanted.begin(), wanted.end(), IsSpace) &&
             HasWord(value, wanted, false);
    case AttributeOp::kDash:
      // [lang|="en"] accepts "en" and "en-US" but not "english".
      return value == wanted ||
             (value.size() > wanted.size() && value.compare(0, wanted.size(), wanted) == 0 &&
              value[wanted.size()] == L'-');
  }
  return false;
}

// Lives for one match of one complex selector. The nested selectors in :not, :is, :has and "of"
// run on the same object and so draw on the same step budget, which bounds the total work and not
// just that of one level.
class Matcher {
 public:
  bool exhausted() const { return exhausted_; }

  // True iff the complex selector matches with `element` as its subject.
  bool MatchesComplex(const Complex& complex, const SelectorElement& element) {
    // Matching runs from right to left: it starts at the subject and looks for the compounds
    // before it among ancestors and earlier siblings. No anchor is passed, so nested lists in :not
    // or :is are not tied to an enclosing :has.
    return MatchFrom(complex, complex.compounds.size() - 1, element, nullptr) == Outcome::kMatches;
  }

 private:
  // Counts one element step; false once the budget is spent.
  bool Step() {
    // The step that reaches the budget still succeeds; the next one sets the flag, which is never
    // cleared, so all later walks fail at once.
    if (++steps_ > kMatchStepBudget) exhausted_ = true;
    return !exhausted_;
  }

  // Null means either that no such element exists or that the budget is spent. Callers do not tell
  // the two apart, so an answer reached after exhaustion means nothing and
  // ComplexSelector::Matches discards it.
  ElementPtr Walk(ElementPtr (SelectorElement::*next)() const, const SelectorElement& from) {
    if (!Step()) return nullptr;
    return (from.*next)();
  }

  bool AnyMatches(const std::vector<Complex>& list, const SelectorElement& element) {
    for (const Complex& complex : list) {
      if (MatchesComplex(complex, element)) return true;
    }
    return false;
  }

  // Matches compounds[index] at `element`, then the compounds to its left
  // through their combinators; with an anchor (inside :has), compounds[0]
  // must stand in the leading relation to it.
  Outcome MatchFrom(const Complex& complex, size_t index, const SelectorElement& element,
                    const SelectorElement* anchor) {
    if (exhausted_) return Outcome::kFailsCompletely;
    // Only this candidate is ruled out; an ancestor or sibling farther away may still fit, so the
    // loops in Through go on.
    if (!MatchesCompound(complex.compounds[index], element)) return Outcome::kFailsLocally;
    if (index == 0) {
      if (!anchor) return Outcome::kMatches;
      // The leftmost compound matched, and now the anchor itself must be reached through
      // `leading`. IsSame is needed because each walk hands out its own object, so comparing
      // addresses would not identify the element.
      return Through(complex.leading, element, [anchor](const SelectorElement& candidate) {
        return candidate.IsSame(*anchor) ? Outcome::kMatches : Outcome::kFailsLocally;
      });
    }
    return Through(complex.combinators[index - 1], element, [&](const SelectorElement& candidate) {
      return MatchFrom(complex, index - 1, candidate, anchor);
    });
  }

  // Tries `rest` on the elements that `combinator` relates to `element` on
  // its left, nearest first.
  template <typename Rest>
  Outcome Through(Combinator combinator, const SelectorElement& element, Rest rest) {
    switch (combinator) {
      case Combinator::kChild: {
        const ElementPtr parent = Walk(&SelectorElement::Parent, element);
        // Without a parent the element is at the top. Its siblings have no parent either and there
        // is nothing above to try, so the failure is final.
        return parent ? rest(*parent) : Outcome::kFailsCompletely;
      }
      case Combinator::kDescendant:
        for (ElementPtr up = Walk(&SelectorElement::Parent, element); up;
             up = Walk(&SelectorElement::Parent, *up)) {
          const Outcome outcome = rest(*up);
          // kFailsAllSiblings concerns only the sibling level of this ancestor, so the climb goes
          // on for it just as for kFailsLocally.
          if (outcome == Outcome::kMatches || outcome == Outcome::kFailsCompletely) {
            return outcome;
          }
        }
        // Final for the outer loops too. In ".x .a .b", if the nearest .a has no .x above it, an
        // .a farther up has only some of the same ancestors and cannot succeed either. This keeps
        // chains of descendant combinators from trying every combination.
        return Outcome::kFailsCompletely;
      case Combinator::kAdjacent: {
        const ElementPtr previous = Walk(&SelectorElement::PreviousSibling, element);
        // No previous sibling means that this is the first one, so a sibling loop that led here
        // has no farther candidate, while a descendant loop can still climb to another parent.
        return previous ? rest(*previous) : Outcome::kFailsAllSiblings;
      }
      case Combinator::kSibling:
        for (ElementPtr previous = Walk(&SelectorElement::PreviousSibling, element); previous;
             previous = Walk(&SelectorElement::PreviousSibling, *previous)) {
          const Outcome outcome = rest(*previous);
          // Any answer but a local failure holds for the remaining siblings as well: they share
          // the parent and have even fewer siblings before them.
          if (outcome != Outcome::kFailsLocally) return outcome;
        }
        return Outcome::kFailsAllSiblings;
    }
    return Outcome::kFailsCompletely;
  }

  // The parts are tested from tag to pseudo-classes and the first failure ends it, so the tests
  // that walk the tree run last.
  bool MatchesCompound(const Compound& compound, const SelectorElement& element) {
    if (!compound.tag.empty() && !EqualsNoCase(element.TagName(), compound.tag)) return false;
    if (!compound.ids.empty()) {
      const std::wstring id = element.Id();
      for (const std::wstring& wanted : compound.ids) {
        // Compared with case, and every id must equal the element's one id, so "#a#b" matches
        // nothing.
        if (id != wanted) return false;
      }
    }
    if (!compound.classes.empty()) {
      const std::wstring classes = element.ClassName();
      for (const std::wstring& wanted : compound.classes) {
        if (!HasWord(classes, wanted, false)) return false;
      }
    }
    for (const AttributeTest& test : compound.attributes) {
      std::optional<std::wstring> value;
      // These two come from the same calls as "#id" and ".class". An empty string counts as a
      // missing attribute, so "[class]" does not match an element whose class is empty.
      if (test.name == L"id" || test.name == L"class") {
        std::wstring text = test.name == L"id" ? element.Id() : element.ClassName();
        if (!text.empty()) value = std::move(text);
      } else {
        value = element.Attribute(test.name);
      }
      if (!TestAttribute(test, value)) return false;
    }
    for (const Pseudo& pseudo : compound.pseudos) {
      if (!MatchesPseudo(pseudo, element)) return false;
    }
    return true;
  }

  // Counts the siblings before (or after) `element` that `counts` accepts.
  template <typename Counts>
  long long CountSiblings(const SelectorElement& element, bool after, Counts counts) {
    const auto next = after ? &SelectorElement::NextSibling : &SelectorElement::PreviousSibling;
    long long count = 0;
    // Visits the siblings to the end in the chosen direction, one step each, even once the caller
    // could know the answer.
    for (ElementPtr sibling = Walk(next, element); sibling; sibling = Walk(next, *sibling)) {
      if (counts(*sibling)) ++count;
    }
    return count;
  }

  // The 1-based position of `element` among its siblings (from the end when
  // `from_end`), counting only those of its own tag when `same_type`, or only
  // those matching `of` when not empty.
  long long Position(const SelectorElement& element, bool from_end, bool same_type,
                     const std::vector<Complex>& of) {
    const std::wstring tag = same_type ? element.TagName() : std::wstring();
    // An element with two counted siblings before it is at 1 + 2 = 3. The element itself is never
    // tested against `of`; the :nth-child case does that first.
    return 1 + CountSiblings(element, from_end, [&](const SelectorElement& sibling) {
             if (same_type) return EqualsNoCase(sibling.TagName(), tag);
             return of.empty() || AnyMatches(of, sibling);
           });
  }

  bool MatchesPseudo(const Pseudo& pseudo, const SelectorElement& element) {
    // An empty list, which Position reads as no restriction.
    static const std::vector<Complex> kEveryElement;
    switch (pseudo.kind) {
      case PseudoKind::kNot:
        // If the budget runs out inside the list, this becomes true without a match having been
        // ruled out; the exhausted flag makes ComplexSelector::Matches answer false in that case.
        return !AnyMatches(pseudo.list, element);
      case PseudoKind::kIs:
        return AnyMatches(pseudo.list, element);
      case PseudoKind::kHas:
        for (const Complex& relative : pseudo.list) {
          if (HasMatch(relative, element)) return true;
        }
        return false;
      case PseudoKind::kFirstChild:
        return !Walk(&SelectorElement::PreviousSibling, element);
      case PseudoKind::kLastChild:
        return !Walk(&SelectorElement::NextSibling, element);
      case PseudoKind::kOnlyChild:
        return !Walk(&SelectorElement::PreviousSibling, element) &&
               !Walk(&SelectorElement::NextSibling, element);
      case PseudoKind::kFirstOfType:
        return Position(element, false, true, kEveryElement) == 1;
      case PseudoKind::kLastOfType:
        return Position(element, true, true, kEveryElement) == 1;
      case PseudoKind::kOnlyOfType:
        return Position(element, false, true, kEveryElement) == 1 &&
               Position(element, true, true, kEveryElement) == 1;
      case PseudoKind::kNthChild:
      case PseudoKind::kNthLastChild:
        // With ":nth-child(2 of .ad)" the element must be an .ad itself and be the second one
        // among its .ad siblings.
        if (!pseudo.list.empty() && !AnyMatches(pseudo.list, element)) return false;
        return pseudo.nth.Holds(
            Position(element, pseudo.kind == PseudoKind::kNthLastChild, false, pseudo.list));
      case PseudoKind::kNthOfType:
      case PseudoKind::kNthLastOfType:
        return pseudo.nth.Holds(
            Position(element, pseudo.kind == PseudoKind::kNthLastOfType, true, kEveryElement));
      case PseudoKind::kEmpty: {
        if (Walk(&SelectorElement::FirstChild, element)) return false;
        const std::optional<std::wstring> text = element.TextContent();
        // Child elements were excluded above; here white space counts as text, and a text that
        // cannot be had means no match.
        return text && text->empty();
      }
      case PseudoKind::kRoot:
        return !Walk(&SelectorElement::Parent, element);
      case PseudoKind::kHasText: {
        // Reading the text does not go through Walk, so it is charged as a step here.
        if (!Step()) return false;
        const std::optional<std::wstring> text = element.TextContent();
        // A plain substring search that respects case.
        return text && text->find(pseudo.text) != std::wstring::npos;
      }
    }
    return false;
  }

  // :has(relative): some element in reach of `anchor` is the subject of a
  // match whose first compound stands in the leading relation to `anchor`.
  // Reach: the anchor's descendants (for " " and ">"), or its later siblings
  // (for "+" and "~") and, when the selector goes down from them, their
  // descendants; only as deep as child combinators can go when the selector
  // has no descendant combinator.
  bool HasMatch(const Complex& relative, const SelectorElement& anchor) {
    // This first pass over the combinators finds out which elements could be the subject;
    // MatchFrom then checks each of them from right to left back to the anchor.
    bool any_descendant = relative.leading == Combinator::kDescendant;
    bool goes_down = false;
    bool goes_sideways = false;
    size_t child_steps = relative.leading == Combinator::kChild ? 1 : 0;
    for (Combinator combinator : relative.combinators) {
      any_descendant |= combinator == Combinator::kDescendant;
      goes_down |= combinator == Combinator::kDescendant || combinator == Combinator::kChild;
      goes_sideways |= combinator == Combinator::kAdjacent || combinator == Combinator::kSibling;
      if (combinator == Combinator::kChild) ++child_steps;
    }
    const size_t last = relative.compounds.size() - 1;
    const auto try_subject = [&](const SelectorElement& candidate) {
      return MatchFrom(relative, last, candidate, &anchor) == Outcome::kMatches;
    };
    if (relative.leading == Combinator::kDescendant || relative.leading == Combinator::kChild) {
      // For ":has(> a > b)" child_steps is 2, so the search goes two levels down. Sideways
      // combinators add no depth: in ":has(> a + b)" the subject is still a child. Without a
      // descendant combinator child_steps is at least 1 here, so 0 keeps its meaning of no limit.
      return SearchBelow(anchor, any_descendant ? 0 : child_steps, try_subject);
    }
    // With a leading "+" and no sideways combinator, as in ":has(+ a > b)", only the next sibling
    // matters. In ":has(+ a + b)" the subject is one sibling farther, so the walk must go on.
    const bool all_siblings = relative.leading == Combinator::kSibling || goes_sideways;
    for (ElementPtr sibling = Walk(&SelectorElement::NextSibling, anchor); sibling;
         sibling = all_siblings ? Walk(&SelectorElement::NextSibling, *sibling) : nullptr) {
      if (try_subject(*sibling)) return true;
      // goes_down must be tested first: for ":has(~ a)" child_steps is 0, which SearchBelow would
      // take as no depth limit.
      if (goes_down && SearchBelow(*sibling, any_descendant ? 0 : child_steps, try_subject)) {
        return true;
      }
      if (exhausted_) return false;
    }
    return false;
  }

  // Tries `visit` on the descendants of `root` in document order, down to
  // `max_depth` levels (0: all); true as soon as it answers true.
  template <typename Visit>
  bool SearchBelow(const SelectorElement& root, size_t max_depth, Visit visit) {
    // A stack in place of recursion, so a deep page cannot exhaust the call stack. It holds at
    // most one entry per level, the next element to visit there.
    std::vector<std::pair<ElementPtr, size_t>> pending;
    if (ElementPtr first = Walk(&SelectorElement::FirstChild, root)) {
      pending.emplace_back(std::move(first), 1);
    }
    while (!pending.empty() && !exhausted_) {
      ElementPtr element = std::move(pending.back().first);
      const size_t depth = pending.back().second;
      pending.pop_back();
      if (visit(*element)) return true;
      // The sibling is pushed before the child so that the child is popped first. For a root with
      // children A and B, where A contains A1, the visits are A, A1, B.
      if (ElementPtr next = Walk(&SelectorElement::NextSibling, *element)) {
        pending.emplace_back(std::move(next), depth);
      }
      if (max_depth == 0 || depth < max_depth) {
        if (ElementPtr child = Walk(&SelectorElement::FirstChild, *element)) {
          pending.emplace_back(std::move(child), depth + 1);
        }
      }
    }
    return false;
  }

  // Counts over the whole life of the matcher and is not reset between nested selectors.
  size_t steps_ = 0;
  bool exhausted_ = false;
};

}  // namespace
}  // namespace css

const wchar_t* SelectorRefusalName(SelectorRefusal refusal) {
  switch (refusal) {
    case SelectorRefusal::kNone:
      return L"none";
    case SelectorRefusal::kEmpty:
      return L"empty selector";
    case SelectorRefusal::kTooLong:
      return L"selector too long";
    case SelectorRefusal::kTooDeep:
      return L"nested too deep";
    case SelectorRefusal::kTooComplex:
      return L"too many compounds";
    case SelectorRefusal::kSyntax:
      return L"syntax error";
    case SelectorRefusal::kPseudoElement:
      return L"pseudo-element";
    case SelectorRefusal::kUnsupportedPseudoClass:
      return L"unsupported pseudo-class";
    case SelectorRefusal::kTextRegex:
      return L"regular expression text";
    case SelectorRefusal::kStyleRule:
      return L"style rule";
  }
  return L"unknown";
}

// Copies of a ComplexSelector share one compiled form, which is const and so needs no copying when
// selectors are stored in several places.
ComplexSelector::ComplexSelector(std::shared_ptr<const css::Complex> complex)
    : complex_(std::move(complex)) {}

// Gives one condition that an element must meet to match, so selectors can be filed by it and most
// elements skipped. An id is preferred to a class and a class to a tag: "div.ad#top" yields the id
// "top". Only the subject's own parts are used, so ":is(.ad)" or "[href]" yields the default key.
SubjectKey ComplexSelector::Key() const {
  const css::Compound& subject = complex_->compounds.back();
  if (!subject.ids.empty()) return {SubjectKey::Kind::kId, subject.ids.front()};
  if (!subject.classes.empty()) return {SubjectKey::Kind::kClass, subject.classes.front()};
  if (!subject.tag.empty()) return {SubjectKey::Kind::kTag, subject.tag};
  return {};
}

namespace {

// True when the answer depends on the element's own tag, id, classes and attributes alone.
// "a:not(.x)" qualifies; "a:not(div .x)" does not because its list has two compounds, nor do
// :empty and :has-text, which look at the content.
bool IsElementOnly(const css::Complex& complex) {
  if (complex.compounds.size() != 1) return false;
  for (const css::Pseudo& pseudo : complex.compounds.front().pseudos) {
    if (pseudo.kind != css::PseudoKind::kNot && pseudo.kind != css::PseudoKind::kIs) return false;
    if (!std::all_of(pseudo.list.begin(), pseudo.list.end(), IsElementOnly)) return false;
  }
  return true;
}

}  // namespace

bool ComplexSelector::ElementOnly() const {
  return IsElementOnly(*complex_);
}

// The name is in lower case, and with several attribute tests it is that of the first one written.
// Empty when the subject has none.
std::wstring ComplexSelector::SubjectAttribute() const {
  const css::Compound& subject = complex_->compounds.back();
  return subject.attributes.empty() ? std::wstring() : subject.attributes.front().name;
}

bool ComplexSelector::Matches(const SelectorElement& element) const noexcept {
  try {
    css::Matcher matcher;
    // The match comes first so that exhausted() speaks about the finished run. A spent budget can
    // turn :not or :first-child true, so such a result counts as no match. Each call starts with a
    // fresh budget.
    return matcher.MatchesComplex(*complex_, element) && !matcher.exhausted();
  } catch (...) {
    // An exception, for example from a failed allocation, must not leave a noexcept function; it
    // counts as no match.
    return false;
  }
}

SelectorParse ParseSelectorList(std::wstring_view text) noexcept {
  SelectorParse result;
  try {
    // Checked before anything else, so the work of parsing is bounded by the length limit.
    if (text.size() > kMaxSelectorLength) {
      result.refusal = SelectorRefusal::kTooLong;
      result.detail = std::to_wstring(text.size()) + L" characters";
      return result;
    }
    if (std::all_of(text.begin(), text.end(), css::IsSpace)) {
      result.refusal = SelectorRefusal::kEmpty;
      return result;
    }
    css::Parser parser(text);
    std::vector<css::Complex> list;
    // One bad selector refuses the whole comma list: the selectors parsed before it stay in the
    // local list and are dropped.
    if (!parser.ParseAll(&list)) {
      result.refusal = parser.refusal();
      result.detail = parser.detail();
      return result;
    }
    for (css::Complex& complex : list) {
      result.selectors.emplace_back(std::make_shared<const css::Complex>(std::move(complex)));
    }
  } catch (...) {
    // The failure may come halfway through the conversion, so the selectors already added are
    // removed and a refusal never comes with a partial list.
    result.selectors.clear();
    result.refusal = SelectorRefusal::kTooComplex;
    result.detail = L"out of memory";
  }
  return result;
}

bool MatchesAny(const std::vector<ComplexSelector>& selectors,
                const SelectorElement& element) noexcept {
  // Stops at the first match. Every selector has its own step budget, so one that runs out does
  // not affect those after it; an empty list matches nothing.
  return std::any_of(selectors.begin(), selectors.end(),
                     [&](const ComplexSelector& selector) { return selector.Matches(element); });
}

}  // namespace veloxa
