// The compiled form of an engine: its tables (filter_index.h) written one
// after the other into one block of bytes, which an engine then reads in
// place.
//
// Layout (little-endian, every table 8-byte aligned):
//   header    magic "VXFILTER", format version, layout word (the sizes of the
//             record types, so another build's layout is refused), total
//             size, checksum of everything after the header, the 32-byte key
//             of what the engine was built from, number of tables
//   tables    (offset, count) of each table, in the fixed order of
//             ForEachTable
//   content   the tables themselves
//
// The header, the sizes and the key are checked first; then one reading of
// the content checks its checksum, every table's place and every index that
// the answers follow from one table into another, before the engine is handed
// out: a damaged file is refused, never half-used.
#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "filter/filter_index.h"

namespace veloxa {
namespace {

constexpr char kMagic[8] = {'V', 'X', 'F', 'I', 'L', 'T', 'E', 'R'};

struct Header {
  char magic[8];
  uint32_t version;
  uint32_t layout;
  uint64_t total_size;
  uint64_t checksum;
  uint8_t key[32];
  uint32_t table_count;
  uint32_t reserved;
};
static_assert(sizeof(Header) == 72, "the header is part of the format");

struct TablePlace {
  uint64_t offset;
  uint64_t count;
};

constexpr int kHideStores = 5;

// The sizes of the hashed tables, kept beside them.
struct Params {
  KeyIndexParams primary[2];
  KeyIndexParams secondary[2];
  uint32_t unkeyed_by_key[2][2];  // mask, size
  uint32_t hide_stores[kHideStores][2];  // id, class, tag, domain, exception: mask, size
  uint32_t bit_shifts[2][3];      // the bit filters' (BitFilters)
};

// A word that changes when any record type changes its size.
constexpr uint32_t LayoutWord() {
  uint32_t word = 0;
  for (const size_t size :
       {sizeof(Span), sizeof(FilterRecord), sizeof(PieceList), sizeof(FileRun), sizeof(DomainLists),
        sizeof(UnkeyedFilter), sizeof(UnkeyedLink), sizeof(KeySlot), sizeof(HashSlot),
        sizeof(HideRecord), sizeof(HideExtras), sizeof(AttrSelectorRecord), sizeof(HideDomain),
        sizeof(HideDomainEntry), sizeof(HideComplex), sizeof(HideAttributeKey),
        sizeof(HideException), sizeof(Params), sizeof(ListLines), sizeof(DroppedLines)}) {
    word = word * 31 + static_cast<uint32_t>(size);
  }
  return word;
}

// A checksum that runs at memory speed: the content is read in stripes of 64
// bytes, eight 8-byte words each feeding its own lane, with no dependence
// from one lane to another, so the compiler keeps the lanes in vector
// registers. Per lane, the sum of its words (any change of one word changes
// it) and, after every stripe, the sum of that running sum with its high
// bits folded in (Fletcher's second sum, made non-linear: stripes that trade
// places, and changes that cancel in the first sum, change it). The lanes are
// folded with a full-avalanche mix. The content may come in pieces of any
// size, as it is read.
constexpr size_t kLanes = 8;
constexpr size_t kStripe = 8 * kLanes;

// Folds `word` into `state`: a bijection of the word for every state, whose
// every output bit depends on every input bit (MurmurHash3's finaliser), so
// that no difference in one word can be cancelled by another.
uint64_t Mix(uint64_t state, uint64_t word) {
  uint64_t x = state ^ word;
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  return x ^ (x >> 33);
}

class Checksum {
 public:
  // Adds the next `size` bytes of the content.
  void Add(const uint8_t* bytes, size_t size) {
    total_ += size;
    if (partial_ != 0) {
      const size_t take = std::min(size, kStripe - partial_);
      std::memcpy(stripe_ + partial_, bytes, take);
      partial_ += take;
      bytes += take;
      size -= take;
      if (partial_ < kStripe) return;
      AddStripes(stripe_, 1);
      partial_ = 0;
    }
    const size_t stripes = size / kStripe;
    AddStripes(bytes, stripes);
    partial_ = size - stripes * kStripe;
    std::memcpy(stripe_, bytes + stripes * kStripe, partial_);
  }

  // The checksum of everything added.
  uint64_t Result() const {
    uint64_t result = Mix(0x27D4EB2F165667C5ull, total_);
    for (size_t lane = 0; lane < kLanes; ++lane) {
      result = Mix(Mix(result, sums_[lane]), running_[lane]);
    }
    // The last bytes, fewer than a stripe, word by word.
    for (size_t at = 0; at < partial_; at += 8) {
      uint64_t word = 0;
      std::memcpy(&word, stripe_ + at, std::min<size_t>(8, partial_ - at));
      result = Mix(result, word);
    }
    return result;
  }

