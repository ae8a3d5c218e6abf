// Filter files over real files in a fresh data folder: the default list and
// the personal file, reading under the filter file lock, downloads from a real
// HTTP server on 127.0.0.1, and the reload that swaps the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "filter/default_list.h"
#include "filter/filter_manager.h"
#include "filter/plugin_filter.h"
#include "lists/filter_files.h"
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

using Pending = std::vector<std::pair<std::wstring, std::wstring>>;

std::string Narrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

// The lines of 8-bit text that ends every line with "\r\n"; empty when a line
// lacks its "\r\n".
std::vector<std::string> CrLfLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t end = text.find("\r\n", begin);
    if (end == std::string::npos) return {};
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 2;
  }
  return lines;
}

// Store sizes of an engine, comparable with ==.
std::vector<size_t> Sizes(const FilterCounts& counts) {
  return {counts.primary[0],   counts.primary[1],         counts.secondary[0],
          counts.secondary[1], counts.unkeyed[0],         counts.unkeyed[1],
          counts.hide_id,      counts.hide_class,         counts.hide_tag,
          counts.hide_domains, counts.hide_domain_filters};
}

// A small list in the filter syntax, with every kind of line end and a
// character outside ASCII (Windows-1252 0xE9).
constexpr char kSmallList[] =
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
    for (const auto& entry : fs::directory_iterator(fs::path(folder))) {
      names.push_back(entry.path().filename().wstring());
    }
    return names;
  }

  std::unique_ptr<CPluginSettings> settings_;
  CPluginFilterManager manager_;
  FilterFiles files_{&manager_, settings_.get()};
  std::wstring default_address_;
};

TEST_F(FilterFilesTest, FirstStartInMainProcessWritesAndLoadsDefaultAndPersonalFiles) {
  // An older version recorded for the default list is set back to 1.
  settings_->SetFilterUrlList({{default_address_, 3}});
  ASSERT_TRUE(settings_->Write());
  settings_->SetMainProcessId();

  files_.ReloadFilters();

  const std::string list = testing::ReadBytes(DataPath(L"easylist.txt"));
  EXPECT_EQ(list, DefaultFilterList());
  const std::vector<std::string> list_lines = CrLfLines(list);
  ASSERT_FALSE(list_lines.empty()) << "every line ends in \\r\\n";
  EXPECT_EQ(list_lines[0], "[Adblock Plus 1.1]");
  EXPECT_EQ(CPluginSettings().GetFilterUrlList(),
            (CPluginSettings::FilterUrlList{{default_address_, 1}}));

  const std::vector<std::string> personal =
      CrLfLines(testing::ReadBytes(DataPath(L"easylist_personal.txt")));
  ASSERT_EQ(personal.size(), 13u);
  EXPECT_EQ(personal[0], "[Veloxa - personal filters]");
  EXPECT_EQ(personal[10], "! File encoding: ANSI");
  EXPECT_EQ(personal[12], "!-------------------------Ad blocking rules--------------------------!");
  for (size_t i = 1; i < personal.size(); ++i) EXPECT_EQ(personal[i].substr(0, 1), "!") << i;

  // The engine holds the whole built-in list (the new personal file holds
  // only comments).
  CPluginFilter reference;
  reference.ParseFilterText(platform::AnsiToWide(DefaultFilterList()), L"easylist.txt");
  EXPECT_EQ(Sizes(Counts()), Sizes(reference.GetCounts()));
  EXPECT_GT(Counts().primary[CPluginFilter::kBlocking], 1000u);
  EXPECT_TRUE(files_.GetPendingDownloads().empty());
  EXPECT_TRUE(testing::DrainErrors().empty());

  // The user's filters are read by the next reload; a deleted personal file
  // is created again.
  testing::WriteBytes(
      DataPath(L"easylist_personal.txt"),
      testing::ReadBytes(DataPath(L"easylist_personal.txt")) + "||personal-choice.example^\r\n");
  EXPECT_FALSE(Blocked(L"http://personal-choice.example/a.gif"));
  files_.ReloadFilters();
  EXPECT_TRUE(Blocked(L"http://personal-choice.example/a.gif"));

  ASSERT_EQ(platform::RemoveFile(DataPath(L"easylist_personal.txt")), 0u);
  files_.ReloadFilters();
  EXPECT_FALSE(Blocked(L"http://personal-choice.example/b.gif"));
  EXPECT_EQ(CrLfLines(testing::ReadBytes(DataPath(L"easylist_personal.txt"))), personal);
  EXPECT_EQ(testing::ReadBytes(DataPath(L"easylist.txt")), list);
  EXPECT_TRUE(testing::DrainErrors().empty());
}

