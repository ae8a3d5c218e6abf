// The exchange against the reference account server on 127.0.0.1, over real
// files in a fresh data folder: the request parameter by parameter (its
// checksum verified by the server), what refused answers leave alone, and
// what an accepted answer changes.
#include "server/plugin_user_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "build_config.h"
#include "persistence/plugin_client.h"
#include "persistence/plugin_system.h"
#include "platform/files.h"
#include "platform/system.h"
#include "server/server_test_util.h"

namespace veloxa {
namespace {

using testing::AccountAnswer;
using testing::AccountRequest;
using testing::DrainErrorKeys;
using testing::DrainErrors;
using testing::FileBytes;
using testing::Utf8;
using testing::Wide;

// Exchange() sends the request and reads the answer into manager_; ApplyAnswer() then carries it
// into the settings, the dictionary and the list files. The manager works on the base fixture's
// settings_ and dictionary_, which exist before it and outlive it because the base is built first
// and destroyed last.
class UserManagerTest : public testing::AccountServerTest {
 protected:
  UserManagerTest() : manager_(Services()) {}

  // The address of one of the server's lists, as its answers name it.
  std::wstring ListUrl(size_t index) const {
    // The index is a position in the server's content at the time of the call, so a list that a
    // test adds can be addressed too. A position past the end throws.
    return Wide(server_.Url(server_.Content().lists.at(index).path));
  }
  std::wstring ListFile(size_t index) const {
    // The local name is what follows the last slash: "/lists/veloxa-new.txt" is stored as
    // "veloxa-new.txt" in the data folder.
    const std::string path = server_.Content().lists.at(index).path;
    return DataPath(Wide(path.substr(path.rfind('/') + 1)));
  }
  // Counts requests, not successes: a list answered with 404 is counted as well.
  size_t ListDownloads(size_t index) const {
    return server_.CountRequests(server_.Content().lists.at(index).path);
  }

  // The last exchange the server received.
  AccountRequest LastExchange() const {
    const std::vector<AccountRequest> exchanges = server_.Exchanges();
    // An ASSERT cannot be used in a function that returns a value, and EXPECT lets it run on. The
    // empty case therefore needs its own return, since back() on an empty vector is undefined.
    EXPECT_FALSE(exchanges.empty());
    return exchanges.empty() ? AccountRequest() : exchanges.back();
  }

  // An exchange answered with `answer`; its result.
  bool ExchangeWith(AccountAnswer answer) {
    // The answer has to be set before the exchange starts. The result is true only for an accepted
    // answer; tests that go on to apply one assert it first.
    server_.SetAnswer(answer);
    return manager_.Exchange();
  }

  // What another browser process sees in the data folder.
  struct Snapshot {
    // Holds whole contents rather than times or sizes. A file that is not there reads as
    // "<missing>", so one that appears or vanishes shows up as a difference too.
    std::string settings;
    std::string whitelist;
    std::string tab;
    std::string list0;
    std::string list1;
    std::string dictionary;
  };
  Snapshot Files() const {
    // The values are matched to the fields by position, so this list must keep the order of the
    // struct.
    return {FileBytes(DataPath(L"settings.ini")),
            FileBytes(DataPath(L"settings_whitelist.ini")),
            FileBytes(DataPath(L"settings_tab.ini")),
            FileBytes(ListFile(0)),
            FileBytes(ListFile(1)),
            FileBytes(DataPath(L"dictionary_w.ini"))};
  }

