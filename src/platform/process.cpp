/*
 * Joins a program name and its arguments into one Windows command line, and splits such a line
 * again. Joining quotes each piece on its own and puts one blank between them. Splitting walks the
 * line once with an index, treating the program's name by a simpler rule than the arguments after
 * it. Neither direction calls the system, so the code works the same on any platform.
 */
#include "platform/process.h"

#include <utility>

namespace veloxa::platform {
namespace {

// Quotes one argument so that CommandLineToArgvW gives it back unchanged:
// backslashes are doubled only where they precede a quote.
void AppendQuoted(std::wstring* line, const std::wstring& argument) {
  // An empty argument must take the quoted path: written bare it would vanish between two blanks.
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

std::vector<std::wstring> SplitCommandLine(const std::wstring& command_line) {
  std::vector<std::wstring> arguments;
  const auto is_blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
  size_t at = 0;
  const size_t end = command_line.size();
  // The program's name ends at its closing quote or at a blank, backslashes
  // and all.
  std::wstring program;
  if (at < end && command_line[at] == L'"') {
    ++at;
    while (at < end && command_line[at] != L'"') program.push_back(command_line[at++]);
    if (at < end) ++at;
  } else {
    while (at < end && !is_blank(command_line[at])) program.push_back(command_line[at++]);
  }
  // Pushed even when empty, so the result has at least one element.
  arguments.push_back(std::move(program));
  while (at < end && is_blank(command_line[at])) ++at;
  if (at == end) return arguments;

  std::wstring argument;
  size_t backslashes = 0;
  int quotes = 0;  // 1 inside a quoted part; counts a run of quotes there
  while (at < end) {
    const wchar_t c = command_line[at];
    if (is_blank(c) && quotes == 0) {
      arguments.push_back(std::move(argument));
      argument.clear();
      backslashes = 0;
      while (at < end && is_blank(command_line[at])) ++at;
      if (at == end) return arguments;
    } else if (c == L'\\') {
      argument.push_back(c);
      ++backslashes;
      ++at;
    } else if (c == L'"') {
      // The backslashes were already appended one by one; this takes back the surplus. Of three,
      // 3/2 + 3%2 = 2 go, leaving one before the literal quote.
      argument.resize(argument.size() - backslashes / 2 - backslashes % 2);
      if (backslashes % 2 == 0) {
        ++quotes;
      } else {
        argument.push_back(L'"');
      }
      backslashes = 0;
      ++at;
      // In "a""b" the quote after a raises the count to 2 and the next to 3, which appends a quote
      // and leaves the quoted part; the result is a"b.
      while (at < end && command_line[at] == L'"') {
        if (++quotes == 3) {
          argument.push_back(L'"');
          quotes = 0;
        }
        ++at;
      }
      if (quotes == 2) quotes = 0;
    } else {
      argument.push_back(c);
      backslashes = 0;
      ++at;
    }
  }
  // The end of the line also ends a quoted part that was never closed.
  arguments.push_back(std::move(argument));
  return arguments;
}

}  // namespace veloxa::platform
