// The compiled form of the loaded lists in the data folder: written by the
// first load, mapped by the next ones, rebuilt when it is damaged, foreign or
// stale, and built once when two processes load at the same time.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "filter/filter_manager.h"
#include "filter/plugin_filter.h"
#include "lists/filter_files.h"
#include "persistence/plugin_settings.h"
#include "persistence/test_util.h"
#include "platform/files.h"
#include "platform/mapped_file.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace veloxa {
namespace {

namespace fs = std::filesystem;

constexpr char kList[] =
    "[Adblock Plus 1.1]\r\n"
    "||ads.example^\r\n"
    "@@||ads.example/ok^\r\n"
    "/banner/*$image\r\n"
    "##.banner\r\n"
    "example.com##div#top\r\n";

const FilterFiles::FileList kFiles = {{L"easylist.txt", L"http://lists.example/easylist.txt"}};

// The compiled files of a data folder.
std::vector<std::wstring> CompiledFiles(const std::wstring& folder) {
  std::vector<std::wstring> names;
  for (const auto& entry : fs::directory_iterator(fs::path(folder))) {
    const std::wstring name = entry.path().filename().wstring();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, L".vxc") == 0) names.push_back(name);
  }
  return names;
}

class FakeElement : public DomElement {
 public:
  FakeElement(std::wstring id, std::wstring classes)
      : id_(std::move(id)), classes_(std::move(classes)) {}
  std::wstring GetId() override { return id_; }
  std::wstring GetClassName() override { return classes_; }
  std::wstring GetStyleText() override { return std::wstring(); }
  AttributeValue GetAttribute(const std::wstring&) override { return std::monostate(); }

 private:
  std::wstring id_;
  std::wstring classes_;
};

// The answers of an engine loaded from kList.
void ExpectListAnswers(const CPluginFilter& filter) {
  EXPECT_TRUE(filter.ShouldBlock(L"http://ads.example/x.gif", CONTENT_TYPE_IMAGE, L"a.com"));
  EXPECT_FALSE(filter.ShouldBlock(L"http://ads.example/ok/x.gif", CONTENT_TYPE_IMAGE, L"a.com"));
  EXPECT_TRUE(filter.ShouldBlock(L"http://b.com/banner/1.png", CONTENT_TYPE_IMAGE, L"a.com"));
  EXPECT_FALSE(filter.ShouldBlock(L"http://b.com/banner/1.js", CONTENT_TYPE_SCRIPT, L"a.com"));
  FakeElement banner(L"", L"x banner");
  EXPECT_TRUE(filter.IsElementHidden(L"span", banner, L"a.com"));
  FakeElement top(L"top", L"");
  EXPECT_TRUE(filter.IsElementHidden(L"div", top, L"example.com"));
  EXPECT_FALSE(filter.IsElementHidden(L"div", top, L"example.org"));
}

class CompiledFiltersTest : public testing::FreshDataFolderTest {
 protected:
  CompiledFiltersTest() : settings_(std::make_unique<CPluginSettings>()) {
    platform::MakeFolder(settings_->GetDataPath());
    EXPECT_EQ(platform::WriteWholeFile(settings_->GetDataPath(L"easylist.txt"), kList), 0u);
    // The personal file is one of the lists; made here, so that the first
    // load does not change what the next ones read.
    EXPECT_EQ(platform::WriteWholeFile(settings_->GetDataPath(L"easylist_personal.txt"),
                                       "! personal\r\n"),
              0u);
  }

  std::unique_ptr<CPluginFilter> Load() { return files_.LoadFilterFiles(kFiles); }

  // A load by another process that trusts a list's stamp as soon as the
  // list's times lie before the moment the stamp was taken (`settle_time` 0)
  // or, by default, only a while after.
  std::unique_ptr<CPluginFilter> LoadElsewhere(
      FilterFiles::LoadSteps* steps, int64_t settle_time = FilterFiles::kStampSettleTime) {
    FilterFiles other(&manager_, settings_.get());
    other.SetStampSettleTime(settle_time);
    return other.LoadFilterFiles(kFiles, steps);
  }

  void SetListTime(fs::file_time_type time) {
    fs::last_write_time(fs::path(settings_->GetDataPath(L"easylist.txt")), time);
  }

