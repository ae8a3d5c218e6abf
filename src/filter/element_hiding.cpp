// Element-hiding filters: parsing them into the stores, hiding exceptions, and
// the question whether an element is hidden.
//
// Syntax read here ("domains" is an optional comma list, lower-cased):
//   domains##tag#id[attr=value]...     plain selectors, read by the fast path
//   domains##*[attr^=value]            below: one compound of tag, one id or
//                                       class, attributes "[a]" "[a=v]"
//                                       "[a^=v]" "[a$=v]" "[a*=v]" (v bare or
//                                       in double quotes)
//   domains##div > a:has(img), .x      any other selector list, read by the
//   domains#?#div:-abp-has(.ad)        CSS selector parser (css_selector.h);
//                                       "#?#" lines always are
//   domains#@#selector                 hiding exception: filters with exactly
//                                       that selector text do not apply there
//   domains#tag(id=x)(attr=value)      older syntax: "(...)" instead of "[...]",
//                                       "id=" and "class=" name id and class
//   ~a.com,~b.com##...                 global filter except on those domains
//   a.com,~b.a.com##...                on a.com, but not on b.a.com
// A plain "[attr]" requires the attribute to have a value. Lines the parsers
// refuse, "#$#" and "#%#" lines (snippets and scripts), and "##+js(...)" and
// "##^..." lines (scriptlets, filters of the HTML source) are dropped with a
// reason.
//
// Global filters are kept under (tag, id), else (tag, class), else, when they
// name no tag but test an attribute, that attribute's name, else tag; every
// filter under a key applies, in the order of the lines. A full selector
// list is kept as one record per selector, each under the key of its subject
// (id, else first class, else tag, else an attribute it tests); the rest of
// the selector is matched only for the elements the key finds. Filters bound
// to domains are kept per domain, all of them. Exceptions are kept by their
// selector text, and looked up by the selector text of a filter that selects
// an element.
//
// Page domains have lost "www." (GetDomain), so a filter bound to a name that
// holds "www." ("www.example.com##.ad") is looked up under the names of the
// page's host instead, when the caller gives it.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "filter/filter_index.h"
#include "filter/url_helpers.h"

