// WinHTTP, synchronous, on a thread of its own. Session, connection and
// request each have an owner that closes them in reverse order of creation
// (request, connection, session) on every path; a failed close is reported.
//
// A synchronous WinHTTP call can wait a whole step time-out for a silent
// server, and Wine's WinHTTP does not end such a call when another thread
// closes its handle. So the steps run on a worker thread while the caller
// waits for them, watching the stop and the deadline. When either ends the
// request first, the caller returns at once; the worker leaves on its own
// after its current call (whose wait is bounded by the deadline), touching
// nothing of the caller's and closing its own handles. It keeps the module
// loaded until it has left. The worker's reports are handed to the caller,
// which makes them on its own thread, in order.
//
// Steps and reports follow the order the account server protocol fixes: a
// step that cannot run because the one before produced no handle is
// reported as failed too, with the thread's current last error, so a failed
// WinHttpOpen gives three reports and a failed WinHttpConnect two.
#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/error_report.h"
#include "platform/http.h"
#include "platform/http_request_start.h"
#include "platform/win_owners.h"

namespace veloxa::platform {
namespace {

// The identification header is read into a buffer of this many bytes.
constexpr DWORD kOriginHeaderBytes = 50;
// WinHTTP's own time-outs of the steps, kept while the deadline is further.
constexpr DWORD kConnectTimeoutMs = 60 * 1000;
constexpr DWORD kReceiveTimeoutMs = 30 * 1000;
// How near the deadline a step's time-out counts as the deadline's.
constexpr DWORD kDeadlineSlackMs = 250;
// How often the waiting caller looks at the stop.
constexpr DWORD kStopPollMs = 20;

// The end of a request: what is left of its total time.
class Deadline {
 public:
  explicit Deadline(uint32_t ms)
      : unlimited_(ms == 0),
        end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}
  // Milliseconds left, at least 1 (WinHTTP reads 0 as no limit).
  DWORD Left() const {
    if (unlimited_) return INFINITE;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end_ - std::chrono::steady_clock::now());
    return static_cast<DWORD>(std::max<int64_t>(1, left.count()));
  }
  bool Passed() const { return !unlimited_ && std::chrono::steady_clock::now() >= end_; }

 private:
  bool unlimited_;
  std::chrono::steady_clock::time_point end_;
};

// Bounds the waits of the coming steps by the step time-outs and by what is
// left of the deadline.
void BoundWaits(HINTERNET request, const Deadline& deadline) {
  const DWORD left = deadline.Left();
  const int connect = static_cast<int>(std::min(kConnectTimeoutMs, left));
  const int receive = static_cast<int>(std::min(kReceiveTimeoutMs, left));
  ::WinHttpSetTimeouts(request, connect, connect, receive, receive);
}

// A report the worker made, for the caller to make on its own thread.
struct PendingReport {
  uint32_t error;
  int32_t area;
  int32_t code;
  std::wstring description;
};

// Takes the reports of a worker thread; set on that thread.
class ReportSink {
 public:
  virtual void Add(PendingReport report) = 0;

 protected:
  ~ReportSink() = default;
};
thread_local ReportSink* t_report_sink = nullptr;

void Report(uint32_t error, int32_t area, int32_t code, std::wstring description) {
  if (t_report_sink != nullptr) {
    t_report_sink->Add({error, area, code, std::move(description)});
    return;
  }
  ReportError(error, area, code, description, false);
}

void Report(uint32_t error, int32_t code, const wchar_t* step) {
  Report(error, PLUGIN_ERROR_HTTP_REQUEST, code,
         std::wstring(L"HttpRequest::SendHttpRequest - ") + step);
}

void CloseInternetHandle(HINTERNET handle) {
  if (!::WinHttpCloseHandle(handle)) {
    Report(::GetLastError(), PLUGIN_ERROR_HTTP, HTTP_ERROR_CLOSE_HANDLE,
           L"Http::~HINTERNETHandle - WinHttpCloseHandle");
  }
}

// Owns one WinHTTP handle (session, connection or request).
using HINTERNETHandle = UniqueHandle<HINTERNET, CloseInternetHandle, nullptr>;

