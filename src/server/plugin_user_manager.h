// CPluginUserManager: the daily exchange with the account server, and how
// its answer is applied.
//
// The exchange ("/user_manager.php") reports who the installation is (client
// and user identifiers, version, browser, system, language), whether blocking
// is on, the stored error codes and up to five domains on which the user
// switched blocking off or on since the last report. The answer may assign the
// user identifier, announce a module version, name the filter lists to
// subscribe to with their versions, the domains the server whitelists, a
// newer dictionary and an information page to show.
//
// Addresses in an answer (filter lists, dictionary, installer) are used only
// when they are "http:" or "https:" addresses, and a filter list only when
// its file name may be a list's (FilterFiles::IsValidFileName); any other is
// refused and reported (area 14, code 15).
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "persistence/plugin_settings.h"
#include "server/plugin_http_request.h"
#include "server/process_services.h"

namespace veloxa {

// Keys of settings.ini that hold the daily allowance of exchanges: the UTC
// day it belongs to ("%d-%d-%d"), the allowance value reached that day, and
// "true" once an exchange succeeded that day.
constexpr wchar_t SETTING_REG_DATE[] = L"regdate";
constexpr wchar_t SETTING_REG_ATTEMPTS[] = L"regattempts";
constexpr wchar_t SETTING_REG_SUCCEEDED[] = L"regsucceeded";

// True iff `address` starts with "http://" or "https://" (scheme in any case)
// and has something after it.
bool IsWebAddress(const std::wstring& address);

// What ApplyAnswer changed, for a person to read.
struct AppliedAnswer {
  enum class Update { kNone, kStored, kRemoved, kRefused };
  enum class Dictionary { kNone, kNotNewer, kDownloaded, kFailed, kRefused };
  enum class List { kDownloaded, kDownloadFailed, kUnchanged, kRefused };
  struct FilterList {
    std::wstring address;
    int32_t version = 0;
    std::wstring file_name;
    List state = List::kUnchanged;
  };

  std::wstring user_id;  // stored user identifier, empty when none came
  Update update = Update::kNone;
  std::wstring update_version;
  std::wstring update_url;
  int32_t info_panel = 0;  // 0: none
  Dictionary dictionary = Dictionary::kNone;
  int32_t dictionary_version = 0;
  bool whitelist_replaced = false;
  CPluginSettings::DomainReasons whitelist;
  bool filters_replaced = false;
  int32_t filter_version = 0;
  std::vector<FilterList> lists;  // in map order
};

// The addresses of the account server's user pages, as the browser opens
// them (see CPluginHttpRequest::GetUrl). Each starts with the identity
// parameters of AddPluginId, from the settings and the client of `services`.
//
// welcome:      "username" (not in the checksum), "errors"; after the checksum
//               "&src=home"
// information:  "info" = the information page number
// FAQ, about, invitation: nothing more
// feedback:     "reason" = 0, "url" = the address the tab shows (not in the
//               checksum)
// my settings:  "username" (not in the checksum); first raises the request
//               for an exchange at the next browser start (SetUpdateOnStart)
std::wstring GetWelcomeUrl(const ProcessServices& services);
std::wstring GetInfoUrl(uint32_t info_panel, const ProcessServices& services);
std::wstring GetFaqUrl(const ProcessServices& services);
std::wstring GetAboutUrl(const ProcessServices& services);
std::wstring GetInvitationUrl(const ProcessServices& services);
std::wstring GetFeedbackUrl(const std::wstring& document_url, const ProcessServices& services);
std::wstring GetMySettingsUrl(const ProcessServices& services);

class CPluginUserManager {
 public:
  // Works on the settings, the client and (for dictionary downloads) the
  // dictionary of `services`, which must be set and outlive the object.
  explicit CPluginUserManager(const ProcessServices& services);
  ~CPluginUserManager();
  CPluginUserManager(const CPluginUserManager&) = delete;
  CPluginUserManager& operator=(const CPluginUserManager&) = delete;

  // One exchange. True when an answer arrived that passed CheckStatus; the
  // fields then hold its content and the domains sent in "wlist" are no
  // longer pending. On false nothing is written and all flags are false.
  bool Exchange();

  // Clears the seven flags; the values stay.
  void Reset();