  std::wstring OnlyCompiledFile() {
    const std::vector<std::wstring> names = CompiledFiles(settings_->GetDataPath());
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? std::wstring() : settings_->GetDataPath(names[0]);
  }

  std::string Bytes(const std::wstring& path) {
    std::string bytes;
    EXPECT_EQ(platform::ReadWholeFile(path, &bytes), 0u);
    return bytes;
  }

  std::unique_ptr<CPluginSettings> settings_;
  CPluginFilterManager manager_;
  FilterFiles files_{&manager_, settings_.get()};
};

TEST_F(CompiledFiltersTest, FirstLoadWritesTheCompiledFormAndTheNextMapsIt) {
  const std::unique_ptr<CPluginFilter> first = Load();
  ASSERT_TRUE(first->IsCompiled());
  ExpectListAnswers(*first);
  const std::wstring path = OnlyCompiledFile();
  const std::string written = Bytes(path);

  // Another load (another process) maps the same file and writes nothing.
  FilterFiles other(&manager_, settings_.get());
  const std::unique_ptr<CPluginFilter> second = other.LoadFilterFiles(kFiles);
  ASSERT_TRUE(second->IsCompiled());
  ExpectListAnswers(*second);
  EXPECT_EQ(Bytes(path), written);
  EXPECT_FALSE(platform::FileExists(path + L".tmp"));
}

TEST_F(CompiledFiltersTest, DamagedForeignOrStaleCompiledFilesAreIgnoredAndRebuilt) {
  const std::string good = Bytes((Load(), OnlyCompiledFile()));
  // Compiled from other lists, and copied under this name.
  CPluginFilter other_lists;
  other_lists.ParseFilterText(L"||ads.example^\r\n", L"easylist.txt");
  const std::string stale = other_lists.Compile(CPluginFilter::CompiledKey{});
  std::string flipped = good;
  flipped[good.size() / 3] ^= 0x04;
  std::string version = good;
  version[8] ^= 0x02;  // the format version follows the 8-byte magic
  struct Case {
    const char* name;
    std::string bytes;
  } const kCases[] = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"bit flipped", flipped},
      {"foreign format version", version},
      {"stale (other lists)", stale},
      {"empty", std::string()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::wstring path = OnlyCompiledFile();
    ASSERT_EQ(platform::WriteWholeFile(path, c.bytes), 0u);
    const std::unique_ptr<CPluginFilter> filter = Load();
    EXPECT_TRUE(filter->IsCompiled());
    ExpectListAnswers(*filter);
    EXPECT_TRUE(Bytes(path) == good) << "rebuilt as it was first written";
  }
}

TEST_F(CompiledFiltersTest, ChangedListsBuildANewCompiledFileAndTheStaleOneGoes) {
  std::unique_ptr<CPluginFilter> first = Load();
  const std::wstring before = OnlyCompiledFile();
  // A download replaced the list: one byte more is another list.
  ASSERT_EQ(platform::WriteWholeFile(settings_->GetDataPath(L"easylist.txt"),
                                     std::string(kList) + "||more.example^\r\n"),
            0u);
  const std::unique_ptr<CPluginFilter> second = Load();
  ASSERT_TRUE(second->IsCompiled());
  EXPECT_TRUE(second->ShouldBlock(L"http://more.example/x", CONTENT_TYPE_IMAGE, L"a.com"));
  ExpectListAnswers(*second);
  // The old engine still answers from its mapping, whatever became of its file.
  EXPECT_FALSE(first->ShouldBlock(L"http://more.example/x", CONTENT_TYPE_IMAGE, L"a.com"));
  ExpectListAnswers(*first);

  // Once nobody maps it, the next load removes the stale file.
  first.reset();
  const std::unique_ptr<CPluginFilter> third = Load();
  ASSERT_TRUE(third->IsCompiled());
  const std::wstring after = OnlyCompiledFile();
  EXPECT_NE(after, before);
  EXPECT_FALSE(platform::FileExists(before));
}

