// The request interception: the passthrough protocol object and its sink
// between a browser sink and a target we control (every call and its
// arguments visible), and the namespace registration under Wine's own urlmon
// with a real HTTP server on 127.0.0.1.
#include <windows.h>
// windows.h first: the COM headers build on it.
#include <urlmon.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "filter/content_types.h"
#include "filter/filter_manager.h"
#include "filter/request_context.h"
#include "interception/com_server.h"
#include "interception/plugin_mime_client.h"
#include "interception/wb_passthru.h"
#include "persistence/plugin_settings.h"
#include "platform/error_report.h"
#include "standin/url_loader.h"
#include "support/http_server.h"

namespace veloxa {
namespace {

using com::ComPtr;

// ---- Doubles ----------------------------------------------------------------------

// A COM object counting its references, for the doubles below.
template <typename Base>
class Counted : public Base {
 public:
  // The counter is a plain integer, so a double is meant to be used from one thread. The Release
  // that reaches 0 deletes the object.
  STDMETHODIMP_(ULONG) AddRef() noexcept override { return ++references; }
  STDMETHODIMP_(ULONG) Release() noexcept override {
    const ULONG left = --references;
    if (left == 0) delete this;
    return left;
  }
  // A new object already carries its creator's reference, which the tests hand to com::TakeOver;
  // an extra AddRef after `new` would leak the double.
  ULONG references = 1;

 protected:
  // Protected, so outside code cannot delete a double and has to go through Release; virtual, so
  // that Release destroys the whole derived object.
  virtual ~Counted() = default;
};

// The system handler as the passthrough sees it: records every call; Start
// asks the sink for its bind information as the real one does and fails
// when it is refused.
class FakeTarget final : public Counted<IInternetProtocol> {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** object) noexcept override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IInternetProtocolRoot) ||
        IsEqualIID(iid, IID_IInternetProtocol)) {
      *object = static_cast<IInternetProtocol*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // The call and the sink are recorded before the bind information is asked for, so a test can
  // inspect both even when the request is refused. A refusal becomes Start's own result, which is
  // how E_UNEXPECTED gets back to the caller for a blocked image.
  STDMETHODIMP Start(LPCWSTR url, IInternetProtocolSink* sink, IInternetBindInfo* bind_info, DWORD,
                     HANDLE_PTR) noexcept override {
    calls.push_back(L"Start " + std::wstring(url));
    started_sink = sink;
    DWORD flags = 0;
    BINDINFO info = {};
    // The structure's size must be set by the caller before GetBindInfo, since the callee tells by
    // it which fields exist.
    info.cbSize = sizeof(info);
    bind_info_result = bind_info ? bind_info->GetBindInfo(&flags, &info) : E_POINTER;
    ::ReleaseBindInfo(&info);
    return FAILED(bind_info_result) ? bind_info_result : start_result;
  }
  STDMETHODIMP Continue(PROTOCOLDATA*) noexcept override { return Log(L"Continue"); }
  STDMETHODIMP Abort(HRESULT, DWORD) noexcept override { return Log(L"Abort"); }
  STDMETHODIMP Terminate(DWORD) noexcept override {
    // Gives back the reference taken in Start. A test that never calls Terminate keeps the sink
    // alive for as long as the target lives.
    started_sink.Reset();
    return Log(L"Terminate");
  }
  STDMETHODIMP Suspend() noexcept override { return Log(L"Suspend"); }
  STDMETHODIMP Resume() noexcept override { return Log(L"Resume"); }
  // Hands out `data` from the front and answers S_FALSE as soon as nothing is left, even if this
  // very call delivered bytes: a 16 byte buffer gets the 7 bytes of "payload" with S_FALSE, a 4
  // byte buffer gets "payl" with S_OK.
  STDMETHODIMP Read(void* buffer, ULONG size, ULONG* read) noexcept override {
    Log(L"Read");
    const ULONG n = std::min<ULONG>(size, static_cast<ULONG>(data.size()));
    std::memcpy(buffer, data.data(), n);
    data.erase(0, n);
    if (read) *read = n;
    return data.empty() ? S_FALSE : S_OK;
  }
  STDMETHODIMP Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) noexcept override {
    return Log(L"Seek");
  }
  STDMETHODIMP LockRequest(DWORD) noexcept override { return Log(L"LockRequest"); }
  STDMETHODIMP UnlockRequest() noexcept override { return Log(L"UnlockRequest"); }

  HRESULT Log(const wchar_t* call) {
    calls.push_back(call);
    return S_OK;
  }

  std::vector<std::wstring> calls;
  ComPtr<IInternetProtocolSink> started_sink;
  // Stays E_PENDING until Start has asked, so "never asked" differs from both success and refusal.
  HRESULT bind_info_result = E_PENDING;
  HRESULT start_result = S_OK;
  std::string data = "payload";
};

