// Reading filter lists into the engine.
//
// The syntax read here, line by line:
//   ! comment            [Adblock Plus 1.1]   header; both skipped
//   @@pattern$options    exception filter (set 1)
//   anything with "#"    element hiding (element_hiding.cpp)
//   pattern$options      blocking filter (set 0)
// A pattern may begin with "||" (the host or a subdomain of it starts here) or
// "|" (the address starts here) and end with "|" (the address ends here); "*"
// stands for any text and splits the pattern into pieces; "^" stands for one
// separator character. Options are a comma list of content types ("image",
// "~script"), "match-case", "third-party" / "~third-party" and
// "domain=a.com|~b.a.com".
//
// Content types name what a request is: those the add-on tells apart
// ("script", "image", "subdocument", ...), "popup" (a new window a page
// opens), and for exceptions "elemhide" and "generichide" (a page's element
// hiding, switched off on the pages such an exception matches). Types the
// add-on never sees on a request ("media", "font", "ping", "websocket",
// "webrtc") are read but stand for no request: "$media" alone never matches,
// "$~media" restricts nothing. A negated type ("~script") leaves every other
// type within CONTENT_TYPE_ANY, never popups or element hiding. A line with
// any other option ("csp=", "rewrite=", "redirect", "important", ...) is
// dropped, with its reason, since its meaning cannot be honoured.
//
// Each filter is stored under the first key (four lower-cased characters of a
// piece, skipping a leading "http://" or "https://" and windows holding "^")
// that is still free in the primary index of its set, else in the secondary
// index, else in the unkeyed list. The order of the lines therefore decides
// where each filter lands, and the matcher's "first match" follows it.
#include <algorithm>
#include <cstring>
#include <functional>

#include "filter/filter_index.h"
#include "filter/list_text.h"