  // After a successful Exchange (the main thread's step): stores the user
  // identifier, the update announcement and the information page, replaces
  // the server whitelist, records the day's successful exchange, downloads a
  // newer dictionary and every subscribed list whose address or version
  // changed, stores the subscriptions and raises the tab-shared counters so
  // that every tab reloads. `on_filters_updated` (may be empty) runs after
  // new subscriptions were stored.
  //
  // A list whose file name FilterFiles::IsValidFileName refuses (one of the
  // module's own files, for one) is refused like a list whose address is
  // not a web address. A list whose download failed stays subscribed with
  // the version of the file in place (the old one; for a new list 0, or -1
  // when it is announced as 0), and the set's "filterversion" keeps its old
  // value, so that the next exchange downloads it again.
  AppliedAnswer ApplyAnswer(const std::function<void()>& on_filters_updated = {});

  bool IsOk() const { return ok_; }
  bool HasUserId() const { return has_user_id_; }
  bool HasUpdate() const { return has_update_; }
  bool HasInfoPanel() const { return has_info_panel_; }
  bool HasDictionary() const { return has_dictionary_; }
  bool HasWhitelist() const { return has_whitelist_; }
  bool HasFilters() const { return has_filters_; }

  const std::wstring& GetUserId() const { return user_id_; }
  const std::wstring& GetUpdateVersion() const { return update_version_; }
  const std::wstring& GetUpdateUrl() const { return update_url_; }
  int32_t GetDictionaryVersion() const { return dictionary_version_; }
  const std::wstring& GetDictionaryUrl() const { return dictionary_url_; }
  int32_t GetInfoPanel() const { return info_panel_; }
  int32_t GetFilterVersion() const { return filter_version_; }
  const CPluginSettings::FilterUrlList& GetFilterLists() const { return filter_lists_; }
  const CPluginSettings::DomainReasons& GetWhitelist() const { return whitelist_; }

  // The last Exchange's request as sent (path and query) and why it failed.
  const std::wstring& GetLastRequest() const { return last_request_; }
  CPluginHttpRequest::Failure GetLastFailure() const { return last_failure_; }
  const platform::HttpOutcome& GetLastHttpOutcome() const { return last_outcome_; }

 private:
  // Adds the exchange's parameters; returns the domains put into "wlist".
  std::set<std::wstring> AddParameters(CPluginHttpRequest* request);
  void ReadAnswer(const CPluginIniFileA& answer);

  // The stages of ApplyAnswer, in their order; each notes what it did in
  // `applied`. Those before RecordSuccessfulExchange change the settings in
  // memory only; it writes them.
  void StoreUserId(AppliedAnswer* applied);
  void StoreUpdateAnnouncement(AppliedAnswer* applied);
  void StoreInfoPanel(AppliedAnswer* applied);
  // True when the announced dictionary is newer and its address usable.
  bool IsNewerDictionaryDue(AppliedAnswer* applied);
  void ReplaceServerWhitelist(AppliedAnswer* applied);
  // Stores the installation identifier the exchange reported and the day's
  // success, and writes the settings.
  void RecordSuccessfulExchange();
  void DownloadDictionary(AppliedAnswer* applied);
  // Downloads every list whose address or version changed, stores the
  // subscriptions and raises the tab-shared filter counter.
  void ReplaceSubscriptions(AppliedAnswer* applied);
  // One announced list: refused, unchanged, downloaded or failed. A list
  // not refused is recorded in `subscribed` with the version of its file in
  // place; false when that is not the announced version.
  bool SubscribeList(const std::wstring& address, int32_t version,
                     const CPluginSettings::FilterUrlList& current,
                     CPluginSettings::FilterUrlList* subscribed, AppliedAnswer::FilterList* list);

  ProcessServices services_;

  bool ok_ = false;
  bool has_user_id_ = false;
  bool has_update_ = false;
  bool has_info_panel_ = false;
  bool has_dictionary_ = false;
  bool has_whitelist_ = false;
  bool has_filters_ = false;

  std::wstring user_id_;
  std::wstring update_version_;
  std::wstring update_url_;
  int32_t dictionary_version_ = 0;
  std::wstring dictionary_url_;
  int32_t info_panel_ = 0;
  int32_t filter_version_ = 0;
  CPluginSettings::FilterUrlList filter_lists_;
  CPluginSettings::DomainReasons whitelist_;

  std::wstring last_request_;
  CPluginHttpRequest::Failure last_failure_ = CPluginHttpRequest::Failure::kNone;
  platform::HttpOutcome last_outcome_;
};

}  // namespace veloxa
