// The 8-bit ini reader of the account server's answers, on any bytes.
//
// Parse fails exactly when a line (up to a line feed) is longer than the
// limit. Where the answer is plain text the wide reader understands alike
// (printable ASCII, blanks and tabs, lines ending in LF), both readers must
// find the same sections, keys and values and agree on the checksum; with the
// same seed, as a request's path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "persistence/plugin_ini_file.h"
#include "platform/text.h"

namespace veloxa {
namespace {

bool IsPlain(std::string_view text) {
  for (const char c : text) {
    if (c != '\n' && c != '\t' && (c < ' ' || c > '~')) return false;
  }
  return true;
}

bool HasLongLine(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end - start > CPluginIniFileA::kMaxLine) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace
}  // namespace veloxa

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veloxa;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::wstring seed = L"/user_manager.php";

  CPluginIniFileA answer;
  answer.SetInitialChecksumString(seed);
  const bool parsed = answer.Parse(text);
  fuzz::Check(parsed == !HasLongLine(text), "Parse result does not follow the line lengths");
  // A second parse of the same object starts afresh.
  fuzz::Check(answer.Parse(text) == parsed, "second parse differs");
  for (const char* name : {"Status", "User", "Filters", "Whitelist", "Update", "Dictionary"}) {
    answer.GetSection(name);
  }
  if (!parsed) return 0;
  if (!IsPlain(text)) return 0;

  CPluginIniFile wide(L"unused.ini", /*checksum_on=*/true);
  wide.SetInitialChecksumString(seed);
  wide.Parse(platform::AnsiToWide(text));
  fuzz::Check(wide.IsValidChecksum() == answer.IsValidChecksum(), "checksum verdicts differ");

  // Every header line names a section both readers met, with the same keys.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const size_t open = line.find('[');
    const size_t close = line.rfind(']');
    if (open == std::string_view::npos || close == std::string_view::npos || close <= open) {
      continue;
    }
    const std::string name(line.substr(open + 1, close - open - 1));
    const std::wstring wide_name = platform::AnsiToWide(name);
    fuzz::Check(answer.HasSection(name) == wide.HasSection(wide_name), "sections differ", name);
    const IniKeyValuesA values = answer.GetSection(name);
    const IniKeyValues wide_values = wide.GetSection(wide_name);
    fuzz::Check(values.size() == wide_values.size(), "key counts differ", name);
    for (const auto& [key, value] : values) {
      const auto found = wide_values.find(platform::AnsiToWide(key));
      fuzz::Check(found != wide_values.end(), "key missing from the wide reading", key);
      fuzz::Check(platform::WideToAnsi(found->second) == value, "values differ", key);
    }
  }
  return 0;
}
