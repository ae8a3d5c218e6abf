#include "platform/error_report.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>

#include "platform/system.h"

namespace veloxa {
namespace {

// The pending list and its lock. The lock is held only to append or remove one
// record and never while another lock is taken.
struct PendingErrors {
  std::mutex lock;
  std::deque<ErrorRecord> records;
  uint64_t dropped = 0;
};

std::atomic<ErrorStore> g_store{nullptr};

// Set while this thread runs the store step: what that step reports about
// its own failure is not queued.
thread_local bool t_storing = false;

PendingErrors& Pending() {
  static PendingErrors* pending = new PendingErrors;  // lives until the process ends
  return *pending;
}

std::wstring Widen(const char* text) {
  return std::wstring(text, text + std::char_traits<char>::length(text));
}

}  // namespace

std::wstring FormatErrorKey(int32_t area, int32_t code) {
  char key[32];
  std::snprintf(key, sizeof key, "%2.2d%2.2d", static_cast<int>(area), static_cast<int>(code));
  return Widen(key);
}

std::wstring FormatErrorValue(uint32_t error) {
  char value[16];
  std::snprintf(value, sizeof value, "%u", static_cast<unsigned>(error));
  return Widen(value);
}

void ReportError(uint32_t error, int32_t area, int32_t code, const std::wstring& description,
                 bool store_now) {
  if (!store_now) {
    if (t_storing) return;
    ErrorRecord record;
    record.area = area;
    record.code = code;
    record.error = error;
    record.description = description;
    record.process_id = platform::CurrentProcessId();
    record.thread_id = platform::CurrentThreadId();
    PendingErrors& pending = Pending();
    std::lock_guard<std::mutex> guard(pending.lock);
    if (pending.records.size() >= kMaxPendingErrors) {
      pending.records.pop_front();
      ++pending.dropped;
    }
    pending.records.push_back(std::move(record));
    return;
  }
  const ErrorStore store = g_store.load();
  if (store == nullptr || t_storing) return;
  struct Storing {
    Storing() { t_storing = true; }
    ~Storing() { t_storing = false; }
  } storing;
  store(FormatErrorKey(area, code), FormatErrorValue(error));
}

void SetErrorStore(ErrorStore store) {
  g_store.store(store);
}

uint64_t GetDroppedErrorCount() {
  PendingErrors& pending = Pending();
  std::lock_guard<std::mutex> guard(pending.lock);
  return pending.dropped;
}

bool TakePendingError(ErrorRecord* record) {
  PendingErrors& pending = Pending();
  std::lock_guard<std::mutex> guard(pending.lock);
  if (pending.records.empty()) return false;
  *record = std::move(pending.records.front());
  pending.records.pop_front();
  return true;
}

}  // namespace veloxa
