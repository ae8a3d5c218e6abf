#include "browser/helper_registry_win.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "browser/plugin_class_win.h"
#include "browser/plugin_tab.h"
#include "browser/plugin_update_win.h"
#include "browser/process_start.h"
#include "browser/thread_registry.h"
#include "interception/plugin_mime_client.h"
#include "persistence/plugin_settings.h"
#include "platform/error_report.h"
#include "server/main_thread.h"

namespace veloxa {

using com::ComPtr;

namespace {

// The main thread of the main process, as the helper objects run it: the
// portable thread with this process's answers to its questions.
class HelperMainThread final : public MainThreadHost {
 public:
  explicit HelperMainThread(CPluginClass* starter)
      : starter_(starter), thread_(this, ProcessServicesForProcess(), SystemMainThreadClock()) {}

  bool Start() { return thread_.Start(); }
  void Stop() { thread_.Stop(); }

  bool ShouldStop() override;
  bool PostInfoPanel(uint16_t panel) override;
  void OfferUpdate() override;
  bool IsUpdateRequested() override;
  void RunUpdate() override;
  void OnFiltersUpdated() override;

 private:
  // The object that started the thread while it is attached, else the first
  // attached one; null when none. Under the instance lock.
  CPluginClass* Owner();

  CPluginClass* starter_;
  com::ModuleReference module_;
  MainThread thread_;  // last: stopped before the rest goes
};

// What the process keeps for its helper objects. Never destroyed: the
// references it holds are dropped by ReleaseProcessStateIfUnused before the
// module is unloaded, not at the process's exit.
struct ProcessState {
  std::recursive_mutex instance_lock;
  std::vector<CPluginClass*> instances;
  ComPtr<IWebBrowser2> async_browser;
  std::unique_ptr<HelperMainThread> main_thread;
  std::atomic<bool> main_thread_stop{false};
  std::atomic<bool> update_requested{false};
  CPluginMimeClient* namespace_handler = nullptr;
};

ProcessState& State() {
  static ProcessState* state = new ProcessState;
  return *state;
}

// ---- HelperMainThread --------------------------------------------------------------

bool HelperMainThread::ShouldStop() {
  ProcessState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.instance_lock);
  return state.main_thread_stop || state.main_thread.get() != this;
}

CPluginClass* HelperMainThread::Owner() {
  ProcessState& state = State();
  const auto& instances = state.instances;
  if (std::find(instances.begin(), instances.end(), starter_) != instances.end()) return starter_;
  return instances.empty() ? nullptr : instances.front();
}

bool HelperMainThread::PostInfoPanel(uint16_t panel) {
  ProcessState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.instance_lock);
  // The owner's pane, else any attached object's: an object without a status
  // bar has none, and the page opens in the process's browser either way.
  std::vector<CPluginClass*> candidates;
  if (CPluginClass* owner = Owner()) candidates.push_back(owner);
  candidates.insert(candidates.end(), state.instances.begin(), state.instances.end());
  for (CPluginClass* candidate : candidates) {
    const HWND pane = candidate->Pane().Window();
    if (pane && ::PostMessageW(pane, kInfoPanelMessage, panel, 0)) return true;
  }
  return false;
}

bool HelperMainThread::IsUpdateRequested() {
  return State().update_requested;
}

void HelperMainThread::OfferUpdate() {
  if (OfferPluginUpdate(*ProcessServicesForProcess().settings)) State().update_requested = true;
}

void HelperMainThread::RunUpdate() {
  State().update_requested = false;
  RunPluginUpdate(*ProcessServicesForProcess().settings);
}

void HelperMainThread::OnFiltersUpdated() {
  ProcessState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.instance_lock);
  CPluginClass* owner = Owner();
  if (owner && owner->GetTab()) owner->GetTab()->OnFiltersUpdated();
}

}  // namespace

// ---- The instances -----------------------------------------------------------------

std::recursive_mutex& HelperRegistry::InstanceLock() {
  return State().instance_lock;
}

void HelperRegistry::Add(CPluginClass* helper, const ComPtr<IWebBrowser2>& browser) {
  ProcessState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.instance_lock);
  if (ProcessServicesForProcess().settings->IsPluginEnabled()) {
    state.namespace_handler = CPluginMimeClient::GetInstance();
  }
  state.async_browser = browser;
  state.instances.push_back(helper);
}