  CPluginUserManager manager_;
};

// With no identifier stored yet, the client's own goes out twice, as "plugin" and again as
// "newplugin". The versions are those of an untouched installation: dictionary 1, filters 0.
TEST_F(UserManagerTest, AFreshInstallationSendsItsFactsParameterByParameter) {
  ASSERT_TRUE(ExchangeWith(AccountAnswer::kUserId));
  const AccountRequest request = LastExchange();
  EXPECT_EQ(request.path, "/user_manager.php");
  EXPECT_TRUE(request.checksum_ok) << request.checksum_sent << " != " << request.checksum_expected;

  CPluginClient* client = CPluginClient::GetInstance();
  const platform::OsVersion os = platform::GetOsVersion();
  // Expected in this order; empty values are absent.
  const std::vector<std::pair<std::string, std::wstring>> expected = {
      {"plugin", client->GetPluginId()},
      {"version", L"0.8.8"},
      {"enabled", L"true"},
      {"lang", L"en"},
      {"ie", client->GetBrowserVer()},
      {"ielang", CPluginSystem::GetBrowserLang()},
      {"os1", std::to_wstring(os.major)},
      {"os2", std::to_wstring(os.minor)},
      {"pc", CPluginClient::GetComputerName()},
      {"username", CPluginClient::GetUserName()},
      {"newplugin", client->GetPluginId()},
      {"wcount", L"0"},
      {"dicv", L"1"},
      {"filterv", L"0"},
  };
  std::vector<std::string> names;
  for (const auto& [name, value] : expected) {
    // A machine may have no value for a fact such as the user name. The parameter is then left out
    // altogether, so its name must not be expected either.
    if (value.empty()) continue;
    names.push_back(name);
    SCOPED_TRACE(name);
    EXPECT_EQ(Utf8(request.Value(name)), Utf8(value));
  }
  names.push_back("checksum");
  // Comparing the whole sequence of names catches a parameter that is missing, extra or out of
  // place, which the lookups by name above would let through. The checksum comes last.
  EXPECT_EQ(request.Names(), names);
  EXPECT_FALSE(request.Has("user")) << "no user identifier yet";
  // "pc" and "username" are outside the checksum: counting them breaks it.
  EXPECT_NE(testing::ServerRequestChecksum(request, {}), request.checksum_sent);
}

// Each stored value replaces a default seen in the fresh request: dictionary version 4 instead of
// 1, filter version 9 instead of 0, and "false" after one toggle of the enabled state.
TEST_F(UserManagerTest, StoredStateGoesIntoTheRequest) {
  // A missing language is sent as "err" rather than dropped, unlike an empty fact of the machine.
  settings_->Remove(L"language");
  settings_->SetString(L"pluginuniqueid", CPluginClient::GetInstance()->GetPluginId());
  settings_->SetValue(L"dictionaryversion", 4);
  settings_->SetValue(L"filterversion", 9);
  settings_->Write();
  // Added with the higher number first, yet sent as "0704.2,1405.12029": the errors go out sorted
  // by number, each with its code after a dot.
  settings_->AddError(L"1405", L"12029");
  settings_->AddError(L"0704", L"2");
  settings_->TogglePluginEnabled();
  ASSERT_TRUE(ExchangeWith(AccountAnswer::kUserId));
  const AccountRequest request = LastExchange();
  EXPECT_TRUE(request.checksum_ok);
  EXPECT_EQ(Utf8(request.Value("lang")), "err");
  EXPECT_EQ(Utf8(request.Value("enabled")), "false");
  EXPECT_EQ(Utf8(request.Value("errors")), "0704.2,1405.12029");
  EXPECT_EQ(Utf8(request.Value("dicv")), "4");
  EXPECT_EQ(Utf8(request.Value("filterv")), "9");
  EXPECT_FALSE(request.Has("newplugin")) << "the stored identifier is current";
}

// Seven domains wait, so three exchanges are needed to see the end of it: five, then two, then
// none. Nothing is applied in between; an accepted exchange takes the domains it sent off the
// pending list by itself.
TEST_F(UserManagerTest, PendingDomainsGoOutFiveAtATime) {
  // The map keeps the domains sorted, which makes the first five predictable. Reason 3 on two of
  // them shows that the stored reason is sent, not a constant.
  const std::map<std::wstring, int32_t> domains = {
      {L"a.example", 1}, {L"b.example", 3}, {L"c.example", 1}, {L"d.example", 1},
      {L"e.example", 3}, {L"f.example", 1}, {L"g.example", 1}};
  {
    // The user switches in another browser process; this one has not read
    // the whitelist file since.
    CPluginSettings other_process;
    for (const auto& [domain, reason] : domains) {
      other_process.AddWhiteListedDomain(domain, reason, true);
    }
    // With false as last argument the domain is settled, not pending. It stays out of "wlist" and
    // is the one that "wcount" reports.
    other_process.AddWhiteListedDomain(L"server.example", 1, false);
  }

  ASSERT_TRUE(ExchangeWith(AccountAnswer::kUserId));
  EXPECT_EQ(Utf8(LastExchange().Value("wlist")),
            "a.example,1,b.example,3,c.example,1,d.example,1,e.example,3");
  EXPECT_EQ(Utf8(LastExchange().Value("wcount")), "1");
  EXPECT_TRUE(LastExchange().checksum_ok);
  CPluginSettings other;
  // The pending list lives in the whitelist file, so a second settings object has to refresh
  // before it can show what the exchange left there.
  ASSERT_TRUE(other.RefreshWhitelist());
  EXPECT_EQ(other.GetWhitelist(true),
            (CPluginSettings::DomainReasons{{L"f.example", 1}, {L"g.example", 1}}));

  ASSERT_TRUE(ExchangeWith(AccountAnswer::kUserId));
  EXPECT_EQ(Utf8(LastExchange().Value("wlist")), "f.example,1,g.example,1");
  ASSERT_TRUE(ExchangeWith(AccountAnswer::kUserId));
  // With nothing pending the parameter is absent, not sent empty.
  EXPECT_FALSE(LastExchange().Has("wlist"));
}

// Runs each kind of refused answer against the same stored state without restoring it in between,
// so a change made by one case would also show in the cases after it.
TEST_F(UserManagerTest, RefusedAnswersChangeNothing) {
  // State worth losing: a user, subscriptions, pending domains, a whitelist.
  settings_->SetString(L"userid", L"vx-7");
  settings_->Write();
  settings_->AddWhiteListedDomain(L"kept.example", 1, false);
  settings_->AddWhiteListedDomain(L"pending.example", 1, true);
  // The failure names the check that stopped the answer. A server error is reported as a wrong
  // checksum, and a request left without an answer as not sent, although the server did receive
  // it, as the count of requests at the end shows.
  const struct {
    AccountAnswer answer;
    CPluginHttpRequest::Failure failure;
  } kCases[] = {
      {AccountAnswer::kWrongChecksum, CPluginHttpRequest::Failure::kAnswerChecksum},
      {AccountAnswer::kLowerCaseStatus, CPluginHttpRequest::Failure::kAnswerStatus},
      {AccountAnswer::kMissingStatus, CPluginHttpRequest::Failure::kAnswerStatus},
      {AccountAnswer::kLongLine, CPluginHttpRequest::Failure::kAnswerLineTooLong},
      {AccountAnswer::kServerError, CPluginHttpRequest::Failure::kAnswerChecksum},
      {AccountAnswer::kNoAnswer, CPluginHttpRequest::Failure::kNotSent},
  };
  server_.SetHoldMilliseconds(50);
  // Taken after the state above is stored, so a later difference can only come from an exchange.
  const Snapshot before = Files();
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::AccountAnswerName(c.answer));
    EXPECT_FALSE(ExchangeWith(c.answer));
    EXPECT_EQ(manager_.GetLastFailure(), c.failure);
    // No flag may be left set, since a caller decides by them whether there is something to apply.
    EXPECT_FALSE(manager_.IsOk() || manager_.HasUserId() || manager_.HasFilters() ||
                 manager_.HasWhitelist() || manager_.HasDictionary() || manager_.HasUpdate() ||
                 manager_.HasInfoPanel());
    EXPECT_TRUE(LastExchange().checksum_ok);
    const Snapshot after = Files();
    EXPECT_EQ(after.settings, before.settings);
    EXPECT_EQ(after.whitelist, before.whitelist);
    EXPECT_EQ(after.tab, before.tab);
    // The lists are compared with "<missing>" itself: this installation has never downloaded them,
    // and a refused answer must not begin to.
    EXPECT_EQ(after.list0, "<missing>");
    EXPECT_EQ(after.list1, "<missing>");
    EXPECT_EQ(after.dictionary, before.dictionary);
    // An accepted exchange would have taken the domain off the list. Its presence in the later
    // requests shows that the refused ones before them did not.
    EXPECT_TRUE(LastExchange().Has("wlist")) << "the pending domain stays pending";
  }
  EXPECT_EQ(Utf8(settings_->GetString(L"userid")), "vx-7");
  // Only the exchanges: no list, dictionary or installer was fetched.
  EXPECT_EQ(server_.Requests().size(), std::size(kCases));
}

