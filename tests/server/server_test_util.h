// Set-up shared by the server tests: a fresh data folder with its settings and
// dictionary, and the reference account server on 127.0.0.1 named by
// VELOXA_ACCOUNT_SERVER.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "persistence/plugin_client.h"
#include "persistence/plugin_dictionary.h"
#include "persistence/plugin_settings.h"
#include "platform/error_report.h"
#include "platform/files.h"
#include "platform/text.h"
#include "server/process_services.h"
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

// The facts of this machine, as the tests' services report them.
inline CPluginClient* TestClient() {
  static CPluginClient* client = new CPluginClient;
  return client;
}

// The services of a test's browser process: its settings and dictionary (and
// the filter files its main thread downloads to), this machine's facts.
inline ProcessServices ServicesOver(CPluginSettings* settings, CPluginDictionary* dictionary,
                                    FilterFiles* filter_files = nullptr) {
  ProcessServices services;
  services.settings = settings;
  services.client = TestClient();
  services.dictionary = dictionary;
  services.filter_files = filter_files;
  return services;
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

  // The services over the fixture's settings and dictionary.
  ProcessServices Services() const { return ServicesOver(settings_.get(), dictionary_.get()); }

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