// The browser's side of a request: records what reaches it.
class FakeBrowserSink final : public Counted<IInternetProtocolSink>,
                              public IServiceProvider,
                              public IInternetBindInfo,
                              public IHttpNegotiate {
 public:
  // One object plays all four browser roles. Each cast picks the base whose method table the
  // caller expects, and the reference is added only once an interface was found.
  STDMETHODIMP QueryInterface(REFIID iid, void** object) noexcept override {
    *object = nullptr;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IInternetProtocolSink)) {
      *object = static_cast<IInternetProtocolSink*>(this);
    } else if (IsEqualIID(iid, IID_IServiceProvider)) {
      *object = static_cast<IServiceProvider*>(this);
    } else if (IsEqualIID(iid, IID_IInternetBindInfo)) {
      *object = static_cast<IInternetBindInfo*>(this);
    } else if (IsEqualIID(iid, IID_IHttpNegotiate)) {
      *object = static_cast<IHttpNegotiate*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  // Every base interface declares its own AddRef and Release; these overrides lead them all to the
  // one counter, so it does not matter through which interface a reference is dropped.
  STDMETHODIMP_(ULONG) AddRef() noexcept override { return Counted::AddRef(); }
  STDMETHODIMP_(ULONG) Release() noexcept override { return Counted::Release(); }

  STDMETHODIMP Switch(PROTOCOLDATA*) noexcept override { return Log(L"Switch"); }
  STDMETHODIMP ReportProgress(ULONG status, LPCWSTR) noexcept override {
    return Log(L"ReportProgress " + std::to_wstring(status));
  }
  STDMETHODIMP ReportData(DWORD flags, ULONG progress, ULONG maximum) noexcept override {
    return Log(L"ReportData " + std::to_wstring(flags) + L" " + std::to_wstring(progress) + L" " +
               std::to_wstring(maximum));
  }
  STDMETHODIMP ReportResult(HRESULT result, DWORD, LPCWSTR) noexcept override {
    wchar_t text[16];
    // Eight hex digits, so that E_UNEXPECTED is logged as "8000ffff" and S_OK as "00000000", the
    // forms the expected call lists use.
    swprintf(text, 16, L"%08lx", static_cast<unsigned long>(result));
    return Log(std::wstring(L"ReportResult ") + text);
  }
  // A request for IHttpNegotiate is answered without a log entry; only other services leave
  // "QueryService other" in the call list.
  STDMETHODIMP QueryService(REFGUID service, REFIID iid, void** object) noexcept override {
    if (IsEqualGUID(service, IID_IHttpNegotiate)) return QueryInterface(iid, object);
    *object = nullptr;
    Log(L"QueryService other");
    return E_NOINTERFACE;
  }
  STDMETHODIMP GetBindInfo(DWORD* flags, BINDINFO*) noexcept override {
    *flags = BINDF_ASYNCHRONOUS;
    return Log(L"GetBindInfo");
  }
  STDMETHODIMP GetBindString(ULONG, LPOLESTR*, ULONG, ULONG* fetched) noexcept override {
    if (fetched) *fetched = 0;
    return Log(L"GetBindString");
  }
  STDMETHODIMP BeginningTransaction(LPCWSTR url, LPCWSTR, DWORD,
                                    LPWSTR* additional) noexcept override {
    Log(L"BeginningTransaction " + std::wstring(url));
    // The caller frees the string with CoTaskMemFree, so it has to come from CoTaskMemAlloc.
    // sizeof counts bytes and includes the terminator: 15 characters of 2 bytes make 30.
    const wchar_t kHeader[] = L"X-Browser: 1\r\n";
    *additional = static_cast<LPWSTR>(::CoTaskMemAlloc(sizeof(kHeader)));
    std::memcpy(*additional, kHeader, sizeof(kHeader));
    return S_OK;
  }
  STDMETHODIMP OnResponse(DWORD code, LPCWSTR, LPCWSTR, LPWSTR*) noexcept override {
    return Log(L"OnResponse " + std::to_wstring(code));
  }

  HRESULT Log(const std::wstring& call) {
    calls.push_back(call);
    return S_OK;
  }
  std::vector<std::wstring> calls;
};

