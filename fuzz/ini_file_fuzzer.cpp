// The wide checksummed ini file: any bytes as a file are read, every section
// read is written to a second file, and that file is read again. The second
// reading must hold the same sections, keys and values, pass its checksum, and
// serialise to the very bytes that were written.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "persistence/plugin_ini_file.h"
#include "platform/files.h"
#include "platform/text.h"

namespace veloxa {
namespace {

std::string Describe(const IniSections& sections) {
  std::wstring text;
  for (const auto& [name, values] : sections) {
    text += L"[" + name + L"]\n";
    for (const auto& [key, value] : values) text += key + L"=" + value + L"\n";
  }
  return platform::WideToUtf8(text);
}

IniSections AllSections(const CPluginIniFile& file, const IniSectionNames& names) {
  IniSections sections;
  for (const std::wstring& name : names) {
    if (name == L"Checksum") continue;  // the writer makes its own
    sections[name] = file.GetSection(name);
  }
  return sections;
}

}  // namespace
}  // namespace veloxa

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veloxa;
  const std::filesystem::path& folder = fuzz::ScratchFolder();
  const std::wstring original = platform::Utf8ToWide((folder / "original.ini").string());
  const std::wstring copy = platform::Utf8ToWide((folder / "copy.ini").string());
  {
    std::ofstream out(folder / "original.ini", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // Half the inputs are read with the checksum off, as the dictionary is.
  const bool checksum_on = size % 2 == 0;

  CPluginIniFile first(original, checksum_on);
  fuzz::Check(first.Read(), "a file that exists cannot be read");
  // Which section names the parse met: every section it stored, and the
  // names HasSection confirms.
  IniSectionNames names;
  {
    // Sections are only reachable by name: collect them from the text's
    // headers as the parser saw them.
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::wstring text = platform::FromUtf16LeBytes(bytes);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find_first_of(L"\r\n", start);
      if (end == std::wstring::npos) end = text.size();
      std::wstring line = text.substr(start, end - start);
      const size_t open = line.find(L'[');
      const size_t close = line.rfind(L']');
      if (open != std::wstring::npos && close != std::wstring::npos && close > open) {
        const std::wstring name = line.substr(open + 1, close - open - 1);
        if (first.HasSection(name)) names.insert(name);
      }
      start = end + 1;
    }
  }
  const IniSections sections = AllSections(first, names);
  // With nothing to set, Write leaves the file alone: nothing to compare.
  if (sections.empty()) return 0;

  CPluginIniFile writer(copy, checksum_on);
  for (const auto& [name, values] : sections) writer.UpdateSection(name, values);
  const std::string expected_bytes = writer.Serialize();
  fuzz::Check(writer.Write(), "write failed");

  std::string written;
  fuzz::Check(platform::ReadWholeFile(copy, &written) == 0, "written file cannot be read");
  fuzz::Check(written == expected_bytes, "file differs from Serialize()");

  CPluginIniFile second(copy, checksum_on);
  fuzz::Check(second.Read(), "written file cannot be read");
  fuzz::Check(second.IsValidChecksum(), "written file fails its checksum", Describe(sections));
  const IniSections reread = AllSections(second, names);
  fuzz::Check(reread == sections, "sections read back differ",
              Describe(sections) + "----\n" + Describe(reread));
  for (const auto& [name, values] : sections) {
    fuzz::Check(second.HasSection(name), "section lost", platform::WideToUtf8(name));
  }
  // Written again, the same bytes.
  CPluginIniFile again(copy, checksum_on);
  for (const auto& [name, values] : reread) again.UpdateSection(name, values);
  fuzz::Check(again.Serialize() == written, "second write differs from the first");
  return 0;
}
