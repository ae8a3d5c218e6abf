// The whitelist part of CPluginSettings: settings_whitelist.ini with the
// domains the account server acknowledged ("Whitelist") and the user's
// switches not yet acknowledged ("Whitelist togo"), and the recent domains
// of the menu (memory only).
//
// Request threads ask IsWhiteListedDomain, which reads memory only. Every
// change is one SharedIniFile::Update: it takes the whitelist mutex, reads the
// file again, changes memory and writes when that changed the file; a
// successful write increments "whitelistversion" in the tab-shared file, so
// every process reloads.
//
// A change is made in memory at once and kept until a write stores it: when
// the mutex cannot be owned in time, or the file exists but cannot be read or
// written, the next change (or StoreWhitelistChanges) reads the file and makes
// every kept change again over what it holds then, in the order they were
// made. So a user's switch is never lost to a busy machine, and never written
// over another process's newer file. RefreshWhitelist makes them over the
// file in memory only: a read never writes.
//
// A file that fails its checksum is read, and rewritten by the next change:
// from memory when this process has read or written the file before (memory
// wins), else from every complete domain pair that still reads cleanly in it.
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

void CPluginSettings::LoadWhitelist(const CPluginIniFile& file, FileRead read) {
  // A missing file is created from memory. A damaged one: memory wins when it
  // is the file as this process last read or wrote it, with the changes made
  // since.
  if (read == FileRead::kMissing || (read == FileRead::kDamaged && whitelist_known_)) return;
  const bool damaged = read == FileRead::kDamaged;
  const IniKeyValues listed = file.GetSection(kSectionWhitelist);
  const IniKeyValues togo = file.GetSection(kSectionPending);
  whitelist_ = damaged ? SalvageSection(listed) : FromSection(listed);
  pending_ = damaged ? SalvageSection(togo) : FromSection(togo);
  whitelist_known_ = true;
  // This process's changes not yet written go over what the file holds now,
  // in the order they were made.
  for (const auto& change : whitelist_changes_) change();
}

IniSections CPluginSettings::WhitelistSections() const {
  return {{kSectionWhitelist, ToSection(whitelist_)}, {kSectionPending, ToSection(pending_)}};
}

bool CPluginSettings::StoreWhitelist(bool raise_update_on_start) {
  // The changes kept when the sections are built are the ones a write stores.
  size_t stored_changes = 0;
  bool stored = false;
  const SharedIniFile::Outcome outcome = whitelist_file_.Update(
      [&](const CPluginIniFile& file, FileRead read) {
        std::lock_guard<std::recursive_mutex> guard(SettingsLock());
        LoadWhitelist(file, read);
        stored_changes = whitelist_changes_.size();
        return WhitelistSections();
      },
      [&](const SharedIniFile::Outcome& done) {
        stored = !done.attempted || done.written;
        bool has_pending = false;
        {
          std::lock_guard<std::recursive_mutex> guard(SettingsLock());
          if (stored) {
            // The file holds them now (or held them already).
            whitelist_changes_.erase(
                whitelist_changes_.begin(),
                whitelist_changes_.begin() + static_cast<ptrdiff_t>(stored_changes));
            whitelist_known_ = true;
          }
          has_pending = !pending_.empty();
        }
        const bool raise = raise_update_on_start && has_pending;
        // One change of the tab-shared file for both.
        if (done.written || raise) {
          ChangeTab([&] {
            if (done.written) BumpTabVersion(SETTING_TAB_WHITELIST_VERSION);
            if (raise) RaiseUpdateOnStart();
          });
        }
      });
  if (raise_update_on_start &&
      (outcome.read == FileRead::kNotLocked || outcome.read == FileRead::kFailed)) {
    // The switch waits for its write, but this process's next start asks
    // the server at once all the same.
    bool has_pending = false;
    {
      std::lock_guard<std::recursive_mutex> guard(SettingsLock());
      has_pending = !pending_.empty();
    }
    if (has_pending) ChangeTab([&] { RaiseUpdateOnStart(); });
  }
  return stored;
}

void CPluginSettings::ChangeWhitelist(std::function<void()> change, bool raise_update_on_start) {
  {
    std::lock_guard<std::recursive_mutex> guard(SettingsLock());
    change();  // this process answers with the change at once
    whitelist_changes_.push_back(std::move(change));
  }
  // Without the mutex, or when the file cannot be read or written, the change
  // stays kept for the next operation that owns it.
  StoreWhitelist(raise_update_on_start);
}

bool CPluginSettings::StoreWhitelistChanges() {
  return StoreWhitelist(false);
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
  ChangeWhitelist(
      [this, domain, reason, pending] {
        if (pending) {
          const auto found = pending_.find(domain);
          if (found == pending_.end()) {
            pending_[domain] = reason;
            whitelist_.erase(domain);
          } else if (reason == WHITELIST_REASON_ON) {
            pending_.erase(found);
          } else {
            found->second = reason;
          }
        } else {
          whitelist_[domain] = reason;
        }
      },
      /*raise_update_on_start=*/true);
}

void CPluginSettings::SetWhitelist(const DomainReasons& given_whitelist) {
  ChangeWhitelist([this, whitelist = CleanDomains(given_whitelist)] {
    whitelist_ = whitelist;
    for (auto entry = pending_.begin(); entry != pending_.end();) {
      if (whitelist_.count(entry->first) != 0 || entry->second == WHITELIST_REASON_ON) {
        entry = pending_.erase(entry);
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
    for (const std::wstring& domain : clean) pending_.erase(domain);
  });
}

bool CPluginSettings::RefreshWhitelist() {
  const SharedIniFile::Outcome outcome =
      whitelist_file_.Read([&](const CPluginIniFile& file, FileRead read) {
        std::lock_guard<std::recursive_mutex> guard(SettingsLock());
        LoadWhitelist(file, read);
      });
  return outcome.read == FileRead::kRead;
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
