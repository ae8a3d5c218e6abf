/*
 * Builds the addresses of the user pages and runs the exchange with the account server in two
 * steps. Exchange sends the installation's state and, once the answer has passed its checks,
 * copies it into member values, with a flag for each part that came. ApplyAnswer moves those
 * values into the settings, writes them and then starts the downloads. The flags link the two
 * steps: a storing stage does nothing without its own, and ApplyAnswer clears them midway, so each
 * answer needs its own Exchange. Addresses from the answer must pass IsWebAddress before they are
 * stored or downloaded from.
 */
#include "server/plugin_user_manager.h"

#include <string>
#include <utility>

#include "build_config.h"
#include "lists/filter_files.h"
#include "persistence/plugin_client.h"
#include "persistence/plugin_dictionary.h"
#include "persistence/plugin_system.h"
#include "platform/error.h"
#include "platform/error_report.h"
#include "platform/text.h"

namespace veloxa {
namespace {

constexpr wchar_t kExchangePath[] = L"/user_manager.php";
// At most this many pending domains go out with one exchange.
constexpr size_t kMaxDomainsPerExchange = 5;

// A value of the answer: 8-bit text in the ANSI code page.
std::wstring AnswerText(const std::string& value) {
  return platform::AnsiToWide(value);
}

void ReportRefusedAddress(const std::wstring& address) {
  ReportError(platform::kErrorInvalidName, PLUGIN_ERROR_HTTP_REQUEST,
              HTTP_REQUEST_ERROR_ADDRESS_REFUSED,
              L"UserManager::ApplyAnswer - Address refused: " + address, false);
}

// The version recorded for a new list whose download failed: one the list
// is not announced with, 0 (-1 when the list is announced as 0).
int32_t NoListVersion(int32_t announced) {
  // SubscribeList compares versions for equality, so the recorded one must differ from the
  // announced one. Announced 5 records 0 and announced 0 records -1; both lead to a new download
  // next time.
  return announced == 0 ? -1 : 0;
}

}  // namespace

bool IsWebAddress(const std::wstring& address) {
  for (const std::wstring scheme : {L"http://", L"https://"}) {
    if (address.size() > scheme.size() &&
        platform::AsciiLower(address.substr(0, scheme.size())) == scheme) {
      return true;
    }
  }
  return false;
}

std::wstring GetWelcomeUrl(const ProcessServices& services) {
  CPluginHttpRequest request(L"/user_welcome.php", true, services);
  request.AddPluginId();
  request.Add(L"username", CPluginClient::GetUserName(), false);
  request.Add(L"errors", services.settings->GetErrorList());
  // Appended after GetUrl, so the checksum does not cover it. The "&" is right because the
  // checksum parameter before it has already opened the query.
  return request.GetUrl() + L"&src=home";
}

std::wstring GetInfoUrl(uint32_t info_panel, const ProcessServices& services) {
  CPluginHttpRequest request(L"/user_info.php", true, services);
  request.AddPluginId();
  request.Add(L"info", info_panel);
  return request.GetUrl();
}

std::wstring GetFaqUrl(const ProcessServices& services) {
  return GetStandardUrl(L"/user_faq.php", services);
}

std::wstring GetAboutUrl(const ProcessServices& services) {
  return GetStandardUrl(L"/user_about.php", services);
}

std::wstring GetInvitationUrl(const ProcessServices& services) {
  return GetStandardUrl(L"/user_invitation.php", services);
}

std::wstring GetFeedbackUrl(const std::wstring& document_url, const ProcessServices& services) {
  CPluginHttpRequest request(L"/user_feedback.php", true, services);
  request.AddPluginId();
  request.Add(L"reason", 0u);
  // An address too long to escape is reported and left out by Add; the feedback page then still
  // opens, without "url".
  request.Add(L"url", document_url, false);
  return request.GetUrl();
}

std::wstring GetMySettingsUrl(const ProcessServices& services) {
  // ApplyAnswer lowers this request again after the next successful exchange.
  services.settings->SetUpdateOnStart(true);
  CPluginHttpRequest request(L"/user_mysettings.php", true, services);
  request.AddPluginId();
  request.Add(L"username", CPluginClient::GetUserName(), false);
  return request.GetUrl();
}

CPluginUserManager::CPluginUserManager(const ProcessServices& services) : services_(services) {}

CPluginUserManager::~CPluginUserManager() = default;

void CPluginUserManager::Reset() {
  // The values outlive their flags on purpose: the downloads in ApplyAnswer read them after this
  // call.
  ok_ = false;
  has_user_id_ = false;
  has_update_ = false;
  has_info_panel_ = false;
  has_dictionary_ = false;
  has_whitelist_ = false;
  has_filters_ = false;
}

std::set<std::wstring> CPluginUserManager::AddParameters(CPluginHttpRequest* request) {
  CPluginSettings* settings = services_.settings;
  CPluginClient* client = services_.client;
  request->AddPluginId();
  request->Add(L"enabled", settings->IsPluginEnabled() ? L"true" : L"false");
  request->Add(L"lang", settings->GetString(SETTING_LANGUAGE, L"err"));
  request->Add(L"ie", client->GetBrowserVer());
  request->Add(L"ielang", CPluginSystem::GetBrowserLang());
  request->AddOsInfo();
  request->Add(L"pc", CPluginClient::GetComputerName(), false);
  request->Add(L"username", CPluginClient::GetUserName(), false);
  const std::wstring plugin_id = client->GetPluginId();
  // AddPluginId prefers the stored identifier, so a client identifier that differs from it goes
  // out here in addition. RecordSuccessfulExchange stores the new one, after which this parameter
  // is no longer sent.
  if (plugin_id != settings->GetString(SETTING_PLUGIN_UNIQUE_ID)) {
    request->Add(L"newplugin", plugin_id);
  }
  // Add drops empty values, so without stored errors the parameter is missing altogether. The same
  // holds for "wlist" below when no domain is pending.
  request->Add(L"errors", settings->GetErrorList());
  request->Add(L"wcount", std::to_wstring(settings->GetWhitelistCount()));

  std::set<std::wstring> sent;
  std::wstring domains;
  for (const auto& [domain, reason] : settings->GetWhitelist(true)) {
    if (sent.size() == kMaxDomainsPerExchange) break;
    if (!domains.empty()) domains += L",";
    // Domains and reasons alternate in one flat list: a.example with reason 1 and b.example with
    // reason 2 give "a.example,1,b.example,2".
    domains += domain + L"," + std::to_wstring(reason);
    sent.insert(domain);
  }
  request->Add(L"wlist", domains);

  request->Add(L"dicv", static_cast<uint32_t>(settings->GetValue(SETTING_DICTIONARY_VERSION, 0)));
  request->Add(L"filterv", static_cast<uint32_t>(settings->GetValue(SETTING_FILTER_VERSION, 0)));
  // The caller needs exactly the domains taken here; pending ones beyond the limit must stay for a
  // later exchange.
  return sent;
}

bool CPluginUserManager::Exchange() {
  CPluginSettings* settings = services_.settings;
  CPluginHttpRequest request(kExchangePath, true, services_);
  // The enabled state, stored errors and whitelist as the files hold them now:
  // another process may have changed them since this one last read them.
  settings->RefreshTab();
  settings->RefreshWhitelist();
  // Clearing the flags before sending keeps an earlier answer from passing for this one when the
  // exchange fails.
  Reset();
  const std::set<std::wstring> sent_domains = AddParameters(&request);

  // Split into two calls, but GetFailure covers both: Send sets the reason when nothing arrived,
  // CheckStatus when the answer was refused.
  const bool answered = request.Send(false) && request.CheckStatus();
  // Copied before the early return, since the request object ends with this method and callers ask
  // for these details mainly after a failure.
  last_request_ = request.GetPathAndQuery();
  last_failure_ = request.GetFailure();
  last_outcome_ = request.GetHttpOutcome();
  if (!answered) return false;

  // Domains stop being pending only now that the server has confirmed the request; after a failure
  // they go out again.
  if (!sent_domains.empty()) settings->RemoveTogoDomains(sent_domains);
  ReadAnswer(request.GetAnswerIni());
  ok_ = true;
  return true;
}

void CPluginUserManager::ReadAnswer(const CPluginIniFileA& answer) {
  const IniKeyValuesA values = answer.GetSection("Settings");
  // The pointer refers into the local map `values`, so it must not be kept beyond this method.
  // Null means the key is absent, which differs from an empty value.
  auto value_of = [&values](const char* key) -> const std::string* {
    const auto found = values.find(key);
    return found == values.end() ? nullptr : &found->second;
  };
  if (const std::string* user_id = value_of("userid")) {
    has_user_id_ = true;
    user_id_ = AnswerText(*user_id);
  }
  const std::string* update_url = value_of("pluginupdate");
  const std::string* update_version = value_of("pluginupdatev");
  if (update_url != nullptr) update_url_ = AnswerText(*update_url);
  if (update_version != nullptr) update_version_ = AnswerText(*update_version);
  // The address and the version count only as a pair. One half alone may overwrite its member, but
  // the flag stays false and ApplyAnswer ignores it. The dictionary below follows the same rule.
  has_update_ = update_url != nullptr && update_version != nullptr;

  const std::string* dictionary_url = value_of("dictionary");
  const std::string* dictionary_version = value_of("dictionaryv");
  if (dictionary_url != nullptr) dictionary_url_ = AnswerText(*dictionary_url);
  if (dictionary_version != nullptr) dictionary_version_ = ParseIniNumber(*dictionary_version);
  has_dictionary_ = dictionary_url != nullptr && dictionary_version != nullptr;

  if (const std::string* info_panel = value_of("plugininfopanel")) {
    has_info_panel_ = true;
    info_panel_ = ParseIniNumber(*info_panel);
  }

  // The section's presence alone sets the flag. An empty section therefore means "no lists" and
  // clears the subscriptions, while a missing one leaves them as they are.
  if (answer.HasSection("Filters")) {
    has_filters_ = true;
    if (const std::string* version = value_of("filterversion")) {
      filter_version_ = ParseIniNumber(*version);
    }
    filter_lists_.clear();
    const IniKeyValuesA filters = answer.GetSection("Filters");
    for (int n = 1;; ++n) {
      const auto address = filters.find("filter" + std::to_string(n));
      const auto version = filters.find("filter" + std::to_string(n) + "v");
      // Numbering starts at 1 and ends at the first gap: with filter1, filter1v, filter3 and
      // filter3v, only the first list is read. An address without its version ends the loop too.
      if (address == filters.end() || version == filters.end()) break;
      // Keyed by address, so when an address is repeated, the later version replaces the earlier
      // one.
      filter_lists_[AnswerText(address->second)] = ParseIniNumber(version->second);
    }
  }

  if (answer.HasSection("Whitelist")) {
    // As with the filters, an empty section counts as an answer and leads to an empty whitelist.
    has_whitelist_ = true;
    whitelist_.clear();
    const IniKeyValuesA domains = answer.GetSection("Whitelist");
    for (int n = 1;; ++n) {
      const auto domain = domains.find("domain" + std::to_string(n));
      const auto reason = domains.find("domain" + std::to_string(n) + "r");
      if (domain == domains.end() || reason == domains.end()) break;
      whitelist_[AnswerText(domain->second)] = ParseIniNumber(reason->second);
    }
  }
}

AppliedAnswer CPluginUserManager::ApplyAnswer(const std::function<void()>& on_filters_updated) {
  AppliedAnswer applied;
  services_.settings->SetUpdateOnStart(false);
  StoreUserId(&applied);
  StoreUpdateAnnouncement(&applied);
  StoreInfoPanel(&applied);
  // Decided while the flag is still set and before the settings are written; the download itself
  // waits until after Reset.
  const bool dictionary_due = IsNewerDictionaryDue(&applied);
  ReplaceServerWhitelist(&applied);
  // Writes the settings before any download begins, so the identifiers and the day's success are
  // on file whatever the downloads do.
  RecordSuccessfulExchange();
  // The downloads below work from the values; the flags are done with.
  const bool has_filters = has_filters_;
  Reset();

  if (dictionary_due) DownloadDictionary(&applied);
  if (has_filters) {
    ReplaceSubscriptions(&applied);
    // Runs even when some downloads failed, since the subscriptions have changed by then. The test
    // is needed because calling an empty std::function throws.
    if (on_filters_updated) on_filters_updated();
  }
  return applied;
}

void CPluginUserManager::StoreUserId(AppliedAnswer* applied) {
  // An empty identifier in the answer does not overwrite the stored one.
  if (!has_user_id_ || user_id_.empty()) return;
  services_.settings->SetString(SETTING_USER_ID, user_id_);
  applied->user_id = user_id_;
}

void CPluginUserManager::StoreUpdateAnnouncement(AppliedAnswer* applied) {
  if (!has_update_) return;
  CPluginSettings* settings = services_.settings;
  applied->update_version = update_version_;
  applied->update_url = update_url_;
  // Versions are compared as text for equality, with no notion of newer: any other version counts
  // as an update. A match withdraws the stored announcement without looking at the address.
  if (update_version_ == config::kModuleVersion) {
    settings->Remove(SETTING_PLUGIN_UPDATE_VERSION);
    settings->Remove(SETTING_PLUGIN_UPDATE_URL);
    applied->update = AppliedAnswer::Update::kRemoved;
  } else if (!IsWebAddress(update_url_)) {
    // An announcement stored earlier stays in the settings; only this one is dropped.
    ReportRefusedAddress(update_url_);
    applied->update = AppliedAnswer::Update::kRefused;
  } else {
    settings->SetString(SETTING_PLUGIN_UPDATE_URL, update_url_);
    settings->SetString(SETTING_PLUGIN_UPDATE_VERSION, update_version_);
    applied->update = AppliedAnswer::Update::kStored;
  }
}

void CPluginUserManager::StoreInfoPanel(AppliedAnswer* applied) {
  if (!has_info_panel_) return;
  services_.settings->SetValue(SETTING_PLUGIN_INFO_PANEL, info_panel_);
  applied->info_panel = info_panel_;
}

bool CPluginUserManager::IsNewerDictionaryDue(AppliedAnswer* applied) {
  if (!has_dictionary_) return false;
  applied->dictionary_version = dictionary_version_;
  // Checked before the address, so an unusable address is reported only for a dictionary that
  // would be downloaded. Stored 3 and announced 3 is not newer; announced 4 is.
  if (dictionary_version_ <= services_.settings->GetValue(SETTING_DICTIONARY_VERSION, 0)) {
    applied->dictionary = AppliedAnswer::Dictionary::kNotNewer;
    return false;
  }
  if (!IsWebAddress(dictionary_url_)) {
    ReportRefusedAddress(dictionary_url_);
    applied->dictionary = AppliedAnswer::Dictionary::kRefused;
    return false;
  }
  return true;
}

void CPluginUserManager::ReplaceServerWhitelist(AppliedAnswer* applied) {
  if (!has_whitelist_) return;
  // Hands over the whole set from the answer, not a difference from the current one.
  services_.settings->SetWhitelist(whitelist_);
  applied->whitelist_replaced = true;
  applied->whitelist = whitelist_;
}

void CPluginUserManager::RecordSuccessfulExchange() {
  CPluginSettings* settings = services_.settings;
  const std::wstring plugin_id = services_.client->GetPluginId();
  if (plugin_id != settings->GetString(SETTING_PLUGIN_UNIQUE_ID)) {
    // From here on both identifiers agree, so AddPluginId sends the new one as "plugin".
    settings->SetString(SETTING_PLUGIN_UNIQUE_ID, plugin_id);
  }
  settings->SetString(SETTING_REG_SUCCEEDED, L"true");
  // One write covers this method and the stages before it, which is why they leave the writing to
  // it.
  settings->Write();
}

void CPluginUserManager::DownloadDictionary(AppliedAnswer* applied) {
  const bool downloaded =
      services_.dictionary->DownloadVersion(dictionary_url_, dictionary_version_);
  applied->dictionary =
      downloaded ? AppliedAnswer::Dictionary::kDownloaded : AppliedAnswer::Dictionary::kFailed;
}

void CPluginUserManager::ReplaceSubscriptions(AppliedAnswer* applied) {
  CPluginSettings* settings = services_.settings;
  const CPluginSettings::FilterUrlList current = settings->GetFilterUrlList();
  // Built from empty, so a list that the answer no longer names loses its subscription.
  CPluginSettings::FilterUrlList subscribed;
  bool all_in_place = true;
  for (const auto& [address, version] : filter_lists_) {
    AppliedAnswer::FilterList list;
    // One failed download does not stop the loop; the remaining lists are still handled.
    if (!SubscribeList(address, version, current, &subscribed, &list)) all_in_place = false;
    applied->lists.push_back(std::move(list));
  }
  settings->SetFilterUrlList(subscribed);
  // The set's version too stands for lists in place: while one of them is
  // missing, the server is told the older set.
  if (all_in_place) settings->SetValue(SETTING_FILTER_VERSION, filter_version_);
  settings->Write();
  // Raised after the write, so that a tab reacting to the counter finds the new subscriptions on
  // file.
  settings->IncrementTabVersion(SETTING_TAB_FILTER_VERSION);
  applied->filters_replaced = true;
  // This is the announced version, which differs from the stored one when a download failed.
  applied->filter_version = filter_version_;
}

bool CPluginUserManager::SubscribeList(const std::wstring& address, int32_t version,
                                       const CPluginSettings::FilterUrlList& current,
                                       CPluginSettings::FilterUrlList* subscribed,
                                       AppliedAnswer::FilterList* list) {
  list->address = address;
  list->version = version;
  list->file_name = FilterFiles::GetFileName(address);
  // A list's file may only be a file of its own in the data folder, never
  // one of the module's files there.
  if (!IsWebAddress(address) || !FilterFiles::IsValidFileName(list->file_name)) {
    // Returning before the list enters `subscribed` also ends an existing subscription to this
    // address. The result is true so that a refused list, which no later attempt would fix, does
    // not hold back the set's version.
    ReportRefusedAddress(address);
    list->state = AppliedAnswer::List::kRefused;
    return true;
  }
  (*subscribed)[address] = version;
  const auto known = current.find(address);
  // Any difference leads to a download, a lower announced version included.
  if (known != current.end() && known->second == version) {
    list->state = AppliedAnswer::List::kUnchanged;
    return true;
  }
  if (FilterFiles::DownloadFilterFile(address, list->file_name, services_.settings)) {
    list->state = AppliedAnswer::List::kDownloaded;
    return true;
  }
  // The version recorded is the one of the file in place, so that the next
  // exchange downloads the announced one again: the old version, or for a
  // new list one that no file has.
  list->state = AppliedAnswer::List::kDownloadFailed;
  (*subscribed)[address] = known != current.end() ? known->second : NoListVersion(version);
  // Example: with version 7 in place and 8 announced, 7 is recorded. The next exchange sees 7
  // against 8 and tries again, and false keeps ReplaceSubscriptions from storing the new set
  // version.
  return false;
}

}  // namespace veloxa