// The tab of the current thread, as the thread registry would give it.
class FakeTab final : public RequestTab {
 public:
  std::wstring GetDocumentUrl() override { return document_url; }
  std::wstring GetDocumentDomain() override { return document_domain; }
  // Only the presence of the address counts; the bool stored with it is not looked at.
  bool IsFrameCached(const std::wstring& url) override { return frames.count(url) != 0; }

  std::wstring document_url;
  std::wstring document_domain;
  std::map<std::wstring, bool> frames;
};

// Knows a single thread and borrows its tab. With `thread` left at 0 no running thread matches,
// and every request is one without a tab.
class OneThreadRegistry final : public TabRegistry {
 public:
  RequestTab* GetTabByThread(uint32_t thread_id) override {
    return thread_id == thread ? tab : nullptr;
  }
  uint32_t thread = 0;
  RequestTab* tab = nullptr;
};

// Points HKEY_LOCAL_MACHINE of this process at a key of our own holding only
// the browser's version (or none), for the length of a scope.
class ScopedBrowserVersion {
 public:
  // Clears what an aborted run may have left, then builds the substitute key and redirects to it
  // last. The redirection holds for the whole process, so every HKEY_LOCAL_MACHINE lookup sees the
  // nearly empty key while the object lives. A null version leaves the browser's key out
  // altogether.
  explicit ScopedBrowserVersion(const wchar_t* version) {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, kRoot);
    ::RegCreateKeyExW(HKEY_CURRENT_USER, kRoot, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                      nullptr, machine_.put(), nullptr);
    if (version) {
      com::UniqueRegKey browser;
      ::RegCreateKeyExW(machine_.get(), L"Software\\Microsoft\\Internet Explorer", 0, nullptr,
                        REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, browser.put(), nullptr);
      ::RegSetValueExW(browser.get(), L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                       static_cast<DWORD>((wcslen(version) + 1) * sizeof(wchar_t)));
    }
    overridden_ = ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, machine_.get()) == ERROR_SUCCESS;
  }
  // Undoes the constructor in reverse: the redirection is lifted first, then the handle is closed,
  // and only then is the key deleted.
  ~ScopedBrowserVersion() {
    ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    machine_.reset();
    ::RegDeleteTreeW(HKEY_CURRENT_USER, kRoot);
  }
  // To be asserted before the version is relied on; if the redirection failed, the machine's real
  // version would decide the outcome.
  bool overridden() const { return overridden_; }

 private:
  static constexpr wchar_t kRoot[] = L"Software\\VeloxaTest\\Machine";
  com::UniqueRegKey machine_;
  bool overridden_ = false;
};

// ---- The protocol object and its sink ----------------------------------------------

constexpr wchar_t kPage[] = L"http://news.example/ads/page.html";
// The fixture's filter is "/ads/", which this address does not contain. kPage does contain it and
// is still expected to load, because it is the tab's own document address.
constexpr wchar_t kAllowedImage[] = L"http://news.example/img/photo.gif";
constexpr wchar_t kBlockedImage[] = L"http://news.example/ads/banner.gif";
// SetUp also enters this address in the tab's frames, and that alone sets its treatment apart from
// that of kBlockedImage.
constexpr wchar_t kBlockedFrame[] = L"http://news.example/ads/frame.html";

