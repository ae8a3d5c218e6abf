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

// Areas of the reports, one per class or subsystem, each followed by the
// codes its sites report (unique within the area).
constexpr int32_t PLUGIN_ERROR_BROWSER_FACTS = 1;
constexpr int32_t BROWSER_FACTS_ERROR_OPEN_KEY = 1;     // the browser's registry key
constexpr int32_t BROWSER_FACTS_ERROR_QUERY_VALUE = 2;  // its version value

constexpr int32_t PLUGIN_ERROR_CLIENT_ID = 2;
constexpr int32_t CLIENT_ID_ERROR_ADAPTERS = 2;  // the network adapters' addresses

constexpr int32_t PLUGIN_ERROR_NAMESPACE = 3;
constexpr int32_t NAMESPACE_ERROR_SESSION = 1;   // the URL-moniker session
constexpr int32_t NAMESPACE_ERROR_FACTORY = 2;   // the passthrough's class factory
constexpr int32_t NAMESPACE_ERROR_REGISTER = 3;  // registering the "http" namespace

constexpr int32_t PLUGIN_ERROR_UPDATE = 4;
constexpr int32_t UPDATE_ERROR_START_PROCESS = 1;    // msiexec could not be started
constexpr int32_t UPDATE_ERROR_DOWNLOAD = 2;         // the package download failed
constexpr int32_t UPDATE_ERROR_PACKAGE_REFUSED = 3;  // signature, chain or publisher not accepted

constexpr int32_t PLUGIN_ERROR_THREAD = 5;
constexpr int32_t THREAD_ERROR_MAIN_THREAD = 1;
constexpr int32_t THREAD_ERROR_TAB_THREAD = 2;

constexpr int32_t PLUGIN_ERROR_SYSTEM = 7;
constexpr int32_t SYSTEM_ERROR_USER_NAME = 1;
constexpr int32_t SYSTEM_ERROR_COMPUTER_NAME = 2;
constexpr int32_t SYSTEM_ERROR_BROWSER_LANGUAGE = 3;
constexpr int32_t SYSTEM_ERROR_BROWSER_CACHE_FOLDER = 4;  // the browser's cache folder
constexpr int32_t SYSTEM_ERROR_TEMP_FILE_NAME = 5;
constexpr int32_t SYSTEM_ERROR_DATA_FOLDER = 6;         // the per-user data folder
constexpr int32_t SYSTEM_ERROR_DATA_FOLDER_OLD_OS = 7;  // the same, before Windows Vista
constexpr int32_t SYSTEM_ERROR_TEMP_FOLDER = 10;        // the system's temporary folder

// The three shared settings files report under their own areas with the same
// codes.
constexpr int32_t PLUGIN_ERROR_SETTINGS = 8;
constexpr int32_t PLUGIN_ERROR_SETTINGS_TAB = 19;
constexpr int32_t PLUGIN_ERROR_SETTINGS_WHITELIST = 20;
constexpr int32_t SETTINGS_ERROR_CREATE_FOLDER = 3;  // area 8 only: the data folder
constexpr int32_t SETTINGS_FILE_ERROR_READ = 4;
constexpr int32_t SETTINGS_FILE_ERROR_WRITE = 5;
constexpr int32_t SETTINGS_FILE_ERROR_CHECKSUM = 6;

constexpr int32_t PLUGIN_ERROR_FILTER = 9;
constexpr int32_t FILTER_ERROR_CREATE = 1;  // creating a list file
constexpr int32_t FILTER_ERROR_DOWNLOAD = 2;
constexpr int32_t FILTER_ERROR_READ = 3;     // opening or reading a list file
constexpr int32_t FILTER_ERROR_REPLACE = 4;  // moving a download into place
constexpr int32_t FILTER_ERROR_WRITE = 5;
constexpr int32_t FILTER_ERROR_CLOSE = 6;
constexpr int32_t FILTER_ERROR_COPY = 7;          // copying a download across volumes
constexpr int32_t FILTER_ERROR_INVALID_NAME = 8;  // a list file name that is no plain name

constexpr int32_t PLUGIN_ERROR_NAVIGATION = 10;
constexpr int32_t NAVIGATION_ERROR_WELCOME = 1;
constexpr int32_t NAVIGATION_ERROR_INFO = 2;
constexpr int32_t NAVIGATION_ERROR_FAQ = 4;
constexpr int32_t NAVIGATION_ERROR_ABOUT = 5;
constexpr int32_t NAVIGATION_ERROR_FEEDBACK = 6;
constexpr int32_t NAVIGATION_ERROR_MY_SETTINGS = 7;
constexpr int32_t NAVIGATION_ERROR_INVITATION = 8;

