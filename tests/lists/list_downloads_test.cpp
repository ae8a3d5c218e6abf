// Downloads of lists from a real HTTP server on 127.0.0.1 into a fresh data
// folder: the queue of missing lists, the replacement of a list only when its
// download is complete, and the list names from outside that are never used.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lists/filter_files.h"
#include "lists/filter_files_fixture.h"
#include "persistence/plugin_mutex.h"
#include "persistence/plugin_settings.h"
#include "persistence/test_util.h"
#include "platform/download.h"
#include "platform/error.h"
#include "platform/error_report.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"
#include "support/http_server.h"
#include "support/test_support.h"

namespace veloxa {
namespace {

namespace fs = std::filesystem;

TEST_F(FilterDownloadTest, QueuedListIsDownloadedAndRaisesFilterVersion) {
  server_.Serve("/lists/small.txt", {200, kSmallList});
  Subscribe({server_.Url("/lists/small.txt")});
  files_.ReloadFilters();
  ASSERT_EQ(files_.GetPendingDownloads(),
            (Pending{{L"small.txt", server_.Url("/lists/small.txt")}}));
  const int32_t tab_version = TabFilterVersion();
  ASSERT_GE(tab_version, 1);

  EXPECT_TRUE(files_.DownloadNextPendingFilter());

  EXPECT_EQ(testing::ReadBytes(DataPath(L"small.txt")), kSmallList);
  EXPECT_EQ(TabFilterVersion(), tab_version + 1);
  EXPECT_TRUE(files_.GetPendingDownloads().empty());
  EXPECT_TRUE(FilesIn(folders_.cache()).empty()) << "no temporary file left behind";
  EXPECT_FALSE(files_.DownloadNextPendingFilter()) << "nothing queued";
  EXPECT_TRUE(testing::DrainErrors().empty());

  // The tab threads reload on the raised counter and read the new list.
  EXPECT_FALSE(Blocked(L"http://ads.one.example/a.gif"));
  files_.ReloadFilters();
  EXPECT_TRUE(Blocked(L"http://ads.one.example/a.gif"));
}

TEST_F(FilterDownloadTest, FailedQueuedDownloadIsQueuedAgainByNextReload) {
  Subscribe({server_.Url("/lists/gone.txt")});
  files_.ReloadFilters();
  const int32_t tab_version = TabFilterVersion();

  EXPECT_FALSE(files_.DownloadNextPendingFilter());
  EXPECT_TRUE(files_.GetPendingDownloads().empty());
  EXPECT_EQ(TabFilterVersion(), tab_version);
  EXPECT_EQ(testing::DrainErrorKeys(), std::vector<std::wstring>{L"0902"});

  files_.ReloadFilters();
  EXPECT_EQ(files_.GetPendingDownloads(), (Pending{{L"gone.txt", server_.Url("/lists/gone.txt")}}));
}

TEST_F(FilterDownloadTest, DownloadReplacesListOnlyWhenComplete) {
  const std::string old_list = "||old.example^\r\n";
  const std::string new_list = "||new.example^\r\n";
  server_.Serve("/lists/list.txt", {200, new_list});
  server_.Serve("/lists/unsized.txt", {200, new_list, /*send_length=*/false});
  server_.Serve("/lists/gone.txt", {404, "not here"});
  server_.Serve("/lists/broken.txt", {500, "server error"});
  struct Case {
    const char* name;
    std::wstring address;
    bool replaced;
    uint32_t error;  // of the 0902 report when not replaced
  } const kCases[] = {
      {"complete", server_.Url("/lists/list.txt"), true, 0},
      {"no length: ends when the server closes", server_.Url("/lists/unsized.txt"), true, 0},
      {"not found", server_.Url("/lists/gone.txt"), false, platform::kDownloadResourceNotFound},
      {"server error", server_.Url("/lists/broken.txt"), false, platform::kDownloadFailure},
      {"refused connection", ClosedPortUrl(L"/lists/list.txt"), false, platform::kDownloadFailure},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    testing::WriteBytes(DataPath(L"list.txt"), old_list);
    testing::DrainErrors();

    EXPECT_EQ(FilterFiles::DownloadFilterFile(test.address, L"list.txt", settings_.get()),
              test.replaced);

    EXPECT_EQ(testing::ReadBytes(DataPath(L"list.txt")), test.replaced ? new_list : old_list);
    EXPECT_TRUE(FilesIn(folders_.cache()).empty()) << "no temporary file left behind";
    const std::vector<ErrorRecord> reports = testing::DrainErrors();
    if (test.replaced) {
      EXPECT_TRUE(reports.empty());
    } else {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(FormatErrorKey(reports[0].area, reports[0].code), L"0902");
      EXPECT_EQ(reports[0].error, test.error);
      EXPECT_EQ(reports[0].description, L"Filter::Unable to download file: list.txt");
    }
  }
}

TEST_F(FilterDownloadTest, ListNamesFromOutsideThatAreNotPlainFileNamesAreNeverUsed) {
  server_.Serve("/lists/evil.txt", {200, "||evil.example^\r\n"});
  Subscribe({server_.Url("/lists/..\\evil.txt"), server_.Url("/lists/NUL.txt"),
             server_.Url("/lists/"), server_.Url("/lists/good.txt")});
  std::vector<std::wstring> files_before = FilesIn(DataPath(L""));
  files_before.push_back(L"easylist_personal.txt");  // created by the reload
  std::sort(files_before.begin(), files_before.end());

  files_.ReloadFilters();

  EXPECT_EQ(files_.GetPendingDownloads(), (Pending{{L"good.txt", server_.Url("/lists/good.txt")}}));
  const std::vector<ErrorRecord> reports = testing::DrainErrors();
  ASSERT_EQ(reports.size(), 3u);
  for (const ErrorRecord& report : reports) {
    EXPECT_EQ(FormatErrorKey(report.area, report.code), L"0908");
    EXPECT_EQ(report.error, platform::kErrorInvalidName);
  }

  // Asked directly, the download refuses such a name before any request.
  for (const wchar_t* name : {L"..\\evil.txt", L"../evil.txt", L"con.txt"}) {
    SCOPED_TRACE(Narrow(name));
    EXPECT_FALSE(
        FilterFiles::DownloadFilterFile(server_.Url("/lists/evil.txt"), name, settings_.get()));
    EXPECT_EQ(testing::DrainErrorKeys(), std::vector<std::wstring>{L"0908"});
  }
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_FALSE(platform::FileExists(folders_.data_base() + platform::kPathSeparator + L"evil.txt"));
  std::vector<std::wstring> files_after = FilesIn(DataPath(L""));
  // The compiled form of the lists the reload read is the one new file.
  files_after.erase(std::remove_if(files_after.begin(), files_after.end(),
                                   [](const std::wstring& name) {
                                     return name.size() > 4 &&
                                            name.compare(name.size() - 4, 4, L".vxc") == 0;
                                   }),
                    files_after.end());
  std::sort(files_after.begin(), files_after.end());
  EXPECT_EQ(files_after, files_before);
}

// A list named after one of the module's own files of the data folder (or a
// companion of one, in any spelling Windows takes for it) replaced that file
// when it was downloaded: the settings, the whitelist, the personal filters.
TEST_F(FilterDownloadTest, ListsNamedAfterTheModulesOwnFilesAreRefused) {
  struct Case {
    const wchar_t* file_name;
    bool valid;
  } const kCases[] = {
      // The default list's name is a list's name like any other.
      {L"easylist.txt", true},
      {L"EasyList.TXT", true},
      {L"settings.txt", true},
      {L"my-settings.ini", true},
      {L"filters.txt", true},
      {L"filters-de.txt", true},
      {L"tmp.txt", true},
      {L"easylist_personal_extra.txt", true},
      {L"conin.txt", true},
      {L"clock.txt", true},
      {L"list~1.txt.gz", true},  // two dots: no short name
      {L"a~b~c~d~e.txt", true},  // nine characters before the dot: no short name
      {L"settings.ini", false},
      {L"SETTINGS.INI", false},
      {L"sett\u0131ngs.ini", false},  // dotless i, whose capital is I
      {L"\u017fettings.ini", false},  // long s, whose capital is S
      {L"settings.ini.tmp", false},
      {L"settings.ini.damaged", false},
      {L"settings_tab.ini", false},
      {L"settings_whitelist.ini", false},
      {L"Settings_Whitelist.INI", false},
      {L"dictionary_w.ini", false},
      {L"dictionary.ini", false},
      {L"easylist_personal.txt", false},
      {L"EASYLIST_PERSONAL.TXT", false},
      {L"easylist_personal.txt.bak", false},
      {L"filters.vxs", false},
      {L"filters.vxs.tmp", false},
      {L"filters-0123456789abcdef.vxc", false},
      {L"FILTERS-0123456789ABCDEF.VXC", false},
      {L"filters-0123456789abcdef.vxc.tmp", false},
      {L"easylist.txt.tmp", false},
      {L"list.TMP", false},
      {L"list.txt.damaged", false},
      {L"vx_1A2B.tmp", false},
      {L"EASYLI~1.TXT", false},
      {L"easyli~2.txt", false},
      {L"SETTIN~1.INI", false},
      {L"FILTER~1", false},
      {L"CONIN$", false},
      {L"conout$.txt", false},
      {L"CLOCK$", false},
      {L"COM\u00b9.txt", false},
      {L"lpt\u00b3", false},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(Narrow(test.file_name));
    EXPECT_EQ(FilterFiles::IsValidFileName(test.file_name), test.valid);
  }

  // Subscribed under such names, the lists are neither read nor queued.
  testing::WriteBytes(DataPath(L"easylist_personal.txt"), "||mine.example^\r\n");
  std::vector<std::wstring> refused;
  for (const Case& test : kCases) {
    if (!test.valid) refused.push_back(test.file_name);
  }
  std::vector<std::wstring> addresses;
  for (const std::wstring& name : refused) addresses.push_back(server_.Url("/lists/") + name);
  Subscribe(addresses);
  files_.ReloadFilters();
  EXPECT_TRUE(files_.GetPendingDownloads().empty());
  EXPECT_EQ(testing::DrainErrorKeys(), std::vector<std::wstring>(refused.size(), L"0908"));
  EXPECT_TRUE(Blocked(L"http://mine.example/a.gif")) << "the personal file is read as ever";

  // Asked directly, the download refuses them before any request.
  std::vector<std::pair<std::wstring, std::string>> before;
  for (const std::wstring& name : FilesIn(DataPath(L""))) {
    before.emplace_back(name, testing::ReadBytes(DataPath(name)));
  }
  server_.Serve("/lists/hostile.txt", {200, "||hostile.example^\r\n"});
  for (const std::wstring& name : refused) {
    SCOPED_TRACE(Narrow(name));
    EXPECT_FALSE(
        FilterFiles::DownloadFilterFile(server_.Url("/lists/hostile.txt"), name, settings_.get()));
    EXPECT_EQ(testing::DrainErrorKeys(), std::vector<std::wstring>{L"0908"});
  }
  EXPECT_TRUE(server_.Requests().empty());
  std::vector<std::pair<std::wstring, std::string>> after;
  for (const std::wstring& name : FilesIn(DataPath(L""))) {
    after.emplace_back(name, testing::ReadBytes(DataPath(name)));
  }
  EXPECT_EQ(after, before);
  EXPECT_TRUE(FilesIn(folders_.cache()).empty());
}

// The temporary file of a writer that ended midway (a compiled file's, of 8 MB,
// or a download's) stayed in the data folder or the cache folder for good.
TEST_F(FilterDownloadTest, DownloadGivesUpWhileFileIsLockedElsewhere) {
  server_.Serve("/lists/list.txt", {200, "||new.example^\r\n"});
  testing::WriteBytes(DataPath(L"list.txt"), "||old.example^\r\n");
  std::atomic<bool> held{false};
  std::atomic<bool> done{false};
  std::thread holder([&] {
    CPluginMutex mutex(std::wstring(PLUGIN_MUTEX_FILTER_FILE) + L"list.txt",
                       PLUGIN_MUTEX_BASE_FILTER_FILE);
    held = mutex.IsLocked();
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const bool replaced =
      FilterFiles::DownloadFilterFile(server_.Url("/lists/list.txt"), L"list.txt", settings_.get());
  done = true;
  holder.join();

  EXPECT_FALSE(replaced);
  EXPECT_EQ(testing::ReadBytes(DataPath(L"list.txt")), "||old.example^\r\n");
  EXPECT_TRUE(FilesIn(folders_.cache()).empty()) << "no temporary file left behind";
  EXPECT_EQ(testing::DrainErrorKeys(), std::vector<std::wstring>{L"1334"});  // mutex time-out
}

// The browser's cache folder may sit on another volume than the data folder:
// the download is then copied into place. Runs where the machine has such a
// folder (a RAM-backed /dev/shm beside a disk-backed temporary folder).
TEST_F(FilterDownloadTest, DownloadAcrossVolumesIsCopied) {
  testing::OtherVolumeFolder other_volume(DataPath(L""));
  if (other_volume.path().empty()) GTEST_SKIP() << other_volume.why();
  const std::wstring& cache = other_volume.path();

  const std::wstring saved_cache = platform::GetEnvironmentValue(L"VELOXA_CACHE_DIR");
  platform::SetEnvironmentValue(L"VELOXA_CACHE_DIR", cache);
  server_.Serve("/lists/small.txt", {200, kSmallList});
  testing::WriteBytes(DataPath(L"small.txt"), "||old.example^\r\n");
  testing::DrainErrors();
  const bool replaced = FilterFiles::DownloadFilterFile(server_.Url("/lists/small.txt"),
                                                        L"small.txt", settings_.get());
  platform::SetEnvironmentValue(L"VELOXA_CACHE_DIR", saved_cache);

  EXPECT_TRUE(replaced);
  EXPECT_EQ(testing::ReadBytes(DataPath(L"small.txt")), kSmallList);
  EXPECT_TRUE(fs::is_empty(fs::path(cache)));  // the temporary file was deleted
  EXPECT_TRUE(testing::DrainErrors().empty());
}

}  // namespace
}  // namespace veloxa