class PassthroughTest : public ::testing::Test {
 protected:
  // The filter manager is one per process, so filter, registry and blocking settings are all set
  // anew here and nothing from an earlier test carries over. The lock count is taken before any
  // protocol object exists, as the reference for TearDown.
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(com_.result()));
    auto filter = std::make_unique<CPluginFilter>();
    filter->ParseFilterText(L"/ads/\n", L"easylist.txt");
    manager()->SetFilter(std::move(filter));
    tab_.document_url = kPage;
    tab_.document_domain = L"news.example";
    tab_.frames[kBlockedFrame] = true;
    registry_.thread = ::GetCurrentThreadId();
    registry_.tab = &tab_;
    manager()->SetTabRegistry(&registry_);
    manager()->SetBlockingSettings(nullptr);
    locks_before_ = com::ModuleLockCount();
    target_ = com::TakeOver(new FakeTarget);
    browser_ = com::TakeOver(new FakeBrowserSink);
  }
  // The protocol goes first, then the target, which may still hold the module's sink from Start;
  // only after both can the lock count be back at its old value. The registry is detached because
  // the manager outlives this fixture.
  void TearDown() override {
    protocol_.Reset();
    target_.Reset();
    manager()->SetTabRegistry(nullptr);
    EXPECT_EQ(com::ModuleLockCount(), locks_before_) << "an object of the module was left";
  }

  static CPluginFilterManager* manager() { return CPluginFilterManager::GetInstance(); }

  // The protocol gets its own reference to the target while the fixture keeps one, so the recorded
  // calls can still be read after the protocol is gone.
  void CreateProtocol() {
    ASSERT_EQ(WBPassthru::CreateInstance(nullptr, ComPtr<IInternetProtocol>(target_.Get()),
                                         IID_PPV_ARGS(&protocol_)),
              S_OK);
  }
  // The same double serves as sink and as source of the bind information, so its call list shows
  // both in the order they happened.
  HRESULT Start(const wchar_t* url) {
    return protocol_->Start(url, static_cast<IInternetProtocolSink*>(browser_.Get()),
                            static_cast<IInternetBindInfo*>(browser_.Get()), PI_FORCE_ASYNC, 0);
  }
  // The sink the target was started with, as a sink of the browser's kind.
  IInternetProtocolSink* TargetSink() { return target_->started_sink.Get(); }

  com::ScopedCoInitialize com_;
  FakeTab tab_;
  OneThreadRegistry registry_;
  long locks_before_ = 0;
  ComPtr<FakeTarget> target_;
  ComPtr<FakeBrowserSink> browser_;
  ComPtr<IInternetProtocol> protocol_;
};