// The same full answer is accepted in the tests that leave the origin token alone, so the token is
// the only cause of the refusal. It is reported once, under its own number.
TEST_F(UserManagerTest, AnAnswerFromAnotherServerIsRefused) {
  server_.SetOriginToken("intruders");
  const Snapshot before = Files();
  EXPECT_FALSE(ExchangeWith(AccountAnswer::kFull));
  EXPECT_EQ(DrainErrorKeys(), std::vector<std::wstring>{L"1408"});
  EXPECT_EQ(Files().settings, before.settings);
  EXPECT_FALSE(manager_.IsOk());
}

// Two rounds of exchange and apply. The first fills a fresh installation; the second must fetch
// only what changed, working from the versions the first one stored.
TEST_F(UserManagerTest, AFullAnswerIsAppliedAndTheNextExchangeBuildsOnIt) {
  // A settled domain that the server's answer does not name. It has to be gone afterwards, because
  // the whitelist is replaced and not merged.
  settings_->AddWhiteListedDomain(L"old.example", 1, false);
  // Another process's tab thread, watching the change counters.
  CPluginSettings observer;
  ASSERT_TRUE(observer.RefreshTab());
  // The same names are used in two places with different meanings. The tab value "filterversion"
  // is a counter that moves when the filters change, while the setting "filterversion" holds the
  // server's number, 7 after this exchange.
  int32_t filter_counter = observer.GetTabValue(L"filterversion");
  int32_t dictionary_counter = observer.GetTabValue(L"dictionaryversion");

  ASSERT_TRUE(ExchangeWith(AccountAnswer::kFull));
  EXPECT_TRUE(manager_.IsOk());
  EXPECT_TRUE(manager_.HasUserId() && manager_.HasUpdate() && manager_.HasInfoPanel() &&
              manager_.HasDictionary() && manager_.HasWhitelist() && manager_.HasFilters());
  int filters_updated = 0;
  // Two lists are downloaded but the callback runs once, after the set as a whole and not for each
  // file.
  const AppliedAnswer applied = manager_.ApplyAnswer([&] { ++filters_updated; });
  EXPECT_EQ(filters_updated, 1);
  EXPECT_FALSE(manager_.IsOk()) << "flags are reset, values stay";
  EXPECT_EQ(Utf8(manager_.GetUserId()), "vx-1001");

  EXPECT_EQ(Utf8(applied.user_id), "vx-1001");
  EXPECT_EQ(applied.update, AppliedAnswer::Update::kStored);
  EXPECT_EQ(applied.info_panel, 2);
  EXPECT_EQ(applied.dictionary, AppliedAnswer::Dictionary::kDownloaded);
  ASSERT_EQ(applied.lists.size(), 2u);
  for (const AppliedAnswer::FilterList& list : applied.lists) {
    EXPECT_EQ(list.state, AppliedAnswer::List::kDownloaded) << Utf8(list.address);
  }

  // Another process sees it all.
  {
    CPluginSettings other;
    EXPECT_EQ(Utf8(other.GetString(L"userid")), "vx-1001");
    EXPECT_EQ(Utf8(other.GetString(L"pluginupdateversion")), "1.0.0");
    EXPECT_EQ(Utf8(other.GetString(L"pluginupdateurl")), server_.Url("/download/veloxa-1.0.0.msi"));
    EXPECT_EQ(other.GetValue(L"plugininfopanel"), 2);
    EXPECT_EQ(other.GetValue(L"dictionaryversion"), 2);
    EXPECT_EQ(other.GetValue(L"filterversion"), 7);
    EXPECT_EQ(Utf8(other.GetString(L"regsucceeded")), "true");
    EXPECT_EQ(Utf8(other.GetString(L"pluginuniqueid")),
              Utf8(CPluginClient::GetInstance()->GetPluginId()));
    EXPECT_EQ(other.GetFilterUrlList(),
              (CPluginSettings::FilterUrlList{{ListUrl(0), 1}, {ListUrl(1), 1}}));
    ASSERT_TRUE(other.RefreshWhitelist());
    EXPECT_EQ(other.GetWhitelist(false),
              (CPluginSettings::DomainReasons{{L"intranet.example", 1}, {L"shop.example", 1}}));
  }
  // Compared byte for byte with what the server holds, so a cut-off or converted download would
  // fail here.
  EXPECT_EQ(FileBytes(ListFile(0)), server_.Content().lists[0].body);
  EXPECT_EQ(FileBytes(ListFile(1)), server_.Content().lists[1].body);
  EXPECT_EQ(FileBytes(DataPath(L"dictionary_w.ini")), server_.Content().dictionary_body);

  ASSERT_TRUE(observer.RefreshTab());
  // Only growth matters to a watching thread, so the test does not fix by how much a counter
  // moves.
  EXPECT_GT(observer.GetTabValue(L"filterversion"), filter_counter);
  EXPECT_GT(observer.GetTabValue(L"dictionaryversion"), dictionary_counter);
  // New starting values for the second round; against the old ones the comparison would pass even
  // if nothing moved.
  filter_counter = observer.GetTabValue(L"filterversion");
  dictionary_counter = observer.GetTabValue(L"dictionaryversion");

  // The second exchange: the user is known, one list has a new version.
  server_.UpdateContent([](testing::AccountContent& content) {
    // Only the list's own version goes up; the version of the whole filter set stays at 7. The
    // download below thus depends on the version of the single list, not on that of the set.
    content.lists[1].version = 2;
    content.lists[1].body += "||new.veloxa-test.example^\n";
    content.whitelist = {{"only.example", 1}};
  });
  ASSERT_TRUE(ExchangeWith(AccountAnswer::kFull));
  const AccountRequest second = LastExchange();
  EXPECT_EQ(Utf8(second.Value("user")), "vx-1001");
  EXPECT_EQ(Utf8(second.Value("filterv")), "7");
  EXPECT_EQ(Utf8(second.Value("dicv")), "2");
  // The two domains received in the first round, now counted as settled.
  EXPECT_EQ(Utf8(second.Value("wcount")), "2");
  EXPECT_FALSE(second.Has("newplugin"));
  EXPECT_TRUE(second.checksum_ok);
  const AppliedAnswer again = manager_.ApplyAnswer();
  // The server offers dictionary version 2 again and 2 is already stored, so nothing is fetched:
  // the request count for the dictionary stays at 1.
  EXPECT_EQ(again.dictionary, AppliedAnswer::Dictionary::kNotNewer);
  ASSERT_EQ(again.lists.size(), 2u);
  EXPECT_EQ(again.lists[0].state, AppliedAnswer::List::kUnchanged);
  EXPECT_EQ(again.lists[1].state, AppliedAnswer::List::kDownloaded);
  EXPECT_EQ(ListDownloads(0), 1u);
  EXPECT_EQ(ListDownloads(1), 2u);
  EXPECT_EQ(server_.CountRequests("/dictionaries/dictionary_w.ini"), 1u);
  EXPECT_EQ(FileBytes(ListFile(1)), server_.Content().lists[1].body);
  ASSERT_TRUE(observer.RefreshTab());
  // One list was replaced, so the filter counter moves again. The dictionary was not touched, and
  // its counter has to stand still, or watchers would reload it for nothing.
  EXPECT_GT(observer.GetTabValue(L"filterversion"), filter_counter);
  EXPECT_EQ(observer.GetTabValue(L"dictionaryversion"), dictionary_counter);
  ASSERT_TRUE(observer.RefreshWhitelist());
  EXPECT_EQ(observer.GetWhitelist(false), (CPluginSettings::DomainReasons{{L"only.example", 1}}));
  EXPECT_TRUE(DrainErrors().empty());
}

