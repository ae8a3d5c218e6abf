/*
 * Keeps one process-wide map from thread ids to tabs behind a mutex and hands it, with the
 * process's blocking settings, to a filter manager. The map holds plain pointers, so a tab must be
 * forgotten before it is destroyed.
 */
#include "browser/tab_registry.h"

#include "browser/plugin_tab.h"
#include "filter/filter_manager.h"
#include "persistence/settings_blocking.h"

namespace veloxa {

CPluginTabRegistry* CPluginTabRegistry::GetInstance() {
  static CPluginTabRegistry* registry = new CPluginTabRegistry;
  return registry;
}

bool CPluginTabRegistry::Register(uint32_t thread_id, CPluginTabBase* tab) {
  if (!tab) return false;
  std::lock_guard<std::mutex> lock(lock_);
  // emplace leaves an existing entry alone and reports false, so a second tab cannot displace the
  // first.
  return tabs_.emplace(thread_id, tab).second;
}

void CPluginTabRegistry::Unregister(uint32_t thread_id) {
  std::lock_guard<std::mutex> lock(lock_);
  tabs_.erase(thread_id);
}

void CPluginTabRegistry::Forget(const CPluginTabBase* tab) {
  std::lock_guard<std::mutex> lock(lock_);
  for (auto entry = tabs_.begin(); entry != tabs_.end();) {
    // Continues from the iterator erase returns, since the erased one is no longer valid.
    entry = entry->second == tab ? tabs_.erase(entry) : std::next(entry);
  }
}

CPluginTabBase* CPluginTabRegistry::GetTab(uint32_t thread_id) {
  std::lock_guard<std::mutex> lock(lock_);
  const auto found = tabs_.find(thread_id);
  return found == tabs_.end() ? nullptr : found->second;
}

RequestTab* CPluginTabRegistry::GetTabByThread(uint32_t thread_id) {
  return GetTab(thread_id);
}

void ConnectRequestVerdict(CPluginFilterManager* manager) {
  manager->SetTabRegistry(CPluginTabRegistry::GetInstance());
  manager->SetBlockingSettings(SettingsBlocking::ForProcess());
}

}  // namespace veloxa