// Runs one table through three outcomes. An allowed address reaches the target behind the module's
// sink. A blocked one is refused when the target asks for bind information. A blocked frame, with
// version 7 or 9, starts the target with an empty address and the browser's own sink, and the
// browser is told that data is available.
TEST_F(PassthroughTest, StartFollowsTheVerdictAndTheBrowserVersion) {
  const std::wstring kRefused = L"ReportResult 8000ffff";  // E_UNEXPECTED from the sink
  struct Case {
    const char* name;
    const wchar_t* version;  // registry "Version"; null: absent
    const wchar_t* url;
    const wchar_t* target_start;  // how the target was started
    bool target_has_browser_sink;
    HRESULT start_result;
    // For a refused request the list lacks "GetBindInfo": the refusal is given before the browser
    // is asked. In "ReportData 8 0 1" the 8 is BSCF_DATAFULLYAVAILABLE.
    std::vector<std::wstring> browser_calls;
  };
  const Case kCases[] = {
      {"allowed image",
       L"9.11.9600.18376",
       kAllowedImage,
       L"Start http://news.example/img/photo.gif",
       false,
       S_OK,
       {L"GetBindInfo"}},
      {"page's own address",
       L"9.11.9600.18376",
       kPage,
       L"Start http://news.example/ads/page.html",
       false,
       S_OK,
       {L"GetBindInfo"}},
      {"blocked image",
       L"9.11.9600.18376",
       kBlockedImage,
       L"Start http://news.example/ads/banner.gif",
       false,
       E_UNEXPECTED,
       {kRefused}},
      {"blocked frame, version 9",
       L"9.11.9600.18376",
       kBlockedFrame,
       L"Start ",
       true,
       S_OK,
       {L"GetBindInfo", L"ReportData 8 0 1"}},
      {"blocked frame, version 7",
       L"7.0.5730.13",
       kBlockedFrame,
       L"Start ",
       true,
       S_OK,
       {L"GetBindInfo", L"ReportData 8 0 1"}},
      {"blocked frame, version 6",
       L"6.0.2900.5512",
       kBlockedFrame,
       L"Start http://news.example/ads/frame.html",
       false,
       E_UNEXPECTED,
       {kRefused}},
      {"blocked frame, no version",
       nullptr,
       kBlockedFrame,
       L"Start http://news.example/ads/frame.html",
       false,
       E_UNEXPECTED,
       {kRefused}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // New doubles for each case, so the call lists start empty and hold the calls of this case
    // alone.
    target_ = com::TakeOver(new FakeTarget);
    browser_ = com::TakeOver(new FakeBrowserSink);
    CreateProtocol();
    HRESULT started = E_PENDING;
    {
      // The redirected registry is kept to the Start call, the step whose outcome depends on the
      // version; the checks below run with the real one again.
      ScopedBrowserVersion version(c.version);
      ASSERT_TRUE(version.overridden());
      started = Start(c.url);
    }
    EXPECT_EQ(started, c.start_result);
    ASSERT_FALSE(target_->calls.empty());
    EXPECT_EQ(target_->calls[0], c.target_start);
    // Tells whether the module put its own sink in between: for the replaced frame the target gets
    // the browser's sink directly, in the other cases it must be a different object.
    EXPECT_EQ(TargetSink() == static_cast<IInternetProtocolSink*>(browser_.Get()),
              c.target_has_browser_sink);
    EXPECT_EQ(browser_->calls, c.browser_calls);
    protocol_.Reset();
  }
}

TEST_F(PassthroughTest, BlockedFrameReadsOneSpaceOnce) {
  CreateProtocol();
  // No version is set here, so the registry the process sees has to name one for which frames are
  // replaced; with version 6 or none, Start would answer E_UNEXPECTED as in the table above.
  ASSERT_EQ(Start(kBlockedFrame), S_OK);
  // Drops the calls made during Start, so the check at the end sees only what the reads caused.
  browser_->calls.clear();

  struct Step {
    ULONG size;
    HRESULT result;
    std::string data;
  };
  // A one byte buffer gets nothing and does not use up the space; the next read, with room for
  // two, receives it; the third finds nothing left although its buffer is large. All three answer
  // S_FALSE.
  const Step kSteps[] = {{1, S_FALSE, ""}, {2, S_FALSE, " "}, {64, S_FALSE, ""}};
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.size);
    char buffer[64] = {};
    // Starts at a number no step expects, so a Read that leaves the count unwritten cannot pass
    // for one that delivered 0 bytes.
    ULONG read = 99;
    EXPECT_EQ(protocol_->Read(buffer, step.size, &read), step.result);
    EXPECT_EQ(std::string(buffer, read), step.data);
  }
  // The result once, with the space; the target is never read.
  EXPECT_EQ(browser_->calls, std::vector<std::wstring>{L"ReportResult 00000000"});
  for (const std::wstring& call : target_->calls) EXPECT_NE(call, L"Read");
}

