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
// Nothing in the block is read before the header, the sizes, the checksum
// and the key have been checked, and every table's place and every index
// that the answers follow from one table into another are checked before the
// engine is handed out: a damaged file is refused, never half-used.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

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

// The sizes of the hashed tables, kept beside them.
struct Params {
  KeyIndexParams primary[2];
  KeyIndexParams secondary[2];
  uint32_t unkeyed_by_key[2][2];  // mask, size
  uint32_t hide_stores[4][2];     // id, class, tag, domain: mask, size
};

// A word that changes when any record type changes its size.
constexpr uint32_t LayoutWord() {
  uint32_t word = 0;
  for (const size_t size :
       {sizeof(Span), sizeof(FilterRecord), sizeof(PieceList), sizeof(FileRun), sizeof(DomainLists),
        sizeof(UnkeyedFilter), sizeof(UnkeyedLink), sizeof(KeySlot), sizeof(HashSlot),
        sizeof(HideRecord), sizeof(HideExtras), sizeof(AttrSelectorRecord), sizeof(HideDomain),
        sizeof(HideDomainEntry), sizeof(Params), sizeof(KeyFilter<19>), sizeof(KeyFilter<12>)}) {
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
// folded with a full-avalanche mix.
constexpr size_t kLanes = 8;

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

uint64_t Checksum(const uint8_t* bytes, size_t size) {
  uint64_t sums[kLanes] = {};
  uint64_t running[kLanes] = {};
  const size_t stripes = size / (8 * kLanes);
  for (size_t stripe = 0; stripe < stripes; ++stripe) {
    const uint8_t* at = bytes + stripe * 8 * kLanes;
    for (size_t lane = 0; lane < kLanes; ++lane) {
      uint64_t word;
      std::memcpy(&word, at + lane * 8, 8);
      sums[lane] += word;
      running[lane] += sums[lane] ^ (sums[lane] >> 29);
    }
  }
  uint64_t result = Mix(0x27D4EB2F165667C5ull, size);
  for (size_t lane = 0; lane < kLanes; ++lane) {
    result = Mix(Mix(result, sums[lane]), running[lane]);
  }
  // The last bytes, fewer than a stripe, word by word.
  for (size_t at = stripes * 8 * kLanes; at < size; at += 8) {
    uint64_t word = 0;
    std::memcpy(&word, bytes + at, std::min<size_t>(8, size - at));
    result = Mix(result, word);
  }
  return result;
}

// Calls visit(table) for every table of `t`, in the order of the format.
// Tables of one element stand for the bit filters and the sizes.
template <typename Visit>
void ForEachTable(FilterTables& t, Table<KeyFilter<19>> primary_keys[2],
                  Table<KeyFilter<12>> secondary_keys[2], Table<KeyFilter<12>> unkeyed_keys[2],
                  Table<HashSlot> hide_slots[4], Table<Params>& params, Visit visit) {
  visit(t.pool);
  visit(t.wide_pool);
  visit(t.file_names);
  for (int i = 0; i < 2; ++i) {
    FilterSetTables& set = t.sets[i];
    visit(set.records);
    visit(set.files);
    visit(set.primary.slots);
    visit(set.primary.records);
    visit(set.secondary.slots);
    visit(set.secondary.records);
    visit(primary_keys[i]);
    visit(secondary_keys[i]);
    visit(set.unkeyed);
    visit(unkeyed_keys[i]);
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
  for (int i = 0; i < 4; ++i) visit(hide_slots[i]);
  visit(t.hide_domains);
  visit(t.hide_domain_entries);
  visit(params);
}

HashSlotsView* HideStore(FilterTables& t, int i) {
  HashSlotsView* stores[4] = {&t.hide_id_store, &t.hide_class_store, &t.hide_tag_store,
                              &t.hide_domain_store};
  return stores[i];
}

size_t Align8(size_t size) {
  return (size + 7) & ~size_t{7};
}

// ---- Checks of the tables ----

bool SpanIn(Span span, const FilterTables& t) {
  const size_t pool = span.wide() ? t.wide_pool.size() : t.pool.size();
  return span.offset <= pool && span.size() <= pool - span.offset;
}

// True iff check(item) holds for every item. Every item is checked, with no
// exit on the way: the loop then has no branch that depends on the data, and
// a damaged file is the rare case.
template <typename T, typename Check>
bool All(const Table<T>& table, Check check) {
  bool holds = true;
  for (const T& item : table) holds &= check(item);
  return holds;
}

bool KeyIndexHolds(const KeyIndexView& keys, size_t records) {
  const KeyIndexParams& p = keys.params;
  const size_t slots = keys.slots.size();
  if (keys.records.size() != slots) return false;
  if (slots == 0) {
    if (p.size != 0) return false;
  } else {
    if ((slots & (slots - 1)) != 0 || p.mask != slots - 1 || p.size >= slots) return false;
    size_t shift = 32;
    for (size_t c = slots; c > 1; c >>= 1) --shift;
    if (p.shift != shift) return false;
  }
  if (p.has_empty_key > 1 || (p.has_empty_key && p.empty_key_record >= records)) return false;
  size_t used = 0;
  bool holds = true;
  for (size_t i = 0; i < slots; ++i) {
    const bool occupied = keys.slots[i].key != 0;
    used += occupied;
    holds &= !occupied || keys.records[i] < records;
  }
  return holds && used == p.size;
}

bool HashSlotsHold(const HashSlotsView& store, size_t values) {
  const size_t slots = store.slots.size();
  if (slots == 0) return store.size == 0;
  if ((slots & (slots - 1)) != 0 || store.mask != slots - 1 || store.size >= slots) return false;
  size_t used = 0;
  bool holds = true;
  for (const HashSlot& slot : store.slots) {
    const bool occupied = slot.value != kNone;
    used += occupied;
    holds &= !occupied || slot.value < values;
  }
  return holds && used == store.size;
}

bool ChainHolds(uint32_t link, size_t count) {
  return link == kNone || link < count;
}

// True iff every index the answers follow stays inside its table.
bool TablesHold(const FilterTables& t) {
  const auto in_pool = [&](Span span) { return SpanIn(span, t); };
  if (!All(t.file_names, in_pool) || !All(t.pieces, in_pool) || !All(t.domain_names, in_pool) ||
      !All(t.hide_excluded, in_pool)) {
    return false;
  }
  if (!All(t.piece_lists, [&](const PieceList& list) {
        return list.count != 0 && list.first <= t.pieces.size() &&
               list.count <= t.pieces.size() - list.first &&
               (list.domains == kNone || list.domains < t.domain_lists.size());
      })) {
    return false;
  }
  if (!All(t.domain_lists, [&](const DomainLists& lists) {
        const size_t names = t.domain_names.size();
        return lists.first_include <= names && lists.include_count <= names - lists.first_include &&
               lists.first_exclude <= names && lists.exclude_count <= names - lists.first_exclude;
      })) {
    return false;
  }
  for (const FilterSetTables& set : t.sets) {
    const size_t records = set.records.size();
    // Every record lies in a run of its list, and the runs go forwards.
    if (set.files.empty() ? records != 0 : set.files[0].first_record != 0) return false;
    for (size_t i = 0; i < set.files.size(); ++i) {
      const FileRun& run = set.files[i];
      if (run.file >= t.file_names.size() || run.first_record >= records ||
          (i > 0 && run.first_record <= set.files[i - 1].first_record)) {
        return false;
      }
    }
    const bool records_hold = All(set.records, [&](const FilterRecord& record) {
      if (!in_pool(record.text)) return false;
      if ((record.flags & kInlinePiece) ? !in_pool(t.PieceAt(record, 0))
                                        : record.pieces >= t.piece_lists.size()) {
        return false;
      }
      if (record.key_piece != kUnknownPiece) {
        if (record.key_piece >= t.PieceCount(record)) return false;
        const Span piece = t.PieceAt(record, record.key_piece);
        if (size_t{record.run_begin} + record.run_length > piece.size()) return false;
      }
      return true;
    });
    if (!records_hold || !KeyIndexHolds(set.primary, records) ||
        !KeyIndexHolds(set.secondary, records) ||
        !HashSlotsHold(set.unkeyed_by_key, set.unkeyed_chain.size())) {
      return false;
    }
    if (!All(set.unkeyed, [&](const UnkeyedFilter& f) { return f.record < records; }) ||
        !All(set.unkeyed_chain,
             [&](const UnkeyedLink& link) {
               return link.unkeyed < set.unkeyed.size() &&
                      ChainHolds(link.next, set.unkeyed_chain.size()) &&
                      (link.next == kNone ||
                       link.next < static_cast<size_t>(&link - set.unkeyed_chain.begin()));
             }) ||
        !All(set.unkeyed_without_window,
             [&](uint32_t index) { return index < set.unkeyed.size(); })) {
      return false;
    }
  }
  const size_t hides = t.hides.size();
  const bool hides_hold = All(t.hides, [&](const HideRecord& record) {
    return in_pool(record.text) && record.file < t.file_names.size() &&
           in_pool(record.Strings(
               0, size_t{record.tag_length} + record.id_length + record.class_length)) &&
           (record.extras == kNone || record.extras < t.hide_extras.size()) &&
           // A chain of one key runs forwards only, so it always ends.
           (record.next_same_key == kNone ||
            (record.next_same_key < hides &&
             record.next_same_key > static_cast<size_t>(&record - t.hides.begin())));
  });
  if (!hides_hold) return false;
  if (!All(t.hide_extras, [&](const HideExtras& extras) {
        return extras.first_excluded <= t.hide_excluded.size() &&
               extras.excluded_count <= t.hide_excluded.size() - extras.first_excluded &&
               extras.first_selector <= t.hide_selectors.size() &&
               extras.selector_count <= t.hide_selectors.size() - extras.first_selector;
      })) {
    return false;
  }
  if (!All(t.hide_selectors, [&](const AttrSelectorRecord& selector) {
        return in_pool(selector.name) && in_pool(selector.value) &&
               selector.compare <= AttrCompare::kExists;
      })) {
    return false;
  }
  const size_t entries = t.hide_domain_entries.size();
  if (!All(t.hide_domains,
           [&](const HideDomain& domain) {
             return in_pool(domain.name) && domain.first_entry < entries &&
                    domain.last_entry < entries;
           }) ||
      !All(t.hide_domain_entries, [&](const HideDomainEntry& entry) {
        return entry.record < hides &&
               (entry.next == kNone ||
                (entry.next < entries &&
                 entry.next > static_cast<size_t>(&entry - t.hide_domain_entries.begin())));
      })) {
    return false;
  }
  return HashSlotsHold(t.hide_id_store, hides) && HashSlotsHold(t.hide_class_store, hides) &&
         HashSlotsHold(t.hide_tag_store, hides) &&
         HashSlotsHold(t.hide_domain_store, t.hide_domains.size());
}

}  // namespace

std::string CPluginFilter::Compile(const CompiledKey& key) const {
  std::lock_guard<std::recursive_mutex> lock(DataLock());
  FilterTables t = index_->Tables();
  Table<KeyFilter<19>> primary_keys[2];
  Table<KeyFilter<12>> secondary_keys[2];
  Table<KeyFilter<12>> unkeyed_keys[2];
  Table<HashSlot> hide_slots[4];
  Params params{};
  for (int i = 0; i < 2; ++i) {
    primary_keys[i] = Table<KeyFilter<19>>(t.sets[i].primary_keys, 1);
    secondary_keys[i] = Table<KeyFilter<12>>(t.sets[i].secondary_keys, 1);
    unkeyed_keys[i] = Table<KeyFilter<12>>(t.sets[i].unkeyed_keys, 1);
    params.primary[i] = t.sets[i].primary.params;
    params.secondary[i] = t.sets[i].secondary.params;
    params.unkeyed_by_key[i][0] = t.sets[i].unkeyed_by_key.mask;
    params.unkeyed_by_key[i][1] = t.sets[i].unkeyed_by_key.size;
  }
  for (int i = 0; i < 4; ++i) {
    const HashSlotsView* store = HideStore(t, i);
    hide_slots[i] = store->slots;
    params.hide_stores[i][0] = store->mask;
    params.hide_stores[i][1] = store->size;
  }
  Table<Params> params_table(&params, 1);

  uint32_t table_count = 0;
  size_t content = 0;
  ForEachTable(t, primary_keys, secondary_keys, unkeyed_keys, hide_slots, params_table,
               [&](const auto& table) {
                 ++table_count;
                 content += Align8(table.size() * sizeof(table[0]));
               });
  const size_t places = sizeof(TablePlace) * table_count;
  std::string bytes(sizeof(Header) + places + content, '\0');
  size_t at = sizeof(Header) + places;
  size_t place = sizeof(Header);
  ForEachTable(t, primary_keys, secondary_keys, unkeyed_keys, hide_slots, params_table,
               [&](const auto& table) {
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
  header.checksum = Checksum(reinterpret_cast<const uint8_t*>(bytes.data()) + sizeof(Header),
                             bytes.size() - sizeof(Header));
  std::memcpy(&bytes[0], &header, sizeof(header));
  return bytes;
}

std::unique_ptr<CPluginFilter> CPluginFilter::LoadCompiled(std::shared_ptr<const void> owner,
                                                           const uint8_t* bytes, size_t size,
                                                           const CompiledKey& key,
                                                           CompiledCheck* check) {
  CompiledCheck ignored;
  if (check == nullptr) check = &ignored;
  Header header;
  if (size < sizeof(header)) {
    *check = CompiledCheck::kTooShort;
    return nullptr;
  }
  std::memcpy(&header, bytes, sizeof(header));
  if (std::memcmp(header.magic, kMagic, sizeof(kMagic)) != 0) {
    *check = CompiledCheck::kNotCompiled;
    return nullptr;
  }
  if (header.version != kCompiledFormatVersion || header.layout != LayoutWord()) {
    *check = CompiledCheck::kOtherVersion;
    return nullptr;
  }
  if (header.total_size != size) {
    *check = CompiledCheck::kTooShort;
    return nullptr;
  }
  if (std::memcmp(header.key, key.data(), key.size()) != 0) {
    *check = CompiledCheck::kOtherKey;
    return nullptr;
  }
  if (Checksum(bytes + sizeof(Header), size - sizeof(Header)) != header.checksum) {
    *check = CompiledCheck::kBadChecksum;
    return nullptr;
  }
  *check = CompiledCheck::kBadTables;
  if (reinterpret_cast<uintptr_t>(bytes) % 8 != 0) return nullptr;

  FilterTables t;
  Table<KeyFilter<19>> primary_keys[2];
  Table<KeyFilter<12>> secondary_keys[2];
  Table<KeyFilter<12>> unkeyed_keys[2];
  Table<HashSlot> hide_slots[4];
  Table<Params> params;
  uint32_t table = 0;
  size_t place = sizeof(Header);
  bool placed = true;
  ForEachTable(t, primary_keys, secondary_keys, unkeyed_keys, hide_slots, params, [&](auto& out) {
    using T = std::remove_const_t<std::remove_reference_t<decltype(out[0])>>;
    if (!placed || table >= header.table_count || place + sizeof(TablePlace) > size) {
      placed = false;
      return;
    }
    TablePlace where;
    std::memcpy(&where, bytes + place, sizeof(where));
    place += sizeof(where);
    ++table;
    if (where.offset % 8 != 0 || where.offset > size ||
        where.count > (size - where.offset) / sizeof(T)) {
      placed = false;
      return;
    }
    out = Table<T>(reinterpret_cast<const T*>(bytes + where.offset),
                   static_cast<size_t>(where.count));
  });
  if (!placed || table != header.table_count || params.size() != 1) return nullptr;
  for (int i = 0; i < 2; ++i) {
    if (primary_keys[i].size() != 1 || secondary_keys[i].size() != 1 ||
        unkeyed_keys[i].size() != 1) {
      return nullptr;
    }
    FilterSetTables& set = t.sets[i];
    set.primary_keys = primary_keys[i].data;
    set.secondary_keys = secondary_keys[i].data;
    set.unkeyed_keys = unkeyed_keys[i].data;
    set.primary.params = params[0].primary[i];
    set.secondary.params = params[0].secondary[i];
    set.unkeyed_by_key.mask = params[0].unkeyed_by_key[i][0];
    set.unkeyed_by_key.size = params[0].unkeyed_by_key[i][1];
  }
  for (int i = 0; i < 4; ++i) {
    HashSlotsView* store = HideStore(t, i);
    store->slots = hide_slots[i];
    store->mask = params[0].hide_stores[i][0];
    store->size = params[0].hide_stores[i][1];
  }
  if (!TablesHold(t)) return nullptr;

  auto filter = std::make_unique<CPluginFilter>();
  filter->index_->tables = t;
  filter->index_->tables_current = true;
  filter->index_->image = std::move(owner);
  *check = CompiledCheck::kOk;
  return filter;
}

}  // namespace veloxa