void HelperRegistry::Remove(CPluginClass* helper) {
  ProcessState& state = State();
  std::unique_ptr<HelperMainThread> main_thread;
  {
    std::lock_guard<std::recursive_mutex> lock(state.instance_lock);
    auto& instances = state.instances;
    instances.erase(std::remove(instances.begin(), instances.end(), helper), instances.end());
    CPluginSettings* settings = ProcessServicesForProcess().settings;
    if (instances.empty() && settings->IsMainProcess() && settings->IsMainUiThread()) {
      main_thread = std::move(state.main_thread);
    }
    ThreadRegistry::GetInstance()->Unregister(::GetCurrentThreadId());
  }
  if (main_thread) {
    state.main_thread_stop = true;
    main_thread->Stop();
    main_thread.reset();
  }
}

bool HelperRegistry::Contains(const CPluginClass* helper) {
  ProcessState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.instance_lock);
  const auto& instances = state.instances;
  return std::find(instances.begin(), instances.end(), helper) != instances.end();
}

bool HelperRegistry::RegisterShownTab(CPluginTab* tab) {
  ProcessState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.instance_lock);
  ThreadRegistry* registry = ThreadRegistry::GetInstance();
  const DWORD thread_id = ::GetCurrentThreadId();
  if (registry->GetTab(thread_id)) return false;
  registry->Register(thread_id, tab);
  return true;
}

CPluginTab* HelperRegistry::GetTabByThread(DWORD thread_id) {
  ProcessState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.instance_lock);
  return static_cast<CPluginTab*>(ThreadRegistry::GetInstance()->GetTab(thread_id));
}

ComPtr<IWebBrowser2> HelperRegistry::GetAsyncBrowser() {
  ProcessState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.instance_lock);
  return state.async_browser;
}

CPluginClass* HelperRegistry::FindInstanceByStatusBar(HWND status_bar) {
  ProcessState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.instance_lock);
  for (CPluginClass* instance : state.instances) {
    if (instance->Pane().StatusBarWindow() == status_bar) return instance;
  }
  return nullptr;
}

bool HelperRegistry::IsTabWindowClaimed(HWND window) {
  ProcessState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.instance_lock);
  for (CPluginClass* instance : state.instances) {
    if (instance->Pane().TabWindow() == window) return true;
  }
  return false;
}

// ---- The main thread ---------------------------------------------------------------

void HelperRegistry::StartMainThreadIfMain(CPluginClass* starter) {
  ProcessState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.instance_lock);
  CPluginSettings* settings = ProcessServicesForProcess().settings;
  if (state.main_thread || !settings->IsMainProcess() || !settings->IsMainUiThread()) return;
  // A main thread started after an earlier one was stopped runs: the stop
  // flag belongs to the thread it stopped.
  state.main_thread_stop = false;
  state.main_thread = std::make_unique<HelperMainThread>(starter);
  // The thread waits for the instance lock in its first stop test, so it
  // sees its own entry.
  if (!state.main_thread->Start()) {
    ReportError(::GetLastError(), PLUGIN_ERROR_THREAD, THREAD_ERROR_MAIN_THREAD,
                L"Class::Thread - Failed to create main thread", false);
    state.main_thread.reset();
  }
}

void HelperRegistry::SetUpdateRequested(bool requested) {
  State().update_requested = requested;
}

// ---- The namespace handler ----------------------------------------------------------

void HelperRegistry::SetNamespaceHandlerEnabled(bool enabled) {
  ProcessState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.instance_lock);
  if (enabled) {
    state.namespace_handler = CPluginMimeClient::GetInstance();
  } else {
    state.namespace_handler = nullptr;
    CPluginMimeClient::ClearInstance();
  }
}

bool HelperRegistry::ReleaseProcessStateIfUnused() {
  ProcessState& state = State();
  ComPtr<IWebBrowser2> browser;
  {
    std::lock_guard<std::recursive_mutex> lock(state.instance_lock);
    if (com::ModuleLockCount() != 0 || !state.instances.empty() || state.main_thread) return false;
    browser.Swap(state.async_browser);
    state.namespace_handler = nullptr;
    CPluginMimeClient::ClearInstance();
  }
  browser.Reset();
  // A request that urlmon started meanwhile keeps the module.
  return com::ModuleLockCount() == 0;
}

}  // namespace veloxa