TEST_F(PassthroughTest, AllowedRequestRelaysEveryCallAndNotification) {
  CreateProtocol();
  ASSERT_EQ(Start(kAllowedImage), S_OK);
  ASSERT_NE(TargetSink(), nullptr);

  // Browser to target.
  PROTOCOLDATA data = {};
  LARGE_INTEGER move = {};
  char buffer[16] = {};
  ULONG read = 0;
  EXPECT_EQ(protocol_->Continue(&data), S_OK);
  EXPECT_EQ(protocol_->Suspend(), S_OK);
  EXPECT_EQ(protocol_->Resume(), S_OK);
  EXPECT_EQ(protocol_->Seek(move, 0, nullptr), S_OK);
  EXPECT_EQ(protocol_->LockRequest(0), S_OK);
  // S_FALSE is the target's own answer, as all 7 bytes fit into the buffer; the passthrough has to
  // hand it on and not turn it into S_OK.
  EXPECT_EQ(protocol_->Read(buffer, sizeof(buffer), &read), S_FALSE);
  EXPECT_EQ(std::string(buffer, read), "payload");
  EXPECT_EQ(protocol_->UnlockRequest(), S_OK);
  EXPECT_EQ(protocol_->Abort(E_ABORT, 0), S_OK);
  EXPECT_EQ(target_->calls,
            (std::vector<std::wstring>{L"Start http://news.example/img/photo.gif", L"Continue",
                                       L"Suspend", L"Resume", L"Seek", L"LockRequest", L"Read",
                                       L"UnlockRequest", L"Abort"}));

  // Target to browser, through the sink it was started with.
  IInternetProtocolSink* sink = TargetSink();
  EXPECT_EQ(sink->Switch(&data), S_OK);
  EXPECT_EQ(sink->ReportProgress(BINDSTATUS_MIMETYPEAVAILABLE, L"image/gif"), S_OK);
  EXPECT_EQ(sink->ReportData(BSCF_LASTDATANOTIFICATION, 7, 7), S_OK);
  EXPECT_EQ(sink->ReportResult(S_OK, 0, nullptr), S_OK);
  ComPtr<IInternetBindInfo> info;
  ASSERT_EQ(sink->QueryInterface(IID_PPV_ARGS(&info)), S_OK);
  ULONG fetched = 0;
  EXPECT_EQ(info->GetBindString(BINDSTRING_USER_AGENT, nullptr, 0, &fetched), S_OK);

  // IHttpNegotiate is the sink's own service and asks the browser's.
  ComPtr<IServiceProvider> provider;
  ASSERT_EQ(sink->QueryInterface(IID_PPV_ARGS(&provider)), S_OK);
  ComPtr<IHttpNegotiate> negotiate;
  ASSERT_EQ(provider->QueryService(IID_IHttpNegotiate, IID_PPV_ARGS(&negotiate)), S_OK);
  // The interface must be the module's own and not the browser's, else the browser would be called
  // directly and the passthrough would not see the transaction.
  EXPECT_NE(static_cast<IUnknown*>(negotiate.Get()),
            static_cast<IUnknown*>(static_cast<IHttpNegotiate*>(browser_.Get())));
  LPWSTR headers = nullptr;
  EXPECT_EQ(negotiate->BeginningTransaction(kAllowedImage, L"", 0, &headers), S_OK);
  ASSERT_NE(headers, nullptr);
  EXPECT_STREQ(headers, L"X-Browser: 1\r\n");
  ::CoTaskMemFree(headers);
  EXPECT_EQ(negotiate->OnResponse(200, L"", L"", &headers), S_OK);
  ComPtr<IUnknown> other;
  // A service the sink does not offer itself is passed on to the browser, whose refusal comes
  // back; "QueryService other" in the list below proves that it was asked.
  EXPECT_EQ(provider->QueryService(IID_IOleWindow, IID_PPV_ARGS(&other)), E_NOINTERFACE);

  // "GetBindInfo" comes from Start, everything after it from the calls on the sink. 13 is
  // BINDSTATUS_MIMETYPEAVAILABLE and 4 is BSCF_LASTDATANOTIFICATION.
  EXPECT_EQ(browser_->calls, (std::vector<std::wstring>{
                                 L"GetBindInfo", L"Switch", L"ReportProgress 13",
                                 L"ReportData 4 7 7", L"ReportResult 00000000", L"GetBindString",
                                 L"BeginningTransaction http://news.example/img/photo.gif",
                                 L"OnResponse 200", L"QueryService other"}));

  // After Terminate the sink no longer reaches the browser.
  EXPECT_EQ(protocol_->Terminate(0), S_OK);
  EXPECT_EQ(target_->calls.back(), L"Terminate");
  browser_->calls.clear();
  EXPECT_EQ(provider->QueryService(IID_IHttpNegotiate, IID_PPV_ARGS(&negotiate)), S_OK);
  // With the browser gone the transaction still succeeds but adds no headers, so a late call does
  // not fail the request. The bind string has no such harmless answer and gives E_UNEXPECTED.
  EXPECT_EQ(negotiate->BeginningTransaction(kAllowedImage, L"", 0, &headers), S_OK);
  EXPECT_EQ(headers, nullptr);
  EXPECT_EQ(info->GetBindString(BINDSTRING_USER_AGENT, nullptr, 0, &fetched), E_UNEXPECTED);
  EXPECT_EQ(browser_->calls, std::vector<std::wstring>{});
}