  static uint64_t Of(const uint8_t* bytes, size_t size) {
    Checksum checksum;
    checksum.Add(bytes, size);
    return checksum.Result();
  }

 private:
  void AddStripes(const uint8_t* bytes, size_t count) {
    // In locals, which the bytes cannot alias: the lanes stay in registers.
    uint64_t sums[kLanes];
    uint64_t running[kLanes];
    std::memcpy(sums, sums_, sizeof(sums));
    std::memcpy(running, running_, sizeof(running));
    for (size_t stripe = 0; stripe < count; ++stripe) {
      const uint8_t* at = bytes + stripe * kStripe;
      for (size_t lane = 0; lane < kLanes; ++lane) {
        uint64_t word;
        std::memcpy(&word, at + lane * 8, 8);
        sums[lane] += word;
        running[lane] += sums[lane] ^ (sums[lane] >> 29);
      }
    }
    std::memcpy(sums_, sums, sizeof(sums));
    std::memcpy(running_, running, sizeof(running));
  }

  uint64_t sums_[kLanes] = {};
  uint64_t running_[kLanes] = {};
  uint8_t stripe_[kStripe] = {};  // the bytes of an unfinished stripe
  size_t partial_ = 0;
  uint64_t total_ = 0;
};

// The element hiding stores: id, class, tag, domain, exception.
HashSlotsView* HideStore(FilterTables& t, int i) {
  HashSlotsView* stores[kHideStores] = {&t.hide_id_store, &t.hide_class_store, &t.hide_tag_store,
                                        &t.hide_domain_store, &t.hide_exception_store};
  return stores[i];
}

const HashSlotsView* HideStore(const FilterTables& t, int i) {
  const HashSlotsView* stores[kHideStores] = {&t.hide_id_store, &t.hide_class_store,
                                              &t.hide_tag_store, &t.hide_domain_store,
                                              &t.hide_exception_store};
  return stores[i];
}

// Calls visit(table) for every table of `t`, in the order of the format.
// The table of one element stands for the sizes (Params).
template <typename Visit>
void ForEachTable(FilterTables& t, Table<uint64_t> bit_words[2][3], Table<Params>& params,
                  Visit visit) {
  visit(t.pool);
  visit(t.wide_pool);
  visit(t.file_names);
  visit(t.list_lines);
  visit(t.dropped_lines);
  for (int i = 0; i < 2; ++i) {
    FilterSetTables& set = t.sets[i];
    visit(set.records);
    visit(set.files);
    visit(set.primary.slots);
    visit(set.primary.records);
    visit(set.secondary.slots);
    visit(set.secondary.records);
    visit(bit_words[i][0]);
    visit(bit_words[i][1]);
    visit(set.unkeyed);
    visit(bit_words[i][2]);
    visit(set.unkeyed_by_key.slots);
    visit(set.unkeyed_chain);
    visit(set.unkeyed_without_window);
  }
  visit(t.pieces);
  visit(t.piece_lists);
  visit(t.domain_lists);
  visit(t.domain_names);
  visit(t.hides);
  visit(t.hide_extras);
  visit(t.hide_excluded);
  visit(t.hide_selectors);
  for (int i = 0; i < kHideStores; ++i) visit(HideStore(t, i)->slots);
  visit(t.hide_domains);
  visit(t.hide_domain_entries);
  visit(t.hide_complex);
  visit(t.hide_attribute_keys);
  visit(t.hide_exceptions);
  visit(t.hide_exception_domains);
  visit(params);
}

// The bit filters of a set: primary, secondary, unkeyed.
BitFilterView* BitFilters(FilterSetTables& set, int k) {
  BitFilterView* filters[3] = {&set.primary_keys, &set.secondary_keys, &set.unkeyed_keys};
  return filters[k];
}

size_t Align8(size_t size) {
  return (size + 7) & ~size_t{7};
}

// ---- Checks of the tables ----
//
// The block is read once, front to back, in chunks that end between two items
// of a table: each chunk goes through the checksum and through the checks of
// the items it holds. The chunks of a mapped file are read from the file into
// one buffer, so that checking it does not fault in every page of the view;
// the answers later touch only the pages they use.

constexpr size_t kCheckChunk = 64 * 1024;

// The check of one table's items: its place in the block, and a function
// that checks a run of them, given the index of the first. Every item is
// checked, with no exit on the way: the loop then has no branch that depends
// on the data, and a damaged file is the rare case.
struct TablePass {
  const void* table = nullptr;  // the view of the table, which names it in a fault
  size_t begin = 0;
  size_t item_size = 1;
  size_t count = 0;
  std::function<bool(const uint8_t* items, size_t first, size_t count)> check;