TEST_F(CompiledFiltersTest, UnchangedListsAreNotReadAgainOnceTheirStampsSettle) {
  FilterFiles::LoadSteps steps;
  ASSERT_TRUE(LoadElsewhere(&steps, 0)->IsCompiled());
  EXPECT_FALSE(steps.from_stamps);
  EXPECT_EQ(steps.lists_read, 2u);
  const std::string written = Bytes(OnlyCompiledFile());

  // Lists written a moment ago may change again without changing their
  // times: read and hashed every time, until the moment has passed.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::unique_ptr<CPluginFilter> racy = LoadElsewhere(&steps);
    ASSERT_TRUE(racy->IsCompiled());
    ExpectListAnswers(*racy);
    EXPECT_FALSE(steps.from_stamps);
    EXPECT_EQ(steps.lists_read, 2u);
  }

  const std::unique_ptr<CPluginFilter> settled = LoadElsewhere(&steps, 0);
  ASSERT_TRUE(settled->IsCompiled());
  ExpectListAnswers(*settled);
  EXPECT_TRUE(steps.from_stamps);
  EXPECT_EQ(steps.lists_read, 0u);
  EXPECT_EQ(steps.parse_ms, 0.0);
  EXPECT_TRUE(Bytes(OnlyCompiledFile()) == written);
}

TEST_F(CompiledFiltersTest, ListWrittenAgainWithItsSizeAndTimeKeptIsReadAgain) {
  FilterFiles::LoadSteps steps;
  ASSERT_TRUE(LoadElsewhere(&steps)->IsCompiled());
  const fs::file_time_type time =
      fs::last_write_time(fs::path(settings_->GetDataPath(L"easylist.txt")));
  // Other filters of the same length, under the time the list had.
  std::string changed = kList;
  changed.replace(changed.find("ads.example^"), 12, "pop.example^");
  ASSERT_EQ(platform::WriteWholeFile(settings_->GetDataPath(L"easylist.txt"), changed), 0u);
  SetListTime(time);

  const std::unique_ptr<CPluginFilter> filter = LoadElsewhere(&steps);
  ASSERT_TRUE(filter->IsCompiled());
  EXPECT_FALSE(steps.from_stamps);
  EXPECT_TRUE(filter->ShouldBlock(L"http://pop.example/x.gif", CONTENT_TYPE_IMAGE, L"a.com"));
  EXPECT_FALSE(filter->ShouldBlock(L"http://ads.example/x.gif", CONTENT_TYPE_IMAGE, L"a.com"));
}