// A string WinHTTP allocated with GlobalAlloc.
void FreeGlobalString(LPWSTR text) {
  ::GlobalFree(text);
}
using GlobalString = UniqueHandle<LPWSTR, FreeGlobalString, nullptr>;

std::wstring TextOf(const GlobalString& text) {
  return text ? std::wstring(text.get()) : std::wstring();
}

// The step a worker is in: what a time-out at the deadline is reported as.
struct Step {
  int32_t code;
  const wchar_t* name;
};
constexpr Step kSendStep{HTTP_REQUEST_ERROR_SEND, L"WinHttpSendRequest"};
constexpr Step kReceiveStep{HTTP_REQUEST_ERROR_RECEIVE, L"WinHttpReceiveResponse"};
constexpr Step kReadStep{HTTP_REQUEST_ERROR_READ, L"WinHttpReadData"};
constexpr Step kDiscoveryStep{HTTP_REQUEST_ERROR_PROXY, L"WinHttpGetProxyForUrl"};

// One request, shared by the caller and the worker thread that runs its
// steps. The caller's inputs are copied in; the worker's results stay here
// until the caller takes them. Whoever is first ends it: the worker by
// finishing, the caller by giving up (stop or deadline), after which the
// worker's results go unread.
class Exchange final : public ReportSink {
 public:
  Exchange(std::wstring host, std::wstring canonical, std::wstring path_and_query, uint16_t port,
           std::wstring origin_token, std::wstring proxy, std::wstring bypass, uint64_t max_bytes,
           Deadline deadline, bool keep_answer)
      : host_(std::move(host)),
        canonical_(std::move(canonical)),
        path_and_query_(std::move(path_and_query)),
        port_(port),
        origin_token_(std::move(origin_token)),
        proxy_(std::move(proxy)),
        bypass_(std::move(bypass)),
        max_bytes_(max_bytes),
        deadline_(deadline),
        keep_answer_(keep_answer),
        done_(::CreateEventW(nullptr, /*bManualReset=*/TRUE, /*bInitialState=*/FALSE, nullptr)) {}

  // The worker's part: the steps, then the results handed over.
  void Run();

  // The caller's part: waits until the worker is done, the deadline passes or
  // `stop` is raised. Fills the outputs as SendHttpRequest does.
  bool Wait(const std::atomic<bool>* stop, std::string* answer, HttpOutcome* outcome);

  HANDLE done() const { return done_.get(); }

  // Keeps a report of the worker for the caller, unless the caller gave up.
  void Add(PendingReport report) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (given_up_) return;
    // A step that ended at the deadline: the caller, giving up at the same
    // moment, does not report the time-out again.
    if (report.area == PLUGIN_ERROR_HTTP_REQUEST && report.error == kWinHttpTimeout) {
      timeout_reported_ = true;
    }
    reports_.push_back(std::move(report));
  }

 private:
  // The steps of one request, each a stage below: false, with the outcome
  // set, at the first that fails.
  bool Steps(HttpOutcome* outcome);
  bool Open(HINTERNETHandle* session, HINTERNETHandle* connection, HINTERNETHandle* request,
            HttpOutcome* outcome);
  bool Send(HINTERNET session, HINTERNET request, HttpOutcome* outcome);
  bool Receive(HINTERNET request, HttpOutcome* outcome);
  bool ReadBody(HINTERNET request, HttpOutcome* outcome);
  // A failure at the deadline is a time-out of the step it cut: reported and
  // set as the outcome.
  bool TimedOut(DWORD error, int32_t code, const wchar_t* step, HttpOutcome* outcome);
  // The caller gave up (stop or deadline): nothing more is done.
  bool GaveUp(HttpOutcome* outcome);
  bool SendThroughDiscoveredProxy(HINTERNET session, HINTERNET request, HttpOutcome* outcome);
  void Enter(const Step& step) {
    std::lock_guard<std::mutex> lock(mutex_);
    step_ = step;
  }
  bool GivenUp() {
    std::lock_guard<std::mutex> lock(mutex_);
    return given_up_;
  }
  // Gives up on the worker; false when it had finished first. The worker's
  // handles stay its own: closing one under a call about to start could close
  // a handle whose number WinHTTP has given to another request meanwhile. A
  // worker given up on ends when its pending call does, at the latest when
  // the wait bounded by the deadline runs out, and does nothing more.
  bool GiveUp() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return false;
    given_up_ = true;
    return true;
  }

  const std::wstring host_;
  const std::wstring canonical_;
  const std::wstring path_and_query_;
  const uint16_t port_;
  const std::wstring origin_token_;
  const std::wstring proxy_;
  const std::wstring bypass_;
  const uint64_t max_bytes_;
  const Deadline deadline_;
  const bool keep_answer_;
  const UniqueKernelHandle done_;  // set once the worker finished

  std::mutex mutex_;
  Step step_ = kSendStep;
  bool given_up_ = false;
  bool timeout_reported_ = false;
  bool finished_ = false;
  bool result_ = false;
  std::string answer_;
  HttpOutcome outcome_;
  std::vector<PendingReport> reports_;
};