TEST_F(FilterFilesTest, MainProcessKeepsExistingDefaultList) {
  testing::WriteBytes(DataPath(L"easylist.txt"), kSmallList);
  settings_->SetFilterUrlList({{default_address_, 4}});
  settings_->SetMainProcessId();

  files_.ReloadFilters();

  EXPECT_EQ(testing::ReadBytes(DataPath(L"easylist.txt")), kSmallList);
  EXPECT_EQ(settings_->GetFilterUrlList().at(default_address_), 4);
  EXPECT_TRUE(Blocked(L"http://ads.two.example/x.gif"));
  EXPECT_TRUE(testing::DrainErrors().empty());
}

TEST_F(FilterFilesTest, OtherProcessQueuesMissingListInsteadOfWritingIt) {
  files_.ReloadFilters();
  files_.ReloadFilters();  // queued once only

  EXPECT_FALSE(platform::FileExists(DataPath(L"easylist.txt")));
  EXPECT_EQ(files_.GetPendingDownloads(), (Pending{{L"easylist.txt", default_address_}}));
  EXPECT_TRUE(platform::FileExists(DataPath(L"easylist_personal.txt")));
  EXPECT_EQ(Counts().primary[CPluginFilter::kBlocking], 0u);
  EXPECT_TRUE(testing::DrainErrors().empty());
}

TEST_F(FilterFilesTest, EveryKindOfLineEndAndAnsiTextIsRead) {
  testing::WriteBytes(DataPath(L"small.txt"), kSmallList);
  Subscribe({L"http://lists.example/small.txt"});

  files_.ReloadFilters();

  EXPECT_TRUE(Blocked(L"http://ads.one.example/a.gif"));
  EXPECT_TRUE(Blocked(L"http://ads.two.example/a.gif"));
  EXPECT_TRUE(Blocked(L"http://other.example/caf\u00e9-ad/a.gif"));
  EXPECT_FALSE(Blocked(L"http://other.example/cafe-ad/a.gif"));
  EXPECT_EQ(Counts().hide_class, 1u);
}

// A zero byte ended the conversion of the text read so far, so the filters
// after it were lost. Zero bytes are dropped: they are no part of a line.
TEST_F(FilterFilesTest, ZeroByteDoesNotEndTheList) {
  const char kBytes[] = "||before.example^\r\n\0\r\n||mid\0dle.example^\r\n||after.example^\r\n";
  testing::WriteBytes(DataPath(L"zero.txt"), std::string(kBytes, sizeof kBytes - 1));
  Subscribe({L"http://lists.example/zero.txt"});
  files_.ReloadFilters();
  EXPECT_TRUE(Blocked(L"http://before.example/a.gif"));
  EXPECT_TRUE(Blocked(L"http://middle.example/a.gif"));
  EXPECT_TRUE(Blocked(L"http://after.example/a.gif"));
}