namespace veloxa {
namespace {

bool IsClassSpace(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f';
}

// Calls `visit(name)` for every class name of a class attribute (split at
// spaces, tabs, line ends and form feeds) until it returns true.
template <typename Visit>
bool ForEachClassName(View classes, Visit visit) {
  size_t pos = 0;
  while (pos < classes.size()) {
    while (pos < classes.size() && IsClassSpace(classes[pos])) ++pos;
    size_t end = pos;
    while (end < classes.size() && !IsClassSpace(classes[end])) ++end;
    if (end > pos && visit(classes.substr(pos, end - pos))) return true;
    pos = end;
  }
  return false;
}

// The class condition of a domain-bound filter.
template <typename Wanted>
bool CarriesClass(View classes, const Wanted& wanted) {
  if (filter_text::SameText(classes, wanted)) return true;
  const size_t space = classes.find(u' ');
  if (space == View::npos || space == 0) return false;
  return ForEachClassName(classes, [&](View name) { return filter_text::SameText(name, wanted); });
}

// Calls `visit(name)` for the names of a comma list: the piece before each
// comma, then the text after the last comma when it is not empty; stops
// when it returns false.
template <typename Visit>
bool ForEachCommaName(View list, Visit visit) {
  size_t pos = 0;
  for (;;) {
    const size_t comma = list.find(u',', pos);
    if (comma == View::npos) return pos >= list.size() || visit(list.substr(pos));
    if (!visit(list.substr(pos, comma - pos))) return false;
    pos = comma + 1;
  }
}

void AssignLower(View text, Text* out) {
  out->assign(text);
  for (char16_t& c : *out) c = filter_text::Lower(c);
}

// Parses the bracketed attribute selectors of `rest` into `parsed`.
bool ParseAttributeSelectors(View rest, bool current_syntax, ParsedHide* parsed) {
  if (rest.empty()) return true;
  const char16_t open = current_syntax ? u'[' : u'(';
  const char16_t close = current_syntax ? u']' : u')';
  if (rest[0] != open) return false;
  size_t pos = 0;
  size_t last_close = View::npos;
  for (;;) {
    const size_t opening = rest.find(open, pos);
    if (opening == View::npos) break;
    const size_t closing = rest.find(close, opening + 1);
    if (closing == View::npos) break;
    const View selector = rest.substr(opening + 1, closing - opening - 1);
    last_close = closing;
    pos = closing + 1;

    const size_t eq = selector.find(u'=');
    if (eq == 0) return false;  // no attribute name: the filter cannot be meant as written
    ParsedHide::Selector condition{};
    View name;
    View value;
    if (eq == View::npos) {
      // "[name]": the attribute must have a value.
      if (selector.empty()) return false;
      condition.compare = AttrCompare::kExists;
      name = selector;
    } else {
      value = selector.substr(eq + 1);
      if (value.size() >= 2 && value.front() == u'"' && value.back() == u'"') {
        value = value.substr(1, value.size() - 2);
      }
      switch (selector[eq - 1]) {
        case u'^':
          condition.compare = AttrCompare::kStartsWith;
          name = selector.substr(0, eq - 1);
          break;
        case u'*':
          condition.compare = AttrCompare::kContains;
          name = selector.substr(0, eq - 1);
          break;
        case u'$':
          condition.compare = AttrCompare::kEndsWith;
          name = selector.substr(0, eq - 1);
          break;
        default:
          condition.compare = AttrCompare::kEquals;
          name = selector.substr(0, eq);
          break;
      }
    }
    condition.is_style = name == u"style";
    condition.is_id = name == u"id";
    condition.is_class = name == u"class";
    condition.name = Text(name);
    condition.value = condition.is_style ? filter_text::LowerCopy(value) : Text(value);
    if (!current_syntax && condition.compare == AttrCompare::kEquals &&
        (condition.is_id || condition.is_class)) {
      (condition.is_id ? parsed->id : parsed->class_name) = condition.value;
    } else {
      parsed->selectors.push_back(std::move(condition));
    }
  }
  return last_close != View::npos && last_close + 1 == rest.size();
}

bool SelectorHolds(const FilterTables& t, const AttrSelectorRecord& selector,
                   ElementFacts& element) {
  const View have = selector.is_style   ? element.Style()
                    : selector.is_class ? element.Classes()
                    : selector.is_id    ? element.Id()
                                        : element.Attribute(t, selector.name);
  if (have.empty()) return false;
  return t.WithText(selector.value, [&](const auto& want) {
    switch (selector.compare) {
      case AttrCompare::kEquals:
        // The style text is compared as if it ended with ";".
        return selector.is_style ? have.size() + 1 == want.size() && want.back() == u';' &&
                                       filter_text::SameText(have, want.substr(0, have.size()))
                                 : filter_text::SameText(have, want);
      case AttrCompare::kStartsWith:
        return filter_text::SameText(have.substr(0, want.size()), want);
      case AttrCompare::kEndsWith:
        return have.size() >= want.size() &&
               filter_text::SameText(have.substr(have.size() - want.size()), want);
      case AttrCompare::kContains:
        return filter_text::FindText(have, want) != View::npos;
      case AttrCompare::kExists:
        return true;
    }
    return false;
  });
}

bool IsNameUnit(char16_t c) {
  return filter_text::IsAsciiAlnum(c) || c == u'-' || c == u'_' || c >= 0x80;
}

// True iff `selector` has the plain form the fast path reads as CSS would:
// an optional tag (or "*"), at most one id or class, then attribute tests
// "[name]" or "[name op value]" (op "=", "^=", "$=" or "*="), the value bare
// or in double quotes, without brackets, quotes or escapes.
bool IsPlainSelector(View selector) {
  const View s = selector;
  size_t i = 0;
  const auto name = [&] {
    const size_t from = i;
    while (i < s.size() && IsNameUnit(s[i])) ++i;
    return i > from;
  };
  const auto is_value_unit = [](char16_t c) {
    return c != u']' && c != u'[' && c != u'"' && c != u'\\' && c != u'\'';
  };
  if (i < s.size() && s[i] == u'*') {
    ++i;
  } else if (i < s.size() && filter_text::IsAsciiAlnum(s[i])) {
    name();
  }
  if (i < s.size() && (s[i] == u'#' || s[i] == u'.')) {
    ++i;
    if (!name()) return false;
  }
  while (i < s.size()) {
    if (s[i] != u'[') return false;
    ++i;
    if (!name() || i >= s.size()) return false;
    if (s[i] == u']') {
      ++i;
      continue;
    }
    if (s[i] == u'^' || s[i] == u'$' || s[i] == u'*') ++i;
    if (i >= s.size() || s[i] != u'=') return false;
    ++i;
    const bool quoted = i < s.size() && s[i] == u'"';
    if (quoted) ++i;
    const size_t from = i;
    while (i < s.size() && is_value_unit(s[i])) ++i;
    if (i == from) return false;
    if (quoted) {
      if (i >= s.size() || s[i] != u'"') return false;
      ++i;
    }
    if (i >= s.size() || s[i] != u']') return false;
    ++i;
  }
  return true;
}

// Reads a plain selector (current syntax) or an older-syntax one into the
// tag, id, class and attribute conditions of `parsed`.
bool ParsePlainSelector(View selector, bool current_syntax, ParsedHide* parsed) {
  if (selector.empty()) return false;
  const char16_t first = selector[0];
  if (first == u'*') {
    selector.remove_prefix(1);
  } else if (first == u'#' || first == u'.' || first == u'[') {
    // no tag
  } else if (filter_text::IsAsciiAlnum(first)) {
    const size_t end = std::min(selector.find_first_of(u".#[("), selector.size());
    AssignLower(selector.substr(0, end), &parsed->tag);
    selector.remove_prefix(end);
  } else {
    return false;
  }

  if (current_syntax && !selector.empty()) {
    if (selector[0] == u'#' || selector[0] == u'.') {
      const size_t bracket = selector.find(u'[', 1);
      const size_t end = bracket == View::npos ? selector.size() : bracket;
      (selector[0] == u'#' ? parsed->id : parsed->class_name).assign(selector.substr(1, end - 1));
      selector.remove_prefix(end);
    } else if (selector[0] != u'[') {
      return false;
    }
  }
  return ParseAttributeSelectors(selector, current_syntax, parsed);
}

std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// The reason a refused selector gives: the refusal, and for a pseudo-class
// or pseudo-element its name (the other details name positions and text).
std::string SelectorDropReason(const SelectorParse& parse) {
  std::string reason = "selector: " + Narrow(SelectorRefusalName(parse.refusal));
  if (parse.refusal == SelectorRefusal::kUnsupportedPseudoClass ||
      parse.refusal == SelectorRefusal::kPseudoElement) {
    reason += " " + Narrow(parse.detail);
  }
  return reason;
}

bool Drop(ParsedHide* parsed, const char* reason) {
  parsed->drop_reason = reason;
  return false;
}

bool StartsWith(View text, View prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

bool ParseHideLine(View line, ParsedHide* parsed) {
  parsed->Reset();
  const size_t h = line.find(u'#');
  if (h == View::npos) return Drop(parsed, "no selector");
  const View after = line.substr(h + 1);
  enum class Form { kOlder, kPlain, kExtended, kException };
  Form form = Form::kOlder;
  size_t separator = 0;  // after the first "#"
  if (StartsWith(after, u"#")) {
    form = Form::kPlain;
    separator = 1;
  } else if (StartsWith(after, u"@#") || StartsWith(after, u"@?#")) {
    form = Form::kException;
    separator = after[1] == u'?' ? 3 : 2;
  } else if (StartsWith(after, u"?#")) {
    form = Form::kExtended;
    separator = 2;
  } else if (StartsWith(after, u"$#") || StartsWith(after, u"@$#")) {
    return Drop(parsed, "snippet filter");
  } else if (StartsWith(after, u"%#") || StartsWith(after, u"@%#")) {
    return Drop(parsed, "script filter");
  }
  const View selector = after.substr(separator);
  if (selector.empty()) return Drop(parsed, "no selector");
  // Other blockers' forms in "##" lines: scriptlets and filters of the HTML
  // source.
  if (form == Form::kPlain && StartsWith(selector, u"+js("))
    return Drop(parsed, "scriptlet filter");
  if (form == Form::kPlain && StartsWith(selector, u"^")) return Drop(parsed, "HTML filter");

  AssignLower(line.substr(0, h), &parsed->domain_text);
  const View domain_part = parsed->domain_text;
  if (!domain_part.empty()) {
    // Names with "~" are excluded, the others bound; in a list with "~" an
    // empty name cannot be meant.
    const bool has_excluded = domain_part.find(u'~') != View::npos;
    const bool read = ForEachCommaName(domain_part, [&](View name) {
      if (!name.empty() && name[0] == u'~') {
        parsed->excluded_domains.push_back(name.substr(1));
      } else if (has_excluded && name.empty()) {
        return false;
      } else {
        parsed->domains.push_back(name);
      }
      return true;
    });
    if (!read) return Drop(parsed, "empty domain name");
    parsed->domain_bound = !parsed->domains.empty();
  }
  parsed->selector_text = selector;
  if (form == Form::kException) {
    parsed->exception = true;
    return true;
  }
  if (form == Form::kOlder) {
    if (ParsePlainSelector(selector, false, parsed)) return true;
    return Drop(parsed, "older syntax: unreadable selector");
  }
  if (form == Form::kPlain && IsPlainSelector(selector) &&
      ParsePlainSelector(selector, true, parsed)) {
    return true;
  }
  parsed->tag.clear();
  parsed->id.clear();
  parsed->class_name.clear();
  parsed->selectors.clear();
  SelectorParse css = ParseSelectorList(filter_text::ToWide(selector));
  if (!css.ok()) {
    parsed->drop_reason = SelectorDropReason(css);
    return false;
  }
  parsed->complex = std::move(css.selectors);
  return true;
}

bool CPluginFilter::Index::MakeHideRecord(View line, const ParsedHide& parsed, uint16_t file,
                                          HideRecord* record) {
  return MakeHideRecordFor(line, parsed, {parsed.tag, parsed.id, parsed.class_name}, kNone, file,
                           nullptr, record);
}

bool CPluginFilter::Index::MakeHideRecordFor(View line, const ParsedHide& parsed,
                                             const HideKeyParts& key, uint32_t complex,
                                             uint16_t file, const Span* stored_text,
                                             HideRecord* record) {
  if (key.tag.size() > 0xFFFF || key.id.size() > 0xFFFF || key.class_name.size() > 0xFFFF ||
      parsed.excluded_domains.size() > 0xFFFF || parsed.selectors.size() > 0xFFFF) {
    return false;
  }
  // Tag, id and class lie one after the other in the pool of the line, so
  // that the record names them all with one offset: in the line itself where
  // it holds them so (a filter naming only a class or only an id), else in a
  // copy. (They come from the line, so they fit its pool; a filter put
  // together by a caller may need the wide pool for both, and so may the
  // unescaped names of a full selector: the caller then stores the line wide.)
  Text& strings = scratch_text;
  strings.clear();
  strings.append(key.tag).append(key.id).append(key.class_name);
  char16_t widest = 0;
  for (char16_t c : strings) widest |= c;
  *record = HideRecord{};
  record->next_same_key = kNone;
  record->text = stored_text ? *stored_text : Store(line, /*wide=*/widest > 0xFF);
  record->file = file;
  const size_t at = line.find(strings);
  record->strings = at != View::npos ? record->text.offset + static_cast<uint32_t>(at)
                                     : Store(strings, record->text.wide()).offset;
  record->tag_length = static_cast<uint16_t>(key.tag.size());
  record->id_length = static_cast<uint16_t>(key.id.size());
  record->class_length = static_cast<uint16_t>(key.class_name.size());
  record->extras = kNone;
  if (parsed.excluded_domains.empty() && parsed.selectors.empty() && complex == kNone) {
    return true;
  }
  HideExtras extras{};
  extras.complex = complex;
  extras.first_excluded = static_cast<uint32_t>(hide_excluded.size());
  extras.excluded_count = static_cast<uint32_t>(parsed.excluded_domains.size());
  // The parts of the line that it holds as they are (most of them) are kept
  // as spans of the stored line rather than copied. They come in line order,
  // so each is looked for after the one before: a line of thousands of
  // selectors costs time in proportion to its length.
  const Span text = record->text;
  size_t from = 0;
  const auto keep = [&](View part) {
    const size_t at = part.empty() ? View::npos : line.find(part, from);
    if (at == View::npos) return Store(part);
    from = at + part.size();
    return text.Part(at, part.size());
  };
  for (View name : parsed.excluded_domains) hide_excluded.push_back(keep(name));
  extras.first_selector = static_cast<uint32_t>(hide_selectors.size());
  extras.selector_count = static_cast<uint32_t>(parsed.selectors.size());
  for (const ParsedHide::Selector& selector : parsed.selectors) {
    const Span name = keep(selector.name);
    const Span value = keep(selector.value);
    hide_selectors.push_back(
        {selector.compare, selector.is_style, selector.is_id, selector.is_class, name, value});
  }
  record->extras = static_cast<uint32_t>(hide_extras.size());
  hide_extras.push_back(extras);
  return true;
}

uint32_t FilterTables::FindById(View tag, View id) const {
  return hide_id_store.Find(HashText(id, HashText(tag)), [&](uint32_t number) {
    return Same(hides[number].tag(), tag) && Same(hides[number].id(), id);
  });
}

uint32_t FilterTables::FindByClass(View tag, View class_name) const {
  return hide_class_store.Find(HashText(class_name, HashText(tag)), [&](uint32_t number) {
    return Same(hides[number].tag(), tag) && Same(hides[number].class_name(), class_name);
  });
}

bool CPluginFilter::Index::AddHideRecord(View line, const ParsedHide& parsed, uint16_t file) {
  if (parsed.exception) return AddHideException(line, parsed);
  const auto append = [&](const HideRecord& record) {
    tables_current = false;
    if (hide_chain_last.size() != hides.size()) MakeChainLast();
    const uint32_t number = static_cast<uint32_t>(hides.size());
    hides.push_back(record);
    hide_chain_last.push_back(kNone);
    return number;
  };
  HideRecord record;
  if (parsed.complex.empty()) {
    const HideKeyParts key{parsed.tag, parsed.id, parsed.class_name};
    if (!MakeHideRecordFor(line, parsed, key, kNone, file, nullptr, &record)) return false;
    // A filter of attribute tests alone is kept under its first attribute.
    const View attribute =
        key.tag.empty() && key.id.empty() && key.class_name.empty() && !parsed.selectors.empty()
            ? View(parsed.selectors.front().name)
            : View();
    FileHideRecord(append(record), line, parsed, key, attribute);
    return true;
  }

  // A full selector list: one record per selector, under its own key, all
  // naming the one stored line.
  struct Key {
    Text tag;
    Text id;
    Text class_name;
    Text attribute;
  };
  std::vector<Key> keys(parsed.complex.size());
  char16_t widest = 0;
  for (char16_t c : line) widest |= c;
  for (size_t i = 0; i < keys.size(); ++i) {
    const SubjectKey subject = parsed.complex[i].Key();
    Text value = filter_text::ToText(subject.value);
    switch (subject.kind) {
      case SubjectKey::Kind::kId:
        keys[i].id = std::move(value);
        break;
      case SubjectKey::Kind::kClass:
        keys[i].class_name = std::move(value);
        break;
      case SubjectKey::Kind::kTag:
        keys[i].tag = std::move(value);
        break;
      case SubjectKey::Kind::kNone:
        keys[i].attribute = filter_text::ToText(parsed.complex[i].SubjectAttribute());
        break;
    }
    for (const Text* part : {&keys[i].tag, &keys[i].id, &keys[i].class_name}) {
      for (char16_t c : *part) widest |= c;
    }
  }
  const Span text = Store(line, /*wide=*/widest > 0xFF);
  const size_t selector_at = line.size() - parsed.selector_text.size();
  const Span selector = text.Part(selector_at, parsed.selector_text.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const HideKeyParts key{keys[i].tag, keys[i].id, keys[i].class_name};
    const uint32_t complex = static_cast<uint32_t>(hide_complex.size());
    if (!MakeHideRecordFor(line, parsed, key, complex, file, &text, &record)) return false;
    hide_complex.push_back({selector, static_cast<uint32_t>(i)});
    FileHideRecord(append(record), line, parsed, key, keys[i].attribute);
  }
  return true;
}

void CPluginFilter::Index::FileHideRecord(uint32_t number, View line, const ParsedHide& parsed,
                                          const HideKeyParts& key, View attribute) {
  if (parsed.domain_bound) {
    size_t from = 0;  // the names come in line order (see MakeHideRecord)
    for (View name : parsed.domains) {
      uint32_t* domain = hide_domain_store.FindOrAdd(
          HashText(name), [&](uint32_t index) { return Same(hide_domains[index].name, name); });
      const uint32_t entry = static_cast<uint32_t>(hide_domain_entries.size());
      hide_domain_entries.push_back({number, kNone});
      if (*domain == kNone) {
        *domain = static_cast<uint32_t>(hide_domains.size());
        const size_t at = name.empty() ? View::npos : line.find(name, from);
        if (at != View::npos) from = at + name.size();
        const Span stored =
            at == View::npos ? Store(name) : hides[number].text.Part(at, name.size());
        hide_domains.push_back({stored, entry, entry});
      } else {
        hide_domain_entries[hide_domains[*domain].last_entry].next = entry;
        hide_domains[*domain].last_entry = entry;
      }
    }
    return;
  }
  if (!attribute.empty() && key.tag.empty() && key.id.empty() && key.class_name.empty()) {
    uint32_t* slot = hide_attribute_store.FindOrAdd(HashText(attribute), [&](uint32_t index) {
      return Same(hide_attribute_keys[index].name, attribute);
    });
    if (*slot == kNone) {
      *slot = static_cast<uint32_t>(hide_attribute_keys.size());
      hide_attribute_keys.push_back({Store(attribute), number, number});
    } else {
      HideAttributeKey& chain = hide_attribute_keys[*slot];
      hides[chain.last].next_same_key = number;
      chain.last = number;
    }
    return;
  }
  // Filters sharing a key are chained in insertion order; all of them apply.
  // The chain's first record notes its last, so that adding to a long chain
  // costs no walk along it.
  const View tag = key.tag;
  uint32_t* slot;
  if (!key.id.empty()) {
    const View id = key.id;
    slot = hide_id_store.FindOrAdd(HashText(id, HashText(tag)), [&](uint32_t other) {
      return Same(hides[other].tag(), tag) && Same(hides[other].id(), id);
    });
  } else if (!key.class_name.empty()) {
    const View class_name = key.class_name;
    slot = hide_class_store.FindOrAdd(HashText(class_name, HashText(tag)), [&](uint32_t other) {
      return Same(hides[other].tag(), tag) && Same(hides[other].class_name(), class_name);
    });
  } else {
    slot = hide_tag_store.FindOrAdd(HashText(tag),
                                    [&](uint32_t other) { return Same(hides[other].tag(), tag); });
  }
  if (*slot == kNone) {
    *slot = number;
    hide_chain_last[number] = number;
  } else {
    const uint32_t first = *slot;
    hides[hide_chain_last[first]].next_same_key = number;
    hide_chain_last[first] = number;
  }
}

bool CPluginFilter::Index::AddHideException(View line, const ParsedHide& parsed) {
  const View selector = parsed.selector_text;
  HideException exception{};
  exception.text = Store(line);
  exception.selector = exception.text.Part(line.size() - selector.size(), selector.size());
  exception.first_domain = static_cast<uint32_t>(hide_exception_domains.size());
  exception.include_count = static_cast<uint32_t>(parsed.domains.size());
  exception.exclude_count = static_cast<uint32_t>(parsed.excluded_domains.size());
  exception.next = kNone;
  for (View name : parsed.domains) hide_exception_domains.push_back(Store(name));
  for (View name : parsed.excluded_domains) hide_exception_domains.push_back(Store(name));
  const uint32_t number = static_cast<uint32_t>(hide_exceptions.size());
  uint32_t* slot = hide_exception_store.FindOrAdd(HashText(selector), [&](uint32_t index) {
    return Same(hide_exceptions[index].selector, selector);
  });
  if (*slot == kNone) {
    *slot = number;
  } else {
    uint32_t last = *slot;
    while (hide_exceptions[last].next != kNone) last = hide_exceptions[last].next;
    hide_exceptions[last].next = number;
  }
  hide_exceptions.push_back(exception);
  tables_current = false;
  return true;
}

void CPluginFilter::Index::MakeChainLast() {
  hide_chain_last.clear();
  std::fill_n(hide_chain_last.Extend(hides.size()), hides.size(), kNone);
  for (const HashSlots* store : {&hide_id_store, &hide_class_store, &hide_tag_store}) {
    for (const HashSlot& slot : store->View().slots) {
      if (slot.value == kNone) continue;
      uint32_t last = slot.value;
      while (hides[last].next_same_key != kNone) last = hides[last].next_same_key;
      hide_chain_last[slot.value] = last;
    }
  }
}

void CPluginFilter::Index::ClearHiding() {
  hides.clear();
  hide_extras.clear();
  hide_excluded.clear();
  hide_selectors.clear();
  hide_id_store.Clear();
  hide_class_store.Clear();
  hide_tag_store.Clear();
  hide_domain_store.Clear();
  hide_domains.clear();
  hide_domain_entries.clear();
  hide_complex.clear();
  hide_attribute_keys.clear();
  hide_attribute_store.Clear();
  hide_exception_store.Clear();
  hide_exceptions.clear();
  hide_exception_domains.clear();
  lazy_selectors.reset();
  hide_chain_last.clear();
}

void CPluginFilter::Index::UpdateHideTables() {
  FilterTables& t = tables;
  t.hides = Table<HideRecord>(hides);
  t.hide_extras = Table<HideExtras>(hide_extras);
  t.hide_excluded = Table<Span>(hide_excluded);
  t.hide_selectors = Table<AttrSelectorRecord>(hide_selectors);
  t.hide_id_store = hide_id_store.View();
  t.hide_class_store = hide_class_store.View();
  t.hide_tag_store = hide_tag_store.View();
  t.hide_domain_store = hide_domain_store.View();
  t.hide_domains = Table<HideDomain>(hide_domains);
  t.hide_domain_entries = Table<HideDomainEntry>(hide_domain_entries);
  t.hide_complex = Table<HideComplex>(hide_complex);
  t.hide_attribute_keys = Table<HideAttributeKey>(hide_attribute_keys);
  t.hide_exception_store = hide_exception_store.View();
  t.hide_exceptions = Table<HideException>(hide_exceptions);
  t.hide_exception_domains = Table<Span>(hide_exception_domains);
  // The selectors are compiled again on first use, from the tables as they
  // now stand.
  lazy_selectors = std::make_unique<LazySelectors>(hide_complex.size());
  t.lazy_selectors = lazy_selectors.get();
}

void CPluginFilter::Index::ShrinkHiding() {
  hides.shrink_to_fit();
  hide_extras.shrink_to_fit();
  hide_excluded.shrink_to_fit();
  hide_selectors.shrink_to_fit();
  hide_domains.shrink_to_fit();
  hide_domain_entries.shrink_to_fit();
  hide_complex.shrink_to_fit();
  hide_attribute_keys.shrink_to_fit();
  hide_exceptions.shrink_to_fit();
  hide_exception_domains.shrink_to_fit();
  // Only filling reads it; AddHideRecord makes it again when needed.
  hide_chain_last.clear();
  hide_chain_last.shrink_to_fit();
}

void CPluginFilter::Index::ThawHiding(const FilterTables& compiled,
                                      const std::vector<uint16_t>& files) {
  for (const HideRecord& record : compiled.hides) {
    // The records of one selector list after its first come from its line.
    if (record.extras != kNone && record.extras < compiled.hide_extras.size()) {
      const uint32_t complex = compiled.hide_extras[record.extras].complex;
      if (complex != kNone && complex < compiled.hide_complex.size() &&
          compiled.hide_complex[complex].index != 0) {
        continue;
      }
    }
    const Text line = compiled.Copy(record.text);
    if (ParseHideLine(line, &parsed_hide)) AddHideRecord(line, parsed_hide, files[record.file]);
  }
  for (const HideException& exception : compiled.hide_exceptions) {
    const Text line = compiled.Copy(exception.text);
    if (ParseHideLine(line, &parsed_hide)) AddHideRecord(line, parsed_hide, 0);
  }
}

void CPluginFilter::Index::CompileSelectorsLazily() {
  lazy_selectors = std::make_unique<LazySelectors>(tables.hide_complex.size());
  tables.lazy_selectors = lazy_selectors.get();
}

LazySelectors::LazySelectors(size_t count)
    : slots_(std::make_unique<std::atomic<const ComplexSelector*>[]>(count)) {
  for (size_t i = 0; i < count; ++i) slots_[i].store(nullptr, std::memory_order_relaxed);
}

const ComplexSelector* LazySelectors::Get(const FilterTables& tables, uint32_t number) const {
  // Stands for a selector whose text does not parse.
  static const char unparsable = 0;
  const ComplexSelector* const kUnparsable = reinterpret_cast<const ComplexSelector*>(&unparsable);
  const ComplexSelector* selector = slots_[number].load(std::memory_order_acquire);
  if (selector == nullptr) {
    std::lock_guard<std::mutex> lock(lock_);
    selector = slots_[number].load(std::memory_order_relaxed);
    if (selector == nullptr) {
      // The records of one line follow each other and share its selector
      // text: it is parsed once for all of them.
      const Table<HideComplex>& all = tables.hide_complex;
      const Span text = all[number].selector;
      const auto same_line = [&](size_t i) {
        return all[i].selector.offset == text.offset && all[i].selector.units == text.units;
      };
      const SelectorParse parse = ParseSelectorList(filter_text::ToWide(tables.Copy(text)));
      size_t first = number;
      while (first > 0 && same_line(first - 1)) --first;
      for (size_t i = first; i < all.size() && same_line(i); ++i) {
        if (slots_[i].load(std::memory_order_relaxed) != nullptr) continue;
        const ComplexSelector* made = kUnparsable;
        if (all[i].index < parse.selectors.size()) {
          made_.push_back(parse.selectors[all[i].index]);
          made = &made_.back();
        }
        slots_[i].store(made, std::memory_order_release);
      }
      selector = slots_[number].load(std::memory_order_relaxed);
    }
  }
  return selector == kUnparsable ? nullptr : selector;
}

const ComplexSelector* FilterTables::ComplexSelectorAt(uint32_t number) const {
  return lazy_selectors != nullptr ? lazy_selectors->Get(*this, number) : nullptr;
}

View ElementFacts::Id() {
  if (!id_read_) {
    id_ = filter_text::ToText(element_.GetId());
    id_read_ = true;
  }
  return id_;
}

View ElementFacts::Classes() {
  if (!classes_read_) {
    classes_ = filter_text::ToText(element_.GetClassName());
    classes_read_ = true;
  }
  return classes_;
}

View ElementFacts::Style() {
  if (!style_read_) {
    style_ = filter_text::LowerCopy(filter_text::ToText(element_.GetStyleText()));
    style_read_ = true;
  }
  return style_;
}

template <typename Name>
bool ElementFacts::IsNamed(const Remembered& known, const Name& name) {
  if (known.name_size != name.size()) return false;
  if (known.name_wide) {
    return filter_text::SameText(View(static_cast<const char16_t*>(known.name), known.name_size),
                                 name);
  }
  return filter_text::SameText(NarrowView(static_cast<const uint8_t*>(known.name), known.name_size),
                               name);
}

template <typename Name>
const ElementFacts::Remembered& ElementFacts::Read(const Name& name, bool lasting) {
  // The filters under one key mostly ask about one attribute, one after the
  // other ("a[href^=...]", "a[href*=...]"): the last name read comes first.
  if (last_read_ < attributes_.size() && IsNamed(attributes_[last_read_], name)) {
    return attributes_[last_read_];
  }
  // The names are found by a hash of their text, in a table of slots_ with
  // open addressing; names beyond kHashedNames are searched in order.
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < name.size(); ++i) {
    hash = (hash ^ static_cast<uint32_t>(name[i])) * 16777619u;
  }
  uint8_t* free_slot = nullptr;
  for (size_t probe = 0; probe < kSlots; ++probe) {
    uint8_t& slot = slots_[(hash + probe) % kSlots];
    if (slot == 0) {
      free_slot = &slot;
      break;
    }
    if (IsNamed(attributes_[slot - 1], name)) {
      last_read_ = slot - 1u;
      return attributes_[slot - 1];
    }
  }
  if (attributes_.size() >= kHashedNames) {
    free_slot = nullptr;
    for (size_t i = kHashedNames; i < attributes_.size(); ++i) {
      if (IsNamed(attributes_[i], name)) {
        last_read_ = i;
        return attributes_[i];
      }
    }
  }
  if (attributes_.empty()) attributes_.reserve(64);
  if (free_slot) *free_slot = static_cast<uint8_t>(attributes_.size() + 1);
  // One buffer for the names of all the attributes read of the element.
  wide_name_.resize(name.size());
  for (size_t i = 0; i < name.size(); ++i) wide_name_[i] = static_cast<wchar_t>(name[i]);
  last_read_ = attributes_.size();
  Remembered& read = attributes_.emplace_back();
  read.name_size = static_cast<uint32_t>(name.size());
  if (lasting) {
    read.name = name.data();
    read.name_wide = !std::is_same_v<Name, NarrowView>;
  } else {
    Text& copy = owned_names_.emplace_back(name.size(), u'\0');
    for (size_t i = 0; i < name.size(); ++i) copy[i] = name[i];
    read.name = copy.data();
    read.name_wide = true;
  }
  read.present = true;
  const AttributeValue attribute = element_.GetAttribute(wide_name_);
  if (const std::wstring* text = std::get_if<std::wstring>(&attribute)) {
    filter_text::AssignText(*text, &read.value);
  } else if (const int32_t* number = std::get_if<int32_t>(&attribute)) {
    read.value = filter_text::ToText(std::to_wstring(static_cast<uint32_t>(*number)));
  } else {
    read.present = false;
  }
  return read;
}

View ElementFacts::Attribute(const FilterTables& tables, Span name) {
  return tables.WithText(name, [&](const auto& text) -> View { return Read(text, true).value; });
}

std::optional<View> ElementFacts::AttributeNamed(View name) {
  const Remembered& read = Read(name, false);
  if (!read.present) return std::nullopt;
  return View(read.value);
}

bool ElementFacts::Has(const FilterTables& tables, Span name) {
  return tables.WithText(name, [&](const auto& text) { return Read(text, true).present; });
}

namespace {

// The element as the selector matcher sees it when the caller gives no page
// node: its own facts, and no neighbours. Only selectors that read nothing
// else (ComplexSelector::ElementOnly) are matched against it.
class LoneElement : public SelectorElement {
 public:
  LoneElement(View tag, ElementFacts& facts) : tag_(tag), facts_(&facts) {}

