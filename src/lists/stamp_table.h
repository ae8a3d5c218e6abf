// The stamp table: for each list of the last complete load, its stamp (size,
// times, file identity; platform/file_stamp.h), taken before it was read,
// and the SHA-256 of the bytes read. While every list's stamp is as recorded,
// and settled, the key of the lists comes from the table and no list is read
// (FilterFiles::LoadFilterFiles).
//
// Layout (little-endian): magic "VXSTAMPS", format version (4 bytes), number
// of lists (4), the moment the stamps were taken (8, FileStamp's unit); per
// list the length of its UTF-8 name (4), the name, the five stamp fields (8
// each) and the SHA-256 of its bytes (32); last the SHA-256 of everything
// before it, so that a damaged table is never believed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "filter/plugin_filter.h"
#include "lists/filter_files.h"
#include "platform/file_stamp.h"

namespace veloxa {

class CPluginSettings;

struct StampedList {
  FilterFiles::ListDigest list;
  platform::FileStamp stamp;
};

struct StampTable {
  int64_t stamped_at = 0;  // when the stamps were taken
  std::vector<StampedList> lists;
};

// The bytes of `table` in the layout above; false when hashing failed.
bool EncodeStampTable(const StampTable& table, std::string* out);

// False when `bytes` is no stamp table of this format or fails its checksum.
bool DecodeStampTable(std::string_view bytes, StampTable* table);

// True iff `stamp` stands for the bytes read after it was taken at
// `stamped_at`: the file was last written or changed `settle_time` before
// that moment, so that a later write cannot have left its times as they were.
bool IsSettled(const platform::FileStamp& stamp, int64_t stamped_at, int64_t settle_time);

// The key of the lists named `file_names` (in reading order) of `settings`'s
// data folder from its stamp table, or false when the table is missing or
// damaged, or a list's stamp differs from its recorded one or is not settled
// (`settle_time`, in 100 ns units).
bool KeyFromStamps(CPluginSettings& settings, const std::vector<std::wstring>& file_names,
                   int64_t settle_time, CPluginFilter::CompiledKey* key);

// Writes `table` as the stamp table of `settings`'s data folder: whole and
// renamed into place under its own mutex. Best effort: a reader that sees an
// older or a damaged table only reads the lists again.
void WriteStampTable(CPluginSettings& settings, const StampTable& table);

}  // namespace veloxa
