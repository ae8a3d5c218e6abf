#include "platform/process.h"

namespace veloxa::platform {
namespace {

// Quotes one argument so that CommandLineToArgvW gives it back unchanged:
// backslashes are doubled only where they precede a quote.
void AppendQuoted(std::wstring* line, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    *line += argument;
    return;
  }
  line->push_back(L'"');
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      line->append(backslashes * 2 + 1, L'\\');
    else
      line->append(backslashes, L'\\');
    backslashes = 0;
    line->push_back(c);
  }
  line->append(backslashes * 2, L'\\');
  line->push_back(L'"');
}

}  // namespace

std::wstring BuildCommandLine(const std::wstring& program,
                              const std::vector<std::wstring>& arguments) {
  std::wstring line;
  AppendQuoted(&line, program);
  for (const std::wstring& argument : arguments) {
    line.push_back(L' ');
    AppendQuoted(&line, argument);
  }
  return line;
}

}  // namespace veloxa::platform
