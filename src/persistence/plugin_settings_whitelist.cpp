// The whitelist part of CPluginSettings: settings_whitelist.ini with the
// domains the account server acknowledged ("Whitelist") and the user's
// switches not yet acknowledged ("Whitelist togo"), and the recent domains
// of the menu (memory only).
//
// Request threads ask IsWhiteListedDomain, which reads memory only. Changes
// take the whitelist mutex, read the file again, change memory and write; a
// successful write increments "whitelistversion" in the tab-shared file, so
// every process reloads.
//
// A change is made in memory at once and kept until a write stores it: when
// the mutex cannot be owned in time, or the file exists but cannot be read or
// written, the next operation that owns the mutex (RefreshWhitelist too) reads
// the file and makes every kept change again over what it holds then, in the
// order they were made. So a user's switch is never lost to a busy machine,
// and never written over another process's newer file.
//
// A file that fails its checksum is copied aside and rewritten: from memory
// when this process has read or written the file before (memory wins), else
// from every complete domain pair that still reads cleanly in it.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>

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

// Every complete pair of a section that failed its checksum.
CPluginSettings::DomainReasons SalvageSection(const IniKeyValues& section) {
  CPluginSettings::DomainReasons domains;
  for (const auto& [n, pair] : NumberedPairs(section, L"domain", L"r")) {
    if (!pair.first.empty()) domains[pair.first] = ParseIniNumber(pair.second);
  }
  return domains;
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
      return FileRead::kFailed;  // the kept changes wait for the next operation
    }
    outcome = FileRead::kMissing;
    whitelist_changed_ = true;  // so that the file is created
  } else {
    const bool damaged = !whitelist_file_.IsValidChecksum();
    if (damaged) {
      ReportError(whitelist_file_.GetLastError(), PLUGIN_ERROR_SETTINGS_WHITELIST, 6,
                  L"SettingsWhitelist::Read - Checksum", false);
      whitelist_file_.KeepDamagedCopy();
      outcome = FileRead::kDamaged;
    }
    const IniKeyValues listed = whitelist_file_.GetSection(kSectionWhitelist);
    const IniKeyValues togo = whitelist_file_.GetSection(kSectionPending);
    std::lock_guard<std::recursive_mutex> guard(SettingsLock());
    if (damaged && whitelist_known_) {
      // Memory wins: it is the file as this process last read or wrote it,
      // with the changes made since.
      whitelist_changed_ = true;
    } else {
      whitelist_ = damaged ? SalvageSection(listed) : FromSection(listed);
      pending_ = damaged ? SalvageSection(togo) : FromSection(togo);
      whitelist_known_ = true;
      // Damaged: rewritten from what was salvaged.
      whitelist_changed_ = damaged;
      // This process's changes not yet written go over what the file holds
      // now, in the order they were made.
      for (const auto& change : whitelist_changes_) change();
    }
  }
  WriteWhitelist();
  return outcome;
}

bool CPluginSettings::WriteWhitelist() {
  CPluginMutex mutex(PLUGIN_MUTEX_SETTINGS_FILE_WHITELIST,
                     PLUGIN_MUTEX_BASE_SETTINGS_FILE_WHITELIST);
  if (!mutex.IsLocked()) return false;
  // Memory is the file's content with every kept change made over it: the
  // changes kept when the sections are built are the ones this write stores.
  size_t stored_changes = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(SettingsLock());
    stored_changes = whitelist_changes_.size();
    if (!whitelist_changed_) {
      whitelist_changes_.clear();  // the file holds them already
      return true;
    }
    whitelist_file_.Clear();
    whitelist_file_.UpdateSection(kSectionWhitelist, ToSection(whitelist_));
    whitelist_file_.UpdateSection(kSectionPending, ToSection(pending_));
  }
  const bool written = whitelist_file_.Write();
  if (!written) {
    ReportError(whitelist_file_.GetLastError(), PLUGIN_ERROR_SETTINGS_WHITELIST, 5,
                L"SettingsWhitelist::Write", false);
  }
  whitelist_changed_ = false;
  if (written) {
    {
      std::lock_guard<std::recursive_mutex> guard(SettingsLock());
      whitelist_changes_.erase(whitelist_changes_.begin(),
                               whitelist_changes_.begin() + static_cast<ptrdiff_t>(stored_changes));
      whitelist_known_ = true;
    }
    IncrementTabVersion(SETTING_TAB_WHITELIST_VERSION);
  }
  return written;
}

void CPluginSettings::ChangeWhitelist(std::function<void()> change) {
  {
    std::lock_guard<std::recursive_mutex> guard(SettingsLock());
    change();  // this process answers with the change at once
    whitelist_changes_.push_back(std::move(change));
  }
  CPluginMutex mutex(PLUGIN_MUTEX_SETTINGS_FILE_WHITELIST,
                     PLUGIN_MUTEX_BASE_SETTINGS_FILE_WHITELIST);
  // Without the mutex, or when the file cannot be read or written, the change
  // stays kept for the next operation that owns it.
  if (mutex.IsLocked()) ReadWhitelist();
}

bool CPluginSettings::HasUnwrittenWhitelistChanges() const {
  std::lock_guard<std::recursive_mutex> guard(SettingsLock());
  return !whitelist_changes_.empty();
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
  ChangeWhitelist([this, domain, reason, pending] {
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
  });
  bool has_pending = false;
  {
    std::lock_guard<std::recursive_mutex> guard(SettingsLock());
    has_pending = !pending_.empty();
  }
  if (has_pending) SetUpdateOnStart(true);
}

void CPluginSettings::SetWhitelist(const DomainReasons& given_whitelist) {
  ChangeWhitelist([this, whitelist = CleanDomains(given_whitelist)] {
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
  });
}

void CPluginSettings::RemoveTogoDomains(const std::set<std::wstring>& domains) {
  std::set<std::wstring> clean;
  for (const std::wstring& domain : domains) clean.insert(CleanIniValue(domain));
  ChangeWhitelist([this, clean = std::move(clean)] {
    for (const std::wstring& domain : clean) {
      if (pending_.erase(domain) != 0) whitelist_changed_ = true;
    }
  });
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
