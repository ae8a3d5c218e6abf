// What bounds one network wait: a total deadline, a size limit and a stop
// that the wait's owner can raise from another thread.
//
// Every HTTP request and download takes a NetworkLimits. Its stop (when
// null, the stop of the calling thread's StopScope, if any) is looked at
// every few tens of milliseconds while the wait lasts, data or none; a
// raised stop, a passed deadline or a body beyond the limit ends the wait
// with a failure of its own (see http.h and download.h).
#pragma once

#include <atomic>
#include <cstdint>

namespace veloxa::platform {

struct NetworkLimits {
  uint32_t deadline_ms = 0;  // the whole request or download, connecting included
  uint64_t max_bytes = 0;    // of the body
  const std::atomic<bool>* stop = nullptr;
};

// The limits per purpose. The account server's answer is a short ini text.
// A filter list is a few MB today; 32 MiB leaves room to grow and stops an
// endless body long before it fills a disk; two minutes take 32 MiB at
// 270 kB/s. The dictionary is a few kB. The installer package is a few MB;
// ten minutes take 64 MiB at 110 kB/s, and the user can cancel sooner.
constexpr NetworkLimits kAnswerLimits{30 * 1000, 1024 * 1024};
constexpr NetworkLimits kFilterListLimits{120 * 1000, 32 * 1024 * 1024};
constexpr NetworkLimits kDictionaryLimits{30 * 1000, 1024 * 1024};
constexpr NetworkLimits kInstallerLimits{600 * 1000, 64 * 1024 * 1024};

// Makes `stop` the stop of every network wait on the constructing thread
// whose limits name none, until destroyed (scopes nest). The owner of a
// worker thread raises it to cut the worker's request or download short.
class StopScope {
 public:
  explicit StopScope(const std::atomic<bool>* stop);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

// The stop that applies to `limits` on the calling thread: its own, else the
// thread's StopScope's; null when there is none.
const std::atomic<bool>* StopOf(const NetworkLimits& limits);

// True when the stop that applies to `limits` is raised.
bool IsStopped(const NetworkLimits& limits);

}  // namespace veloxa::platform