  std::wstring TagName() const override { return filter_text::ToWide(tag_); }
  std::wstring Id() const override { return filter_text::ToWide(facts_->Id()); }
  std::wstring ClassName() const override { return filter_text::ToWide(facts_->Classes()); }
  std::optional<std::wstring> Attribute(const std::wstring& name) const override {
    if (name == L"style") {
      const View style = facts_->Style();
      if (style.empty()) return std::nullopt;
      return filter_text::ToWide(style);
    }
    const std::optional<View> value = facts_->AttributeNamed(filter_text::ToText(name));
    if (!value) return std::nullopt;
    return filter_text::ToWide(*value);
  }
  std::optional<std::wstring> TextContent() const override { return std::nullopt; }
  std::unique_ptr<SelectorElement> Parent() const override { return nullptr; }
  std::unique_ptr<SelectorElement> PreviousSibling() const override { return nullptr; }
  std::unique_ptr<SelectorElement> NextSibling() const override { return nullptr; }
  std::unique_ptr<SelectorElement> FirstChild() const override { return nullptr; }
  bool IsSame(const SelectorElement& other) const override { return &other == this; }

 private:
  View tag_;
  ElementFacts* facts_;
};

}  // namespace

bool FilterTables::IsElementMatch(const HideRecord& record, ElementFacts& element, View page_domain,
                                  View page_host) const {
  if (record.extras == kNone) return true;
  const HideExtras& extras = hide_extras[record.extras];
  for (uint32_t i = 0; i < extras.excluded_count; ++i) {
    const bool excluded = WithText(hide_excluded[extras.first_excluded + i], [&](const auto& name) {
      return IsPageUnder(page_domain, page_host, name);
    });
    if (excluded) return false;
  }
  for (uint32_t i = 0; i < extras.selector_count; ++i) {
    if (!SelectorHolds(*this, hide_selectors[extras.first_selector + i], element)) return false;
  }
  return true;
}

bool FilterTables::IsHideMatch(const HideRecord& record, const HideQuery& query) const {
  if (!IsElementMatch(record, query.element, query.page_domain, query.page_host)) return false;
  if (record.extras == kNone) return true;
  const uint32_t complex = hide_extras[record.extras].complex;
  if (complex == kNone) return true;
  const ComplexSelector* selector = ComplexSelectorAt(complex);
  if (selector == nullptr) return false;
  if (query.node) return selector->Matches(*query.node);
  if (!selector->ElementOnly()) return false;
  const LoneElement lone(query.tag, query.element);
  return selector->Matches(lone);
}

Span FilterTables::SelectorOf(const HideRecord& record) const {
  if (record.extras != kNone && hide_extras[record.extras].complex != kNone) {
    return hide_complex[hide_extras[record.extras].complex].selector;
  }
  // "##" or the older syntax's "#": the selector follows.
  return WithText(record.text, [&](const auto& text) {
    const size_t hash = text.find(u'#');
    size_t at = hash == View::npos ? text.size() : hash + 1;
    if (at < text.size() && text[at] == u'#') ++at;
    return record.text.Part(at, text.size() - at);
  });
}

uint32_t FilterTables::FindHideException(const HideRecord& record, View page_domain,
                                         View page_host) const {
  const Text selector = Copy(SelectorOf(record));
  uint32_t number = hide_exception_store.Find(HashText(selector), [&](uint32_t index) {
    return Same(hide_exceptions[index].selector, selector);
  });
  for (; number != kNone; number = hide_exceptions[number].next) {
    const HideException& exception = hide_exceptions[number];
    const auto under = [&](uint32_t i) {
      return WithText(hide_exception_domains[exception.first_domain + i],
                      [&](const auto& name) { return IsPageUnder(page_domain, page_host, name); });
    };
    bool applies = exception.include_count == 0;
    for (uint32_t i = 0; i < exception.include_count && !applies; ++i) applies = under(i);
    for (uint32_t i = 0; i < exception.exclude_count && applies; ++i) {
      applies = !under(exception.include_count + i);
    }
    if (applies) return number;
  }
  return kNone;
}

uint32_t FilterTables::FindHideRecord(HideQuery& query) const {
  ElementFacts& element = query.element;
  const View tag = query.tag;
  const View id = element.Id();
  const View classes = element.Classes();

  // True iff the record selects the element and no exception of the page
  // switches it off (the first that does is noted).
  const auto decide = [&](uint32_t number) {
    const HideRecord& record = hides[number];
    if (!IsHideMatch(record, query)) return false;
    if (hide_exceptions.empty()) return true;
    const uint32_t exception = FindHideException(record, query.page_domain, query.page_host);
    if (exception == kNone) return true;
    if (query.switched_off == kNone) query.switched_off = exception;
    return false;
  };
  // The filters bound to `name`, in insertion order.
  const auto bound_to = [&](View name) {
    const uint32_t domain = hide_domain_store.Find(
        HashText(name), [&](uint32_t index) { return Same(hide_domains[index].name, name); });
    if (domain == kNone) return kNone;
    for (uint32_t entry = hide_domains[domain].first_entry; entry != kNone;
         entry = hide_domain_entries[entry].next) {
      const uint32_t number = hide_domain_entries[entry].record;
      const HideRecord& record = hides[number];
      // A full selector tests its key itself.
      const bool full = record.extras != kNone && hide_extras[record.extras].complex != kNone;
      if (!full) {
        if (record.tag_length != 0 && !Same(record.tag(), tag)) continue;
        if (record.id_length != 0 && !Same(record.id(), id)) continue;
        if (record.class_length != 0 && !WithText(record.class_name(), [&](const auto& wanted) {
              return CarriesClass(classes, wanted);
            })) {
          continue;
        }
      }
      if (decide(number)) return number;
    }
    return kNone;
  };
  // `names` itself, then each parent name but the last label alone; only
  // those `wanted` accepts.
  const auto each_name = [&](View names, auto wanted) {
    if (names.empty() || names.find(u'.') == View::npos) return kNone;
    const size_t last_dot = names.rfind(u'.');
    size_t from = 0;
    for (;;) {
      const View name = names.substr(from);
      if (wanted(name)) {
        const uint32_t found = bound_to(name);
        if (found != kNone) return found;
      }
      const size_t dot = names.find(u'.', from);
      if (dot == View::npos || dot >= last_dot) return kNone;
      from = dot + 1;
    }
  };
  uint32_t found = each_name(query.page_host, [](View name) { return IsWwwName(name); });
  if (found != kNone) return found;
  found = each_name(query.page_domain, [](View) { return true; });
  if (found != kNone) return found;
  if (!query.generic_filters) return kNone;

  // The first filter of the chain that starts at `number` that decides.
  const auto first_of_key = [&](uint32_t number) {
    for (; number != kNone; number = hides[number].next_same_key) {
      if (decide(number)) return number;
    }
    return kNone;
  };
  // Global filters under (tag, name), then ("", name).
  const auto try_store = [&](bool by_id, View name) {
    for (View key_tag : {tag, View()}) {
      const uint32_t number =
          first_of_key(by_id ? FindById(key_tag, name) : FindByClass(key_tag, name));
      if (number != kNone) return number;
      if (tag.empty()) break;  // the same lookup twice
    }
    return kNone;
  };
  if (!id.empty()) {
    found = try_store(true, id);
    if (found != kNone) return found;
  }
  if (!classes.empty()) {
    ForEachClassName(classes, [&](View name) {
      found = try_store(false, name);
      return found != kNone;
    });
    if (found != kNone) return found;
  }
  const auto by_tag = [&](View key_tag) {
    return first_of_key(hide_tag_store.Find(
        HashText(key_tag), [&](uint32_t other) { return Same(hides[other].tag(), key_tag); }));
  };
  if (!tag.empty()) {
    found = by_tag(tag);
    if (found != kNone) return found;
  }
  // Filters of attribute tests alone, by the attributes the element carries:
  // each name is asked once, however many filters test it.
  for (const HideAttributeKey& key : hide_attribute_keys) {
    // The id, class and style as the element's properties give them, else
    // as its attributes.
    const bool carried =
        (Same(key.name, u"id") && !id.empty()) || (Same(key.name, u"class") && !classes.empty()) ||
        (Same(key.name, u"style") && !element.Style().empty()) || element.Has(*this, key.name);
    if (!carried) continue;
    found = first_of_key(key.first);
    if (found != kNone) return found;
  }
  // Filters that name no tag, id, class or attribute ("##:-abp-has(.ad)")
  // are kept under the empty tag and tried on elements of every tag.
  return by_tag(View());
}

void CPluginFilter::AddHideFilter(const std::wstring& wide_text, const std::wstring& file_name) {
  const Text text = filter_text::ToText(wide_text);
  ParsedHide parsed;
  if (!ParseHideLine(text, &parsed)) return;
  index_->Thaw();
  index_->AddHideRecord(text, parsed, index_->FileIndex(file_name));
  index_->UpdateTables();
}

std::optional<CFilterElementHide> CPluginFilter::ParseHideFilter(
    const std::wstring& wide_text, const std::wstring& file_name,
    std::vector<std::wstring>* domains) {
  const Text text = filter_text::ToText(wide_text);
  ParsedHide parsed;
  if (!ParseHideLine(text, &parsed) || parsed.exception) return std::nullopt;
  CFilterElementHide filter;
  filter.text = wide_text;
  filter.file_name = file_name;
  filter.tag = filter_text::ToWide(parsed.tag);
  filter.id = filter_text::ToWide(parsed.id);
  filter.class_name = filter_text::ToWide(parsed.class_name);
  if (!parsed.complex.empty()) {
    // A full selector: the key of its first selector.
    const SubjectKey key = parsed.complex.front().Key();
    if (key.kind == SubjectKey::Kind::kTag) filter.tag = key.value;
    if (key.kind == SubjectKey::Kind::kId) filter.id = key.value;
    if (key.kind == SubjectKey::Kind::kClass) filter.class_name = key.value;
  }
  for (View name : parsed.excluded_domains) {
    filter.excluded_domains.insert(filter_text::ToWide(name));
  }
  for (const ParsedHide::Selector& selector : parsed.selectors) {
    CFilterElementHideAttrSelector out;
    out.starts_with = selector.compare == AttrCompare::kStartsWith;
    out.ends_with = selector.compare == AttrCompare::kEndsWith;
    out.contains = selector.compare == AttrCompare::kContains;
    out.equals = selector.compare == AttrCompare::kEquals;
    out.exists = selector.compare == AttrCompare::kExists;
    out.is_style = selector.is_style;
    out.is_id = selector.is_id;
    out.is_class = selector.is_class;
    out.name = filter_text::ToWide(selector.name);
    out.value = filter_text::ToWide(selector.value);
    filter.attribute_selectors.push_back(std::move(out));
  }
  if (domains) {
    domains->clear();
    for (View name : parsed.domains) domains->push_back(filter_text::ToWide(name));
  }
  return filter;
}

std::optional<CFilterElementHide> CPluginFilter::FindElementHideFilter(
    const std::wstring& tag, DomElement& element, const std::wstring& page_domain,
    const std::wstring& page_host) const {
  HideRequest request;
  request.tag = tag;
  request.element = &element;
  request.page_domain = page_domain;
  request.page_host = page_host;
  const HideResult result = MatchHide(request);
  if (!result.hidden) return std::nullopt;
  // The record was made from this line, so parsing it again gives the filter.
  return ParseHideFilter(result.filter, result.file_name, nullptr);
}

bool CPluginFilter::IsElementHidden(const std::wstring& tag, DomElement& element,
                                    const std::wstring& page_domain,
                                    const std::wstring& /*diagnostic_text*/,
                                    const std::wstring& page_host) const {
  const Text tag_text = filter_text::ToText(tag);
  const Text page = filter_text::ToText(page_domain);
  const Text host = filter_text::LowerCopy(filter_text::ToText(page_host));
  ElementFacts facts(element);
  HideQuery query{tag_text, facts, nullptr, page, host, true};
  return index_->Tables().FindHideRecord(query) != kNone;
}

bool CPluginFilter::IsElementMatch(const CFilterElementHide& filter, DomElement& element,
                                   const std::wstring& page_domain, const std::wstring& page_host) {
  ParsedHide parsed;
  parsed.tag = filter_text::ToText(filter.tag);
  parsed.id = filter_text::ToText(filter.id);
  parsed.class_name = filter_text::ToText(filter.class_name);
  std::vector<Text> excluded;
  excluded.reserve(filter.excluded_domains.size());
  for (const std::wstring& name : filter.excluded_domains) {
    excluded.push_back(filter_text::ToText(name));
    parsed.excluded_domains.push_back(excluded.back());
  }
  for (const CFilterElementHideAttrSelector& selector : filter.attribute_selectors) {
    ParsedHide::Selector condition{};
    condition.compare = selector.starts_with ? AttrCompare::kStartsWith
                        : selector.ends_with ? AttrCompare::kEndsWith
                        : selector.contains  ? AttrCompare::kContains
                        : selector.exists    ? AttrCompare::kExists
                                             : AttrCompare::kEquals;
    condition.is_style = selector.is_style;
    condition.is_id = selector.is_id;
    condition.is_class = selector.is_class;
    condition.name = filter_text::ToText(selector.name);
    condition.value = filter_text::ToText(selector.value);
    parsed.selectors.push_back(std::move(condition));
  }
  Index index_for_one;
  HideRecord record;
  if (!index_for_one.MakeHideRecord(filter_text::ToText(filter.text), parsed, 0, &record)) {
    return false;
  }
  const Text page = filter_text::ToText(page_domain);
  const Text host = filter_text::LowerCopy(filter_text::ToText(page_host));
  index_for_one.hides.push_back(record);
  index_for_one.UpdateTables();
  ElementFacts facts(element);
  return index_for_one.Tables().IsElementMatch(record, facts, page, host);
}

HideResult CPluginFilter::MatchHide(const HideRequest& request) const {
  HideResult result;
  if (request.element == nullptr) return result;
  const Text tag = filter_text::ToText(request.tag);
  const Text page = filter_text::ToText(request.page_domain);
  const Text host = filter_text::LowerCopy(filter_text::ToText(request.page_host));
  const FilterTables& t = index_->Tables();
  ElementFacts facts(*request.element);
  HideQuery query{tag, facts, request.node, page, host, request.generic_filters};
  const uint32_t number = t.FindHideRecord(query);
  if (number != kNone) {
    const HideRecord& record = t.hides[number];
    result.hidden = true;
    result.filter = filter_text::ToWide(t.Copy(record.text));
    result.file_name = filter_text::ToWide(t.Copy(t.file_names[record.file]));
  } else if (query.switched_off != kNone) {
    result.exception = filter_text::ToWide(t.Copy(t.hide_exceptions[query.switched_off].text));
  }
  return result;
}

}  // namespace veloxa