// Only the version changes here, the content stays the same. A file already in place does not stop
// the download, and the list whose version stayed is not requested again.
TEST_F(UserManagerTest, AListWhoseFileIsPresentIsDownloadedAgainWhenItsVersionChanges) {
  ASSERT_TRUE(ExchangeWith(AccountAnswer::kFull));
  manager_.ApplyAnswer();
  server_.UpdateContent([](testing::AccountContent& content) { content.lists[0].version = 5; });
  ASSERT_TRUE(ExchangeWith(AccountAnswer::kFull));
  manager_.ApplyAnswer();
  EXPECT_EQ(ListDownloads(0), 2u);
  EXPECT_EQ(ListDownloads(1), 1u);
}

// An answer replaces only the parts it contains. The subscriptions are noted beforehand because a
// fresh installation may already have some, and those must survive.
TEST_F(UserManagerTest, AnAnswerWithOnlyAWhitelistLeavesTheRestAlone) {
  settings_->AddWhiteListedDomain(L"old.example", 1, false);
  // Pending here and also named in the server's answer. It must end up settled, present once in
  // the list and no longer waiting to be sent.
  settings_->AddWhiteListedDomain(L"shop.example", 1, true);
  const CPluginSettings::FilterUrlList subscriptions = settings_->GetFilterUrlList();
  ASSERT_TRUE(ExchangeWith(AccountAnswer::kWhitelist));
  EXPECT_TRUE(manager_.HasWhitelist());
  EXPECT_FALSE(manager_.HasFilters() || manager_.HasUserId() || manager_.HasDictionary());
  const AppliedAnswer applied = manager_.ApplyAnswer();
  EXPECT_TRUE(applied.whitelist_replaced);
  EXPECT_FALSE(applied.filters_replaced);
  CPluginSettings other;
  ASSERT_TRUE(other.RefreshWhitelist());
  EXPECT_EQ(other.GetWhitelist(false),
            (CPluginSettings::DomainReasons{{L"intranet.example", 1}, {L"shop.example", 1}}));
  EXPECT_TRUE(other.GetWhitelist(true).empty()) << "the server settled the pending domain";
  EXPECT_EQ(other.GetFilterUrlList(), subscriptions);
  EXPECT_FALSE(other.Has(L"userid"));
}

// Reading the lists stops at the first missing one, so what follows the gap is ignored: it is
// neither subscribed nor requested. The lists read up to there still replace the stored ones.
TEST_F(UserManagerTest, AGapInTheFiltersEndsTheList) {
  ASSERT_TRUE(ExchangeWith(AccountAnswer::kFilterGap));
  EXPECT_EQ(manager_.GetFilterLists(), (CPluginSettings::FilterUrlList{{ListUrl(0), 1}}));
  manager_.ApplyAnswer();
  EXPECT_EQ(settings_->GetFilterUrlList(), (CPluginSettings::FilterUrlList{{ListUrl(0), 1}}));
  EXPECT_EQ(ListDownloads(0), 1u);
  EXPECT_EQ(ListDownloads(1), 0u);
}

// A dictionary address without a version counts as no dictionary, so nothing is requested and
// version 1 stays. With a version the same file is fetched and 2 is stored.
TEST_F(UserManagerTest, ADictionaryIsDownloadedOnlyWithItsVersion) {
  ASSERT_TRUE(ExchangeWith(AccountAnswer::kDictionaryWithoutVersion));
  EXPECT_FALSE(manager_.HasDictionary());
  EXPECT_EQ(manager_.ApplyAnswer().dictionary, AppliedAnswer::Dictionary::kNone);
  EXPECT_EQ(server_.CountRequests("/dictionaries/dictionary_w.ini"), 0u);
  EXPECT_EQ(settings_->GetValue(L"dictionaryversion"), 1);

  ASSERT_TRUE(ExchangeWith(AccountAnswer::kDictionary));
  EXPECT_EQ(manager_.ApplyAnswer().dictionary, AppliedAnswer::Dictionary::kDownloaded);
  EXPECT_EQ(server_.CountRequests("/dictionaries/dictionary_w.ini"), 1u);
  EXPECT_EQ(settings_->GetValue(L"dictionaryversion"), 2);
  EXPECT_EQ(FileBytes(DataPath(L"dictionary_w.ini")), server_.Content().dictionary_body);
  dictionary_->SetLanguage(L"de");
  // The lookup goes through the dictionary object the manager was given, so the new texts must be
  // usable without building another one. The first letter is outside ASCII, which checks the
  // decoding as well.
  EXPECT_EQ(Utf8(dictionary_->Lookup(L"MENU_ABOUT")), Utf8(L"\u00dcber Veloxa"));
}

