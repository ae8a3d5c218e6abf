/*
 * Maps thread ids to tabs under a mutex and plugs that map into a filter manager together with the
 * stored blocking settings. Register and Unregister work by thread, while Forget searches by tab
 * because one tab may stand under several threads.
 */
#include "browser/thread_registry.h"

#include "browser/plugin_tab.h"
#include "filter/filter_manager.h"
#include "persistence/stored_blocking_settings.h"

namespace veloxa {

ThreadRegistry* ThreadRegistry::GetInstance() {
  static ThreadRegistry* registry = new ThreadRegistry;
  return registry;
}

bool ThreadRegistry::Register(uint32_t thread_id, CPluginTabBase* tab) {
  if (!tab) return false;
  std::lock_guard<std::mutex> lock(lock_);
  // The result's second member is false when the thread already had an entry, which then stays as
  // it was.
  return tabs_.emplace(thread_id, tab).second;
}

void ThreadRegistry::Unregister(uint32_t thread_id) {
  std::lock_guard<std::mutex> lock(lock_);
  tabs_.erase(thread_id);
}

void ThreadRegistry::Forget(const CPluginTabBase* tab) {
  std::lock_guard<std::mutex> lock(lock_);
  for (auto entry = tabs_.begin(); entry != tabs_.end();) {
    entry = entry->second == tab ? tabs_.erase(entry) : std::next(entry);
  }
}

CPluginTabBase* ThreadRegistry::GetTab(uint32_t thread_id) {
  std::lock_guard<std::mutex> lock(lock_);
  const auto found = tabs_.find(thread_id);
  // The pointer is used after the lock is released, so the lock alone does not keep the tab alive.
  return found == tabs_.end() ? nullptr : found->second;
}

RequestTab* ThreadRegistry::GetTabByThread(uint32_t thread_id) {
  return GetTab(thread_id);
}

void ConnectRequestVerdict(CPluginFilterManager* manager) {
  manager->SetTabRegistry(ThreadRegistry::GetInstance());
  manager->SetBlockingSettings(StoredBlockingSettings::ForProcess());
}

}  // namespace veloxa
