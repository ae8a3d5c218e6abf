/*
 * Keeps one stop pointer per thread, which StopScope replaces and later puts back, for limits that
 * name none; scopes must end in reverse order on their own thread.
 */
#include "platform/network_limits.h"

namespace veloxa::platform {
namespace {

thread_local const std::atomic<bool>* thread_stop = nullptr;

}  // namespace

StopScope::StopScope(const std::atomic<bool>* stop) : previous_(thread_stop) {
  thread_stop = stop;
}

StopScope::~StopScope() {
  thread_stop = previous_;
}

const std::atomic<bool>* StopOf(const NetworkLimits& limits) {
  return limits.stop != nullptr ? limits.stop : thread_stop;
}

bool IsStopped(const NetworkLimits& limits) {
  const std::atomic<bool>* stop = StopOf(limits);
  return stop != nullptr && stop->load();
}

}  // namespace veloxa::platform