// An error page that the server sent with status 200 for the announced
// dictionary used to replace the dictionary, and its version was recorded.
TEST_F(UserManagerTest, AnErrorPageInPlaceOfTheDictionaryIsRefused) {
  // The real content is kept aside, because the next step overwrites the server's copy and the
  // second half of the test needs it back.
  const std::string dictionary = server_.Content().dictionary_body;
  server_.UpdateContent([](testing::AccountContent& content) {
    content.dictionary_body =
        "<html><head><title>Service Unavailable</title></head>"
        "<body><h1>Please try again later</h1></body></html>";
  });
  const std::string before = FileBytes(DataPath(L"dictionary_w.ini"));
  ASSERT_TRUE(ExchangeWith(AccountAnswer::kDictionary));
  EXPECT_EQ(manager_.ApplyAnswer().dictionary, AppliedAnswer::Dictionary::kFailed);
  // It was requested once, so the refusal happens after the download, on the content: with status
  // 200 nothing else gives the page away.
  EXPECT_EQ(server_.CountRequests("/dictionaries/dictionary_w.ini"), 1u);
  EXPECT_EQ(FileBytes(DataPath(L"dictionary_w.ini")), before);
  // A new settings object reads the stored version, still 1. Had 2 been recorded, the real
  // dictionary would count as not newer and would never be fetched.
  EXPECT_EQ(CPluginSettings().GetValue(L"dictionaryversion"), 1);
  EXPECT_EQ(DrainErrorKeys(), (std::vector<std::wstring>{L"1107"}));

  // The next exchange offers it again, and a real dictionary is taken.
  server_.UpdateContent(
      [&](testing::AccountContent& content) { content.dictionary_body = dictionary; });
  ASSERT_TRUE(ExchangeWith(AccountAnswer::kDictionary));
  EXPECT_EQ(Utf8(LastExchange().Value("dicv")), "1");
  EXPECT_EQ(manager_.ApplyAnswer().dictionary, AppliedAnswer::Dictionary::kDownloaded);
  EXPECT_EQ(CPluginSettings().GetValue(L"dictionaryversion"), 2);
}

// A stored offer has two parts, version and address, and both must go together once the announced
// version is no longer newer than the running one. Otherwise the user would be asked to install
// what is already there.
TEST_F(UserManagerTest, AnnouncingTheRunningVersionRemovesAStoredOffer) {
  ASSERT_TRUE(ExchangeWith(AccountAnswer::kUpdateNewer));
  EXPECT_EQ(manager_.ApplyAnswer().update, AppliedAnswer::Update::kStored);
  EXPECT_EQ(Utf8(settings_->GetString(L"pluginupdateversion")), "1.0.0");
  EXPECT_TRUE(settings_->IsPluginUpdateAvailable());

  ASSERT_TRUE(ExchangeWith(AccountAnswer::kUpdateRunningVersion));
  EXPECT_EQ(manager_.ApplyAnswer().update, AppliedAnswer::Update::kRemoved);
  EXPECT_FALSE(settings_->Has(L"pluginupdateversion"));
  EXPECT_FALSE(settings_->Has(L"pluginupdateurl"));
}

// Each address is judged on its own: the update, the dictionary and two of the three lists are
// refused, while the list with a web address is still downloaded and subscribed.
TEST_F(UserManagerTest, AddressesThatAreNotWebAddressesAreRefused) {
  ASSERT_TRUE(ExchangeWith(AccountAnswer::kForeignAddresses));
  const AppliedAnswer applied = manager_.ApplyAnswer();
  EXPECT_EQ(applied.update, AppliedAnswer::Update::kRefused);
  EXPECT_EQ(applied.dictionary, AppliedAnswer::Dictionary::kRefused);
  std::map<std::string, AppliedAnswer::List> states;
  // Keyed by address so that the comparison does not depend on the order in which the lists were
  // handled.
  for (const auto& list : applied.lists) states[Utf8(list.address)] = list.state;
  EXPECT_EQ(states, (std::map<std::string, AppliedAnswer::List>{
                        {"/etc/veloxa-list.txt", AppliedAnswer::List::kRefused},
                        {"file:///etc/hosts", AppliedAnswer::List::kRefused},
                        {Utf8(ListUrl(0)), AppliedAnswer::List::kDownloaded}}));
  // One report for each refused address: update, dictionary and two lists make four.
  EXPECT_EQ(DrainErrorKeys(), (std::vector<std::wstring>{L"1415", L"1415", L"1415", L"1415"}));
  EXPECT_FALSE(settings_->Has(L"pluginupdateurl"));
  EXPECT_EQ(settings_->GetValue(L"dictionaryversion"), 1);
  EXPECT_EQ(settings_->GetFilterUrlList(), (CPluginSettings::FilterUrlList{{ListUrl(0), 1}}));
  // "hosts" is the name that the file address would have given a local copy.
  EXPECT_EQ(FileBytes(DataPath(L"hosts")), "<missing>");
}

// The files of a folder, name to bytes ("<folder>" for a folder).
std::map<std::string, std::string> FolderFiles(const std::wstring& folder) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(folder), error)) {
    const std::wstring name = entry.path().filename().wstring();
    files[Utf8(name)] =
        entry.is_directory() ? "<folder>" : FileBytes(folder + platform::kPathSeparator + name);
  }
  return files;
}

