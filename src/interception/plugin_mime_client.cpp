/*
 * Puts this program's class factories in front of urlmon's own http handler and, if the setting
 * asks for it, the https one, and takes them out again. The single instance sits in a holder
 * behind a lock; creating it runs Register for each scheme, and destroying it undoes what Register
 * recorded. A scheme that fails at some step is reported and left out, so an instance can exist
 * without a registration.
 */
#include "interception/plugin_mime_client.h"

#include <memory>

#include "interception/passthrough_kit.h"
#include "interception/wb_passthru.h"
#include "persistence/plugin_settings.h"
#include "platform/error_report.h"

namespace veloxa {
namespace {

using com::ComPtr;

struct InstanceHolder {
  std::mutex lock;
  std::unique_ptr<CPluginMimeClient> instance;
};

// Never destroyed: the instance is removed by ClearInstance, not by the
// process's exit, when urlmon may be gone already.
InstanceHolder& Holder() {
  static InstanceHolder* holder = new InstanceHolder;
  return *holder;
}

ComPtr<IInternetSession> InternetSession() {
  ComPtr<IInternetSession> session;
  if (FAILED(::CoInternetGetSession(0, &session, 0))) return nullptr;
  return session;
}

}  // namespace

CPluginMimeClient* CPluginMimeClient::GetInstance() {
  InstanceHolder& holder = Holder();
  std::lock_guard<std::mutex> lock(holder.lock);
  if (!holder.instance) {
    // The setting is read only when an instance is created, so a change takes effect after
    // ClearInstance and the next GetInstance.
    const bool https = CPluginSettings::GetInstance()->GetBool(SETTING_BLOCK_HTTPS, false);
    holder.instance = std::make_unique<CPluginMimeClient>(https);
  }
  return holder.instance.get();
}

void CPluginMimeClient::ClearInstance() {
  InstanceHolder& holder = Holder();
  std::lock_guard<std::mutex> lock(holder.lock);
  // The destructor unregisters while the lock is held, so a concurrent GetInstance cannot register
  // anew until the old instance is gone. Pointers from GetInstance are valid only up to here.
  holder.instance.reset();
}

bool CPluginMimeClient::HasInstance() {
  InstanceHolder& holder = Holder();
  std::lock_guard<std::mutex> lock(holder.lock);
  return holder.instance != nullptr;
}

CPluginMimeClient::CPluginMimeClient(bool https) {
  Register(L"http", CLSID_HttpProtocol);
  if (https) Register(L"https", CLSID_HttpSProtocol);
}

void CPluginMimeClient::Register(const std::wstring& scheme, REFCLSID system_handler) {
  ComPtr<IInternetSession> session;
  HRESULT result = ::CoInternetGetSession(0, &session, 0);
  if (FAILED(result) || !session) {
    ReportError(static_cast<uint32_t>(result), PLUGIN_ERROR_NAMESPACE, NAMESPACE_ERROR_SESSION,
                L"MimeClient::CoInternetGetSession failed", false);
    return;
  }

  ComPtr<IClassFactory> system_factory;
  result = ::CoGetClassObject(system_handler, CLSCTX_ALL, nullptr, IID_PPV_ARGS(&system_factory));
  ComPtr<IClassFactory> factory;
  if (SUCCEEDED(result) && system_factory) {
    factory = com::TakeOver<IClassFactory>(passthrough::PassthroughFactory::Create(
        std::move(system_factory), &WBPassthru::CreateInstance));
  }
  // Success without a factory, from either call above, becomes a failure code, so the one check
  // below covers both.
  if (SUCCEEDED(result) && !factory) result = E_OUTOFMEMORY;
  if (FAILED(result)) {
    ReportError(static_cast<uint32_t>(result), PLUGIN_ERROR_NAMESPACE, NAMESPACE_ERROR_FACTORY,
                L"MimeClient::CreateInstance failed", false);
    return;
  }

  result = session->RegisterNameSpace(factory.Get(), CLSID_NULL, scheme.c_str(), 0, nullptr, 0);
  if (FAILED(result)) {
    ReportError(static_cast<uint32_t>(result), PLUGIN_ERROR_NAMESPACE, NAMESPACE_ERROR_REGISTER,
                L"MimeClient::RegisterNameSpace failed", false);
    return;
  }
  // Recorded only once urlmon has accepted it; the destructor needs the same factory and scheme to
  // undo the registration.
  registrations_.push_back({scheme, std::move(factory)});
}

CPluginMimeClient::~CPluginMimeClient() {
  const ComPtr<IInternetSession> session = InternetSession();
  for (Registration& registration : registrations_) {
    // Without a session nothing can be unregistered, but the factory references are still dropped.
    if (session)
      session->UnregisterNameSpace(registration.factory.Get(), registration.scheme.c_str());
    registration.factory.Reset();
  }
}

bool CPluginMimeClient::IsRegistered(const std::wstring& scheme) const {
  for (const Registration& registration : registrations_) {
    // The comparison is exact: L"HTTP" gives false even when L"http" is registered.
    if (registration.scheme == scheme) return true;
  }
  return false;
}

}  // namespace veloxa
