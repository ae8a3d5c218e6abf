// Error reporting: every failing system call the module notices ends up here.
//
// A report is a pair of small numbers naming the place of the failure (area
// and code), the failed call's error and a short description. Reports are
// never shown and never logged to a file: ReportError queues them in a
// process-wide list, and the tab threads (and the install entry points) drain
// that list one record at a time into the "Errors" section of the tab-shared
// settings file, where the first value seen for each pair stays.
//
// The list holds at most kMaxPendingErrors records; a report beyond that
// drops the oldest one and counts it. Storing a report can itself fail (the
// tab-shared file cannot be written, its mutex is held elsewhere): what the
// storing step reports about that is not queued, so a failing file never
// feeds the list with reports about itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace veloxa {

// Areas of the reports: one per class or subsystem.
constexpr int32_t PLUGIN_ERROR_BROWSER_FACTS = 1;
constexpr int32_t PLUGIN_ERROR_CLIENT_ID = 2;
constexpr int32_t PLUGIN_ERROR_NAMESPACE = 3;
constexpr int32_t PLUGIN_ERROR_UPDATE = 4;
constexpr int32_t PLUGIN_ERROR_THREAD = 5;
constexpr int32_t PLUGIN_ERROR_SYSTEM = 7;
constexpr int32_t PLUGIN_ERROR_SETTINGS = 8;
constexpr int32_t PLUGIN_ERROR_FILTER = 9;
constexpr int32_t PLUGIN_ERROR_NAVIGATION = 10;
constexpr int32_t PLUGIN_ERROR_DICTIONARY = 11;
constexpr int32_t PLUGIN_ERROR_MUTEX = 13;
constexpr int32_t PLUGIN_ERROR_HTTP_REQUEST = 14;
constexpr int32_t PLUGIN_ERROR_HTTP = 15;
constexpr int32_t PLUGIN_ERROR_SET_SITE = 16;
constexpr int32_t PLUGIN_ERROR_UI = 17;
constexpr int32_t PLUGIN_ERROR_SETTINGS_TAB = 19;
constexpr int32_t PLUGIN_ERROR_SETTINGS_WHITELIST = 20;

// Codes of area 4, the update installation.
constexpr int32_t UPDATE_ERROR_START_PROCESS = 1;    // msiexec could not be started
constexpr int32_t UPDATE_ERROR_DOWNLOAD = 2;         // the package download failed
constexpr int32_t UPDATE_ERROR_PACKAGE_REFUSED = 3;  // signature, chain or publisher not accepted

// One queued report.
struct ErrorRecord {
  int32_t area = 0;
  int32_t code = 0;
  uint32_t error = 0;  // Windows error code, HRESULT or the number the caller names
  std::wstring description;
  uint32_t process_id = 0;
  uint32_t thread_id = 0;
};

// The most records the pending list holds.
constexpr size_t kMaxPendingErrors = 256;

// With `store_now` false (every reporting site): appends a record to the
// pending list and does nothing else; safe from any thread and while holding
// any lock, also before the settings object exists. A full list first drops
// its oldest record. Nothing is queued while the same thread is storing a
// report (below).
// With `store_now` true (the draining code only): hands the pair to the
// installed store step (see SetErrorStore) as key "%2.2d%2.2d" (area, code)
// and value "%u" (error); dropped while no store step is installed.
void ReportError(uint32_t error, int32_t area, int32_t code, const std::wstring& description,
                 bool store_now);

// The step that stores a report at once: called with the key and value of
// FormatErrorKey / FormatErrorValue, on the reporting thread, with no lock of
// this queue held. The settings layer installs its own (it owns the tab-shared
// file that holds the "Errors" section) when the process's settings object is
// created; null removes it. The function must stay callable until replaced.
using ErrorStore = void (*)(const std::wstring& key, const std::wstring& value);
void SetErrorStore(ErrorStore store);

// Moves the oldest pending record into `*record`. False when the list is empty.
bool TakePendingError(ErrorRecord* record);

// The number of records dropped from the full list since the process started.
uint64_t GetDroppedErrorCount();

// The key and value under which a report is stored: "%2.2d%2.2d" and "%u".
std::wstring FormatErrorKey(int32_t area, int32_t code);
std::wstring FormatErrorValue(uint32_t error);

}  // namespace veloxa