// Hostile lists in an answer: named after the module's own files of the data
// folder, announced with a new version their host does not serve, or on a
// host that refuses connections. A list named "settings.ini" replaced the
// settings (user, subscriptions gone), and a failed download was recorded as
// done. After each answer the data folder holds exactly what it should and
// nothing outside it changed.
TEST_F(UserManagerTest, HostileListsInAnAnswerLeaveTheDataFolderAsItShouldBe) {
  using List = testing::AccountContent::List;
  using State = AppliedAnswer::List;
  // A port with no listener, so that connecting fails at once and no HTTP status is ever seen.
  const std::string closed_port = "http://127.0.0.1:" + std::to_string(testing::ClosedLocalPort());
  const List ads = testing::DefaultAccountContent().lists.at(0);
  const List privacy = testing::DefaultAccountContent().lists.at(1);
  // The server would deliver such a list with status 200. A refusal can therefore only come from
  // its name, not from a failed download.
  const auto hostile = [](const std::string& name) {
    return List{"/lists/" + name, 1, "[Adblock Plus 2.0]\n||hostile.example^\n", 200, ""};
  };
  // Takes the list by value, so the originals stay as they are for the other cases. The extra
  // line, such as "||version2.example^" for version 2, makes the new content differ from the file
  // in place, so a wrong overwrite cannot go unseen.
  const auto with = [](List list, int version, int status, const std::string& address = "") {
    list.version = version;
    list.status = status;
    list.address = address;
    list.body += "||version" + std::to_string(version) + ".example^\n";
    return list;
  };
  struct Entry {
    List list;
    State state;
    // After a failed download this must differ from the announced version, or the next exchange
    // would take the list as unchanged. A known list keeps its 1, a new one gets 0, and a new one
    // announced as 0 gets -1.
    std::optional<int> recorded;  // the version stored, none: not subscribed
  };
  struct Case {
    const char* name;
    std::vector<Entry> lists;
    // The announced 8 is stored only if no download failed. A refused list does not hold it back,
    // since asking again would not make it acceptable.
    int filter_version;  // stored "filterversion": 7 before, 8 announced
  };
  std::vector<Case> cases;
  for (const char* name :
       {"settings.ini", "settings_tab.ini", "settings_whitelist.ini", "dictionary_w.ini",
        "easylist_personal.txt", "filters.vxs", "filters-0123456789abcdef.vxc", "SETTINGS.INI",
        "Settings_Whitelist.ini", "EASYLI~1.TXT", "settings.ini.tmp", "settings.ini.damaged",
        "veloxa-ads.txt.tmp", "CONIN$", "CONOUT$", "CLOCK$"}) {
    // The two regular lists come along unchanged in each of these cases, so one bad name must not
    // cost the user the other subscriptions.
    cases.push_back({name,
                     {{ads, State::kUnchanged, 1},
                      {privacy, State::kUnchanged, 1},
                      {hostile(name), State::kRefused, std::nullopt}},
                     8});
  }
  // The second regular list is missing from this answer. Its subscription ends, but its file is
  // expected to stay, as the expected files start out as a copy of those before.
  cases.push_back({"the default list's name is a list's like any other",
                   {{ads, State::kUnchanged, 1}, {hostile("easylist.txt"), State::kDownloaded, 1}},
                   8});
  cases.push_back(
      {"a new version whose host answers 404",
       {{with(ads, 2, 404), State::kDownloadFailed, 1}, {privacy, State::kUnchanged, 1}},
       7});
  // For lists a version only has to be different, not higher: 0 replaces 1. The dictionary, by
  // contrast, is taken only when newer.
  cases.push_back({"a lower version is a change like any other",
                   {{with(ads, 0, 200), State::kDownloaded, 0}, {privacy, State::kUnchanged, 1}},
                   8});
  // Another host makes this a new subscription, though its last path part is the same as that of
  // the list already stored. The failed download must leave that file as it is.
  cases.push_back({"a new list on a host that refuses connections (its file's name is taken)",
                   {{with(ads, 2, 200, closed_port + ads.path), State::kDownloadFailed, 0},
                    {privacy, State::kUnchanged, 1}},
                   7});
  cases.push_back({"a new list whose host answers 404",
                   {{ads, State::kUnchanged, 1},
                    {with(hostile("veloxa-new.txt"), 3, 404), State::kDownloadFailed, 0}},
                   7});
  cases.push_back({"a new list announced as version 0 whose host answers 404",
                   {{ads, State::kUnchanged, 1},
                    {with(hostile("veloxa-new.txt"), 0, 404), State::kDownloadFailed, -1}},
                   7});

  const std::string personal = "||mine.example^\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh installation after a first full exchange (user, dictionary,
    // whitelist, two lists at version 1, "filterversion" 7) and with filters
    // of the user's own.
    testing::ScopedDataFolders folders;
    // Each case has its own settings, dictionary and manager inside its own folder; those of the
    // fixture belong to another folder and are not used here.
    CPluginSettings settings;
    CPluginDictionary dictionary(&settings);
    CPluginUserManager manager(testing::ServicesOver(&settings, &dictionary));
    // The server is shared by the cases and still holds the lists of the one before, so the
    // default content has to be put back before the first exchange.
    server_.UpdateContent(
        [](testing::AccountContent& content) { content = testing::DefaultAccountContent(); });
    server_.SetAnswer(AccountAnswer::kFull);
    ASSERT_TRUE(manager.Exchange());
    manager.ApplyAnswer();
    const std::wstring data = settings.GetDataPath();
    ASSERT_EQ(platform::WriteWholeFile(data + L"easylist_personal.txt", personal), 0u);
    const std::map<std::string, std::string> before = FolderFiles(data);
    // Seven files: three for the settings, the dictionary, two lists and the user's own filters.
    // The check makes sure the first round did its work, as otherwise the comparison at the end
    // would prove little.
    ASSERT_EQ(before.size(), 7u);
    // Clears what the preparation may have reported, so that the reports counted below belong to
    // the second exchange.
    DrainErrors();

    server_.UpdateContent([&c](testing::AccountContent& content) {
      content.filter_version = 8;
      content.lists.clear();
      for (const Entry& entry : c.lists) content.lists.push_back(entry.list);
    });
    server_.SetAnswer(AccountAnswer::kFilters);
    ASSERT_TRUE(manager.Exchange());
    const AppliedAnswer applied = manager.ApplyAnswer();

    std::map<std::string, State> states;
    for (const AppliedAnswer::FilterList& list : applied.lists) {
      states[Utf8(list.address)] = list.state;
    }
    std::map<std::string, State> expected_states;
    CPluginSettings::FilterUrlList expected_lists;
    // Begins with the files as they were; only a downloaded list changes an entry or adds one.
    // Refused and failed lists add nothing, so the files must stay as before.
    std::map<std::string, std::string> expected_files = before;
    std::vector<std::wstring> expected_reports;
    for (const Entry& entry : c.lists) {
      const std::string address =
          entry.list.address.empty() ? server_.Url(entry.list.path) : entry.list.address;
      expected_states[address] = entry.state;
      // A refused list has no recorded version and so must not appear among the subscriptions at
      // all.
      if (entry.recorded) expected_lists[Wide(address)] = *entry.recorded;
      const std::string file = address.substr(address.rfind('/') + 1);
      if (entry.state == State::kDownloaded) expected_files[file] = entry.list.body;
      if (entry.state == State::kRefused) {
        expected_reports.push_back(L"1415");
        // The name is judged before any connection is made, so the server sees no request for the
        // list.
        EXPECT_EQ(server_.CountRequests(entry.list.path), 0u) << "never asked for";
      }
      if (entry.state == State::kDownloadFailed) expected_reports.push_back(L"0902");
    }
    EXPECT_EQ(states, expected_states);
    std::vector<std::wstring> reports = DrainErrorKeys();
    // The reports follow the order in which the lists were handled, which need not be that of the
    // case, so both sides are sorted. Duplicates still count.
    std::sort(reports.begin(), reports.end());
    std::sort(expected_reports.begin(), expected_reports.end());
    EXPECT_EQ(reports, expected_reports);

    // What another process reads: the settings kept the user and its
    // identity, and record the versions of the files in place.
    CPluginSettings other;
    EXPECT_EQ(other.GetFilterUrlList(), expected_lists);
    EXPECT_EQ(other.GetValue(L"filterversion"), c.filter_version);
    EXPECT_EQ(Utf8(other.GetString(L"userid")), "vx-1001");
    EXPECT_EQ(Utf8(other.GetString(L"pluginuniqueid")),
              Utf8(CPluginClient::GetInstance()->GetPluginId()));
    EXPECT_EQ(other.GetValue(L"dictionaryversion"), 2);
    ASSERT_TRUE(other.RefreshWhitelist());
    EXPECT_EQ(other.GetWhitelist(false),
              (CPluginSettings::DomainReasons{{L"intranet.example", 1}, {L"shop.example", 1}}));

    // Every file of the data folder as it should be; the settings and the
    // tab-shared file were written anew (they are checked above).
    std::map<std::string, std::string> after = FolderFiles(data);
    for (const char* rewritten : {"settings.ini", "settings_tab.ini"}) {
      EXPECT_EQ(after.count(rewritten), 1u) << rewritten;
      // Their contents differ from before with good reason, so the expected bytes are copied over
      // once their presence is shown. The map comparison then covers the remaining files and any
      // extra one.
      after[rewritten] = expected_files[rewritten];
    }
    EXPECT_EQ(after, expected_files);
    // An empty cache folder shows that neither a refused nor a failed list leaves a partial
    // download behind.
    EXPECT_EQ(FolderFiles(folders.cache()), (std::map<std::string, std::string>{}));
    EXPECT_EQ(FolderFiles(folders.data_base()),
              (std::map<std::string, std::string>{{"Veloxa", "<folder>"}}));
  }
}