// Step 6: after a failed name resolution, asks automatic proxy discovery
// (DHCP and DNS) for a proxy of the address, sets it on the request and sends
// again. False (reported) when any of that fails. The discovery's own
// downloads are bounded by what is left of the deadline.
bool Exchange::SendThroughDiscoveredProxy(HINTERNET session, HINTERNET request,
                                          HttpOutcome* outcome) {
  const std::wstring address =
      std::wstring(port_ == INTERNET_DEFAULT_HTTPS_PORT ? L"https://" : L"http://") + host_ +
      path_and_query_;
  WINHTTP_AUTOPROXY_OPTIONS options{};
  options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
  options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  options.lpszAutoConfigUrl = nullptr;
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  Enter(kDiscoveryStep);
  BoundWaits(session, deadline_);
  if (!::WinHttpGetProxyForUrl(session, address.c_str(), &options, &info)) {
    const DWORD error = ::GetLastError();
    Report(error, PLUGIN_ERROR_HTTP_REQUEST, HTTP_REQUEST_ERROR_PROXY,
           L"HttpRequest::SendHttpRequest WinHttpGetProxyForUrl");
    FailHttpRequest(outcome, HttpOutcome::Failure::kConnection, error);
    return false;
  }
  const GlobalString proxy(info.lpszProxy);
  const GlobalString bypass(info.lpszProxyBypass);
  if (!::WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info)) {
    const DWORD error = ::GetLastError();
    Report(error, HTTP_REQUEST_ERROR_SET_OPTION, L"WinHttpSetOption");
    FailHttpRequest(outcome, HttpOutcome::Failure::kConnection, error);
    return false;
  }
  Enter(kSendStep);
  BoundWaits(request, deadline_);
  if (!::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, /*dwHeadersLength=*/0,
                            WINHTTP_NO_REQUEST_DATA, /*dwOptionalLength=*/0,
                            /*dwTotalLength=*/0, /*dwContext=*/0)) {
    const DWORD error = ::GetLastError();
    Report(error, HTTP_REQUEST_ERROR_SEND, L"WinHttpSendRequest");
    FailHttpRequest(outcome, HttpOutcome::Failure::kConnection, error);
    return false;
  }
  return true;
}

// Step 8: false only when the identification header names another server.
bool IsFromAccountServer(HINTERNET request, const std::wstring& origin_token) {
  wchar_t value[kOriginHeaderBytes / sizeof(wchar_t)] = {};
  DWORD length = kOriginHeaderBytes;
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_CUSTOM, kOriginHeader, value, &length,
                             WINHTTP_NO_HEADER_INDEX)) {
    Report(::GetLastError(), HTTP_REQUEST_ERROR_QUERY_HEADERS, L"WinHttpQueryHeaders");
    return true;
  }
  if (std::wstring(value, length / sizeof(wchar_t)) != origin_token) {
    Report(0, HTTP_REQUEST_ERROR_WRONG_SERVER, L"Reponse not from correct server");
    return false;
  }
  return true;
}