TEST_F(PassthroughTest, ObjectIsAggregatableAndCountsInTheModule) {
  // An outer object that counts the references its inner object gives it.
  class Outer final : public Counted<IUnknown> {
   public:
    // The outer object answers IUnknown itself, as COM identity demands, and leaves every other
    // interface to the inner one. Before `inner` is set nothing else is available.
    STDMETHODIMP QueryInterface(REFIID iid, void** object) noexcept override {
      if (IsEqualIID(iid, IID_IUnknown)) {
        *object = this;
        AddRef();
        return S_OK;
      }
      return inner ? inner->QueryInterface(iid, object) : E_NOINTERFACE;
    }
    ComPtr<IUnknown> inner;
  };
  ComPtr<Outer> outer;
  outer = com::TakeOver(new Outer);

  ComPtr<IInternetProtocol> refused;
  // COM allows an aggregated object to be created only with a request for IUnknown, since the
  // outer object needs the inner's private one; asking for IInternetProtocol is therefore refused.
  EXPECT_EQ(WBPassthru::CreateInstance(outer.Get(), ComPtr<IInternetProtocol>(target_.Get()),
                                       IID_PPV_ARGS(&refused)),
            CLASS_E_NOAGGREGATION);
  ASSERT_EQ(WBPassthru::CreateInstance(outer.Get(), ComPtr<IInternetProtocol>(target_.Get()),
                                       IID_PPV_ARGS(&outer->inner)),
            S_OK);
  EXPECT_GT(com::ModuleLockCount(), locks_before_);

  ComPtr<IInternetProtocol> protocol;
  const ULONG outer_references = outer->references;
  ASSERT_EQ(outer->QueryInterface(IID_PPV_ARGS(&protocol)), S_OK);
  EXPECT_EQ(outer->references, outer_references + 1);  // the protocol's AddRef is the outer's
  ComPtr<IUnknown> identity;
  ASSERT_EQ(protocol->QueryInterface(IID_PPV_ARGS(&identity)), S_OK);
  // Asking the inner protocol for IUnknown must lead back to the outer object, so that both look
  // like one object to a client.
  EXPECT_EQ(identity.Get(), static_cast<IUnknown*>(outer.Get()));
  // These two references are counted on the outer object and do not keep the inner one alive, so
  // they are dropped before `inner`, whose release destroys the protocol they point into.
  protocol.Reset();
  identity.Reset();
  outer->inner.Reset();
}

// ---- Under Wine's urlmon ----------------------------------------------------------

class NamespaceTest : public ::testing::Test {
 protected:
  // The blocked addresses are served as well. Had they been missing, a request that slipped
  // through would fail with "not found" and look like a refusal.
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(com_.result()));
    server_.Serve("/page.html", {200, "<html></html>"});
    server_.Serve("/img/photo.gif", {200, "GIF89a"});
    server_.Serve("/ads/banner.gif", {200, "GIF89a-ad"});
    server_.Serve("/ads/frame.html", {200, "<html>ad</html>"});
    auto filter = std::make_unique<CPluginFilter>();
    filter->ParseFilterText(L"/ads/\n", L"easylist.txt");
    manager()->SetFilter(std::move(filter));
    tab_.document_url = server_.Url("/page.html");
    tab_.document_domain = L"127.0.0.1";
    tab_.frames[server_.Url("/ads/frame.html")] = true;
    registry_.thread = ::GetCurrentThreadId();
    registry_.tab = &tab_;
    manager()->SetTabRegistry(&registry_);
    locks_before_ = com::ModuleLockCount();
  }
  // The handler is removed before the registry, so no request can be examined once the tab is on
  // its way out; both tab and registry are members that end with the fixture.
  void TearDown() override {
    CPluginMimeClient::ClearInstance();
    manager()->SetTabRegistry(nullptr);
  }

  static CPluginFilterManager* manager() { return CPluginFilterManager::GetInstance(); }

  // Compares the path of every request the server received; it tells a request stopped before the
  // network from one that was sent and failed.
  bool ServerSaw(const std::string& path) {
    for (const testing::HttpRequest& request : server_.Requests()) {
      if (request.Path() == path) return true;
    }
    return false;
  }

  com::ScopedCoInitialize com_;
  testing::LocalHttpServer server_;
  FakeTab tab_;
  OneThreadRegistry registry_;
  long locks_before_ = 0;
};

