// Client facts and the installation identifier, on the real machine.
#include "persistence/plugin_client.h"
#include "persistence/plugin_system.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "persistence/test_util.h"
#include "platform/process.h"
#include "platform/sha1.h"
#include "platform/system.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace veloxa {
namespace {

// True for an empty text as well, so a caller has to check the length separately.
bool IsLowerHex(const std::wstring& text) {
  for (const wchar_t c : text) {
    if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) return false;
  }
  return true;
}

std::string Narrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

// Each address becomes two-digit hex bytes joined by ":", and at most two addresses are used. The
// flag decides only whether a "-" stands between them.
TEST(ClientTest, MacIdFormat) {
  using Addresses = std::vector<std::vector<uint8_t>>;
  const std::vector<uint8_t> zero(6, 0);
  const std::vector<uint8_t> a = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0xfe};
  const std::vector<uint8_t> b = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  // A single byte, so no ":" appears in its text: the format does not depend on six-byte
  // addresses.
  const std::vector<uint8_t> c = {0xff};
  struct Case {
    const char* name;
    Addresses addresses;
    const wchar_t* separated;
    const wchar_t* joined;
  } const kCases[] = {
      {"none", {}, L"", L""},
      {"one", {a}, L"00:1a:2b:3c:4d:fe", L"00:1a:2b:3c:4d:fe"},
      {"two",
       {a, b},
       L"00:1a:2b:3c:4d:fe-02:00:00:00:00:01",
       L"00:1a:2b:3c:4d:fe02:00:00:00:00:01"},
      {"third is ignored",
       {a, b, c},
       L"00:1a:2b:3c:4d:fe-02:00:00:00:00:01",
       L"00:1a:2b:3c:4d:fe02:00:00:00:00:01"},
      // A loopback adapter's all-zero address does not take one of the two places.
      {"zeros skipped and not counted",
       {zero, a, zero, {}, c, b},
       L"00:1a:2b:3c:4d:fe-ff",
       L"00:1a:2b:3c:4d:feff"},
      {"only zeros", {zero, {}, {0}}, L"", L""},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    // In the row with zeros, the all-zero and empty addresses drop out first, leaving a, c, b. The
    // first two of these give "00:1a:2b:3c:4d:fe-ff", and b is the third and ignored.
    EXPECT_EQ(FormatMacId(test.addresses, true), test.separated);
    EXPECT_EQ(FormatMacId(test.addresses, false), test.joined);
  }
}

// The major version is the text before the first dot. Without a dot the whole text is kept, and an
// empty text stays empty.
TEST(ClientTest, BrowserMajorVersion) {
  struct Case {
    const wchar_t* version;
    const wchar_t* major;
  } const kCases[] = {
      {L"8.0.7601.17514", L"8"},
      {L"9.11.9600.18376", L"9"},
      {L"11.0.9600.19036", L"11"},
      {L"10", L"10"},
      {L"", L""},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(Narrow(test.version));
    EXPECT_EQ(BrowserMajorVersion(test.version), test.major);
  }
}

#ifndef _WIN32
// The POSIX build has no registry: the version text comes from the environment.
TEST(ClientTest, BrowserVersionFromEnvironment) {
  const std::wstring saved = platform::GetEnvironmentValue(L"VELOXA_BROWSER_VERSION");
  platform::SetEnvironmentValue(L"VELOXA_BROWSER_VERSION", L"8.0.7601.17514");
  const std::wstring version = CPluginClient().GetBrowserVer();
  // The environment belongs to the whole process, so the old value is put back before the check,
  // and later tests do not see this version.
  platform::SetEnvironmentValue(L"VELOXA_BROWSER_VERSION", saved);
  EXPECT_EQ(version, L"8");
}
#endif