// A list whose download failed was recorded with the version announced, so
// that later exchanges took it as unchanged and never downloaded it.
TEST_F(UserManagerTest, AFailedListDownloadIsTriedAgainByTheNextExchange) {
  ASSERT_TRUE(ExchangeWith(AccountAnswer::kFull));
  manager_.ApplyAnswer();
  // A copy is needed, because the server's content is replaced next and the old file has to be
  // compared with the old body.
  const std::string old_ads = server_.Content().lists[0].body;
  server_.UpdateContent([](testing::AccountContent& content) {
    content.filter_version = 8;
    content.lists[0].version = 2;
    content.lists[0].status = 404;
    // The new body is set although the status is 404, so the check against the old body shows that
    // nothing of the failed answer was written.
    content.lists[0].body = "[Adblock Plus 2.0]\n||ads-v2.veloxa-test.example^\n";
    content.lists.push_back({"/lists/veloxa-new.txt", 1, "||new.veloxa-test.example^\n", 404, ""});
  });
  ASSERT_TRUE(ExchangeWith(AccountAnswer::kFilters));
  const AppliedAnswer failed = manager_.ApplyAnswer();
  // In map order: ads, new, privacy.
  ASSERT_EQ(failed.lists.size(), 3u);
  EXPECT_EQ(failed.lists[0].state, AppliedAnswer::List::kDownloadFailed);
  EXPECT_EQ(failed.lists[1].state, AppliedAnswer::List::kDownloadFailed);
  EXPECT_EQ(FileBytes(ListFile(0)), old_ads);
  EXPECT_EQ(Utf8(LastExchange().Value("filterv")), "7");

  // The host serves them again.
  server_.UpdateContent([](testing::AccountContent& content) {
    content.lists[0].status = 200;
    content.lists[2].status = 200;
  });
  ASSERT_TRUE(ExchangeWith(AccountAnswer::kFilters));
  // The set version 8 was not recorded after the failures, so the request still says 7.
  EXPECT_EQ(Utf8(LastExchange().Value("filterv")), "7") << "the set is not complete yet";
  const AppliedAnswer again = manager_.ApplyAnswer();
  ASSERT_EQ(again.lists.size(), 3u);
  EXPECT_EQ(again.lists[0].state, AppliedAnswer::List::kDownloaded);
  EXPECT_EQ(again.lists[1].state, AppliedAnswer::List::kDownloaded);
  // This list was fetched by the first exchange at version 1, and neither the failures around it
  // nor the retry may cause another download.
  EXPECT_EQ(again.lists[2].state, AppliedAnswer::List::kUnchanged);
  EXPECT_EQ(FileBytes(ListFile(0)), server_.Content().lists[0].body);
  EXPECT_EQ(FileBytes(ListFile(2)), server_.Content().lists[2].body);
  EXPECT_EQ(settings_->GetFilterUrlList(),
            (CPluginSettings::FilterUrlList{{ListUrl(0), 2}, {ListUrl(1), 1}, {ListUrl(2), 1}}));
  // Three requests for the changed list: the first download, the 404 and the retry. The new list
  // has two, the 404 and the retry.
  EXPECT_EQ(ListDownloads(0), 3u);
  EXPECT_EQ(ListDownloads(2), 2u);
  ASSERT_TRUE(ExchangeWith(AccountAnswer::kFilters));
  // With the set complete, 8 is stored and sent from now on.
  EXPECT_EQ(Utf8(LastExchange().Value("filterv")), "8");
}

