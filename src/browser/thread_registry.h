// The process-wide thread registry: which tab is active on each browser
// thread.
//
// The browser starts a request on the browser thread of the tab that asked for
// it, and the request verdict knows nothing but that thread. The helper object
// registers its tab for its thread when its window is first shown and removes
// the entry when it detaches; the verdict then finds the tab by the current
// thread's id. A request on a thread without a tab is not examined.
//
// Lifetime: the registry does not own the tabs. A tab removes itself from
// every entry when it is destroyed; the verdict uses a tab only on the thread
// it is registered for, and a tab is destroyed on that same browser thread,
// so a tab found here cannot go away while the verdict uses it.
//
// Locks: one lock of its own, held only around the map; it never calls out
// while holding it, so it may be taken under the helper object's instance lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "filter/request_context.h"

namespace veloxa {

class CPluginFilterManager;
class CPluginTabBase;

class ThreadRegistry final : public TabRegistry {
 public:
  ThreadRegistry() = default;
  ThreadRegistry(const ThreadRegistry&) = delete;
  ThreadRegistry& operator=(const ThreadRegistry&) = delete;

  // The process's registry; never destroyed.
  static ThreadRegistry* GetInstance();

  // Registers `tab` for `thread_id` unless that thread already has a tab.
  // True iff `tab` was registered.
  bool Register(uint32_t thread_id, CPluginTabBase* tab);
  // Removes the entry of `thread_id`, whichever tab it names.
  void Unregister(uint32_t thread_id);
  // Removes every entry that names `tab`.
  void Forget(const CPluginTabBase* tab);

  // The tab registered for `thread_id`, or null.
  CPluginTabBase* GetTab(uint32_t thread_id);
  RequestTab* GetTabByThread(uint32_t thread_id) override;

 private:
  std::mutex lock_;
  std::map<uint32_t, CPluginTabBase*> tabs_;
};

// Connects the request verdict of `manager` to the process's thread registry
// and to the process's settings (the on/off switch and the user's whitelist).
// Called once where the process starts.
void ConnectRequestVerdict(CPluginFilterManager* manager);

}  // namespace veloxa
