// Filter files over real files in a fresh data folder: the default list and
// the personal file, reading under the filter file lock, and the reload that
// swaps the engine.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "filter/default_list.h"
#include "filter/list_text.h"
#include "filter/plugin_filter.h"
#include "lists/filter_files.h"
#include "lists/filter_files_fixture.h"
#include "persistence/plugin_settings.h"
#include "persistence/test_util.h"
#include "platform/error.h"
#include "platform/error_report.h"
#include "platform/files.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace veloxa {
namespace {

namespace fs = std::filesystem;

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
  reference.ParseFilterText(ListText(DefaultFilterList()), L"easylist.txt");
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

}  // namespace
}  // namespace veloxa
