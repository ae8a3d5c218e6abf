/*
 * Checks the two domain lists kept in settings_whitelist.ini: the whitelist itself, which
 * GetWhitelist(false) returns, and the changes the server has yet to learn of, which
 * GetWhitelist(true) returns and the file holds under "Whitelist togo". A user's switch enters the
 * pending list, a whitelist from the server replaces the first list and drops the pending entries
 * it settles, and an acknowledgement removes the rest by name. A domain's state follows from both
 * lists together. Second objects play other processes, which see a change after a refresh or an
 * operation of their own. The last test covers the short list of recently visited domains.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "build_config.h"
#include "persistence/plugin_ini_file.h"
#include "persistence/plugin_mutex.h"
#include "persistence/plugin_settings.h"
#include "persistence/test_util.h"
#include "platform/files.h"
#include "platform/text.h"
#include "support/mutex_holder.h"
#include "support/test_support.h"

namespace veloxa {
namespace {

using testing::DrainErrorKeys;
using Domains = CPluginSettings::DomainReasons;

class WhitelistTest : public testing::FreshDataFolderTest {
 protected:
  // Every test starts with an existing file and no reported errors, so the error keys it drains
  // later come from its own steps.
  WhitelistTest() {
    settings_.StoreWhitelistChanges();  // creates the file
    DrainErrorKeys();
  }

  // The counter lives in settings_tab.ini, not in the whitelist file, so the tab settings must be
  // refreshed before it is read.
  int32_t WhitelistVersion() {
    settings_.RefreshTab();
    return settings_.GetTabValue(L"whitelistversion");
  }

  CPluginSettings settings_;
};

TEST_F(WhitelistTest, SwitchingOffAndBackOnBeforeServerContactLeavesNothingBehind) {
  // The tests compare the counter with a starting value, since the setup may have moved it
  // already.
  const int32_t version = WhitelistVersion();
  // OFF means that blocking is off for the domain, so the domain becomes whitelisted; it is stored
  // as reason 1. The last argument, true, files the change as pending for the server.
  settings_.AddWhiteListedDomain(L"example.com", WHITELIST_REASON_OFF, true);
  EXPECT_TRUE(settings_.IsWhiteListedDomain(L"example.com"));
  EXPECT_FALSE(settings_.IsWhiteListedDomain(L"Example.com"));  // exact comparison
  EXPECT_EQ(settings_.GetWhitelist(true), (Domains{{L"example.com", 1}}));
  // Each entry takes two keys with the same number, the domain and, with an "r" added, its reason.
  EXPECT_EQ(ReadIni(L"settings_whitelist.ini").GetSection(L"Whitelist togo"),
            (IniKeyValues{{L"domain1", L"example.com"}, {L"domain1r", L"1"}}));
  EXPECT_EQ(WhitelistVersion(), version + 1);

  // The server never heard of the first switch, so there is nothing to tell it: the pending entry
  // is cancelled instead of turning into one with reason 3.
  settings_.AddWhiteListedDomain(L"example.com", WHITELIST_REASON_ON, true);
  EXPECT_FALSE(settings_.IsWhiteListedDomain(L"example.com"));
  EXPECT_TRUE(settings_.GetWhitelist(true).empty());
  EXPECT_TRUE(settings_.GetWhitelist(false).empty());
  // Cancelling is a change of the file too and moves the counter by one, so that other processes
  // notice it.
  EXPECT_EQ(WhitelistVersion(), version + 2);
  CPluginIniFile file = ReadIni(L"settings_whitelist.ini");
  EXPECT_TRUE(file.HasSection(L"Whitelist"));
  EXPECT_TRUE(file.HasSection(L"Whitelist togo"));
  // The section stays in the file even though it has no entries left.
  EXPECT_TRUE(file.GetSection(L"Whitelist togo").empty());
  EXPECT_TRUE(DrainErrorKeys().empty());
}

TEST_F(WhitelistTest, SwitchingOnADomainTheServerWhitelistedTakesEffectAtOnce) {
  settings_.SetWhitelist({{L"news.example", 1}, {L"shop.example", 1}});
  EXPECT_TRUE(settings_.IsWhiteListedDomain(L"news.example"));
  EXPECT_EQ(settings_.GetWhitelistCount(), 2u);

  // Here the server does know the domain, so the switch has to be reported: the domain leaves the
  // local whitelist at once and waits in the pending list with reason 3, the value of ON.
  settings_.AddWhiteListedDomain(L"news.example", WHITELIST_REASON_ON, true);
  EXPECT_FALSE(settings_.IsWhiteListedDomain(L"news.example"));
  EXPECT_EQ(settings_.GetWhitelist(false), (Domains{{L"shop.example", 1}}));
  EXPECT_EQ(settings_.GetWhitelist(true), (Domains{{L"news.example", 3}}));

  // The server, not yet told, sends the domain again: its whitelist wins and
  // the settled change is dropped.
  settings_.SetWhitelist({{L"news.example", 1}, {L"shop.example", 1}});
  EXPECT_TRUE(settings_.IsWhiteListedDomain(L"news.example"));
  EXPECT_TRUE(settings_.GetWhitelist(true).empty());
}

TEST_F(WhitelistTest, ServerWhitelistDropsPendingEntriesItSettles) {
  settings_.AddWhiteListedDomain(L"a.example", WHITELIST_REASON_OFF, true);
  settings_.AddWhiteListedDomain(L"b.example", WHITELIST_REASON_OFF, true);
  settings_.SetWhitelist({{L"c.example", 1}});
  settings_.AddWhiteListedDomain(L"c.example", WHITELIST_REASON_ON, true);
  EXPECT_EQ(settings_.GetWhitelist(true),
            (Domains{{L"a.example", 1}, {L"b.example", 1}, {L"c.example", 3}}));

  // The new list has only a.example. That settles a, switched off and now listed, and c, switched
  // on and now absent. b was switched off but is not listed, so the server has yet to learn of it
  // and its entry stays.
  settings_.SetWhitelist({{L"a.example", 1}});
  EXPECT_EQ(settings_.GetWhitelist(false), (Domains{{L"a.example", 1}}));
  EXPECT_EQ(settings_.GetWhitelist(true), (Domains{{L"b.example", 1}}));

  // A name that is not pending is passed over without disturbing the removal of the others.
  settings_.RemoveTogoDomains({L"b.example", L"unknown.example"});
  EXPECT_TRUE(settings_.GetWhitelist(true).empty());
  CPluginSettings other;
  // Reads the result back through another object, which shows that the lists were stored and not
  // only changed in memory.
  other.RefreshWhitelist();
  EXPECT_EQ(other.GetWhitelist(false), (Domains{{L"a.example", 1}}));
  EXPECT_TRUE(other.GetWhitelist(true).empty());
}

TEST_F(WhitelistTest, ServerEntriesAndReasonChangesAreStored) {
  // With false as the last argument the entry goes straight into the whitelist with its reason,
  // and nothing becomes pending.
  settings_.AddWhiteListedDomain(L"x.example", 2, false);
  EXPECT_EQ(settings_.GetWhitelist(false), (Domains{{L"x.example", 2}}));
  settings_.AddWhiteListedDomain(L"y.example", WHITELIST_REASON_OFF, true);
  // A second call for the same domain replaces the reason, 1 by 4, and adds no second entry.
  settings_.AddWhiteListedDomain(L"y.example", 4, true);
  EXPECT_EQ(settings_.GetWhitelist(true), (Domains{{L"y.example", 4}}));
  CPluginSettings other;
  other.RefreshWhitelist();
  EXPECT_EQ(other.GetWhitelist(false), (Domains{{L"x.example", 2}}));
  EXPECT_EQ(other.GetWhitelist(true), (Domains{{L"y.example", 4}}));
}

TEST_F(WhitelistTest, PendingChangesRaiseTheUpdateOnStartFlag) {
  EXPECT_FALSE(settings_.IsUpdateOnStart());
  // An entry that is not pending leaves the flag alone, since there is nothing to send to the
  // server.
  settings_.AddWhiteListedDomain(L"x.example", 1, false);
  EXPECT_FALSE(settings_.IsUpdateOnStart());
  settings_.AddWhiteListedDomain(L"y.example", WHITELIST_REASON_OFF, true);
  EXPECT_TRUE(settings_.IsUpdateOnStart());
}

TEST_F(WhitelistTest, OtherProcessesSeeChangesAfterTheirRefresh) {
  CPluginSettings other;
  // Loads the file before the change, so the negative answer below comes from memory that is out
  // of date and not from an object that never read.
  other.RefreshWhitelist();
  settings_.AddWhiteListedDomain(L"example.com", WHITELIST_REASON_OFF, true);
  EXPECT_FALSE(other.IsWhiteListedDomain(L"example.com"));  // memory only
  EXPECT_TRUE(other.RefreshWhitelist());
  EXPECT_TRUE(other.IsWhiteListedDomain(L"example.com"));
}

// Regression: when the file could not be read, the change was made on memory
// older than the file and written over it.
TEST_F(WhitelistTest, FileThatCannotBeReadIsNeitherChangedNorWrittenOver) {
  CPluginSettings other;
  // This object reads the file before a.example is added, so its memory lacks that entry and must
  // not be written over the file.
  other.RefreshWhitelist();
  settings_.AddWhiteListedDomain(L"a.example", WHITELIST_REASON_OFF, true);
  const std::string before = testing::ReadBytes(DataPath(L"settings_whitelist.ini"));
  DrainErrorKeys();
  {
    platform::ExclusiveFile holder;  // another opener holds the file
    ASSERT_EQ(
        holder.Open(DataPath(L"settings_whitelist.ini"), platform::ExclusiveFile::Access::kRead),
        0u);
    other.AddWhiteListedDomain(L"b.example", WHITELIST_REASON_OFF, true);
    other.SetWhitelist({{L"c.example", 1}});
    other.RemoveTogoDomains({L"a.example"});
    EXPECT_FALSE(other.RefreshWhitelist());
  }
  // One key for each of the four calls in the block; the three changes fail to reach the file but
  // are not forgotten.
  EXPECT_EQ(DrainErrorKeys(), std::vector<std::wstring>(4, L"2004"));
  EXPECT_EQ(testing::ReadBytes(DataPath(L"settings_whitelist.ini")), before);

  // The changes made meanwhile were kept, and the next operation makes them
  // over the file in their order: b switched off, the server's whitelist, a
  // acknowledged.
  EXPECT_EQ(other.GetWhitelist(true), (Domains{{L"b.example", 1}}));
  // The file still has a.example pending. Applying the kept changes in order adds b, makes c the
  // whitelist and removes a; then d is added, which leaves b and d pending. Unlike the tab
  // settings, where a blocked change is dropped, the whitelist makes up for it later.
  other.AddWhiteListedDomain(L"d.example", WHITELIST_REASON_OFF, true);
  EXPECT_EQ(other.GetWhitelist(true), (Domains{{L"b.example", 1}, {L"d.example", 1}}));
  CPluginIniFile file = ReadIni(L"settings_whitelist.ini");
  EXPECT_EQ(file.GetSection(L"Whitelist"),
            (IniKeyValues{{L"domain1", L"c.example"}, {L"domain1r", L"1"}}));
  EXPECT_EQ(file.GetSection(L"Whitelist togo"), (IniKeyValues{{L"domain1", L"b.example"},
                                                              {L"domain1r", L"1"},
                                                              {L"domain2", L"d.example"},
                                                              {L"domain2r", L"1"}}));
}

// Regression: a switch made while another process held the whitelist mutex
// past the wait did nothing at all: the user's click was lost.
TEST_F(WhitelistTest, SwitchMadeWhileAnotherProcessHoldsTheMutexIsWrittenLater) {
  // Stored before the mutex is taken, so that one of the blocked switches below has to cancel an
  // entry that is already in the file.
  settings_.AddWhiteListedDomain(L"before.example", WHITELIST_REASON_OFF, true);
  const std::string before = testing::ReadBytes(DataPath(L"settings_whitelist.ini"));
  testing::MutexHolder holder;
  ASSERT_TRUE(
      holder.Hold(PLUGIN_MUTEX_SETTINGS_FILE_WHITELIST, PLUGIN_MUTEX_BASE_SETTINGS_FILE_WHITELIST));
  settings_.AddWhiteListedDomain(L"click.example", WHITELIST_REASON_OFF, true);
  settings_.AddWhiteListedDomain(L"before.example", WHITELIST_REASON_ON, true);
  // One key for each blocked switch: the failure to store is reported even though the switch takes
  // effect in this process.
  EXPECT_EQ(DrainErrorKeys(), (std::vector<std::wstring>{L"1394", L"1394"}));
  // This process answers with the switches at once; the file is untouched.
  EXPECT_TRUE(settings_.IsWhiteListedDomain(L"click.example"));
  EXPECT_FALSE(settings_.IsWhiteListedDomain(L"before.example"));
  EXPECT_EQ(testing::ReadBytes(DataPath(L"settings_whitelist.ini")), before);
  ASSERT_TRUE(holder.Release());

  // Meanwhile another process switched a domain of its own.
  CPluginSettings other;
  other.AddWhiteListedDomain(L"other.example", WHITELIST_REASON_OFF, true);
  // Taken after the other process's write, so the difference checked below counts only what this
  // object stores.
  const int32_t version = WhitelistVersion();
  // Stored as the tab thread stores it once the mutex is free.
  EXPECT_TRUE(settings_.StoreWhitelistChanges());
  // The kept switches are applied to the file as it is now: click.example is added, before.example
  // is cancelled and the other process's domain survives.
  EXPECT_EQ(settings_.GetWhitelist(true), (Domains{{L"click.example", 1}, {L"other.example", 1}}));
  // Both switches go out in a single write, hence one step of the counter and not two.
  EXPECT_EQ(WhitelistVersion(), version + 1);
  EXPECT_TRUE(other.RefreshWhitelist());
  EXPECT_EQ(other.GetWhitelist(true), (Domains{{L"click.example", 1}, {L"other.example", 1}}));
  // Written once: a later operation does not make the switches again.
  settings_.StoreWhitelistChanges();
  EXPECT_EQ(WhitelistVersion(), version + 1);
  EXPECT_TRUE(DrainErrorKeys().empty());
}

// Regression: a domain with a CR (server answers) or blanks at either end
// broke the file's checksum, and the whitelist was lost at the next read.
TEST_F(WhitelistTest, DomainsAreStoredAsTheyReadBack) {
  // The line end and the blank are trimmed from the first two names. The third has nothing left
  // after trimming and is dropped.
  settings_.SetWhitelist({{L"news.example\r", 1}, {L" shop.example", 1}, {L" \r\n", 1}});
  settings_.AddWhiteListedDomain(L"page.example\n", WHITELIST_REASON_OFF, true);
  // This name also trims to nothing, so no entry may appear for it.
  settings_.AddWhiteListedDomain(L"\r", WHITELIST_REASON_OFF, true);
  const Domains server = {{L"news.example", 1}, {L"shop.example", 1}};
  const Domains pending = {{L"page.example", 1}};
  EXPECT_EQ(settings_.GetWhitelist(false), server);
  EXPECT_EQ(settings_.GetWhitelist(true), pending);
  CPluginSettings other;
  // A successful read by a second object shows that the stored text still matches the file's
  // checksum.
  EXPECT_TRUE(other.RefreshWhitelist());
  EXPECT_EQ(other.GetWhitelist(false), server);
  EXPECT_EQ(other.GetWhitelist(true), pending);
  // The name is trimmed here as well; compared as given, with its line end, it would not match the
  // stored page.example.
  settings_.RemoveTogoDomains({L"page.example\r\n"});
  EXPECT_TRUE(settings_.GetWhitelist(true).empty());
  EXPECT_TRUE(DrainErrorKeys().empty());
}

TEST_F(WhitelistTest, EntriesStopAtTheFirstGap) {
  WriteIni(L"settings_whitelist.ini",
           {{L"Whitelist",
             {{L"domain1", L"one.example"},
              {L"domain1r", L"1"},
              {L"domain3", L"three.example"},
              {L"domain3r", L"1"}}},
            {L"Whitelist togo", {{L"domain1", L"p.example"}}}});  // reason missing
  ASSERT_TRUE(settings_.RefreshWhitelist());
  // There is no "domain2", so reading ends there and three.example is not taken although both its
  // keys are present.
  EXPECT_EQ(settings_.GetWhitelist(false), (Domains{{L"one.example", 1}}));
  // An entry without its reason key does not count, so p.example is left out.
  EXPECT_TRUE(settings_.GetWhitelist(true).empty());
}

TEST_F(WhitelistTest, RecentDomainsKeepTheLastFiveValidOnes) {
  settings_.SetWhitelist({{L"d2.example", 1}});
  // The empty name, about:blank and the javascript address are skipped. Before the last two names
  // the list is d1, d2, d3, d4, d5. The second d2 moves that entry to the end without a duplicate,
  // and d6 then pushes out the oldest, d1.
  for (const wchar_t* domain :
       {L"d1.example", L"d2.example", L"", L"about:blank", L"javascript:void(0)", L"d3.example",
        L"d4.example", L"d5.example", L"d2.example", L"d6.example"}) {
    settings_.AddRecentDomain(domain);
  }
  // The account server's own host is not recorded either; if it were, d3.example would drop out as
  // the oldest.
  settings_.AddRecentDomain(config::kAccountServerHost);
  // Oldest first. The number is the domain's whitelist reason, 1 for the whitelisted d2.example,
  // and 3 for those not on the whitelist.
  const CPluginSettings::RecentDomains expected = {{L"d3.example", 3},
                                                   {L"d4.example", 3},
                                                   {L"d5.example", 3},
                                                   {L"d2.example", 1},
                                                   {L"d6.example", 3}};
  EXPECT_EQ(settings_.GetRecentDomains(), expected);
}

}  // namespace
}  // namespace veloxa