TEST_F(CompiledFiltersTest, ListWhoseStampChangedButNotItsBytesMapsTheSameFile) {
  FilterFiles::LoadSteps steps;
  ASSERT_TRUE(LoadElsewhere(&steps, 0)->IsCompiled());
  const std::wstring path = OnlyCompiledFile();
  const std::string written = Bytes(path);
  struct Case {
    const char* name;
    std::function<void()> touch;
  } const kCases[] = {
      {"time set back",
       [&] { SetListTime(fs::file_time_type::clock::now() - std::chrono::hours(1)); }},
      {"same bytes renamed over it",
       [&] {
         const std::wstring list = settings_->GetDataPath(L"easylist.txt");
         ASSERT_EQ(platform::WriteWholeFile(list + L".new", kList), 0u);
         ASSERT_EQ(platform::MoveFileReplacing(list + L".new", list), 0u);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.touch();
    // Read and hashed: the same key, so the same compiled file, not written
    // again; the new stamps are kept for the next load.
    const std::unique_ptr<CPluginFilter> filter = LoadElsewhere(&steps, 0);
    ASSERT_TRUE(filter->IsCompiled());
    ExpectListAnswers(*filter);
    EXPECT_FALSE(steps.from_stamps);
    EXPECT_EQ(steps.lists_read, 2u);
    EXPECT_EQ(steps.parse_ms, 0.0);
    EXPECT_EQ(OnlyCompiledFile(), path);
    EXPECT_TRUE(Bytes(path) == written);

    ASSERT_TRUE(LoadElsewhere(&steps, 0)->IsCompiled());
    EXPECT_TRUE(steps.from_stamps);
  }
}

TEST_F(CompiledFiltersTest, DamagedCompiledFileBehindSettledStampsIsRebuilt) {
  FilterFiles::LoadSteps steps;
  ASSERT_TRUE(LoadElsewhere(&steps, 0)->IsCompiled());
  const std::wstring path = OnlyCompiledFile();
  const std::string good = Bytes(path);
  std::string flipped = good;
  flipped[good.size() / 2] ^= 0x40;
  std::string version = good;
  version[8] ^= 0x01;
  struct Case {
    const char* name;
    std::string bytes;  // empty: the file is removed
  } const kCases[] = {
      {"truncated", good.substr(0, good.size() - 8)},
      {"bit flipped", flipped},
      {"foreign format version", version},
      {"removed", std::string()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.bytes.empty()) {
      ASSERT_EQ(platform::RemoveFile(path), 0u);
    } else {
      ASSERT_EQ(platform::WriteWholeFile(path, c.bytes), 0u);
    }
    const std::unique_ptr<CPluginFilter> filter = LoadElsewhere(&steps, 0);
    ASSERT_TRUE(filter->IsCompiled());
    ExpectListAnswers(*filter);
    EXPECT_EQ(steps.lists_read, 2u);
    EXPECT_TRUE(Bytes(path) == good) << "rebuilt as it was first written";
    ASSERT_TRUE(LoadElsewhere(&steps, 0)->IsCompiled());
    EXPECT_TRUE(steps.from_stamps);
  }
}

TEST_F(CompiledFiltersTest, DamagedOrForeignStampTableOnlyCostsAReadOfTheLists) {
  FilterFiles::LoadSteps steps;
  ASSERT_TRUE(LoadElsewhere(&steps, 0)->IsCompiled());
  const std::wstring table = settings_->GetDataPath(FilterFiles::kStampTableName);
  const std::string good = Bytes(table);
  std::string flipped = good;
  flipped[good.size() / 2] ^= 0x10;
  // The table of other lists: the personal file alone.
  std::string other;
  {
    FilterFiles alone(&manager_, settings_.get());
    alone.SetStampSettleTime(0);
    ASSERT_TRUE(alone.LoadFilterFiles({})->IsCompiled());
    other = Bytes(table);
  }
  struct Case {
    const char* name;
    std::string bytes;
  } const kCases[] = {
      {"bit flipped", flipped},
      {"truncated", good.substr(0, good.size() - 1)},
      {"empty", std::string()},
      {"other lists", other},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(platform::WriteWholeFile(table, c.bytes), 0u);
    const std::unique_ptr<CPluginFilter> filter = LoadElsewhere(&steps, 0);
    ASSERT_TRUE(filter->IsCompiled());
    ExpectListAnswers(*filter);
    EXPECT_FALSE(steps.from_stamps);
    EXPECT_EQ(steps.lists_read, 2u);
    ASSERT_TRUE(LoadElsewhere(&steps, 0)->IsCompiled());
    EXPECT_TRUE(steps.from_stamps);
  }
}

// A process that loads the lists and says whether its engine is compiled and
// answers right: exit code 0 when so.
VELOXA_TEST_CHILD(load_compiled_filters) {
  CPluginSettings settings;
  CPluginFilterManager manager;
  FilterFiles files(&manager, &settings);
  testing::WaitForFile(args.at(0));  // the start signal
  const std::unique_ptr<CPluginFilter> filter = files.LoadFilterFiles(kFiles);
  if (!filter->IsCompiled()) return 2;
  if (!filter->ShouldBlock(L"http://ads.example/x.gif", CONTENT_TYPE_IMAGE, L"a.com")) return 3;
  if (filter->ShouldBlock(L"http://ads.example/ok/x.gif", CONTENT_TYPE_IMAGE, L"a.com")) return 4;
  FakeElement banner(L"", L"banner");
  return filter->IsElementHidden(L"div", banner, L"a.com") ? 0 : 5;
}

TEST_F(CompiledFiltersTest, TwoProcessesLoadingAtOnceBuildOneFileAndBothLoadIt) {
  const std::wstring go = settings_->GetDataPath(L"go.signal");
  platform::ChildProcess children[2];
  for (platform::ChildProcess& child : children) {
    ASSERT_EQ(testing::StartChild("load_compiled_filters", {go}, &child), 0u);
  }
  ASSERT_EQ(platform::WriteWholeFile(go, "go"), 0u);
  for (platform::ChildProcess& child : children) {
    uint32_t exit_code = 99;
    ASSERT_TRUE(child.Wait(60000, &exit_code));
    EXPECT_EQ(exit_code, 0u);
  }
  const std::wstring path = OnlyCompiledFile();
  EXPECT_FALSE(platform::FileExists(path + L".tmp"));
  const std::unique_ptr<CPluginFilter> mine = Load();
  ASSERT_TRUE(mine->IsCompiled());
  ExpectListAnswers(*mine);
}

}  // namespace
}  // namespace veloxa
