/*
 * Keeps the module's count in one atomic number, so threads change it without a lock.
 */
#include "interception/com_server.h"

#include <atomic>

namespace veloxa::com {
namespace {

std::atomic<long> g_module_locks{0};

}  // namespace

void LockModule() {
  ++g_module_locks;
}

void UnlockModule() {
  --g_module_locks;
}

long ModuleLockCount() {
  return g_module_locks.load();
}

}  // namespace veloxa::com
