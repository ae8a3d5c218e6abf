// The whitelist part of CPluginSettings: settings_whitelist.ini with the
// domains the account server acknowledged ("Whitelist") and the user's
// switches not yet acknowledged ("Whitelist togo"), and the recent domains
// of the menu (memory only).
//
// Request threads ask IsWhiteListedDomain, which reads memory only. Changes
// take the whitelist mutex, read the file again, change memory and write; a
// successful write increments "whitelistversion" in the tab-shared file, so
// every process reloads. A file that exists but cannot be read is left alone
// and the change is not made; one that fails its checksum is copied aside and
// replaced by an empty whitelist (memory of this process may be older than
// what another process stored last, so it does not stand in for the file).
#include <algorithm>

#include "filter/url_helpers.h"
#include "persistence/plugin_mutex.h"
#include "persistence/plugin_settings.h"
#include "platform/error.h"
#include "platform/error_report.h"

namespace veloxa {
namespace {

constexpr wchar_t kSectionWhitelist[] = L"Whitelist";
constexpr wchar_t kSectionPending[] = L"Whitelist togo";
constexpr size_t kMaxRecentDomains = 5;

// "domain<n>" = domain and "domain<n>r" = reason for n = 1, 2, ...
IniKeyValues ToSection(const CPluginSettings::DomainReasons& domains) {
  IniKeyValues section;
  int n = 1;
  for (const auto& [domain, reason] : domains) {
    section[L"domain" + std::to_wstring(n)] = domain;
    section[L"domain" + std::to_wstring(n) + L"r"] = std::to_wstring(reason);
    ++n;
  }
  return section;
}

// A domain as the file stores it (see CleanIniValue).
CPluginSettings::DomainReasons CleanDomains(const CPluginSettings::DomainReasons& domains) {
  CPluginSettings::DomainReasons clean;
  for (const auto& [domain, reason] : domains) {
    std::wstring cleaned = CleanIniValue(domain);
    if (!cleaned.empty()) clean[std::move(cleaned)] = reason;
  }
  return clean;
}

// The pairs of a section up to the first gap.
CPluginSettings::DomainReasons FromSection(const IniKeyValues& section) {
  CPluginSettings::DomainReasons domains;
  for (int n = 1;; ++n) {
    const auto domain = section.find(L"domain" + std::to_wstring(n));
    const auto reason = section.find(L"domain" + std::to_wstring(n) + L"r");
    if (domain == section.end() || reason == section.end()) break;
    domains[domain->second] = ParseIniNumber(reason->second);
  }
  return domains;
}

}  // namespace

CPluginSettings::FileRead CPluginSettings::ReadWhitelist() {
  FileRead outcome = FileRead::kRead;
  if (!whitelist_file_.Read()) {
    const uint32_t error = whitelist_file_.GetLastError();
    if (error != platform::kErrorFileNotFound) {
      ReportError(error, PLUGIN_ERROR_SETTINGS_WHITELIST, 4, L"SettingsWhitelist::Read", false);
      return FileRead::kFailed;
    }
    outcome = FileRead::kMissing;
    whitelist_changed_ = true;  // so that the file is created
  } else if (!whitelist_file_.IsValidChecksum()) {
    ReportError(whitelist_file_.GetLastError(), PLUGIN_ERROR_SETTINGS_WHITELIST, 6,
                L"SettingsWhitelist::Read - Checksum", false);
    whitelist_file_.KeepDamagedCopy();
    std::lock_guard<std::recursive_mutex> guard(SettingsLock());
    whitelist_.clear();
    pending_.clear();
    outcome = FileRead::kDamaged;
    whitelist_changed_ = true;
  } else {
    DomainReasons whitelist = FromSection(whitelist_file_.GetSection(kSectionWhitelist));
    DomainReasons pending = FromSection(whitelist_file_.GetSection(kSectionPending));
    std::lock_guard<std::recursive_mutex> guard(SettingsLock());
    whitelist_ = std::move(whitelist);
    pending_ = std::move(pending);
  }
  WriteWhitelist();
  return outcome;
}

bool CPluginSettings::WriteWhitelist() {
  if (!whitelist_changed_) return true;
  CPluginMutex mutex(PLUGIN_MUTEX_SETTINGS_FILE_WHITELIST,
                     PLUGIN_MUTEX_BASE_SETTINGS_FILE_WHITELIST);
  if (!mutex.IsLocked()) return false;
  whitelist_file_.Clear();
  {
    std::lock_guard<std::recursive_mutex> guard(SettingsLock());
    whitelist_file_.UpdateSection(kSectionWhitelist, ToSection(whitelist_));
    whitelist_file_.UpdateSection(kSectionPending, ToSection(pending_));
  }
  const bool written = whitelist_file_.Write();
  if (!written) {
    ReportError(whitelist_file_.GetLastError(), PLUGIN_ERROR_SETTINGS_WHITELIST, 5,
                L"SettingsWhitelist::Write", false);
  }
  whitelist_changed_ = false;
  if (written) IncrementTabVersion(SETTING_TAB_WHITELIST_VERSION);
  return written;
}

bool CPluginSettings::IsWhiteListedDomain(const std::wstring& domain) const {
  std::lock_guard<std::recursive_mutex> guard(SettingsLock());
  if (whitelist_.count(domain) != 0) return true;
  const auto pending = pending_.find(domain);
  return pending != pending_.end() && pending->second != WHITELIST_REASON_ON;
}

CPluginSettings::DomainReasons CPluginSettings::GetWhitelist(bool pending) const {
  std::lock_guard<std::recursive_mutex> guard(SettingsLock());
  return pending ? pending_ : whitelist_;
}

size_t CPluginSettings::GetWhitelistCount() const {
  std::lock_guard<std::recursive_mutex> guard(SettingsLock());
  return whitelist_.size();
}

void CPluginSettings::AddWhiteListedDomain(const std::wstring& given_domain, int32_t reason,
                                           bool pending) {
  const std::wstring domain = CleanIniValue(given_domain);
  if (domain.empty()) return;
  CPluginMutex mutex(PLUGIN_MUTEX_SETTINGS_FILE_WHITELIST,
                     PLUGIN_MUTEX_BASE_SETTINGS_FILE_WHITELIST);
  if (!mutex.IsLocked()) return;
  if (ReadWhitelist() == FileRead::kFailed) return;
  bool has_pending = false;
  {
    std::lock_guard<std::recursive_mutex> guard(SettingsLock());
    if (pending) {
      const auto found = pending_.find(domain);
      if (found == pending_.end()) {
        pending_[domain] = reason;
        whitelist_.erase(domain);
        whitelist_changed_ = true;
      } else if (reason == WHITELIST_REASON_ON) {
        pending_.erase(found);
        whitelist_changed_ = true;
      } else if (found->second != reason) {
        found->second = reason;
        whitelist_changed_ = true;
      }
    } else {
      const auto found = whitelist_.find(domain);
      if (found == whitelist_.end() || found->second != reason) {
        whitelist_[domain] = reason;
        whitelist_changed_ = true;
      }
    }
    has_pending = !pending_.empty();
  }
  WriteWhitelist();
  if (has_pending) SetUpdateOnStart(true);
}

void CPluginSettings::SetWhitelist(const DomainReasons& given_whitelist) {
  const DomainReasons whitelist = CleanDomains(given_whitelist);
  CPluginMutex mutex(PLUGIN_MUTEX_SETTINGS_FILE_WHITELIST,
                     PLUGIN_MUTEX_BASE_SETTINGS_FILE_WHITELIST);
  if (!mutex.IsLocked()) return;
  if (ReadWhitelist() == FileRead::kFailed) return;
  {
    std::lock_guard<std::recursive_mutex> guard(SettingsLock());
    if (whitelist != whitelist_) {
      whitelist_ = whitelist;
      whitelist_changed_ = true;
    }
    for (auto entry = pending_.begin(); entry != pending_.end();) {
      if (whitelist_.count(entry->first) != 0 || entry->second == WHITELIST_REASON_ON) {
        entry = pending_.erase(entry);
        whitelist_changed_ = true;
      } else {
        ++entry;
      }
    }
  }
  WriteWhitelist();
}

void CPluginSettings::RemoveTogoDomains(const std::set<std::wstring>& domains) {
  CPluginMutex mutex(PLUGIN_MUTEX_SETTINGS_FILE_WHITELIST,
                     PLUGIN_MUTEX_BASE_SETTINGS_FILE_WHITELIST);
  if (!mutex.IsLocked()) return;
  if (ReadWhitelist() == FileRead::kFailed) return;
  {
    std::lock_guard<std::recursive_mutex> guard(SettingsLock());
    for (const std::wstring& domain : domains) {
      if (pending_.erase(CleanIniValue(domain)) != 0) whitelist_changed_ = true;
    }
  }
  WriteWhitelist();
}

bool CPluginSettings::RefreshWhitelist() {
  CPluginMutex mutex(PLUGIN_MUTEX_SETTINGS_FILE_WHITELIST,
                     PLUGIN_MUTEX_BASE_SETTINGS_FILE_WHITELIST);
  if (!mutex.IsLocked()) return false;
  return ReadWhitelist() == FileRead::kRead;
}

void CPluginSettings::AddRecentDomain(const std::wstring& domain) {
  if (!IsValidDomain(domain)) return;
  std::lock_guard<std::mutex> recent_guard(recent_lock_);
  const auto same = std::find_if(recent_domains_.begin(), recent_domains_.end(),
                                 [&](const auto& entry) { return entry.first == domain; });
  if (same != recent_domains_.end()) recent_domains_.erase(same);
  int32_t reason = WHITELIST_REASON_ON;
  {
    std::lock_guard<std::recursive_mutex> guard(SettingsLock());
    const auto listed = whitelist_.find(domain);
    if (listed != whitelist_.end()) reason = listed->second;
  }
  if (recent_domains_.size() >= kMaxRecentDomains) recent_domains_.erase(recent_domains_.begin());
  recent_domains_.emplace_back(domain, reason);
}

CPluginSettings::RecentDomains CPluginSettings::GetRecentDomains() const {
  std::lock_guard<std::mutex> guard(recent_lock_);
  return recent_domains_;
}

}  // namespace veloxa