TEST_F(FilterFilesTest, FileHeldOpenByAnotherOpenerIsReportedAndOtherListsLoad) {
  testing::WriteBytes(DataPath(L"held.txt"), "||held.example^\r\n");
  testing::WriteBytes(DataPath(L"free.txt"), "||free.example^\r\n");
  Subscribe({L"http://lists.example/held.txt", L"http://lists.example/free.txt"});
  platform::ExclusiveFile holder;
  ASSERT_EQ(holder.Open(DataPath(L"held.txt"), platform::ExclusiveFile::Access::kRead), 0u);

  files_.ReloadFilters();
  holder.Close();

  EXPECT_FALSE(Blocked(L"http://held.example/a.gif"));
  EXPECT_TRUE(Blocked(L"http://free.example/a.gif"));
  EXPECT_TRUE(files_.GetPendingDownloads().empty()) << "an existing file is not downloaded";
  const std::vector<ErrorRecord> reports = testing::DrainErrors();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(FormatErrorKey(reports[0].area, reports[0].code), L"0903");
  EXPECT_EQ(reports[0].error, platform::kErrorSharingViolation);
  EXPECT_EQ(reports[0].description, L"Filter::ParseFilters - Open file:held.txt");

  files_.ReloadFilters();
  EXPECT_TRUE(Blocked(L"http://held.example/b.gif"));
}

TEST_F(FilterFilesTest, DefaultListHeldOpenIsReportedAsNotCreated) {
  testing::WriteBytes(DataPath(L"easylist.txt"), kSmallList);
  platform::ExclusiveFile holder;
  ASSERT_EQ(holder.Open(DataPath(L"easylist.txt"), platform::ExclusiveFile::Access::kRead), 0u);

  FilterFiles::Create(settings_.get());
  holder.Close();

  EXPECT_EQ(testing::ReadBytes(DataPath(L"easylist.txt")), kSmallList);
  const std::vector<ErrorRecord> reports = testing::DrainErrors();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(FormatErrorKey(reports[0].area, reports[0].code), L"0901");
  EXPECT_EQ(reports[0].error, platform::kErrorSharingViolation);
}

