// Set-up shared by the server tests: a fresh data folder with its settings and
// dictionary, and the reference account server on 127.0.0.1 named by
// VELOXA_ACCOUNT_SERVER.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "persistence/plugin_dictionary.h"
#include "persistence/plugin_settings.h"
#include "platform/error_report.h"
#include "platform/files.h"
#include "platform/text.h"
#include "support/account_server.h"
#include "support/test_support.h"

namespace veloxa::testing {

inline std::string Utf8(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

inline std::wstring Wide(const std::string& text) {
  return platform::Utf8ToWide(text);
}

// The bytes of a file, or "<missing>".
inline std::string FileBytes(const std::wstring& path) {
  std::string bytes;
  if (platform::ReadWholeFile(path, &bytes) != 0) return "<missing>";
  return bytes;
}

class AccountServerTest : public ::testing::Test {
 protected:
  AccountServerTest()
      : server_env_(L"VELOXA_ACCOUNT_SERVER", server_.Authority()),
        no_proxy_(L"no_proxy", L"127.0.0.1,localhost"),
        settings_(std::make_unique<CPluginSettings>()),
        dictionary_(std::make_unique<CPluginDictionary>(settings_.get())) {
    DrainErrors();
  }

  // A file of the data folder.
  std::wstring DataPath(const std::wstring& name) const { return settings_->GetDataPath(name); }

  // The address of a page of the account server, as a path and query for
  // ParseAccountRequest (the authority in front is checked and cut off).
  std::string PageTarget(const std::wstring& url) const {
    const std::wstring authority = server_.Authority();
    EXPECT_EQ(url.compare(0, authority.size(), authority), 0) << Utf8(url);
    return Utf8(url.substr(std::min(authority.size(), url.size())));
  }

  ScopedDataFolders folders_;
  AccountServer server_;
  ScopedEnvironment server_env_;
  ScopedEnvironment no_proxy_;
  std::unique_ptr<CPluginSettings> settings_;
  std::unique_ptr<CPluginDictionary> dictionary_;
};

}  // namespace veloxa::testing
