/*
 * Checks what the machine reports about itself: browser version, language, user and computer
 * names, and adapter addresses. These differ from one machine to the next, so the tests that run
 * on both builds check the form of the answers. Exact values are expected where environment
 * variables or the build setting decide them, which is tested on the non-Windows build, with
 * ScopedEnvironment restoring the variables afterwards.
 */
#include "platform/machine.h"

#include <gtest/gtest.h>

#include <map>

#include "build_config.h"
#include "platform/system.h"
#include "platform/text.h"

namespace veloxa::platform {
namespace {

// Sets environment variables for its lifetime and restores them afterwards.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) SetEnvironmentValue(name, value);
  }
  // A copy would hold the same saved values and restore them a second time, at the end of its own
  // life.
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  // An empty value removes the variable.
  void Set(const std::wstring& name, const std::wstring& value) {
    // emplace keeps an entry that is already there, so the first saved value wins. The locale test
    // sets LANG 14 times through one object, and the destructor still restores the value from
    // before the first.
    saved_.emplace(name, GetEnvironmentValue(name));
    SetEnvironmentValue(name, value);
  }

 private:
  std::map<std::wstring, std::wstring> saved_;
};

// "9.11.9600.18376": numbers separated by single dots, at least two of them.
bool IsDottedVersion(const std::wstring& text) {
  // The empty text is ruled out first because front and back are undefined on it.
  if (text.empty() || text.front() == L'.' || text.back() == L'.') return false;
  // Refuses "9..11" for its empty part and "911" for having no dot.
  if (text.find(L"..") != std::wstring::npos || text.find(L'.') == std::wstring::npos) {
    return false;
  }
  for (const wchar_t c : text) {
    if (c != L'.' && (c < L'0' || c > L'9')) return false;
  }
  return true;
}

// Plain range checks keep the answer independent of the current locale, unlike the library's
// letter tests.
bool IsLowerAsciiWord(const std::wstring& text) {
  for (const wchar_t c : text) {
    if (c < L'a' || c > L'z') return false;
  }
  return !text.empty();
}

TEST(MachineTest, BrowserVersionIsDotted) {
  std::wstring version;
  BrowserVersionStep step{};
  ASSERT_EQ(GetBrowserVersionText(&version, &step), 0u);
  EXPECT_TRUE(IsDottedVersion(version)) << WideToUtf8(version);
}

#ifndef _WIN32
TEST(MachineTest, BrowserVersionFromEnvironmentElseBuildSetting) {
  BrowserVersionStep step{};
  std::wstring version;
  ScopedEnvironment environment;
  // Removes a value that the machine running the test may have set, so that the build setting has
  // to answer.
  environment.Set(L"VELOXA_BROWSER_VERSION", L"");
  ASSERT_EQ(GetBrowserVersionText(&version, &step), 0u);
  EXPECT_EQ(version, config::kSimulatedBrowserVersion);

  environment.Set(L"VELOXA_BROWSER_VERSION", L"8.0.7601.17514");
  ASSERT_EQ(GetBrowserVersionText(&version, &step), 0u);
  EXPECT_EQ(version, L"8.0.7601.17514");
}

// The first variable that is not empty decides, and its language part is put in lower case:
// "FR_fr.ISO-8859-1" gives "fr". In the last row LC_ALL is "C", which counts as a choice, so
// "de_DE" in LANG is not used and the answer is "en".
TEST(MachineTest, LanguageFromLocaleVariables) {
  struct Case {
    const wchar_t* lc_all;
    const wchar_t* lc_messages;
    const wchar_t* lang;
    const wchar_t* expected;
  } const kCases[] = {
      {L"", L"", L"de_DE.UTF-8", L"de"},
      {L"", L"", L"pt_BR", L"pt"},
      {L"", L"", L"fr", L"fr"},
      {L"", L"", L"sr_RS@latin", L"sr"},
      {L"", L"", L"FR_fr.ISO-8859-1", L"fr"},
      {L"", L"", L"fil_PH.UTF-8", L"fil"},  // no two-letter code exists
      {L"", L"", L"C", L"en"},
      {L"", L"", L"C.UTF-8", L"en"},
      {L"", L"", L"POSIX", L"en"},
      {L"", L"", L"", L"en"},
      {L"", L"", L"1234", L"en"},
      {L"", L"it_IT", L"de_DE", L"it"},             // LC_MESSAGES before LANG
      {L"ja_JP.eucJP", L"it_IT", L"de_DE", L"ja"},  // LC_ALL before both
      {L"C", L"", L"de_DE", L"en"},
  };
  ScopedEnvironment environment;
  for (const Case& c : kCases) {
    SCOPED_TRACE(WideToUtf8(std::wstring(c.lc_all) + L"|" + c.lc_messages + L"|" + c.lang));
    // All three variables are set for every row, so neither the previous row nor the machine's own
    // locale shows through.
    environment.Set(L"LC_ALL", c.lc_all);
    environment.Set(L"LC_MESSAGES", c.lc_messages);
    environment.Set(L"LANG", c.lang);
    std::wstring language;
    ASSERT_EQ(GetUserLanguage(&language), 0u);
    EXPECT_EQ(language, c.expected);
  }
}
#endif

TEST(MachineTest, UserAndComputerNames) {
  std::wstring user;
  ASSERT_EQ(GetLogonUserName(&user), 0u);
  EXPECT_FALSE(user.empty());

  std::wstring computer;
  ASSERT_EQ(GetNetBiosComputerName(&computer), 0u);
  EXPECT_FALSE(computer.empty());
  // A NetBIOS computer name has at most 15 characters.
  EXPECT_LE(computer.size(), 15u) << WideToUtf8(computer);
  EXPECT_EQ(computer.find(L'.'), std::wstring::npos) << WideToUtf8(computer);
  for (const wchar_t c : computer) EXPECT_FALSE(c >= L'a' && c <= L'z') << WideToUtf8(computer);
}

TEST(MachineTest, LanguageIsLowerCaseIsoName) {
  std::wstring language;
  ASSERT_EQ(GetUserLanguage(&language), 0u);
  EXPECT_TRUE(IsLowerAsciiWord(language)) << WideToUtf8(language);
  // Three letters are allowed for languages without a two-letter code, such as "fil".
  EXPECT_GE(language.size(), 2u);
  EXPECT_LE(language.size(), 3u);
}

TEST(MachineTest, AdapterAddresses) {
  // The made-up entry shows whether the call replaces the list. If it appended, this entry would
  // pass the size check but make the comparison with the second, initially empty list fail.
  std::vector<std::vector<uint8_t>> addresses = {{1, 2, 3}};
  ASSERT_EQ(GetAdapterHardwareAddresses(&addresses), 0u);
  // Both systems keep at most eight address bytes per adapter.
  for (const auto& address : addresses) EXPECT_LE(address.size(), 8u);
  std::vector<std::vector<uint8_t>> again;
  ASSERT_EQ(GetAdapterHardwareAddresses(&again), 0u);
  EXPECT_EQ(again, addresses) << "the order is the system's, the same on every call";
}

}  // namespace
}  // namespace veloxa::platform