// Every name Windows takes as a file directly inside the data folder is
// accepted ("+" in combined lists such as easylistgermany+easylist.txt was once
// refused); separators, drive colons, wildcards, control characters, trailing
// dots and blanks and device names never are.
TEST(FilterFileNameTest, NamesThatStayInsideTheDataFolderAreAccepted) {
  struct Case {
    const wchar_t* address;
    const wchar_t* file_name;
    bool valid;
  } const kCases[] = {
      {L"http://lists.example/download/easylist.txt", L"easylist.txt", true},
      {L"http://lists.example/My-List_2.TXT", L"My-List_2.TXT", true},
      {L"easylist.txt", L"easylist.txt", true},
      {L"http://lists.example/console.txt", L"console.txt", true},
      {L"http://lists.example/com10.txt", L"com10.txt", true},
      {L"http://lists.example/.hidden", L".hidden", true},
      {L"http://lists.example/easylistgermany+easylist.txt", L"easylistgermany+easylist.txt", true},
      {L"http://lists.example/my list (1).txt", L"my list (1).txt", true},
      {L"http://lists.example/liste_fran\u00e7aise.txt", L"liste_fran\u00e7aise.txt", true},
      {L"http://lists.example/a,b;c=d&e'f~g%20.txt", L"a,b;c=d&e'f~g%20.txt", true},
      {L"http://lists.example/lists/", L"", false},
      {L"http://lists.example/.", L".", false},
      {L"http://lists.example/..", L"..", false},
      {L"http://lists.example/list.", L"list.", false},
      {L"http://lists.example/..\\..\\evil.txt", L"..\\..\\evil.txt", false},
      {L"http://lists.example/C:evil.txt", L"C:evil.txt", false},
      {L"http://lists.example/list.txt?x=1", L"list.txt?x=1", false},
      {L"http://lists.example/list.txt ", L"list.txt ", false},
      {L"http://lists.example/a*b.txt", L"a*b.txt", false},
      {L"http://lists.example/a|b.txt", L"a|b.txt", false},
      {L"http://lists.example/a<b>.txt", L"a<b>.txt", false},
      {L"http://lists.example/a\"b.txt", L"a\"b.txt", false},
      {L"http://lists.example/tab\there.txt", L"tab\there.txt", false},
      {L"http://lists.example/CON .txt", L"CON .txt", false},
      {L"http://lists.example/CON", L"CON", false},
      {L"http://lists.example/nul.txt", L"nul.txt", false},
      {L"http://lists.example/Aux.list.txt", L"Aux.list.txt", false},
      {L"http://lists.example/prn", L"prn", false},
      {L"http://lists.example/COM1.txt", L"COM1.txt", false},
      {L"http://lists.example/lpt9", L"lpt9", false},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(Narrow(test.address));
    EXPECT_EQ(FilterFiles::GetFileName(test.address), test.file_name);
    EXPECT_EQ(FilterFiles::IsValidFileName(test.file_name), test.valid);
  }
  EXPECT_FALSE(FilterFiles::IsValidFileName(L"lists/easylist.txt"));
  EXPECT_FALSE(FilterFiles::IsValidFileName(L"new\nline.txt"));
  EXPECT_TRUE(FilterFiles::IsValidFileName(std::wstring(200, L'a')));
  EXPECT_FALSE(FilterFiles::IsValidFileName(std::wstring(201, L'a')));
}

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
TEST_F(FilterFilesTest, StaleTemporaryFilesOfOursGoAtTheMainProcessReload) {
  Subscribe({L"http://lists.example/small.txt"});
  settings_->SetMainProcessId();
  struct Case {
    bool in_cache;
    const wchar_t* name;
    int hours_old;
    bool removed;
  } const kCases[] = {
      {false, L"filters-0123456789abcdef.vxc.tmp", 48, true},
      {false, L"filters.vxs.tmp", 48, true},
      {false, L"small.txt.tmp", 48, true},  // a list's copy from another volume
      {false, L"filters-fedcba9876543210.vxc.tmp", 0, false},
      {false, L"filters-0011223344556677.vxc.tmp", 23, false},
      {false, L"dictionary_w.ini.tmp", 48, false},  // not a filter file's
      {false, L"other.txt.tmp", 48, false},         // not a subscribed list's
      {true, L"vx_1A2B.tmp", 48, true},
      {true, L"vxd3c.TMP", 48, true},
      {true, L"VX_FFFF.TMP", 48, true},
      {true, L"vx_2B3C.tmp", 0, false},
      {true, L"vx_4D5E.tmp", 23, false},
      {true, L"vx_notes.tmp", 48, false},
      {true, L"vx_12345.tmp", 48, false},
      {true, L"veloxa.msi", 48, false},
      {true, L"other.tmp", 48, false},
  };
  const auto now = fs::file_time_type::clock::now();
  const auto path_of = [&](const Case& test) {
    return test.in_cache ? folders_.cache() + platform::kPathSeparator + test.name
                         : DataPath(test.name);
  };
  for (const Case& test : kCases) {
    testing::WriteBytes(path_of(test), "left behind");
    fs::last_write_time(fs::path(path_of(test)), now - std::chrono::hours(test.hours_old));
  }
#ifndef _WIN32
  // The cache folder is shared with other programs: a name that is no UTF-8
  // text is passed over (its wide form cannot be had).
  const fs::path foreign = fs::path(Narrow(folders_.cache())) / "foreign-\xff.tmp";
  testing::WriteBytes(folders_.cache() + L"/placeholder", "");
  fs::rename(fs::path(Narrow(folders_.cache() + L"/placeholder")), foreign);
#endif

  files_.ReloadFilters();

  for (const Case& test : kCases) {
    SCOPED_TRACE(Narrow(test.name));
    EXPECT_EQ(platform::FileExists(path_of(test)), !test.removed);
  }
}

// While another thread of any process works on the file, a download gives up
// after the mutex's time-out and leaves both files as they were.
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