uint32_t StatusOf(HINTERNET request) {
  DWORD status = 0;
  DWORD length = sizeof status;
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &length,
                             WINHTTP_NO_HEADER_INDEX)) {
    return 0;
  }
  return status;
}

void Exchange::Run() {
  t_report_sink = this;
  HttpOutcome outcome;
  const bool result = Steps(&outcome);
  t_report_sink = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    result_ = result;
    outcome_.failure = outcome.failure;
    outcome_.error = outcome.error;
  }
  ::SetEvent(done_.get());
}

// The steps in the protocol's order; the request, connection and session are
// closed on return.
// The session, the connection and the request, each failure reported with
// its step; the caller keeps the handles (the request declared last, so that
// it is closed first). False, with the outcome set, without a request.
bool Exchange::Open(HINTERNETHandle* session, HINTERNETHandle* connection, HINTERNETHandle* request,
                    HttpOutcome* outcome) {
  session->reset(proxy_.empty()
                     ? ::WinHttpOpen(kHttpUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                     WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, /*dwFlags=*/0)
                     : ::WinHttpOpen(kHttpUserAgent, WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                     proxy_.c_str(),
                                     bypass_.empty() ? WINHTTP_NO_PROXY_BYPASS : bypass_.c_str(),
                                     /*dwFlags=*/0));
  if (!*session) Report(::GetLastError(), HTTP_REQUEST_ERROR_OPEN, L"WinHttpOpen");

  if (*session) connection->reset(::WinHttpConnect(session->get(), host_.c_str(), port_, 0));
  if (!*connection) Report(::GetLastError(), HTTP_REQUEST_ERROR_CONNECT, L"WinHttpConnect");
  if (*connection) {
    request->reset(
        ::WinHttpOpenRequest(connection->get(), L"GET", canonical_.c_str(), /*pwszVersion=*/nullptr,
                             WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                             port_ == INTERNET_DEFAULT_HTTPS_PORT ? WINHTTP_FLAG_SECURE : 0));
  }
  if (!*request) {
    const DWORD error = ::GetLastError();
    Report(error, HTTP_REQUEST_ERROR_OPEN_REQUEST, L"WinHttpOpenRequest");
    FailHttpRequest(outcome, HttpOutcome::Failure::kConnection, error);
    return false;
  }
  return true;
}

bool Exchange::TimedOut(DWORD error, int32_t code, const wchar_t* step, HttpOutcome* outcome) {
  // A step's wait, bounded by what was left of the deadline, may end a
  // moment before the deadline itself has passed.
  const bool wait_ended = error == ERROR_WINHTTP_TIMEOUT || error == WSAETIMEDOUT;
  if (!deadline_.Passed() && !(wait_ended && deadline_.Left() <= kDeadlineSlackMs)) return false;
  Report(kWinHttpTimeout, code, step);
  FailHttpRequest(outcome, HttpOutcome::Failure::kTimedOut, kWinHttpTimeout);
  return true;
}

bool Exchange::GaveUp(HttpOutcome* outcome) {
  if (!GivenUp()) return false;
  FailHttpRequest(outcome, HttpOutcome::Failure::kStopped, kWinHttpOperationCancelled);
  return true;
}

bool Exchange::Send(HINTERNET session, HINTERNET request, HttpOutcome* outcome) {
  if (GaveUp(outcome)) return false;
  Enter(kSendStep);
  BoundWaits(request, deadline_);
  if (::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, /*dwHeadersLength=*/0,
                           WINHTTP_NO_REQUEST_DATA, /*dwOptionalLength=*/0,
                           /*dwTotalLength=*/0, /*dwContext=*/0)) {
    return true;
  }
  const DWORD error = ::GetLastError();
  if (GaveUp(outcome) || TimedOut(error, HTTP_REQUEST_ERROR_SEND, L"WinHttpSendRequest", outcome)) {
    return false;
  }
  if (error != ERROR_WINHTTP_NAME_NOT_RESOLVED) {
    Report(error, HTTP_REQUEST_ERROR_SEND, L"WinHttpSendRequest");
    FailHttpRequest(outcome, HttpOutcome::Failure::kConnection, error);
    return false;
  }
  return SendThroughDiscoveredProxy(session, request, outcome);
}

