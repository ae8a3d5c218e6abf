/*
 * Keeps what one browser tab knows about its page and runs a background thread that brings the
 * process up to date with changes made elsewhere. Browser events record the address and domain,
 * then hand the document to the traverser. The thread sleeps in ticks and, when a check is
 * requested or the interval comes round, compares the tab-shared counters with those in
 * TabVersions. Tabs given the same TabVersions share that work: whichever swaps in a new counter
 * first does the reload. Page state, frame cache and wake-up each have their own lock.
 */
#include "browser/plugin_tab.h"

#include <chrono>
#include <system_error>

#include "browser/thread_registry.h"
#include "filter/filter_manager.h"
#include "filter/url_helpers.h"
#include "lists/filter_files.h"
#include "persistence/plugin_dictionary.h"
#include "persistence/plugin_settings.h"
#include "platform/error_report.h"

namespace veloxa {

TabVersions& TabVersions::ForProcess() {
  // Never deleted, so a tab thread still running at process exit does not meet a destroyed object.
  static TabVersions* versions = new TabVersions;
  return *versions;
}

CPluginTabBase::CPluginTabBase(TabHost* host, const TabContext& context)
    : host_(host),
      context_(context),
      versions_(context.versions),
      blocking_(context.services.settings) {
  // The browser's major version is read from the first character of its
  // version text, which is below 10 for every version: each new tab checks
  // the counters at once.
  check_pending_ = true;
  traverser_ =
      std::make_unique<CPluginDomTraverser>(this, &blocking_, context.services.filter_manager);
}

CPluginTabBase::~CPluginTabBase() {
  // The traverser holds pointers to this tab and to blocking_, so it goes while both are still
  // whole.
  traverser_.reset();
  StopThread();
  context_.thread_registry->Forget(this);
}

void CPluginTabBase::StartThread() {
  // A second call while the thread exists does nothing. If creation fails, the tab lives on
  // without background checks.
  if (thread_.joinable()) return;
  stop_ = false;
  try {
    thread_ = std::thread(&CPluginTabBase::ThreadProc, this);
  } catch (const std::system_error& error) {
    ReportError(static_cast<uint32_t>(error.code().value()), PLUGIN_ERROR_THREAD,
                THREAD_ERROR_TAB_THREAD, L"Tab::Thread - Failed to create tab thread", false);
  }
}

void CPluginTabBase::StopThread() {
  if (!thread_.joinable()) return;
  {
    // Set under the lock: otherwise the thread could test its condition, miss the notification and
    // sleep out the whole tick while join waits.
    std::lock_guard<std::mutex> lock(wake_lock_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

// ---- Notifications ----

void CPluginTabBase::RequestCheck() {
  {
    std::lock_guard<std::mutex> lock(wake_lock_);
    check_pending_ = true;
  }
  wake_.notify_all();
}

void CPluginTabBase::OnUiStateChanged() {
  RequestCheck();
}

void CPluginTabBase::OnFiltersUpdated() {
  RequestCheck();
}

bool CPluginTabBase::CheckSettingsVersion() {
  CPluginSettings* settings = context_.services.settings;
  const int32_t version = settings->GetTabValue(SETTING_TAB_SETTINGS_VERSION);
  // With 4 remembered and 5 in the file, exchange yields 4 and the settings are read; the next
  // caller gets 5 and returns false. The main process records the number without reading.
  if (versions_->settings.exchange(version) == version) return false;
  if (settings->IsMainProcess()) return false;
  settings->Read();
  return true;
}

// ---- Browser events ----

void CPluginTabBase::OnNavigate(const std::wstring& address) {
  // The address comes first, because the frame cache is then compared with the new page's domain.
  SetDocumentUrl(address);
  ClearFrameCache(GetDocumentDomain());
  traverser_->ClearCache();
}

void CPluginTabBase::OnDownloadComplete(DomBrowser& browser) {
  traverser_->SetPageUrl(GetDocumentUrl());
  traverser_->SetPageDomain(GetDocumentDomain());
  traverser_->TraverseDocument(browser, true, L"");
}

void CPluginTabBase::OnDocumentComplete(DomBrowser& browser, const std::wstring& address,
                                        bool is_top_level) {
  // Taken before the address is replaced, since the traversal flag below depends on it. A frame
  // with another address leaves the page's address alone and passes false.
  const std::wstring old_address = GetDocumentUrl();
  if (is_top_level && address != old_address) SetDocumentUrl(address);
  if (address.compare(0, 6, L"res://") == 0) return;
  traverser_->SetPageUrl(GetDocumentUrl());
  traverser_->SetPageDomain(GetDocumentDomain());
  traverser_->TraverseDocument(browser, address == old_address, L"");
}

// ---- Document state ----

std::wstring CPluginTabBase::GetDocumentUrl() {
  std::lock_guard<std::recursive_mutex> lock(document_lock_);
  return document_url_;
}

std::wstring CPluginTabBase::GetDocumentDomain() {
  std::lock_guard<std::recursive_mutex> lock(document_lock_);
  return document_domain_;
}

void CPluginTabBase::SetDocumentUrl(const std::wstring& address) {
  std::wstring domain;
  {
    std::lock_guard<std::recursive_mutex> lock(document_lock_);
    document_url_ = address;
    document_domain_ = address.empty() ? std::wstring() : GetDomain(address);
    domain = document_domain_;
  }
  // Called on a copy, after the document lock is released.
  context_.services.settings->AddRecentDomain(domain);
}

void CPluginTabBase::CacheFrame(const std::wstring& address) {
  std::lock_guard<std::recursive_mutex> lock(frame_lock_);
  frames_.insert(address);
}

bool CPluginTabBase::IsFrameCached(const std::wstring& address) {
  std::lock_guard<std::recursive_mutex> lock(frame_lock_);
  return frames_.count(address) != 0;
}

void CPluginTabBase::ClearFrameCache(const std::wstring& domain) {
  std::lock_guard<std::recursive_mutex> lock(frame_lock_);
  // Frames survive a move within one domain; an empty domain clears them every time.
  if (domain.empty() || domain != frame_domain_) {
    frames_.clear();
    frame_domain_ = domain;
  }
}

// ---- The tab thread ----

void CPluginTabBase::SelectDictionaryLanguage() {
  context_.services.dictionary->SelectDictionaryLanguage();
}

void CPluginTabBase::RunCheck() {
  CPluginSettings* settings = context_.services.settings;
  bool changed = false;
  settings->RefreshTab();
  CheckSettingsVersion();

  // Blocking switched on by another process: this process's requests are
  // passed through the namespace handler from now on, too.
  if (!settings->IsPluginEnabled()) {
    handler_requested_ = false;
  } else if (!handler_requested_ && host_) {
    // A refused request leaves the flag false, so the next check tries again; switching blocking
    // off re-arms it.
    handler_requested_ = host_->RequestNamespaceHandler();
  }

  const int32_t dictionary = settings->GetTabValue(SETTING_TAB_DICTIONARY_VERSION);
  if (versions_->dictionary.exchange(dictionary) != dictionary) {
    SelectDictionaryLanguage();
    changed = true;
  }

  if (HasExtraChanges()) changed = true;

  // A switch that could not be written yet (the file's mutex was busy) is
  // stored as soon as the mutex is free; storing it reads the file as well.
  const int32_t whitelist = settings->GetTabValue(SETTING_TAB_WHITELIST_VERSION);
  const bool unwritten = settings->HasUnwrittenWhitelistChanges();
  // The exchange stands first so that the counter is recorded even when unwritten changes alone
  // would lead in here.
  if (versions_->whitelist.exchange(whitelist) != whitelist || unwritten) {
    if (unwritten) {
      settings->StoreWhitelistChanges();
    } else {
      settings->RefreshWhitelist();
    }
    // Cleared after the list is refreshed, so that no answer cached from the old list outlives it.
    context_.services.filter_manager->ClearWhitelistCache();
    changed = true;
  }

  const int32_t filter = settings->GetTabValue(SETTING_TAB_FILTER_VERSION);
  if (versions_->filter.exchange(filter) != filter) {
    context_.services.filter_files->ReloadFilters();
    changed = true;  // a filter reload always repaints
  }
  if (changed && host_) host_->InvalidateStatusBar();
}

void CPluginTabBase::WaitTick() {
  std::unique_lock<std::mutex> lock(wake_lock_);
  wake_.wait_for(lock, std::chrono::milliseconds(kTabTickMilliseconds),
                 [this] { return stop_.load() || check_pending_.load(); });
}

uint32_t CPluginTabBase::ThreadProc(CPluginTabBase* tab) {
  tab->SelectDictionaryLanguage();

  uint64_t ticks = 0;
  const uint32_t interval = tab->context_.check_interval_ticks;
  while (!tab->stop_) {
    // Cleared before the check, so that a request made while it runs (new
    // lists stored just after the counters were read) gets a check of its own.
    if (tab->check_pending_.exchange(false)) tab->RunCheck();

    while (!tab->stop_ && !tab->check_pending_) {
      ++ticks;
      // An interval of 0 turns periodic checks off. With 3, ticks 1 and 2 wait, and tick 3
      // requests a check without waiting.
      if (interval != 0 && ticks % interval == 0) {
        tab->check_pending_ = true;
        break;
      }
      ErrorRecord record;
      // At most one error is moved per tick.
      if (TakePendingError(&record)) {
        ReportError(record.error, record.area, record.code, record.description, true);
      }
      tab->WaitTick();
    }
  }
  return 0;
}

// ---- CPluginTab ----

CPluginTab::CPluginTab(TabHost* host, const TabContext& context) : CPluginTabBase(host, context) {
  // Started here, once the base is fully built, because the thread uses its members immediately.
  StartThread();
}

CPluginTab::~CPluginTab() {
  // Joined before any part of the object is destroyed; the base destructor's own call then finds
  // nothing to join.
  StopThread();
}

}  // namespace veloxa