constexpr int32_t PLUGIN_ERROR_DICTIONARY = 11;
constexpr int32_t DICTIONARY_ERROR_DOWNLOAD = 1;
constexpr int32_t DICTIONARY_ERROR_MOVE = 2;   // moving a download into place
constexpr int32_t DICTIONARY_ERROR_WRITE = 3;  // writing the built-in texts
constexpr int32_t DICTIONARY_ERROR_READ = 4;
constexpr int32_t DICTIONARY_ERROR_LOOKUP = 5;    // a key without a text
constexpr int32_t DICTIONARY_ERROR_COPY = 6;      // copying a download across volumes
constexpr int32_t DICTIONARY_ERROR_NO_TEXTS = 7;  // a download that is no dictionary

// A cross-process mutex reports at its own base (persistence/plugin_mutex.h)
// plus one of these.
constexpr int32_t PLUGIN_ERROR_MUTEX = 13;
constexpr int32_t MUTEX_ERROR_CREATE = 1;
constexpr int32_t MUTEX_ERROR_RELEASE = 2;
constexpr int32_t MUTEX_ERROR_WAIT = 3;
constexpr int32_t MUTEX_ERROR_TIMEOUT = 4;

constexpr int32_t PLUGIN_ERROR_HTTP_REQUEST = 14;
constexpr int32_t HTTP_REQUEST_ERROR_OPEN = 2;
constexpr int32_t HTTP_REQUEST_ERROR_CONNECT = 3;
constexpr int32_t HTTP_REQUEST_ERROR_OPEN_REQUEST = 4;
constexpr int32_t HTTP_REQUEST_ERROR_SEND = 5;
constexpr int32_t HTTP_REQUEST_ERROR_RECEIVE = 6;
constexpr int32_t HTTP_REQUEST_ERROR_QUERY_HEADERS = 7;
constexpr int32_t HTTP_REQUEST_ERROR_WRONG_SERVER = 8;  // no origin header of ours
constexpr int32_t HTTP_REQUEST_ERROR_QUERY_DATA = 9;
constexpr int32_t HTTP_REQUEST_ERROR_READ = 10;
constexpr int32_t HTTP_REQUEST_ERROR_ESCAPE = 11;  // escaping a parameter
constexpr int32_t HTTP_REQUEST_ERROR_SET_OPTION = 12;
constexpr int32_t HTTP_REQUEST_ERROR_PROXY = 13;  // proxy discovery
constexpr int32_t HTTP_REQUEST_ERROR_ANSWER_TOO_LONG = 14;
constexpr int32_t HTTP_REQUEST_ERROR_ADDRESS_REFUSED = 15;  // a served address not ours

constexpr int32_t PLUGIN_ERROR_HTTP = 15;
constexpr int32_t HTTP_ERROR_PROXY_SETTINGS = 1;
constexpr int32_t HTTP_ERROR_CLOSE_HANDLE = 2;

constexpr int32_t PLUGIN_ERROR_SET_SITE = 16;
constexpr int32_t SET_SITE_ERROR_ADVISE = 1;
constexpr int32_t SET_SITE_ERROR_QUERY_SERVICE = 3;
constexpr int32_t SET_SITE_ERROR_QUERY_INTERFACE = 4;
constexpr int32_t SET_SITE_ERROR_CO_INITIALIZE = 5;
constexpr int32_t SET_SITE_ERROR_CONNECTION_POINT = 6;

constexpr int32_t PLUGIN_ERROR_UI = 17;
constexpr int32_t UI_ERROR_THEME_MODULE = 1;
constexpr int32_t UI_ERROR_THEME_OPEN = 2;
constexpr int32_t UI_ERROR_THEME_DRAW = 3;
constexpr int32_t UI_ERROR_THEME_CLOSE = 4;
constexpr int32_t UI_ERROR_BROWSER_WINDOW = 5;
constexpr int32_t UI_ERROR_CREATE_PANE = 6;
constexpr int32_t UI_ERROR_REGISTER_CLASS = 7;
constexpr int32_t UI_ERROR_NO_BROWSER_WINDOW = 8;  // no pane without the browser's window
constexpr int32_t UI_ERROR_ICON = 9;
constexpr int32_t UI_ERROR_NO_STATUS_BAR = 10;  // neither the tab nor the browser has one
constexpr int32_t UI_ERROR_INVALIDATE = 11;
constexpr int32_t UI_ERROR_STATUS_BAR_STATE = 12;
constexpr int32_t UI_ERROR_SHOW_STATUS_BAR = 13;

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