namespace veloxa {
namespace {

struct ContentTypeName {
  View name;
  uint32_t bit;  // 0: a type the add-on never sees on a request
};

// The option names of content types (exact, case-sensitive).
constexpr ContentTypeName kContentTypeNames[] = {
    {u"background", CONTENT_TYPE_BACKGROUND},
    {u"document", CONTENT_TYPE_DOCUMENT},
    {u"elemhide", CONTENT_TYPE_ELEMHIDE},
    {u"font", 0},
    {u"generichide", CONTENT_TYPE_GENERICHIDE},
    {u"image", CONTENT_TYPE_IMAGE},
    {u"media", 0},
    {u"object", CONTENT_TYPE_OBJECT},
    {u"object-subrequest", CONTENT_TYPE_OBJECT_SUBREQUEST},
    {u"object_subrequest", CONTENT_TYPE_OBJECT_SUBREQUEST},
    {u"other", CONTENT_TYPE_OTHER},
    {u"ping", 0},
    {u"popup", CONTENT_TYPE_POPUP},
    {u"script", CONTENT_TYPE_SCRIPT},
    {u"stylesheet", CONTENT_TYPE_STYLESHEET},
    {u"sub-document", CONTENT_TYPE_SUBDOCUMENT},
    {u"sub_document", CONTENT_TYPE_SUBDOCUMENT},
    {u"subdocument", CONTENT_TYPE_SUBDOCUMENT},
    {u"webrtc", 0},
    {u"websocket", 0},
    {u"xhr", CONTENT_TYPE_XMLHTTPREQUEST},
    {u"xml-request", CONTENT_TYPE_XMLHTTPREQUEST},
    {u"xml_request", CONTENT_TYPE_XMLHTTPREQUEST},
    {u"xmlhttprequest", CONTENT_TYPE_XMLHTTPREQUEST},
};

bool LookupContentType(View name, uint32_t* bit) {
  for (const ContentTypeName& entry : kContentTypeNames) {
    if (name == entry.name) {
      *bit = entry.bit;
      return true;
    }
  }
  return false;
}

bool StartsWith(View text, View prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Why an option is refused: "unknown option" and its name (up to a "=",
// without "~"), printable ASCII only, at most 40 characters of it.
std::string UnknownOption(View option) {
  const View name = option.substr(0, option.find(u'='));
  if (name.empty()) return "empty option";
  std::string reason = "unknown option \"";
  for (size_t i = 0; i < name.size() && i < 40; ++i) {
    const char16_t c = name[i];
    reason.push_back(c > u' ' && c < 0x7F ? static_cast<char>(c) : '?');
  }
  return reason + "\"";
}

// Parses one option into `parsed`; false when it is not recognised, with the
// reason in parsed->drop_reason.
bool ParseOption(View option, bool* seen_content_type, ParsedFilter* parsed) {
  bool negated = false;
  if (!option.empty() && option[0] == u'~') {
    negated = true;
    option.remove_prefix(1);
  }
  uint32_t bit = 0;
  if (LookupContentType(option, &bit)) {
    if (!*seen_content_type) {
      parsed->content_types = negated ? CONTENT_TYPE_ANY & ~bit : bit;
      *seen_content_type = true;
    } else if (negated) {
      parsed->content_types &= ~bit;
    } else {
      parsed->content_types |= bit;
    }
    return true;
  }
  if (option == u"match-case") {
    parsed->flags |= kMatchCase;
    return true;
  }
  if (option == u"third-party") {
    parsed->flags |= negated ? kFirstPartyOnly : kThirdPartyOnly;
    return true;
  }
  if (StartsWith(option, u"domain=")) {
    View list = option.substr(7);
    size_t pos = 0;
    while (pos < list.size()) {
      const size_t bar = list.find(u'|', pos);
      View name = list.substr(pos, bar == View::npos ? View::npos : bar - pos);
      if (!name.empty() && name[0] == u'~') {
        parsed->exclude_domains.push_back(name.substr(1));
      } else {
        parsed->include_domains.push_back(name);
      }
      if (bar == View::npos) break;
      pos = bar + 1;
    }
    return true;
  }
  parsed->drop_reason = UnknownOption(option);
  return false;
}

// Calls `visit(key, piece, offset)` for every key window of the pieces, in
// order, until it returns true. Keys come from lower-cased text; windows holding "^" and the
// "http://" or "https://" at the start of the first piece are skipped.
template <typename Visit>
bool ForEachWindowKey(const View* pieces, size_t count, Visit visit) {
  for (size_t p = 0; p < count; ++p) {
    const View piece = pieces[p];
    size_t w = 0;
    if (p == 0) {
      char16_t head[8];
      const size_t n = std::min<size_t>(8, piece.size());
      for (size_t i = 0; i < n; ++i) head[i] = filter_text::Lower(piece[i]);
      w = filter_text::KeyStart(View(head, n));
    }
    size_t caret = View::npos;  // the first "^" at or after w, when caret >= w
    bool caret_known = false;
    while (w + 4 <= piece.size()) {
      if (!caret_known || (caret != View::npos && caret < w)) {
        caret = piece.find(u'^', w);
        caret_known = true;
      }
      if (caret != View::npos && caret < w + 4) {
        w = caret + 1;
        continue;
      }
      uint32_t key = 0;
      for (size_t i = w; i < w + 4; ++i)
        key = filter_text::KeyStep(key, filter_text::Lower(piece[i]));
      if (visit(key, p, w)) return true;
      ++w;
    }
  }
  return false;
}

// `part` as a span of `stored` when it lies inside `original` (the same text
// before it was stored), else a copy in the pool.
Span Rebase(View part, View original, Span stored, CPluginFilter::Index* index) {
  const std::less_equal<const char16_t*> not_after;
  if (not_after(original.data(), part.data()) &&
      not_after(part.data() + part.size(), original.data() + original.size())) {
    return stored.Part(static_cast<size_t>(part.data() - original.data()), part.size());
  }
  return index->Store(part);
}

}  // namespace

bool ParseFilterLine(View line, ParsedFilter* parsed) {
  parsed->Reset();
  View pattern = line;
  View options;
  const size_t dollar = line.find(u'$');
  const bool has_options = dollar != View::npos && dollar >= 1;
  if (has_options) {
    pattern = line.substr(0, dollar);
    options = line.substr(dollar + 1);
  }
  if (StartsWith(pattern, u"||")) {
    pattern.remove_prefix(2);
    parsed->flags |= kHostAnchor;
  }
  if (!pattern.empty() && pattern[0] == u'|') {
    pattern.remove_prefix(1);
    parsed->flags |= kStartAnchor;
  }
  if (!pattern.empty() && pattern.back() == u'|') {
    pattern.remove_suffix(1);
    parsed->flags |= kEndAnchor;
  }
  size_t pos = 0;
  while (pos <= pattern.size()) {
    const size_t star = pattern.find(u'*', pos);
    const size_t end = star == View::npos ? pattern.size() : star;
    if (end > pos) parsed->pieces.push_back(pattern.substr(pos, end - pos));
    if (star == View::npos) break;
    pos = star + 1;
  }

  bool seen_content_type = false;
  pos = 0;
  while (pos < options.size()) {
    const size_t comma = options.find(u',', pos);
    const View option = options.substr(pos, comma == View::npos ? View::npos : comma - pos);
    if (!ParseOption(option, &seen_content_type, parsed)) {
      // A regular expression ("/^https?:\/\/x$/$script") holding a "$" of
      // its own reads here as a pattern with a strange option; it is
      // dropped either way, under its own name.
      const size_t last_dollar = line.rfind(u'$');
      if (line[0] == u'/' && last_dollar > dollar && line[last_dollar - 1] == u'/') {
        parsed->drop_reason = "regular expression filter";
      }
      return false;
    }
    if (comma == View::npos) break;
    pos = comma + 1;
  }
  // A pattern with no piece ("*", "|", "") cannot be indexed or matched in
  // any useful way: such a line is dropped, as is one of more than 65,535
  // pieces, which no list holds and the record cannot count.
  if (parsed->pieces.empty()) {
    parsed->drop_reason = "no pattern";
    return false;
  }
  if (parsed->pieces.size() > 0xFFFF) {
    parsed->drop_reason = "too many pieces";
    return false;
  }
  return true;
}

CPluginFilter::CPluginFilter() : index_(std::make_unique<Index>()) {
  index_->UpdateTables();
}

CPluginFilter::~CPluginFilter() = default;

void CPluginFilter::Index::Clear() {
  for (FilterSet& set : sets) {
    set.records.clear();
    set.files.clear();
    set.primary.Clear();
    set.secondary.Clear();
    set.unkeyed.clear();
    set.primary_keys.Clear();
    set.secondary_keys.Clear();
    set.unkeyed_keys.Clear();
    set.unkeyed_by_key.Clear();
    set.unkeyed_chain.clear();
    set.unkeyed_without_window.clear();
  }
  pool.clear();
  wide_pool.clear();
  file_name_list.clear();
  file_names.clear();
  list_lines.clear();
  dropped_lines.clear();
  pieces.clear();
  piece_lists.clear();
  domain_lists.clear();
  domain_names.clear();
  ClearHiding();
  image.reset();
  tables_current = false;
}

Span CPluginFilter::Index::Store(View text, bool wide) {
  char16_t widest = 0;
  for (char16_t c : text) widest |= c;
  if (wide || widest > 0xFF) {
    const Span span{static_cast<uint32_t>(wide_pool.size()),
                    static_cast<uint32_t>(text.size()) | Span::kWide};
    std::copy(text.begin(), text.end(), wide_pool.Extend(text.size()));
    return span;
  }
  const Span span{static_cast<uint32_t>(pool.size()), static_cast<uint32_t>(text.size())};
  uint8_t* out = pool.Extend(text.size());
  for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<uint8_t>(text[i]);
  return span;
}

void CPluginFilter::Index::UpdateTables() {
  if (image || tables_current) return;
  FilterTables& t = tables;
  t.pool = Table<uint8_t>(pool);
  t.wide_pool = Table<char16_t>(wide_pool);
  t.file_names = Table<Span>(file_names);
  t.list_lines = Table<ListLines>(list_lines);
  t.dropped_lines = Table<DroppedLines>(dropped_lines);
  for (int i = 0; i < 2; ++i) {
    const FilterSet& set = sets[i];
    FilterSetTables& out = t.sets[i];
    out.records = Table<FilterRecord>(set.records);
    out.files = Table<FileRun>(set.files);
    out.primary = set.primary.View();
    out.secondary = set.secondary.View();
    out.primary_keys = set.primary_keys.View();
    out.secondary_keys = set.secondary_keys.View();
    out.unkeyed = Table<UnkeyedFilter>(set.unkeyed);
    out.unkeyed_keys = set.unkeyed_keys.View();
    out.unkeyed_by_key = set.unkeyed_by_key.View();
    out.unkeyed_chain = Table<UnkeyedLink>(set.unkeyed_chain);
    out.unkeyed_without_window = Table<uint32_t>(set.unkeyed_without_window);
  }
  t.pieces = Table<Span>(pieces);
  t.piece_lists = Table<PieceList>(piece_lists);
  t.domain_lists = Table<DomainLists>(domain_lists);
  t.domain_names = Table<Span>(domain_names);
  UpdateHideTables();
  tables_current = true;
}

void CPluginFilter::Index::Thaw() {
  if (!image) return;
  // The compiled tables were made from these lines in this order, so adding
  // them again gives the same stores.
  const std::shared_ptr<const void> keep = image;
  const FilterTables compiled = tables;
  image.reset();
  tables_current = false;
  // The compiled lists by number, as this engine numbers them: a damaged
  // form may name one list twice, which becomes one list here.
  std::vector<uint16_t> files(compiled.file_names.size());
  for (size_t i = 0; i < compiled.file_names.size(); ++i) {
    files[i] = FileIndex(filter_text::ToWide(compiled.Copy(compiled.file_names[i])));
    list_lines[files[i]].read += compiled.list_lines[i].read;
    list_lines[files[i]].used += compiled.list_lines[i].used;
  }
  for (const DroppedLines& dropped : compiled.dropped_lines) {
    const Text reason = compiled.Copy(dropped.reason);
    CountDropped(files[dropped.file], std::string(reason.begin(), reason.end()), dropped.count);
  }
  for (int set = 0; set < 2; ++set) {
    const Table<FilterRecord>& records = compiled.sets[set].records;
    for (uint32_t number = 0; number < records.size(); ++number) {
      const Text line = compiled.Copy(records[number].text);
      if (ParseFilterLine(line, &parsed)) {
        AddFilterRecord(set, line, parsed, files[compiled.FileOf(set, number)]);
      }
    }
  }
  ThawHiding(compiled, files);
}

uint16_t CPluginFilter::Index::FileIndex(const std::wstring& file_name) {
  for (size_t i = file_name_list.size(); i-- > 0;) {
    if (file_name_list[i] == file_name) return static_cast<uint16_t>(i);
  }
  file_name_list.push_back(file_name);
  file_names.push_back(Store(filter_text::ToText(file_name)));
  list_lines.push_back({0, 0});
  tables_current = false;
  return static_cast<uint16_t>(file_names.size() - 1);
}

FilterRecord CPluginFilter::Index::MakeRecord(View line, const ParsedFilter& parsed) {
  FilterRecord record{};
  record.key_piece = kUnknownPiece;
  record.text = Store(line);
  record.content_types = RecordTypes(parsed.content_types);
  record.flags = parsed.flags & (kMatchCase | kFirstPartyOnly | kThirdPartyOnly | kStartAnchor |
                                 kHostAnchor | kEndAnchor);
  const bool fold = !(parsed.flags & kMatchCase);
  scratch_spans.clear();
  for (View piece : parsed.pieces) {
    if (fold && filter_text::HasUpper(piece)) {
      scratch_text.assign(piece);
      for (char16_t& c : scratch_text) c = filter_text::Lower(c);
      // Next to the line, in its pool: a piece of a short line stays within
      // reach of its record.
      scratch_spans.push_back(Store(scratch_text, record.text.wide()));
    } else {
      scratch_spans.push_back(Rebase(piece, line, record.text, this));
    }
  }
  uint32_t domains = kNone;
  if (!parsed.include_domains.empty() || !parsed.exclude_domains.empty()) {
    DomainLists lists{};
    lists.first_include = static_cast<uint32_t>(domain_names.size());
    lists.include_count = static_cast<uint32_t>(parsed.include_domains.size());
    for (View name : parsed.include_domains) {
      domain_names.push_back(Rebase(name, line, record.text, this));
    }
    lists.first_exclude = static_cast<uint32_t>(domain_names.size());
    lists.exclude_count = static_cast<uint32_t>(parsed.exclude_domains.size());
    for (View name : parsed.exclude_domains) {
      domain_names.push_back(Rebase(name, line, record.text, this));
    }
    domains = static_cast<uint32_t>(domain_lists.size());
    domain_lists.push_back(lists);
  }
  const Span first = scratch_spans.empty() ? record.text : scratch_spans[0];
  const size_t distance = first.offset - size_t{record.text.offset};
  if (scratch_spans.size() == 1 && domains == kNone && first.wide() == record.text.wide() &&
      first.offset >= record.text.offset && distance <= 0xFFFF && first.size() <= 0xFFFF) {
    record.flags |= kInlinePiece;
    record.pieces = static_cast<uint32_t>(distance | (first.size() << 16));
  } else {
    record.pieces = static_cast<uint32_t>(piece_lists.size());
    piece_lists.push_back({static_cast<uint32_t>(pieces.size()),
                           static_cast<uint32_t>(scratch_spans.size()), domains});
    std::copy(scratch_spans.begin(), scratch_spans.end(), pieces.Extend(scratch_spans.size()));
  }
  return record;
}

uint32_t CPluginFilter::Index::KeyCheck(const FilterRecord& record, View piece) {
  if (record.key_piece == kUnknownPiece) return 0;
  const size_t offset = size_t{record.run_begin} + record.run_lead;
  size_t run_end = offset + 4;
  while (run_end < piece.size() && piece[run_end] != u'^') ++run_end;
  size_t run_begin = offset;
  while (run_begin > 0 && piece[run_begin - 1] != u'^') --run_begin;
  int delta = static_cast<int>(std::min<size_t>(4, run_end - offset - 4));
  if (delta == 0) delta = -static_cast<int>(std::min<size_t>(4, offset - run_begin));
  if (delta == 0) return 0;
  uint32_t key = 0;
  for (size_t i = 0; i < 4; ++i) {
    key = filter_text::KeyStep(key, filter_text::Lower(piece[offset + delta + i]));
  }
  return CheckWord(key, delta);
}

void FilterSet::AddUnkeyed(const UnkeyedFilter& filter) {
  const uint32_t index = static_cast<uint32_t>(unkeyed.size());
  unkeyed.push_back(filter);
  if (!filter.has_window) {
    unkeyed_without_window.push_back(index);
    return;
  }
  const uint32_t link = static_cast<uint32_t>(unkeyed_chain.size());
  const size_t keys_before = unkeyed_by_key.size();
  uint32_t* head = unkeyed_by_key.FindOrAdd(KeyHash(filter.window_key), [&](uint32_t first) {
    return unkeyed[unkeyed_chain[first].unkeyed].window_key == filter.window_key;
  });
  if (unkeyed_by_key.size() != keys_before) {
    unkeyed_keys.Add(filter.window_key, unkeyed_by_key.size(), [&](auto add) {
      for (const UnkeyedFilter& other : unkeyed) {
        if (other.has_window) add(other.window_key);
      }
    });
  }
  unkeyed_chain.push_back({index, *head});
  *head = link;
}

uint32_t CPluginFilter::Index::AddFilterRecord(int set_number, View line,
                                               const ParsedFilter& parsed, uint16_t file) {
  FilterSet& set = sets[set_number];
  tables_current = false;
  const uint32_t number = static_cast<uint32_t>(set.records.size());
  set.records.push_back(MakeRecord(line, parsed));
  if (set.files.empty() || set.files.back().file != file) set.files.push_back({number, file});

  // Stores the record under the window's key in `keys`.
  const auto store = [&](KeyIndex* keys, uint32_t key, size_t piece_number, size_t offset) {
    FilterRecord& record = set.records[number];
    record.key_piece = kUnknownPiece;
    record.run_begin = 0;
    record.run_lead = 0;
    record.run_length = 0;
    // A window too far into a huge line, or inside too long a run, is not
    // used to turn candidates away (kUnknownPiece).
    const View piece = parsed.pieces[piece_number];
    if (piece_number < kUnknownPiece && offset <= 0x1FF) {
      size_t run_begin = offset;
      while (run_begin > 0 && piece[run_begin - 1] != u'^') --run_begin;
      size_t run_end = offset + 4;
      while (run_end < piece.size() && piece[run_end] != u'^') ++run_end;
      if (run_begin <= 0xFF && offset - run_begin <= 0xFF && run_end - run_begin <= 0xFFFF) {
        record.key_piece = static_cast<uint8_t>(piece_number);
        record.run_begin = static_cast<uint8_t>(run_begin);
        record.run_lead = static_cast<uint8_t>(offset - run_begin);
        record.run_length = static_cast<uint16_t>(run_end - run_begin);
      }
    }
    keys->Insert(key, number, KeyCheck(record, piece));
    BitFilter& filter = keys == &set.primary ? set.primary_keys : set.secondary_keys;
    filter.Add(key, keys->size(),
               [keys](auto add) { keys->ForEach([&](uint32_t other, uint32_t) { add(other); }); });
  };
  bool has_window = false;
  uint32_t first_key = 0;
  for (KeyIndex* keys : {&set.primary, &set.secondary}) {
    const bool stored = ForEachWindowKey(parsed.pieces.data(), parsed.pieces.size(),
                                         [&](uint32_t key, size_t piece, size_t offset) {
                                           if (!has_window) first_key = key;
                                           has_window = true;
                                           if (keys->Contains(key)) return false;
                                           store(keys, key, piece, offset);
                                           return true;
                                         });
    if (stored) return number;
  }
  set.AddUnkeyed({number, first_key, has_window});
  return number;
}

void CPluginFilter::Clear() {
  index_->Clear();
  index_->UpdateTables();
}

bool CPluginFilter::IsCompiled() const {
  return index_->image != nullptr;
}

void CPluginFilter::ParseFilterText(const std::wstring& text, const std::wstring& file_name) {
  index_->Thaw();
  index_->Reserve(text.size(), static_cast<size_t>(std::count(text.begin(), text.end(), L'\n')));
  const uint16_t file = index_->FileIndex(file_name);
  Text line_text;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = pos;
    while (end < text.size() && text[end] != L'\n' && text[end] != L'\r') ++end;
    size_t begin = pos;
    pos = end + 1;
    while (begin < end && filter_text::IsSpace(text[begin])) ++begin;
    while (end > begin && filter_text::IsSpace(text[end - 1])) --end;
    if (begin == end || text[begin] == L'!' || text[begin] == L'[') continue;
    filter_text::AssignText(std::wstring_view(text).substr(begin, end - begin), &line_text);
    index_->AddLine(line_text, file);
  }
  index_->ShrinkToFit();
  index_->UpdateTables();
}

void CPluginFilter::ParseFilterBytes(std::string_view bytes, const std::wstring& file_name) {
  index_->Thaw();
  const bool utf8 = IsUtf8(bytes);
  bytes = WithoutBom(bytes, utf8);
  index_->Reserve(bytes.size(), static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n')));
  const uint16_t file = index_->FileIndex(file_name);
  // Neither UTF-8 nor any code page turns a byte other than "\r" or "\n"
  // into a line end, nor makes either part of a longer character, so the
  // lines of the bytes are the lines of their conversion.
  Text line_text;
  std::string kept;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = pos;
    uint8_t widest = 0;
    bool has_zero = false;
    for (; end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r'; ++end) {
      widest |= static_cast<uint8_t>(bytes[end]);
      has_zero |= bytes[end] == '\0';
    }
    const std::string_view raw = bytes.substr(pos, end - pos);
    pos = end + 1;
    if (widest < 0x80 && !has_zero) {
      // ASCII reads the same in UTF-8 and in every ANSI code page.
      line_text.resize(raw.size());
      for (size_t i = 0; i < raw.size(); ++i) line_text[i] = static_cast<char16_t>(raw[i]);
    } else {
      kept.assign(raw);
      kept.erase(std::remove(kept.begin(), kept.end(), '\0'), kept.end());
      filter_text::AssignText(utf8 ? platform::Utf8ToWide(kept) : platform::AnsiToWide(kept),
                              &line_text);
    }
    const View line = filter_text::Trim(line_text);
    if (line.empty() || line[0] == u'!' || line[0] == u'[') continue;
    index_->AddLine(line, file);
  }
  index_->ShrinkToFit();
  index_->UpdateTables();
}

void CPluginFilter::Index::AddLine(View line, uint16_t file) {
  ++list_lines[file].read;
  tables_current = false;
  if (line.size() >= 2 && line[0] == u'@' && line[1] == u'@') {
    const View rest = line.substr(2);
    if (!ParseFilterLine(rest, &parsed)) {
      CountDropped(file, parsed.drop_reason.empty() ? "blocking: unusable" : parsed.drop_reason);
      return;
    }
    AddFilterRecord(kException, rest, parsed, file);
  } else if (line.find(u'#') != View::npos) {
    if (!ParseHideLine(line, &parsed_hide)) {
      CountDropped(file,
                   parsed_hide.drop_reason.empty() ? "hiding: unusable" : parsed_hide.drop_reason);
      return;
    }
    if (!AddHideRecord(line, parsed_hide, file)) {
      CountDropped(file, "hiding: too long");
      return;
    }
  } else {
    if (!ParseFilterLine(line, &parsed)) {
      CountDropped(file, parsed.drop_reason.empty() ? "blocking: unusable" : parsed.drop_reason);
      return;
    }
    AddFilterRecord(kBlocking, line, parsed, file);
  }
  ++list_lines[file].used;
}

void CPluginFilter::Index::CountDropped(uint32_t file, std::string_view reason, uint32_t count) {
  tables_current = false;
  // A list drops its lines for a few dozen reasons at most.
  const Text text(reason.begin(), reason.end());
  for (size_t i = 0; i < dropped_lines.size(); ++i) {
    DroppedLines& dropped = dropped_lines[i];
    if (dropped.file == file && Same(dropped.reason, text)) {
      dropped.count += count;
      return;
    }
  }
  dropped_lines.push_back({file, count, Store(text)});
}

void CPluginFilter::Index::Reserve(size_t size, size_t lines) {
  // Every line is at most one filter, and the pool holds little more than
  // the text of the lines; what is not used is given back by ShrinkToFit
  // without copying.
  ++lines;
  pool.reserve(pool.size() + size);
  sets[kBlocking].records.reserve(sets[kBlocking].records.size() + lines);
  pieces.reserve(pieces.size() + lines);
  hides.reserve(hides.size() + lines);
  hide_chain_last.reserve(hides.size() + lines);
}

void CPluginFilter::Index::ShrinkToFit() {
  for (FilterSet& set : sets) {
    set.records.shrink_to_fit();
    set.files.shrink_to_fit();
    set.unkeyed.shrink_to_fit();
  }
  pool.shrink_to_fit();
  wide_pool.shrink_to_fit();
  list_lines.shrink_to_fit();
  dropped_lines.shrink_to_fit();
  pieces.shrink_to_fit();
  piece_lists.shrink_to_fit();
  domain_lists.shrink_to_fit();
  domain_names.shrink_to_fit();
  ShrinkHiding();
  tables_current = false;
}

void CPluginFilter::AddFilter(const std::wstring& wide_text, const std::wstring& file_name,
                              bool is_exception) {
  const Text text = filter_text::ToText(wide_text);
  index_->Thaw();
  if (ParseFilterLine(text, &index_->parsed)) {
    index_->AddFilterRecord(is_exception ? kException : kBlocking, text, index_->parsed,
                            index_->FileIndex(file_name));
  }
  index_->UpdateTables();
}

std::optional<CFilter> CPluginFilter::ParseFilter(const std::wstring& wide_text,
                                                  const std::wstring& file_name) {
  const Text text = filter_text::ToText(wide_text);
  ParsedFilter parsed;
  if (!ParseFilterLine(text, &parsed)) return std::nullopt;
  CFilter filter;
  filter.content_types = parsed.content_types;
  for (View piece : parsed.pieces) filter.pieces.push_back(filter_text::ToWide(piece));
  filter.match_case = parsed.flags & kMatchCase;
  filter.first_party_only = parsed.flags & kFirstPartyOnly;
  filter.third_party_only = parsed.flags & kThirdPartyOnly;
  filter.start_anchor = parsed.flags & kStartAnchor;
  filter.host_anchor = parsed.flags & kHostAnchor;
  filter.end_anchor = parsed.flags & kEndAnchor;
  filter.text = wide_text;
  filter.file_name = file_name;
  for (View name : parsed.include_domains) filter.include_domains.insert(filter_text::ToWide(name));
  for (View name : parsed.exclude_domains) filter.exclude_domains.insert(filter_text::ToWide(name));
  return filter;
}

CFilter FilterTables::ToCFilter(int set, uint32_t number) const {
  // The record was made from this text, so parsing it again gives the filter.
  std::optional<CFilter> filter =
      CPluginFilter::ParseFilter(filter_text::ToWide(Copy(sets[set].records[number].text)),
                                 filter_text::ToWide(Copy(file_names[FileOf(set, number)])));
  return filter ? *filter : CFilter();
}

FilterCounts CPluginFilter::GetCounts() const {
  const FilterTables& t = index_->Tables();
  FilterCounts counts;
  for (int set = 0; set < 2; ++set) {
    counts.primary[set] = t.sets[set].primary.size();
    counts.secondary[set] = t.sets[set].secondary.size();
    counts.unkeyed[set] = t.sets[set].unkeyed.size();
  }
  counts.hide_id = t.hide_id_store.size;
  counts.hide_class = t.hide_class_store.size;
  counts.hide_tag = t.hide_tag_store.size;
  counts.hide_domains = t.hide_domains.size();
  counts.hide_domain_filters = t.hide_domain_entries.size();
  counts.hide_attribute = t.hide_attribute_keys.size();
  counts.hide_exceptions = t.hide_exceptions.size();
  return counts;
}

std::vector<ListLineCounts> CPluginFilter::GetLineCounts() const {
  const FilterTables& t = index_->Tables();
  std::vector<ListLineCounts> result(t.file_names.size());
  for (size_t i = 0; i < result.size(); ++i) {
    result[i].file_name = filter_text::ToWide(t.Copy(t.file_names[i]));
    result[i].lines = t.list_lines[i].read;
    result[i].used = t.list_lines[i].used;
  }
  for (const DroppedLines& dropped : t.dropped_lines) {
    const Text reason = t.Copy(dropped.reason);
    result[dropped.file].dropped.emplace_back(std::string(reason.begin(), reason.end()),
                                              dropped.count);
  }
  for (ListLineCounts& counts : result) {
    std::stable_sort(counts.dropped.begin(), counts.dropped.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
  }
  return result;
}

std::vector<StoredFilter> CPluginFilter::GetStoredFilters(int filter_set) const {
  const FilterTables& t = index_->Tables();
  const FilterSetTables& set = t.sets[filter_set];
  std::vector<StoredFilter> result;
  for (const KeyIndexView* keys : {&set.primary, &set.secondary}) {
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    keys->ForEach([&](uint32_t key, uint32_t number) { entries.emplace_back(key, number); });
    std::sort(entries.begin(), entries.end());
    for (const auto& [key, number] : entries) {
      result.push_back({keys == &set.primary ? FilterStore::kPrimary : FilterStore::kSecondary, key,
                        t.ToCFilter(filter_set, number)});
    }
  }
  for (const UnkeyedFilter& unkeyed : set.unkeyed) {
    result.push_back({FilterStore::kUnkeyed, 0, t.ToCFilter(filter_set, unkeyed.record)});
  }
  return result;
}

}  // namespace veloxa