  size_t end() const { return begin + item_size * count; }
};

// A pass over `table`, which lies in `block`, whose check is yet to be set.
template <typename T>
TablePass PassOver(const Table<T>& table, const uint8_t* block) {
  // A chunk starts 4-aligned (ReadAndCheck), and so does every item in it.
  static_assert(alignof(T) <= 4, "items are read in place from a chunk");
  TablePass pass;
  pass.table = &table;
  pass.begin = static_cast<size_t>(reinterpret_cast<const uint8_t*>(table.data) - block);
  pass.item_size = sizeof(T);
  pass.count = table.size();
  return pass;
}

// A pass calling check(item, index) on every item of `table`.
template <typename T, typename Check>
TablePass ItemPass(const Table<T>& table, const uint8_t* block, Check check) {
  TablePass pass = PassOver(table, block);
  pass.check = [check](const uint8_t* items, size_t first, size_t count) mutable {
    const T* typed = reinterpret_cast<const T*>(items);
    bool holds = true;
    for (size_t i = 0; i < count; ++i) holds &= check(typed[i], first + i);
    return holds;
  };
  return pass;
}

// What the passes count, checked against the sizes once all have run.
struct Tallies {
  size_t keys_used[2][2] = {};  // per set: primary, secondary
  size_t unkeyed_used[2] = {};
  size_t hide_used[kHideStores] = {};
};

bool SpanIn(Span span, const FilterTables& t) {
  const size_t pool = span.wide() ? t.wide_pool.size() : t.pool.size();
  return (span.offset <= pool) & (span.size() <= pool - span.offset);
}

// The checks of a key index that need only its sizes.
bool KeyIndexShapeHolds(const KeyIndexView& keys, size_t records) {
  const KeyIndexParams& p = keys.params;
  const size_t slots = keys.slots.size();
  if (keys.records.size() != slots) return false;
  if (slots == 0) {
    if (p.size != 0) return false;
  } else {
    // Every slot's record number, in use or not, is one of the set's.
    if (records == 0) return false;
    if ((slots & (slots - 1)) != 0 || p.mask != slots - 1 || p.size >= slots) return false;
    if (p.shift != HashShift(slots)) return false;
  }
  return p.has_empty_key <= 1 && !(p.has_empty_key && p.empty_key_record >= records);
}

// The passes below keep their counts in locals, which the bytes they read
// cannot alias, and fold them into the tallies after each run of items.

// The passes over a key index: its slots in use are counted, and every
// record number is one of the set's.
void AddKeyIndexPasses(const KeyIndexView& keys, size_t records, const uint8_t* block, size_t& used,
                       std::vector<TablePass>& passes) {
  TablePass slots = PassOver(keys.slots, block);
  slots.check = [&used](const uint8_t* items, size_t, size_t count) {
    const auto* slots = reinterpret_cast<const KeySlot*>(items);
    size_t in_use = 0;
    for (size_t i = 0; i < count; ++i) in_use += slots[i].key != 0;
    used += in_use;
    return true;
  };
  passes.push_back(std::move(slots));
  passes.push_back(ItemPass(keys.records, block,
                            [records](uint32_t record, size_t) { return record < records; }));
}

bool HashSlotsShapeHolds(const HashSlotsView& store) {
  const size_t slots = store.slots.size();
  if (slots == 0) return store.size == 0;
  return (slots & (slots - 1)) == 0 && store.mask == slots - 1 && store.size < slots;
}

// The pass over a hash store whose values index a table of `values` items.
TablePass HashSlotsPass(const HashSlotsView& store, size_t values, const uint8_t* block,
                        size_t& used) {
  TablePass pass = PassOver(store.slots, block);
  pass.check = [&used, values](const uint8_t* items, size_t, size_t count) {
    const auto* slots = reinterpret_cast<const HashSlot*>(items);
    size_t in_use = 0;
    bool holds = true;
    for (size_t i = 0; i < count; ++i) {
      const HashSlot& slot = slots[i];
      // Free (kNone, which wraps to 0) or a value below `values`.
      in_use += slot.value != kNone;
      holds &= static_cast<uint32_t>(slot.value + 1) <= values;
    }
    used += in_use;
    return holds;
  };
  return pass;
}

// The functions below plan the checks that every index the answers follow
// stays inside its table. Those that return a view return the view of a table
// whose sizes alone fail a check, or null. The tables lie in `block`; a pass
// may read another table there, at an index it has checked. The passes are
// planned in the order of the format's checks and then sorted by place, so
// that the reading of the block meets them front to back.

// The tables every filter shares: the names, the pieces and the domain lists
// lie in their pools, and the lists of pieces and domains in their tables.
void PlanSharedTableChecks(const FilterTables& t, const uint8_t* block,
                           std::vector<TablePass>& passes) {
  const auto spans_in_pool = [&](const Table<Span>& spans) {
    passes.push_back(ItemPass(spans, block, [&t](Span span, size_t) { return SpanIn(span, t); }));
  };
  spans_in_pool(t.file_names);
  spans_in_pool(t.pieces);
  spans_in_pool(t.domain_names);
  spans_in_pool(t.hide_excluded);
  spans_in_pool(t.hide_exception_domains);
  passes.push_back(
      ItemPass(t.dropped_lines, block, [&t](const DroppedLines& dropped, size_t) -> bool {
        return (dropped.file < t.file_names.size()) & SpanIn(dropped.reason, t);
      }));
  passes.push_back(ItemPass(t.piece_lists, block, [&t](const PieceList& list, size_t) {
    return list.count != 0 && list.first <= t.pieces.size() &&
           list.count <= t.pieces.size() - list.first &&
           (list.domains == kNone || list.domains < t.domain_lists.size());
  }));
  passes.push_back(ItemPass(t.domain_lists, block, [&t](const DomainLists& lists, size_t) {
    const size_t names = t.domain_names.size();
    return lists.first_include <= names && lists.include_count <= names - lists.first_include &&
           lists.first_exclude <= names && lists.exclude_count <= names - lists.first_exclude;
  }));
}

// The view of a table of `set` whose sizes alone fail a check, or null.
const void* FilterSetShapeFault(const FilterSetTables& set) {
  const size_t records = set.records.size();
  if (!KeyIndexShapeHolds(set.primary, records)) return &set.primary.slots;
  if (!KeyIndexShapeHolds(set.secondary, records)) return &set.secondary.slots;
  if (!HashSlotsShapeHolds(set.unkeyed_by_key)) return &set.unkeyed_by_key.slots;
  if (set.files.empty() && records != 0) return &set.files;
  return nullptr;
}

// Every record of a set lies in a run of its list, and the runs go forwards.
TablePass FileRunsPass(const FilterTables& t, const FilterSetTables& set, const uint8_t* block) {
  const size_t records = set.records.size();
  return ItemPass(set.files, block,
                  [&t, records, previous = uint32_t{0}](const FileRun& run, size_t i) mutable {
                    const bool holds =
                        run.file < t.file_names.size() && run.first_record < records &&
                        (i == 0 ? run.first_record == 0 : run.first_record > previous);
                    previous = run.first_record;
                    return holds;
                  });
}

// Every filter's text and pieces lie in the pools, and the run of its key in
// its key piece.
TablePass FilterRecordsPass(const FilterTables& t, const FilterSetTables& set,
                            const uint8_t* block) {
  const auto in_pool = [&t](Span span) { return SpanIn(span, t); };
  return ItemPass(set.records, block, [&t, in_pool](const FilterRecord& record, size_t) -> bool {
    if (record.flags & kInlinePiece) {
      // Nearly every filter: checked without a branch on the data.
      const Span piece = t.PieceAt(record, 0);
      return in_pool(record.text) & in_pool(piece) &
             ((record.key_piece == kUnknownPiece) |
              ((record.key_piece == 0) &
               (size_t{record.run_begin} + record.run_length <= piece.size())));
    }
    // The few filters of several pieces: their lists are read from the
    // block, at an index checked first.
    if (!in_pool(record.text) || record.pieces >= t.piece_lists.size()) return false;
    if (record.key_piece == kUnknownPiece) return true;
    const PieceList list = t.piece_lists[record.pieces];
    if (record.key_piece >= list.count ||
        size_t{list.first} + record.key_piece >= t.pieces.size()) {
      return false;
    }
    const Span key_piece = t.pieces[list.first + record.key_piece];
    return size_t{record.run_begin} + record.run_length <= key_piece.size();
  });
}

// The unkeyed filters of a set name its records, and their chains and the
// list of those without a window name unkeyed filters.
void PlanUnkeyedChecks(const FilterSetTables& set, const uint8_t* block, size_t& used,
                       std::vector<TablePass>& passes) {
  const size_t records = set.records.size();
  passes.push_back(HashSlotsPass(set.unkeyed_by_key, set.unkeyed_chain.size(), block, used));
  passes.push_back(ItemPass(set.unkeyed, block, [records](const UnkeyedFilter& f, size_t) {
    return f.record < records;
  }));
  const size_t unkeyed = set.unkeyed.size();
  // A chain runs backwards only, so it always ends.
  passes.push_back(ItemPass(set.unkeyed_chain, block, [unkeyed](const UnkeyedLink& link, size_t i) {
    return link.unkeyed < unkeyed && (link.next == kNone || link.next < i);
  }));
  passes.push_back(ItemPass(set.unkeyed_without_window, block,
                            [unkeyed](uint32_t index, size_t) { return index < unkeyed; }));
}

// The checks of filter set `s` (blocking or exception filters).
const void* PlanFilterSetChecks(const FilterTables& t, int s, const uint8_t* block, Tallies& tally,
                                std::vector<TablePass>& passes) {
  const FilterSetTables& set = t.sets[s];
  if (const void* fault = FilterSetShapeFault(set)) return fault;
  const size_t records = set.records.size();
  passes.push_back(FileRunsPass(t, set, block));
  passes.push_back(FilterRecordsPass(t, set, block));
  AddKeyIndexPasses(set.primary, records, block, tally.keys_used[s][0], passes);
  AddKeyIndexPasses(set.secondary, records, block, tally.keys_used[s][1], passes);
  PlanUnkeyedChecks(set, block, tally.unkeyed_used[s], passes);
  return nullptr;
}

// The element hiding rules: their records, extras and selectors lie in the
// pools and tables, their stores and domains name records.
const void* PlanHidingChecks(const FilterTables& t, const uint8_t* block, Tallies& tally,
                             std::vector<TablePass>& passes) {
  const auto in_pool = [&t](Span span) { return SpanIn(span, t); };
  const size_t hides = t.hides.size();
  passes.push_back(
      ItemPass(t.hides, block, [&t, in_pool, hides](const HideRecord& record, size_t i) -> bool {
        return in_pool(record.text) & (record.file < t.file_names.size()) &
               in_pool(record.Strings(
                   0, size_t{record.tag_length} + record.id_length + record.class_length)) &
               ((record.extras == kNone) | (record.extras < t.hide_extras.size())) &
               // A chain of one key runs forwards only, so it always ends.
               ((record.next_same_key == kNone) |
                ((record.next_same_key < hides) & (record.next_same_key > i)));
      }));
  passes.push_back(ItemPass(t.hide_extras, block, [&t](const HideExtras& extras, size_t) {
    return extras.first_excluded <= t.hide_excluded.size() &&
           extras.excluded_count <= t.hide_excluded.size() - extras.first_excluded &&
           extras.first_selector <= t.hide_selectors.size() &&
           extras.selector_count <= t.hide_selectors.size() - extras.first_selector &&
           (extras.complex == kNone || extras.complex < t.hide_complex.size());
  }));
  passes.push_back(ItemPass(t.hide_complex, block, [in_pool](const HideComplex& complex, size_t) {
    return in_pool(complex.selector);
  }));
  passes.push_back(ItemPass(t.hide_attribute_keys, block,
                            [in_pool, hides](const HideAttributeKey& key, size_t) -> bool {
                              return in_pool(key.name) & (key.first < hides) & (key.last < hides);
                            }));
  const size_t exceptions = t.hide_exceptions.size();
  passes.push_back(ItemPass(
      t.hide_exceptions, block,
      [&t, in_pool, exceptions](const HideException& exception, size_t i) -> bool {
        const size_t domains = t.hide_exception_domains.size();
        return in_pool(exception.text) && in_pool(exception.selector) &&
               exception.first_domain <= domains &&
               exception.include_count <= domains - exception.first_domain &&
               exception.exclude_count <=
                   domains - exception.first_domain - exception.include_count &&
               // A list of one selector runs forwards only, so it always ends.
               (exception.next == kNone || (exception.next < exceptions && exception.next > i));
      }));
  passes.push_back(
      ItemPass(t.hide_selectors, block, [in_pool](const AttrSelectorRecord& selector, size_t) {
        return in_pool(selector.name) && in_pool(selector.value) &&
               selector.compare <= AttrCompare::kExists;
      }));
  for (int i = 0; i < kHideStores; ++i) {
    const HashSlotsView& store = *HideStore(t, i);
    if (!HashSlotsShapeHolds(store)) return &store.slots;
    const size_t values = i == 3 ? t.hide_domains.size() : i == 4 ? t.hide_exceptions.size() : hides;
    passes.push_back(HashSlotsPass(store, values, block, tally.hide_used[i]));
  }
  const size_t entries = t.hide_domain_entries.size();
  passes.push_back(
      ItemPass(t.hide_domains, block, [in_pool, entries](const HideDomain& domain, size_t) -> bool {
        return in_pool(domain.name) & (domain.first_entry < entries) &
               (domain.last_entry < entries);
      }));
  passes.push_back(ItemPass(t.hide_domain_entries, block,
                            [hides, entries](const HideDomainEntry& entry, size_t i) -> bool {
                              return (entry.record < hides) &
                                     ((entry.next == kNone) |
                                      ((entry.next < entries) & (entry.next > i)));
                            }));
  return nullptr;
}

// Every check of the tables, as passes sorted by their place in `block`;
// returns the view of a table whose sizes alone fail a check, or null.
const void* PlanChecks(const FilterTables& t, const uint8_t* block, Tallies& tally,
                       std::vector<TablePass>& passes) {
  // One count of lines per list.
  if (t.list_lines.size() != t.file_names.size()) return &t.list_lines;
  PlanSharedTableChecks(t, block, passes);
  for (int s = 0; s < 2; ++s) {
    if (const void* fault = PlanFilterSetChecks(t, s, block, tally, passes)) return fault;
  }
  if (const void* fault = PlanHidingChecks(t, block, tally, passes)) return fault;
  std::sort(passes.begin(), passes.end(),
            [](const TablePass& a, const TablePass& b) { return a.begin < b.begin; });
  return nullptr;
}

// The view of a hashed table whose slots in use, as the passes counted them,
// are not as many as its store says, or null.
const void* TallyFault(FilterTables& t, const Tallies& tally) {
  for (int s = 0; s < 2; ++s) {
    FilterSetTables& set = t.sets[s];
    if (tally.keys_used[s][0] != set.primary.params.size) return &set.primary.slots;
    if (tally.keys_used[s][1] != set.secondary.params.size) return &set.secondary.slots;
    if (tally.unkeyed_used[s] != set.unkeyed_by_key.size) return &set.unkeyed_by_key.slots;
  }
  for (int i = 0; i < kHideStores; ++i) {
    if (tally.hide_used[i] != HideStore(t, i)->size) return &HideStore(t, i)->slots;
  }
  return nullptr;
}

// Reads the content of the block (all after its header): in place, or through
// `read` when it is given. Every chunk goes through `checksum` and the passes,
// which lie in order without overlap. A chunk ends between two items of the
// table it ends in, 4-aligned in the block (the block's tables start 8-aligned,
// and every record type is 4 bytes or a multiple of 4 long, but the pools).
// False when `read` fails; *failed is the first pass that did not hold, or null.
bool ReadAndCheck(const uint8_t* block, size_t size, const CPluginFilter::CompiledReader& read,
                  const std::vector<TablePass>& passes, Checksum& checksum,
                  const TablePass** failed) {
  std::unique_ptr<uint64_t[]> buffer;  // 8-aligned
  if (read) buffer.reset(new uint64_t[kCheckChunk / 8]);
  *failed = nullptr;
  size_t first = 0;  // the first pass that does not end before the chunk
  for (size_t at = sizeof(Header); at < size;) {
    while (first < passes.size() && passes[first].end() <= at) ++first;
    size_t end = std::min(size, at + kCheckChunk);
    for (size_t p = first; p < passes.size() && passes[p].begin < end; ++p) {
      const TablePass& pass = passes[p];
      if (end < pass.end()) {
        // Back to the start of the item the chunk would end in.
        end = pass.begin + (end - pass.begin) / pass.item_size * pass.item_size;
        break;
      }
    }
    if (end != size) end &= ~size_t{3};
    const uint8_t* chunk = block + at;
    if (read) {
      auto* into = reinterpret_cast<uint8_t*>(buffer.get());
      if (!read(at, into, end - at)) return false;
      chunk = into;
    }
    checksum.Add(chunk, end - at);
    for (size_t p = first; p < passes.size() && passes[p].begin < end; ++p) {
      const TablePass& pass = passes[p];
      const size_t from = std::max(pass.begin, at);
      const size_t to = std::min(pass.end(), end);
      if (from < to) {
        const bool holds = pass.check(chunk + (from - at), (from - pass.begin) / pass.item_size,
                                      (to - from) / pass.item_size);
        if (!holds && *failed == nullptr) *failed = &pass;
      }
    }
    at = end;
  }
  return true;
}

// The checks of the header: kOk with the header in *header, or the check that
// failed.
CPluginFilter::CompiledCheck CheckHeader(const uint8_t* bytes, size_t size,
                                         const CPluginFilter::CompiledKey& key, Header* header) {
  using Check = CPluginFilter::CompiledCheck;
  if (size < sizeof(*header)) return Check::kTooShort;
  std::memcpy(header, bytes, sizeof(*header));
  if (std::memcmp(header->magic, kMagic, sizeof(kMagic)) != 0) return Check::kNotCompiled;
  if (header->version != CPluginFilter::kCompiledFormatVersion || header->layout != LayoutWord()) {
    return Check::kOtherVersion;
  }
  if (header->total_size != size) return Check::kTooShort;
  if (std::memcmp(header->key, key.data(), key.size()) != 0) return Check::kOtherKey;
  return Check::kOk;
}

// The tables of a block that FilterTables does not hold as they lie: the bit
// filters' words and the sizes, which are read into its views once placed.
struct PlacedTables {
  Table<uint64_t> bit_words[2][3];
  Table<Params> params;
  // Every view in the order of the format, for naming a fault.
  std::vector<const void*> views;
  // How many tables were placed, which is the number of the first that could
  // not be.
  uint32_t count = 0;