bool Exchange::Receive(HINTERNET request, HttpOutcome* outcome) {
  if (GaveUp(outcome)) return false;
  Enter(kReceiveStep);
  BoundWaits(request, deadline_);
  if (!::WinHttpReceiveResponse(request, /*lpReserved=*/nullptr)) {
    const DWORD error = ::GetLastError();
    if (GaveUp(outcome) ||
        TimedOut(error, HTTP_REQUEST_ERROR_RECEIVE, L"WinHttpReceiveResponse", outcome)) {
      return false;
    }
    Report(error, HTTP_REQUEST_ERROR_RECEIVE, L"WinHttpReceiveResponse");
    FailHttpRequest(outcome, HttpOutcome::Failure::kNoAnswer, error);
    return false;
  }
  {
    const uint32_t status = StatusOf(request);
    std::lock_guard<std::mutex> lock(mutex_);
    outcome_.http_status = status;
  }
  if (port_ != INTERNET_DEFAULT_HTTP_PORT && !IsFromAccountServer(request, origin_token_)) {
    FailHttpRequest(outcome, HttpOutcome::Failure::kWrongOrigin, 0);
    return false;
  }
  return true;
}

bool Exchange::ReadBody(HINTERNET request, HttpOutcome* outcome) {
  Enter(kReadStep);
  size_t received = 0;
  for (;;) {
    if (GaveUp(outcome) || TimedOut(0, HTTP_REQUEST_ERROR_READ, L"WinHttpReadData", outcome)) {
      return false;
    }
    BoundWaits(request, deadline_);
    DWORD available = 0;
    if (!::WinHttpQueryDataAvailable(request, &available)) {
      const DWORD error = ::GetLastError();
      if (GaveUp(outcome) ||
          TimedOut(error, HTTP_REQUEST_ERROR_READ, L"WinHttpReadData", outcome)) {
        return false;
      }
      Report(error, HTTP_REQUEST_ERROR_QUERY_DATA, L"WinHttpQueryDataAvailable");
      FailHttpRequest(outcome, HttpOutcome::Failure::kRead, error);
      return false;
    }
    if (available == 0) return true;
    // Never more than one byte beyond the limit is asked for.
    const size_t limit = static_cast<size_t>(max_bytes_);
    const DWORD wanted =
        static_cast<DWORD>(std::min<size_t>(available, limit - std::min(received, limit) + 1));
    std::vector<char> chunk(static_cast<size_t>(wanted) + 1, '\0');
    DWORD read = 0;
    if (!::WinHttpReadData(request, chunk.data(), wanted, &read)) {
      const DWORD error = ::GetLastError();
      if (GaveUp(outcome) ||
          TimedOut(error, HTTP_REQUEST_ERROR_READ, L"WinHttpReadData", outcome)) {
        return false;
      }
      Report(error, HTTP_REQUEST_ERROR_READ, L"WinHttpReadData");
      FailHttpRequest(outcome, HttpOutcome::Failure::kRead, error);
      return false;
    }
    received += read;
    if (received > limit) {
      Report(kErrorInsufficientBuffer, HTTP_REQUEST_ERROR_ANSWER_TOO_LONG, L"Answer too long");
      FailHttpRequest(outcome, HttpOutcome::Failure::kTooLong, kErrorInsufficientBuffer);
      return false;
    }
    if (keep_answer_) {
      std::lock_guard<std::mutex> lock(mutex_);
      answer_.append(chunk.data(), std::strlen(chunk.data()));
    }
  }
}

bool Exchange::Steps(HttpOutcome* outcome) {
  HINTERNETHandle session;
  HINTERNETHandle connection;
  HINTERNETHandle request;  // declared last, closed first
  return Open(&session, &connection, &request, outcome) &&
         Send(session.get(), request.get(), outcome) && Receive(request.get(), outcome) &&
         ReadBody(request.get(), outcome);
}

