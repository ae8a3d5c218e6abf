// The fixtures of the filter file tests: a fresh data folder with its own
// settings, an engine manager and the filter files that feed it; for
// downloads, a real HTTP server on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "filter/filter_manager.h"
#include "filter/plugin_filter.h"
#include "lists/filter_files.h"
#include "persistence/plugin_settings.h"
#include "persistence/test_util.h"
#include "platform/text.h"
#include "support/http_server.h"
#include "support/test_support.h"

namespace veloxa {

using Pending = std::vector<std::pair<std::wstring, std::wstring>>;

inline std::string Narrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

// A small list in the filter syntax, with every kind of line end and a
// character outside ASCII (Windows-1252 0xE9).
inline constexpr char kSmallList[] =
    "[Adblock Plus 1.1]\r\n"
    "! Title: small list\r\n"
    "||ads.one.example^\n"
    "||ads.two.example^\r"
    "/caf\xe9-ad/\r\n"
    "##.small-banner";

class FilterFilesTest : public testing::FreshDataFolderTest {
 protected:
  FilterFilesTest() : settings_(std::make_unique<CPluginSettings>()) {
    // A fresh settings file subscribes the default list only.
    default_address_ = settings_->GetFilterUrlList().begin()->first;
  }

  void Subscribe(const std::vector<std::wstring>& addresses) {
    CPluginSettings::FilterUrlList lists;
    for (const std::wstring& address : addresses) lists[address] = 1;
    settings_->SetFilterUrlList(lists);
  }

  bool Blocked(const std::wstring& address) {
    return manager_.ShouldBlockUrl(address, CONTENT_TYPE_IMAGE, L"page.example");
  }

  FilterCounts Counts() {
    return manager_.WithFilter([](const CPluginFilter& filter) { return filter.GetCounts(); });
  }

  // The tab-shared counter as another process's tab thread reads it.
  int32_t TabFilterVersion() const {
    CPluginSettings other;
    EXPECT_TRUE(other.RefreshTab());
    return other.GetTabValue(SETTING_TAB_FILTER_VERSION);
  }

  // Names of the files in a folder.
  static std::vector<std::wstring> FilesIn(const std::wstring& folder) {
    std::vector<std::wstring> names;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(folder))) {
      names.push_back(entry.path().filename().wstring());
    }
    return names;
  }

  std::unique_ptr<CPluginSettings> settings_;
  CPluginFilterManager manager_;
  FilterFiles files_{&manager_, settings_.get()};
  std::wstring default_address_;
};

class FilterDownloadTest : public FilterFilesTest {
 protected:
  FilterDownloadTest() {
    settings_->IncrementTabCount();  // the first tab starts the counters at 1
  }

  std::wstring ClosedPortUrl(const std::wstring& path) const {
    return L"http://127.0.0.1:" + std::to_wstring(testing::ClosedLocalPort()) + path;
  }

  testing::LocalHttpServer server_;
};

}  // namespace veloxa