  uint32_t NumberOf(const void* view) const {
    return static_cast<uint32_t>(std::find(views.begin(), views.end(), view) - views.begin());
  }
};

// Places the tables of `bytes` (8-aligned) on the views of `t` and `placed`,
// as the places after the header give them: each inside the block, after the
// one before it. True iff every table of the format was placed and the header
// names no more; a header that names fewer is refused at the first table it
// leaves out.
bool PlaceTables(const uint8_t* bytes, size_t size, uint32_t table_count, FilterTables& t,
                 PlacedTables& placed) {
  size_t place = sizeof(Header);
  size_t free_from = size;  // where the next table may begin
  if (table_count <= (size - sizeof(Header)) / sizeof(TablePlace)) {
    free_from = sizeof(Header) + size_t{table_count} * sizeof(TablePlace);
  }
  bool holds = reinterpret_cast<uintptr_t>(bytes) % 8 == 0;
  ForEachTable(t, placed.bit_words, placed.params, [&](auto& out) {
    using T = std::remove_const_t<std::remove_reference_t<decltype(out[0])>>;
    placed.views.push_back(&out);
    if (!holds || placed.count >= table_count || place + sizeof(TablePlace) > size) {
      holds = false;
      return;
    }
    TablePlace where;
    std::memcpy(&where, bytes + place, sizeof(where));
    if (where.offset % 8 != 0 || where.offset < free_from || where.offset > size ||
        where.count > (size - where.offset) / sizeof(T)) {
      holds = false;
      return;
    }
    place += sizeof(where);
    ++placed.count;
    out = Table<T>(reinterpret_cast<const T*>(bytes + where.offset),
                   static_cast<size_t>(where.count));
    free_from = static_cast<size_t>(where.offset + where.count * sizeof(T));
  });
  return holds && placed.count == table_count;
}

// Gives the views of `t` the sizes kept for them (Params) and the bit filters
// their words; returns the view whose sizes do not fit its table, or null.
const void* ApplySizes(FilterTables& t, const PlacedTables& placed) {
  if (placed.params.size() != 1) return &placed.params;
  const Params& sizes = placed.params[0];
  for (int i = 0; i < 2; ++i) {
    FilterSetTables& set = t.sets[i];
    for (int k = 0; k < 3; ++k) {
      // Every bit a key can hash to lies in the words.
      const uint32_t shift = sizes.bit_shifts[i][k];
      const Table<uint64_t>& words = placed.bit_words[i][k];
      if (shift < 6 || shift > BitFilterView::kOneWordShift ||
          words.size() != (size_t{1} << (32 - shift)) / 64) {
        return &placed.bit_words[i][k];
      }
      *BitFilters(set, k) = BitFilterView{words.data, shift};
    }
    set.primary.params = sizes.primary[i];
    set.secondary.params = sizes.secondary[i];
    set.unkeyed_by_key.mask = sizes.unkeyed_by_key[i][0];
    set.unkeyed_by_key.size = sizes.unkeyed_by_key[i][1];
  }
  for (int i = 0; i < kHideStores; ++i) {
    HashSlotsView* store = HideStore(t, i);
    store->mask = sizes.hide_stores[i][0];
    store->size = sizes.hide_stores[i][1];
  }
  return nullptr;
}

// The checks of LoadCompiled on `bytes`: kOk with the tables in *tables, or
// the check that failed (for kBadTables, `fault` names the table).
CPluginFilter::CompiledCheck CheckTables(const uint8_t* bytes, size_t size,
                                         const CPluginFilter::CompiledKey& key,
                                         const CPluginFilter::CompiledReader& read,
                                         FilterTables* tables, TableFault* fault) {
  using Check = CPluginFilter::CompiledCheck;
  *fault = TableFault();
  Header header;
  const Check header_check = CheckHeader(bytes, size, key, &header);
  if (header_check != Check::kOk) return header_check;

  FilterTables& t = *tables;
  PlacedTables placed;
  const bool all_placed = PlaceTables(bytes, size, header.table_count, t, placed);
  const void* shape_fault = all_placed ? ApplySizes(t, placed) : nullptr;

  // One reading of the content: the checksum, and the checks of the tables
  // when they could be placed. A changed content is reported before tables
  // that do not hold.
  Tallies tally;
  std::vector<TablePass> passes;
  if (all_placed && shape_fault == nullptr) shape_fault = PlanChecks(t, bytes, tally, passes);
  if (!all_placed || shape_fault != nullptr) passes.clear();
  Checksum checksum;
  const TablePass* failed = nullptr;
  if (!ReadAndCheck(bytes, size, read, passes, checksum, &failed)) return Check::kUnreadable;
  if (checksum.Result() != header.checksum) return Check::kBadChecksum;
  if (!all_placed) {
    *fault = {TableCheck::kPlace, placed.count};
  } else if (shape_fault != nullptr) {
    *fault = {TableCheck::kShape, placed.NumberOf(shape_fault)};
  } else if (failed != nullptr) {
    *fault = {TableCheck::kItems, placed.NumberOf(failed->table)};
  } else if (const void* tally_fault = TallyFault(t, tally)) {
    *fault = {TableCheck::kSlotsInUse, placed.NumberOf(tally_fault)};
  } else {
    return Check::kOk;
  }
  return Check::kBadTables;
}

}  // namespace

std::string CPluginFilter::Compile(const CompiledKey& key) const {
  FilterTables t = index_->Tables();
  Table<uint64_t> bit_words[2][3];
  Params params{};
  for (int i = 0; i < 2; ++i) {
    for (int k = 0; k < 3; ++k) {
      const BitFilterView& filter = *BitFilters(t.sets[i], k);
      bit_words[i][k] = Table<uint64_t>(filter.words, filter.word_count());
      params.bit_shifts[i][k] = filter.shift;
    }
    params.primary[i] = t.sets[i].primary.params;
    params.secondary[i] = t.sets[i].secondary.params;
    params.unkeyed_by_key[i][0] = t.sets[i].unkeyed_by_key.mask;
    params.unkeyed_by_key[i][1] = t.sets[i].unkeyed_by_key.size;
  }
  for (int i = 0; i < kHideStores; ++i) {
    const HashSlotsView* store = HideStore(t, i);
    params.hide_stores[i][0] = store->mask;
    params.hide_stores[i][1] = store->size;
  }
  Table<Params> params_table(&params, 1);

  uint32_t table_count = 0;
  size_t content = 0;
  ForEachTable(t, bit_words, params_table, [&](const auto& table) {
    ++table_count;
    content += Align8(table.size() * sizeof(table[0]));
  });
  const size_t places = sizeof(TablePlace) * table_count;
  std::string bytes(sizeof(Header) + places + content, '\0');
  size_t at = sizeof(Header) + places;
  size_t place = sizeof(Header);
  ForEachTable(t, bit_words, params_table, [&](const auto& table) {
    const size_t size = table.size() * sizeof(table[0]);
    const TablePlace where{at, table.size()};
    std::memcpy(&bytes[place], &where, sizeof(where));
    place += sizeof(where);
    if (size != 0) std::memcpy(&bytes[at], table.data, size);
    at += Align8(size);
  });
  Header header{};
  std::memcpy(header.magic, kMagic, sizeof(kMagic));
  header.version = kCompiledFormatVersion;
  header.layout = LayoutWord();
  header.total_size = bytes.size();
  std::memcpy(header.key, key.data(), key.size());
  header.table_count = table_count;
  header.checksum = Checksum::Of(reinterpret_cast<const uint8_t*>(bytes.data()) + sizeof(Header),
                                 bytes.size() - sizeof(Header));
  std::memcpy(&bytes[0], &header, sizeof(header));
  return bytes;
}

std::unique_ptr<CPluginFilter> CPluginFilter::LoadCompiled(std::shared_ptr<const void> owner,
                                                           const uint8_t* bytes, size_t size,
                                                           const CompiledKey& key,
                                                           CompiledCheck* check,
                                                           const CompiledReader& read) {
  CompiledCheck ignored;
  if (check == nullptr) check = &ignored;
  FilterTables t;
  TableFault fault;
  *check = CheckTables(bytes, size, key, read, &t, &fault);
  if (*check != CompiledCheck::kOk) return nullptr;
  auto filter = std::make_unique<CPluginFilter>();
  filter->index_->tables = t;
  filter->index_->tables_current = true;
  filter->index_->image = std::move(owner);
  // Selectors cannot be mapped: those of the full hiding selectors are
  // compiled from their text when first asked.
  filter->index_->CompileSelectorsLazily();
  return filter;
}

CPluginFilter::CompiledCheck CheckCompiled(const uint8_t* bytes, size_t size,
                                           const CPluginFilter::CompiledKey& key,
                                           TableFault* fault) {
  FilterTables t;
  return CheckTables(bytes, size, key, nullptr, &t, fault);
}

bool SealCompiled(uint8_t* bytes, size_t size, const CPluginFilter::CompiledKey& key) {
  Header header;
  if (size < sizeof(header)) return false;
  std::memcpy(&header, bytes, sizeof(header));
  std::memcpy(header.magic, kMagic, sizeof(kMagic));
  header.version = CPluginFilter::kCompiledFormatVersion;
  header.layout = LayoutWord();
  header.total_size = size;
  std::memcpy(header.key, key.data(), key.size());
  header.checksum = Checksum::Of(bytes + sizeof(Header), size - sizeof(Header));
  std::memcpy(bytes, &header, sizeof(header));
  return true;
}

}  // namespace veloxa
