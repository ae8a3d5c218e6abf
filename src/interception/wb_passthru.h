// The request interception: the protocol object the browser gets for every
// request of a registered scheme ("http"), and its sink.
//
// WBPassthruSink's start hook asks the request verdict before the system's
// handler is started. An allowed request is relayed unchanged. A blocked one is
// kept from the browser: the hook answers S_FALSE without recording the
// browser's sink, so the target is started with a sink that cannot reach the
// browser (its bind information is refused, so it never connects) and the
// start fails. A blocked frame on a browser newer than version 6 is answered
// by us instead: the browser is told that one byte is there, and Read gives it
// a single space, so the frame shows an empty document rather than an error.
#pragma once

#include <windows.h>
// windows.h first: the COM headers build on it.
#include <urlmon.h>

#include <atomic>

#include "interception/passthrough_kit.h"

namespace veloxa {

// The major version of the browser: the first character of the value
// "Version" of HKLM\Software\Microsoft\Internet Explorer, minus '0'
// ("8.0.6001.18702" gives 8); 0 when it cannot be read.
int GetBrowserMajorVersion();

class WBPassthruSink final : public passthrough::PassthroughSink, public IHttpNegotiate {
 public:
  // A new sink with one reference; null when memory ran out.
  static WBPassthruSink* Create() noexcept;

  // IUnknown (the sink's own object)
  STDMETHODIMP QueryInterface(REFIID iid, void** object) noexcept override {
    return PassthroughSink::QueryInterface(iid, object);
  }
  STDMETHODIMP_(ULONG) AddRef() noexcept override { return PassthroughSink::AddRef(); }
  STDMETHODIMP_(ULONG) Release() noexcept override { return PassthroughSink::Release(); }

  // The start hook: see the file comment.
  HRESULT OnStart(LPCWSTR url, IInternetProtocolSink* browser_sink, IInternetBindInfo* bind_info,
                  DWORD flags, HANDLE_PTR reserved, IInternetProtocol* target) noexcept override;
  void ReleaseRecorded() noexcept override;

  // IHttpNegotiate: forwarded to the browser's own IHttpNegotiate service
  // with every argument (the out-parameter cleared first); S_OK without one.
  // No header is added or changed.
  STDMETHODIMP BeginningTransaction(LPCWSTR url, LPCWSTR headers, DWORD reserved,
                                    LPWSTR* additional_headers) noexcept override;
  STDMETHODIMP OnResponse(DWORD response_code, LPCWSTR response_headers, LPCWSTR request_headers,
                          LPWSTR* additional_headers) noexcept override;

  // The target as the last start hook received it (Read uses it).
  passthrough::ComPtr<IInternetProtocol> ReadTarget() const;
  bool IsBlockedFrame() const { return blocked_frame_; }
  // Marks the placeholder delivered; true iff it was not delivered before.
  bool TakePlaceholder() { return !placeholder_served_.exchange(true); }

 private:
  WBPassthruSink() = default;
  ~WBPassthruSink() override = default;

  void* FindInterface(REFIID iid) noexcept override;
  IUnknown* OwnService(REFGUID service) noexcept override;

  mutable std::mutex read_target_lock_;
  passthrough::ComPtr<IInternetProtocol> read_target_;
  std::atomic<bool> blocked_frame_{false};
  std::atomic<bool> placeholder_served_{false};
};

class WBPassthru final : public passthrough::PassthroughProtocol {
 public:
  // The protocol object around `target`, aggregated in `outer` when not null.
  WBPassthru(IUnknown* outer, passthrough::ComPtr<IInternetProtocol> target);

  // Makes one for the passthrough factory (PassthroughFactory::Creator).
  static HRESULT CreateInstance(IUnknown* outer, passthrough::ComPtr<IInternetProtocol> target,
                                REFIID iid, void** object) noexcept;

  // A blocked frame: the single space once to a buffer of 2 bytes or more,
  // then the result S_OK to the browser; S_FALSE every time. Otherwise
  // forwarded to the read target (S_FALSE without one).
  STDMETHODIMP Read(void* buffer, ULONG size, ULONG* read) noexcept override;

 private:
  ~WBPassthru() override = default;

  WBPassthruSink* Sink() const { return static_cast<WBPassthruSink*>(sink()); }
};

}  // namespace veloxa
