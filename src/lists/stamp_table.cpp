// The stamp table (see stamp_table.h).
#include "lists/stamp_table.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lists/filter_files.h"
#include "persistence/plugin_mutex.h"
#include "persistence/plugin_settings.h"
#include "platform/error.h"
#include "platform/file_stamp.h"
#include "platform/files.h"
#include "platform/sha256.h"
#include "platform/text.h"

namespace veloxa {
namespace {

constexpr char kStampMagic[8] = {'V', 'X', 'S', 'T', 'A', 'M', 'P', 'S'};
// Must change with the layout: DecodeStampTable refuses any other number, and the lists are then
// simply read again.
constexpr uint32_t kStampFormatVersion = 1;
// Bounds the count read from a file before memory is set aside for that many entries.
constexpr size_t kMaxStampedLists = 4096;

// Copies the value's memory as it stands, so T must be trivially copyable and its width is the
// field's width in the file.
template <typename T>
void Put(std::string* out, T value) {
  out->append(reinterpret_cast<const char*>(&value), sizeof(value));
}

// Moves `in` past the value only on success. The copy goes through memcpy because a field after a
// name of arbitrary length may lie unaligned.
template <typename T>
bool Take(std::string_view* in, T* value) {
  if (in->size() < sizeof(T)) return false;
  std::memcpy(value, in->data(), sizeof(T));
  in->remove_prefix(sizeof(T));
  return true;
}

}  // namespace

// With one list whose name takes 8 bytes, the table is 24 bytes of header, 4 + 8 + 40 + 32 = 84
// for the list and 32 for the checksum: 140 in all.
bool EncodeStampTable(const StampTable& table, std::string* out) {
  out->assign(kStampMagic, sizeof(kStampMagic));
  Put(out, kStampFormatVersion);
  Put(out, static_cast<uint32_t>(table.lists.size()));
  Put(out, table.stamped_at);
  for (const StampedList& stamped : table.lists) {
    const std::string name = platform::WideToUtf8(stamped.list.file_name);
    // Counts UTF-8 bytes, not characters, because the reader cuts the name out by this length.
    Put(out, static_cast<uint32_t>(name.size()));
    out->append(name);
    const platform::FileStamp& stamp = stamped.stamp;
    // DecodeStampTable takes the five fields in this same order; a change here needs the same
    // change there.
    for (const uint64_t field :
         {stamp.size, static_cast<uint64_t>(stamp.last_write), static_cast<uint64_t>(stamp.change),
          stamp.identity[0], stamp.identity[1]}) {
      Put(out, field);
    }
    out->append(reinterpret_cast<const char*>(stamped.list.digest.data()),
                stamped.list.digest.size());
  }
  platform::Sha256Digest sum{};
  if (platform::ComputeSha256(*out, &sum) != platform::kErrorSuccess) return false;
  out->append(reinterpret_cast<const char*>(sum.data()), sum.size());
  return true;
}

bool DecodeStampTable(std::string_view bytes, StampTable* table) {
  platform::Sha256Digest sum{};
  // At least 8 + 32 = 40 bytes, so the subtraction below cannot wrap around.
  if (bytes.size() < sizeof(kStampMagic) + sum.size() ||
      std::memcmp(bytes.data(), kStampMagic, sizeof(kStampMagic)) != 0) {
    return false;
  }
  // Still begins with the magic, which the checksum covers; it is dropped only after the
  // comparison.
  std::string_view content = bytes.substr(0, bytes.size() - sum.size());
  if (platform::ComputeSha256(content, &sum) != platform::kErrorSuccess ||
      std::memcmp(sum.data(), bytes.data() + content.size(), sum.size()) != 0) {
    return false;
  }
  content.remove_prefix(sizeof(kStampMagic));
  uint32_t version = 0;
  uint32_t count = 0;
  // The order of the tests follows the order of the fields, as each Take moves on to the next one.
  // From here on a failure may leave `table` partly filled, so callers must not use it after
  // false.
  if (!Take(&content, &version) || version != kStampFormatVersion || !Take(&content, &count) ||
      count > kMaxStampedLists || !Take(&content, &table->stamped_at)) {
    return false;
  }
  table->lists.assign(count, StampedList());
  for (StampedList& stamped : table->lists) {
    uint32_t name_size = 0;
    // A length beyond what is left must be refused here, since remove_prefix may not go past the
    // end.
    if (!Take(&content, &name_size) || name_size > content.size()) return false;
    stamped.list.file_name = platform::Utf8ToWide(std::string(content.substr(0, name_size)));
    content.remove_prefix(name_size);
    platform::FileStamp& stamp = stamped.stamp;
    uint64_t last_write = 0;
    uint64_t change = 0;
    if (!Take(&content, &stamp.size) || !Take(&content, &last_write) || !Take(&content, &change) ||
        !Take(&content, &stamp.identity[0]) || !Take(&content, &stamp.identity[1]) ||
        !Take(&content, &stamped.list.digest)) {
      return false;
    }
    stamp.last_write = static_cast<int64_t>(last_write);
    stamp.change = static_cast<int64_t>(change);
    // The size is stored once. ListLoad writes a table only when each stamp's size equals the
    // number of bytes read, so the stamp's size serves for both.
    stamped.list.size = stamp.size;
  }
  // Bytes left over after the last list make the table invalid.
  return content.empty();
}

// With `stamped_at` 1000 and `settle_time` 100, a latest time of 899 is settled and 900 is not.
// The later of the two times decides, and 0 for both counts as unknown.
bool IsSettled(const platform::FileStamp& stamp, int64_t stamped_at, int64_t settle_time) {
  const int64_t latest = std::max(stamp.last_write, stamp.change);
  return latest != 0 && latest < stamped_at - settle_time;
}

bool KeyFromStamps(CPluginSettings& settings, const std::vector<std::wstring>& file_names,
                   int64_t settle_time, CPluginFilter::CompiledKey* key) {
  std::string bytes;
  StampTable table;
  if (platform::ReadWholeFile(settings.GetDataPath(FilterFiles::kStampTableName), &bytes) !=
          platform::kErrorSuccess ||
      !DecodeStampTable(bytes, &table) || table.lists.size() != file_names.size()) {
    return false;
  }
  std::vector<FilterFiles::ListDigest> digests;
  digests.reserve(file_names.size());
  for (size_t i = 0; i < file_names.size(); ++i) {
    const StampedList& stamped = table.lists[i];
    platform::FileStamp stamp;
    // Names must agree position by position, so the same lists in another order miss the table.
    // The name is tested before it becomes part of a path; the personal file is exempt from that
    // test.
    if (stamped.list.file_name != file_names[i] ||
        (file_names[i] != FilterFiles::kPersonalFileName &&
         !FilterFiles::IsValidFileName(file_names[i])) ||
        platform::GetFileStamp(settings.GetDataPath(file_names[i]), &stamp) !=
            platform::kErrorSuccess ||
        stamp != stamped.stamp || !IsSettled(stamp, table.stamped_at, settle_time)) {
      return false;
    }
    // The recorded digest stands in for hashing the file, whose fresh stamp equals the recorded
    // one.
    digests.push_back(stamped.list);
  }
  return FilterFiles::ListsKey(digests, key);
}

void WriteStampTable(CPluginSettings& settings, const StampTable& table) {
  std::string bytes;
  CPluginMutex mutex(PLUGIN_MUTEX_FILTER_FILE + std::wstring(FilterFiles::kStampTableName),
                     PLUGIN_MUTEX_BASE_FILTER_FILE);
  const std::wstring path = settings.GetDataPath(FilterFiles::kStampTableName);
  // Without the mutex nothing is encoded or written, and the previous table stays.
  if (mutex.IsLocked() && EncodeStampTable(table, &bytes)) {
    platform::ReplaceFileContents(path, bytes);
  }
}

}  // namespace veloxa