TEST(ClientTest, MachineFactsArePresentAndReportNothing) {
  // Clears reports left by earlier code, so that the check at the end covers only the calls made
  // here.
  testing::DrainErrors();
  CPluginClient client;
  const std::wstring browser = client.GetBrowserVer();
  EXPECT_FALSE(browser.empty());
  EXPECT_EQ(browser.find_first_not_of(L"0123456789"), std::wstring::npos) << Narrow(browser);
  EXPECT_FALSE(CPluginClient::GetUserName().empty());
  const std::wstring computer = CPluginClient::GetComputerName();
  EXPECT_FALSE(computer.empty());
  EXPECT_LE(computer.size(), 15u);
  // rfind from position 0 can match only at the start, so this refuses the prefix "err " but not
  // the same letters further on.
  EXPECT_NE(computer.rfind(L"err ", 0), 0u) << Narrow(computer);
  const std::wstring language = CPluginSystem::GetBrowserLang();
  EXPECT_EQ(language.size(), 2u) << Narrow(language);

  // The two spellings of the adapter addresses differ only by the "-".
  const std::wstring separated = client.GetMacId(true);
  std::wstring joined = separated;
  // The guard is needed because erase throws when given npos, which is what find returns when
  // fewer than two addresses were used. Removing one "-" is enough, as two addresses have one
  // separator.
  if (joined.find(L'-') != std::wstring::npos) joined.erase(joined.find(L'-'), 1);
  EXPECT_EQ(client.GetMacId(false), joined);
  EXPECT_TRUE(testing::DrainErrors().empty());
}

// The identifier hashes the unseparated adapter addresses followed by the
// computer name, and shows the digest in lower-case hex.
TEST(ClientTest, PluginIdIsSha1OfAdaptersAndComputerName) {
  CPluginClient client;
  const std::wstring id = client.GetPluginId();
  ASSERT_EQ(id.size(), 40u) << Narrow(id);
  EXPECT_TRUE(IsLowerHex(id)) << Narrow(id);

  // Rebuilds the identifier independently of GetPluginId. The order and the narrow encoding both
  // matter, since SHA-1 works on bytes and any difference changes the whole digest.
  const std::string source =
      platform::WideToAnsi(client.GetMacId(false) + CPluginClient::GetComputerName());
  platform::Sha1Digest digest{};
  ASSERT_EQ(platform::ComputeSha1(source, &digest), 0u);
  std::wstring expected;
  for (const uint8_t byte : digest) {
    constexpr wchar_t kDigits[] = L"0123456789abcdef";
    // The high half of the byte comes first: 0x1a gives "1", then "a". The 20 bytes of the digest
    // make the 40 digits checked above.
    expected += kDigits[byte >> 4];
    expected += kDigits[byte & 0xF];
  }
  EXPECT_EQ(id, expected);
}

TEST(ClientTest, PluginIdIsStableAcrossCallsAndObjects) {
  CPluginClient* instance = CPluginClient::GetInstance();
  EXPECT_EQ(CPluginClient::GetInstance(), instance);
  const std::wstring id = instance->GetPluginId();
  EXPECT_EQ(instance->GetPluginId(), id);
  // A separate object has no result from the shared instance to return unless it is kept outside
  // the object, yet it has to give the same identifier.
  EXPECT_EQ(CPluginClient().GetPluginId(), id);
}

// A second browser process computes the identifier on its own; it must find
// the same one. The child gets the parent's identifier and answers 0 when its
// own matches.
VELOXA_TEST_CHILD(plugin_id) {
  const std::wstring id = CPluginClient::GetInstance()->GetPluginId();
  // The exit code is the only answer the parent reads. args.at throws if the parent passed no
  // identifier.
  return id == args.at(0) ? 0 : 1;
}

TEST(ClientTest, PluginIdIsTheSameInAnotherProcess) {
  const std::wstring id = CPluginClient::GetInstance()->GetPluginId();
  // Checked before the child starts, so that two empty identifiers cannot pass as a match.
  ASSERT_EQ(id.size(), 40u);
  platform::ChildProcess child;
  ASSERT_EQ(testing::StartChild("plugin_id", {id}, &child), 0u);
  // Neither of the child's two answers, so an exit code that was never filled in cannot look like
  // a match.
  uint32_t exit_code = 99;
  ASSERT_TRUE(child.Wait(60000, &exit_code));
  EXPECT_EQ(exit_code, 0u);
}

}  // namespace
}  // namespace veloxa
