// Element-hiding filters: parsing them into the four stores, and the question
// whether an element is hidden.
//
// Syntax read here ("domains" is an optional comma list, lower-cased):
//   domains##tag#id[attr=value]...     current syntax; also ##.class, ##tag,
//   domains##*[attr^=value]            ##[attr$=value], ##tag[attr*=value]
//   domains#tag(id=x)(attr=value)      older syntax: "(...)" instead of "[...]",
//                                       "id=" and "class=" name id and class
//   ~a.com,~b.com##...                 global filter except on those domains
// A selector "[attr]" requires the attribute to have a value. Anything after
// the last bracket, a tag written after "*", and mixed lists of domains with
// and without "~" make the line unusable; it is dropped.
//
// Global filters are kept under (tag, id), else (tag, class), else tag; every
// filter under a key applies, in the order of the lines. Filters bound to
// domains are kept per domain, all of them.
//
// Page domains have lost "www." (GetDomain), so a filter bound to a name that
// holds "www." ("www.example.com##.ad") is looked up under the names of the
// page's host instead, when the caller gives it.
#include <algorithm>
#include <string>

#include "filter/filter_index.h"
#include "filter/url_helpers.h"

namespace veloxa {
namespace {

bool IsClassSpace(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

// Calls `visit(name)` for every class name of a class attribute (split at
// spaces, tabs and line ends) until it returns true.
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

}  // namespace

bool ParseHideLine(View line, ParsedHide* parsed) {
  parsed->Reset();
  const size_t h = line.find(u'#');
  if (h == View::npos || h + 1 >= line.size()) return false;
  const bool current_syntax = line[h + 1] == u'#';
  View selector = line.substr(current_syntax ? h + 2 : h + 1);

  AssignLower(line.substr(0, h), &parsed->domain_text);
  const View domain_part = parsed->domain_text;
  if (!domain_part.empty()) {
    if (domain_part.find(u'~') == View::npos) {
      parsed->domain_bound = true;
      ForEachCommaName(domain_part, [&](View name) {
        parsed->domains.push_back(name);
        return true;
      });
    } else {
      const bool all_excluded = ForEachCommaName(domain_part, [&](View name) {
        if (name.empty() || name[0] != u'~') return false;
        parsed->excluded_domains.push_back(name.substr(1));
        return true;
      });
      if (!all_excluded) return false;
    }
  }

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

bool CPluginFilter::Index::MakeHideRecord(View line, const ParsedHide& parsed, uint16_t file,
                                          HideRecord* record) {
  if (parsed.tag.size() > 0xFFFF || parsed.id.size() > 0xFFFF ||
      parsed.class_name.size() > 0xFFFF || parsed.excluded_domains.size() > 0xFFFF ||
      parsed.selectors.size() > 0xFFFF) {
    return false;
  }
  // Tag, id and class lie one after the other in the pool of the line, so
  // that the record names them all with one offset: in the line itself where
  // it holds them so (a filter naming only a class or only an id), else in a
  // copy. (They come from the line, so they fit its pool; a filter put
  // together by a caller may need the wide pool for both.)
  Text& strings = scratch_text;
  strings.clear();
  strings.append(parsed.tag).append(parsed.id).append(parsed.class_name);
  char16_t widest = 0;
  for (char16_t c : strings) widest |= c;
  *record = HideRecord{};
  record->next_same_key = kNone;
  record->text = Store(line, /*wide=*/widest > 0xFF);
  record->file = file;
  const size_t at = line.find(strings);
  record->strings = at != View::npos ? record->text.offset + static_cast<uint32_t>(at)
                                     : Store(strings, record->text.wide()).offset;
  record->tag_length = static_cast<uint16_t>(parsed.tag.size());
  record->id_length = static_cast<uint16_t>(parsed.id.size());
  record->class_length = static_cast<uint16_t>(parsed.class_name.size());
  record->extras = kNone;
  if (parsed.excluded_domains.empty() && parsed.selectors.empty()) return true;
  HideExtras extras{};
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
  HideRecord record;
  if (!MakeHideRecord(line, parsed, file, &record)) return false;
  tables_current = false;
  if (hide_chain_last.size() != hides.size()) MakeChainLast();
  const uint32_t number = static_cast<uint32_t>(hides.size());
  hides.push_back(record);
  hide_chain_last.push_back(kNone);
  const View tag = parsed.tag;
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
        const Span stored = at == View::npos ? Store(name) : record.text.Part(at, name.size());
        hide_domains.push_back({stored, entry, entry});
      } else {
        hide_domain_entries[hide_domains[*domain].last_entry].next = entry;
        hide_domains[*domain].last_entry = entry;
      }
    }
  } else {
    // Filters sharing a key are chained in insertion order; all of them apply.
    // The chain's first record notes its last, so that adding to a long chain
    // costs no walk along it.
    uint32_t* slot;
    if (!parsed.id.empty()) {
      const View id = parsed.id;
      slot = hide_id_store.FindOrAdd(HashText(id, HashText(tag)), [&](uint32_t other) {
        return Same(hides[other].tag(), tag) && Same(hides[other].id(), id);
      });
    } else if (!parsed.class_name.empty()) {
      const View class_name = parsed.class_name;
      slot = hide_class_store.FindOrAdd(HashText(class_name, HashText(tag)), [&](uint32_t other) {
        return Same(hides[other].tag(), tag) && Same(hides[other].class_name(), class_name);
      });
    } else {
      slot = hide_tag_store.FindOrAdd(
          HashText(tag), [&](uint32_t other) { return Same(hides[other].tag(), tag); });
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

View ElementFacts::Attribute(const FilterTables& tables, Span name) {
  const auto is_named = [&](const Remembered& known) {
    return known.name.size() == name.size() && tables.WithText(known.name, [&](const auto& a) {
      return tables.WithText(name, [&](const auto& b) { return filter_text::SameText(a, b); });
    });
  };
  // The names are found by a hash of their text, in a table of slots_ with
  // open addressing; names beyond kHashedNames are searched in order.
  uint32_t hash = 2166136261u;
  tables.WithText(name, [&](const auto& text) {
    for (size_t i = 0; i < text.size(); ++i) {
      hash = (hash ^ static_cast<uint32_t>(text[i])) * 16777619u;
    }
  });
  uint8_t* free_slot = nullptr;
  for (size_t probe = 0; probe < kSlots; ++probe) {
    uint8_t& slot = slots_[(hash + probe) % kSlots];
    if (slot == 0) {
      free_slot = &slot;
      break;
    }
    if (is_named(attributes_[slot - 1])) return attributes_[slot - 1].value;
  }
  if (attributes_.size() >= kHashedNames) {
    free_slot = nullptr;
    for (size_t i = kHashedNames; i < attributes_.size(); ++i) {
      if (is_named(attributes_[i])) return attributes_[i].value;
    }
  }
  if (attributes_.empty()) attributes_.reserve(64);
  if (free_slot) *free_slot = static_cast<uint8_t>(attributes_.size() + 1);
  // One buffer for the names of all the attributes read of the element.
  if (name.wide()) {
    wide_name_ = filter_text::ToWide(tables.Copy(name));
  } else {
    tables.WithText(
        name, [&](const auto& text) { wide_name_.assign(text.data(), text.data() + text.size()); });
  }
  Remembered& read = attributes_.emplace_back(Remembered{name, Text()});
  const AttributeValue attribute = element_.GetAttribute(wide_name_);
  if (const std::wstring* text = std::get_if<std::wstring>(&attribute)) {
    filter_text::AssignText(*text, &read.value);
  } else if (const int32_t* number = std::get_if<int32_t>(&attribute)) {
    read.value = filter_text::ToText(std::to_wstring(static_cast<uint32_t>(*number)));
  }
  return read.value;
}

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

uint32_t FilterTables::FindHideRecord(View tag, DomElement& dom_element, View page_domain,
                                      View page_host) const {
  ElementFacts element(dom_element);
  const View id = element.Id();
  const View classes = element.Classes();

  // The filters bound to `name`, in insertion order.
  const auto bound_to = [&](View name) {
    const uint32_t domain = hide_domain_store.Find(
        HashText(name), [&](uint32_t index) { return Same(hide_domains[index].name, name); });
    if (domain == kNone) return kNone;
    for (uint32_t entry = hide_domains[domain].first_entry; entry != kNone;
         entry = hide_domain_entries[entry].next) {
      const uint32_t number = hide_domain_entries[entry].record;
      const HideRecord& record = hides[number];
      if (record.tag_length != 0 && !Same(record.tag(), tag)) continue;
      if (record.id_length != 0 && !Same(record.id(), id)) continue;
      if (record.class_length != 0 && !WithText(record.class_name(), [&](const auto& wanted) {
            return CarriesClass(classes, wanted);
          })) {
        continue;
      }
      if (IsElementMatch(record, element, page_domain, page_host)) return number;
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
  uint32_t found = each_name(page_host, [](View name) { return IsWwwName(name); });
  if (found != kNone) return found;
  found = each_name(page_domain, [](View) { return true; });
  if (found != kNone) return found;

  // The first filter of the chain that starts at `number` that matches.
  const auto first_of_key = [&](uint32_t number) {
    for (; number != kNone; number = hides[number].next_same_key) {
      if (IsElementMatch(hides[number], element, page_domain, page_host)) return number;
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
  // Filters that name no tag, id or class ("##[title=ad]") are kept under the
  // empty tag and apply to elements of every tag.
  for (View key_tag : {tag, View()}) {
    found = first_of_key(hide_tag_store.Find(
        HashText(key_tag), [&](uint32_t other) { return Same(hides[other].tag(), key_tag); }));
    if (found != kNone) return found;
    if (tag.empty()) break;
  }
  return kNone;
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
  if (!ParseHideLine(text, &parsed)) return std::nullopt;
  CFilterElementHide filter;
  filter.text = wide_text;
  filter.file_name = file_name;
  filter.tag = filter_text::ToWide(parsed.tag);
  filter.id = filter_text::ToWide(parsed.id);
  filter.class_name = filter_text::ToWide(parsed.class_name);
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
  const Text tag_text = filter_text::ToText(tag);
  const Text page = filter_text::ToText(page_domain);
  const Text host = filter_text::LowerCopy(filter_text::ToText(page_host));
  const FilterTables& t = index_->Tables();
  const uint32_t number = t.FindHideRecord(tag_text, element, page, host);
  if (number == kNone) return std::nullopt;
  const HideRecord& record = t.hides[number];
  // The record was made from this line, so parsing it again gives the filter.
  return ParseHideFilter(filter_text::ToWide(t.Copy(record.text)),
                         filter_text::ToWide(t.Copy(t.file_names[record.file])), nullptr);
}

bool CPluginFilter::IsElementHidden(const std::wstring& tag, DomElement& element,
                                    const std::wstring& page_domain,
                                    const std::wstring& /*diagnostic_text*/,
                                    const std::wstring& page_host) const {
  const Text tag_text = filter_text::ToText(tag);
  const Text page = filter_text::ToText(page_domain);
  const Text host = filter_text::LowerCopy(filter_text::ToText(page_host));
  return index_->Tables().FindHideRecord(tag_text, element, page, host) != kNone;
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
  const std::optional<CFilterElementHide> filter =
      FindElementHideFilter(std::wstring(request.tag), *request.element,
                            std::wstring(request.page_domain), std::wstring(request.page_host));
  if (filter) {
    result.hidden = true;
    result.filter = filter->text;
    result.file_name = filter->file_name;
  }
  return result;
}

}  // namespace veloxa