bool Exchange::Wait(const std::atomic<bool>* stop, std::string* answer, HttpOutcome* outcome) {
  bool stopped = false;
  for (;;) {
    stopped = stop != nullptr && stop->load();
    if (stopped || deadline_.Passed()) {
      if (GiveUp()) break;
    }
    const DWORD wait = std::min(kStopPollMs, deadline_.Left());
    if (::WaitForSingleObject(done_.get(), wait) == WAIT_OBJECT_0) break;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // What the worker reported, in order, on this thread.
  for (const PendingReport& report : reports_) {
    ReportError(report.error, report.area, report.code, report.description, false);
  }
  reports_.clear();
  if (answer != nullptr) answer->append(answer_);
  HttpOutcome result = outcome_;
  if (given_up_) {
    result_ = false;
    if (stopped) {
      result.failure = HttpOutcome::Failure::kStopped;
      result.error = kWinHttpOperationCancelled;
    } else {
      if (!timeout_reported_) Report(kWinHttpTimeout, step_.code, step_.name);
      result.failure = HttpOutcome::Failure::kTimedOut;
      result.error = kWinHttpTimeout;
    }
  }
  if (outcome != nullptr) *outcome = result;
  return result_;
}

// The worker thread: holds a reference of the module that holds this code
// until it has left it, since the caller may be gone long before.
DWORD WINAPI ExchangeThread(void* parameter) noexcept {
  HMODULE module = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<LPCWSTR>(&ExchangeThread), &module);
  {
    std::unique_ptr<std::shared_ptr<Exchange>> exchange(
        static_cast<std::shared_ptr<Exchange>*>(parameter));
    try {
      (*exchange)->Run();
    } catch (...) {
      ::SetEvent((*exchange)->done());
    }
  }
  if (module != nullptr) ::FreeLibraryAndExitThread(module, 0);
  return 0;
}

}  // namespace

bool GetProxySettings(std::wstring* proxy, std::wstring* bypass) {
  proxy->clear();
  bypass->clear();
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) {
    ReportError(::GetLastError(), PLUGIN_ERROR_HTTP, HTTP_ERROR_PROXY_SETTINGS,
                L"Http::GetProxySettings - WinHttpGetIEProxyConfigForCurrentUser", false);
    return false;
  }
  const GlobalString auto_config_url(config.lpszAutoConfigUrl);
  const GlobalString proxy_text(config.lpszProxy);
  const GlobalString bypass_text(config.lpszProxyBypass);
  *proxy = TextOf(proxy_text);
  *bypass = TextOf(bypass_text);
  return true;
}

bool SendHttpRequest(const std::wstring& host, const std::wstring& path_and_query,
                     std::string* answer, uint16_t port, const std::wstring& origin_token,
                     HttpOutcome* outcome, const NetworkLimits& limits) {
  const Deadline deadline(limits.deadline_ms);
  HttpRequestStart request;
  if (!StartHttpRequest(path_and_query, limits, outcome, &request)) return false;

  auto exchange =
      std::make_shared<Exchange>(host, std::move(request.canonical_target), path_and_query, port,
                                 origin_token, std::move(request.proxy), std::move(request.bypass),
                                 limits.max_bytes, deadline, answer != nullptr);
  if (!exchange->done()) {
    const DWORD error = ::GetLastError();
    Report(error, HTTP_REQUEST_ERROR_OPEN, L"CreateEventW");
    FailHttpRequest(outcome, HttpOutcome::Failure::kConnection, error);
    return false;
  }
  auto* shared = new std::shared_ptr<Exchange>(exchange);
  const UniqueKernelHandle thread(
      ::CreateThread(nullptr, 0, &ExchangeThread, shared, /*dwCreationFlags=*/0, nullptr));
  if (!thread) {
    const DWORD error = ::GetLastError();
    delete shared;
    Report(error, HTTP_REQUEST_ERROR_OPEN, L"CreateThread");
    FailHttpRequest(outcome, HttpOutcome::Failure::kConnection, error);
    return false;
  }
  return exchange->Wait(StopOf(limits), answer, outcome);
}

}  // namespace veloxa::platform