TEST_F(NamespaceTest, RegisteredHandlerRefusesBlockedRequestsOnly) {
  // The first GetInstance creates the client and so registers the handler. Only http is expected
  // to be covered here; https stays with the system.
  ASSERT_TRUE(CPluginMimeClient::GetInstance()->IsRegistered(L"http"));
  EXPECT_FALSE(CPluginMimeClient::GetInstance()->IsRegistered(L"https"));

  struct Case {
    const char* path;
    // Whether the load succeeds, which is not the same as reaching the server: the blocked frame
    // succeeds with a single space in place of its page.
    bool loaded;
    std::string data;
  };
  const Case kCases[] = {
      {"/page.html", true, "<html></html>"},
      {"/img/photo.gif", true, "GIF89a"},
      {"/ads/banner.gif", false, ""},
      {"/ads/frame.html", true, " "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    const standin::UrlLoad load = standin::LoadUrl(server_.Url(c.path));
    EXPECT_EQ(SUCCEEDED(load.result), c.loaded) << std::hex << load.result;
    EXPECT_EQ(load.data, c.data);
    // The server must have seen a request only if it loaded real content. The banner fails on
    // `loaded`, the frame on its data of one space, so neither may appear in the server's log.
    EXPECT_EQ(ServerSaw(c.path), c.loaded && c.data != " ");
  }
  // The browser's IHttpNegotiate was asked through the passthrough sink.
  for (const testing::HttpRequest& request : server_.Requests()) {
    EXPECT_EQ(request.Header(standin::kBrowserHeaderName), standin::kBrowserHeaderValue);
  }
  // Every request object, refused ones included, was released.
  EXPECT_TRUE(
      standin::PumpMessagesUntil([&] { return com::ModuleLockCount() == locks_before_; }, 5000));
}

TEST_F(NamespaceTest, ClearingTheInstanceEndsTheExamination) {
  CPluginMimeClient::GetInstance();
  // Shows first that the handler is at work; without this the successful load below would prove
  // nothing about ClearInstance.
  EXPECT_FALSE(SUCCEEDED(standin::LoadUrl(server_.Url("/ads/banner.gif")).result));
  CPluginMimeClient::ClearInstance();
  EXPECT_FALSE(CPluginMimeClient::HasInstance());

  // The same address as before, with filter and tab unchanged, so the different outcome can come
  // only from the removed handler.
  const standin::UrlLoad load = standin::LoadUrl(server_.Url("/ads/banner.gif"));
  EXPECT_EQ(load.result, S_OK);
  EXPECT_EQ(load.data, "GIF89a-ad");
  EXPECT_TRUE(ServerSaw("/ads/banner.gif"));
}

TEST_F(NamespaceTest, RequestsOfThreadsWithoutATabPassUnexamined) {
  CPluginMimeClient::GetInstance();
  // No running thread has the id 0, so the registry finds no tab for this one. The handler stays
  // registered, yet an address that matches the filter is loaded from the server.
  registry_.thread = 0;
  const standin::UrlLoad load = standin::LoadUrl(server_.Url("/ads/banner.gif"));
  EXPECT_EQ(load.result, S_OK);
  EXPECT_TRUE(ServerSaw("/ads/banner.gif"));
}

}  // namespace
}  // namespace veloxa