TEST(IsWebAddressTest, OnlyHttpAndHttpsAddresses) {
  const struct {
    const wchar_t* address;
    bool web;
  } kCases[] = {
      {L"http://example.com/list.txt", true},
      {L"https://example.com/list.txt", true},
      {L"HTTP://EXAMPLE.COM/", true},
      {L"http://", false},
      {L"file:///etc/hosts", false},
      {L"\\\\server\\share\\list.txt", false},
      {L"/etc/hosts", false},
      {L"C:\\lists\\list.txt", false},
      {L"ftp://example.com/list.txt", false},
      {L"javascript:alert(1)", false},
      {L"", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(IsWebAddress(c.address), c.web) << Utf8(c.address);
  }
}

// The addresses are read back with the server's own parser, which works out the checksum again, so
// the builders are not checked against themselves.
TEST_F(UserManagerTest, UserPagesCarryTheIdentityAndAValidChecksum) {
  settings_->SetString(L"userid", L"vx-5");
  settings_->AddError(L"1405", L"12029");
  struct Page {
    std::wstring url;
    const char* path;
    std::vector<std::string> names;
  };
  const std::wstring user = CPluginClient::GetUserName();
  std::vector<std::string> welcome = {"plugin", "user", "version", "errors", "checksum", "src"};
  // Position 3 is right after "version". The name is inserted only if the machine has one, because
  // an empty value is left out of the address.
  if (!user.empty()) welcome.insert(welcome.begin() + 3, "username");
  std::vector<std::string> my_settings = {"plugin", "user", "version", "checksum"};
  if (!user.empty()) my_settings.insert(my_settings.begin() + 3, "username");
  // The order matters: the checks after the loop pick pages by position, 0 for welcome, 1 for
  // info, 3 for about and 5 for feedback. An error is stored for all of them, but only the welcome
  // page is expected to carry it.
  const Page kPages[] = {
      {GetWelcomeUrl(Services()), "/user_welcome.php", welcome},
      {GetInfoUrl(3, Services()),
       "/user_info.php",
       {"plugin", "user", "version", "info", "checksum"}},
      {GetFaqUrl(Services()), "/user_faq.php", {"plugin", "user", "version", "checksum"}},
      {GetAboutUrl(Services()), "/user_about.php", {"plugin", "user", "version", "checksum"}},
      {GetInvitationUrl(Services()),
       "/user_invitation.php",
       {"plugin", "user", "version", "checksum"}},
      {GetFeedbackUrl(L"http://news.example/a b?x=1&y=2", Services()),
       "/user_feedback.php",
       {"plugin", "user", "version", "reason", "url", "checksum"}},
      {GetMySettingsUrl(Services()), "/user_mysettings.php", my_settings},
  };
  for (const Page& page : kPages) {
    SCOPED_TRACE(page.path);
    const AccountRequest read = testing::ParseAccountRequest(PageTarget(page.url));
    EXPECT_EQ(read.path, page.path);
    EXPECT_EQ(read.Names(), page.names);
    EXPECT_TRUE(read.checksum_ok) << Utf8(page.url);
    EXPECT_EQ(Utf8(read.Value("user")), "vx-5");
  }
  const AccountRequest welcome_read = testing::ParseAccountRequest(PageTarget(kPages[0].url));
  EXPECT_EQ(Utf8(welcome_read.Value("errors")), "1405.12029");
  EXPECT_EQ(welcome_read.Raw("src"), "home");
  EXPECT_EQ(testing::ParseAccountRequest(PageTarget(kPages[1].url)).Raw("info"), "3");
  // The page address has a blank, a question mark and an ampersand of its own. If they were not
  // escaped, "y=2" would arrive as a separate parameter and the value would be cut short.
  EXPECT_EQ(Utf8(testing::ParseAccountRequest(PageTarget(kPages[5].url)).Value("url")),
            "http://news.example/a b?x=1&y=2");
  // The about page, character for character.
  const AccountRequest about = testing::ParseAccountRequest(PageTarget(kPages[3].url));
  // The checksum is the one the parser expects, so the rest of the text is fixed here by hand: the
  // order of the parameters and the lack of any others.
  EXPECT_EQ(Utf8(kPages[3].url),
            Utf8(server_.Authority()) +
                "/user_about.php?plugin=" + Utf8(CPluginClient::GetInstance()->GetPluginId()) +
                "&user=vx-5&version=0.8.8&checksum=" + std::to_string(about.checksum_expected));
  // The my-settings page asks for an exchange at the next browser start.
  CPluginSettings other;
  // Building the address was enough to set the request; no page was opened. It is kept in the file
  // shared between the tabs, so another process has to refresh before it sees it.
  ASSERT_TRUE(other.RefreshTab());
  EXPECT_TRUE(other.IsUpdateOnStart());
}

}  // namespace
}  // namespace veloxa
