#include "browser/update_package_win.h"

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <algorithm>
#include <string_view>

#include "browser/msi_digest_win.h"
#include "platform/error_report.h"
#include "platform/process.h"
#include "platform/sha256.h"

namespace veloxa {
namespace {

constexpr uint32_t kUntrustedRoot = 0x800B0109;       // CERT_E_UNTRUSTEDROOT
constexpr uint32_t kPublisherNotPinned = 0x800B0004;  // TRUST_E_SUBJECT_NOT_TRUSTED

// Closes the trust provider's state on every path.
class TrustState {
 public:
  TrustState(const std::wstring& path, HANDLE file) {
    file_info_.cbStruct = sizeof(file_info_);
    file_info_.pcwszFilePath = path.c_str();
    file_info_.hFile = file;
    data_.cbStruct = sizeof(data_);
    data_.dwUIChoice = WTD_UI_NONE;
    data_.fdwRevocationChecks = WTD_REVOKE_NONE;
    data_.dwUnionChoice = WTD_CHOICE_FILE;
    data_.pFile = &file_info_;
    data_.dwStateAction = WTD_STATEACTION_VERIFY;
  }
  ~TrustState() {
    if (!verified_) return;
    data_.dwStateAction = WTD_STATEACTION_CLOSE;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data_);
  }
  TrustState(const TrustState&) = delete;
  TrustState& operator=(const TrustState&) = delete;

  LONG Verify() {
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG result = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data_);
    verified_ = true;
    return result;
  }
  // The signer's certificate, and the certificates the signature carries
  // added to `collection`; null when the provider kept no signer.
  PCCERT_CONTEXT Signer(HCERTSTORE collection) {
    CRYPT_PROVIDER_DATA* provider = ::WTHelperProvDataFromStateData(data_.hWVTStateData);
    if (!provider) return nullptr;
    for (DWORD i = 0; i < provider->chStores; ++i) {
      ::CertAddStoreToCollection(collection, provider->pahStores[i], 0, 0);
    }
    CRYPT_PROVIDER_SGNR* signer = ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
    if (!signer || signer->csCertChain == 0 || !signer->pasCertChain) return nullptr;
    return signer->pasCertChain[0].pCert;
  }

 private:
  WINTRUST_FILE_INFO file_info_{};
  WINTRUST_DATA data_{};
  bool verified_ = false;
};

// Issued by itself and signed with its own key.
bool IsSelfSigned(PCCERT_CONTEXT certificate) {
  if (!::CertCompareCertificateName(X509_ASN_ENCODING, &certificate->pCertInfo->Subject,
                                    &certificate->pCertInfo->Issuer)) {
    return false;
  }
  return ::CryptVerifyCertificateSignatureEx(
             /*hCryptProv=*/0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT,
             const_cast<CERT_CONTEXT*>(certificate), CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT,
             const_cast<CERT_CONTEXT*>(certificate), 0, nullptr) != FALSE;
}

// True when the ROOT store of the user or the machine holds `root` itself
// (found by its SHA-1 hash, then compared byte for byte).
bool IsInRootStore(PCCERT_CONTEXT root) {
  BYTE hash[20] = {};
  DWORD hash_size = sizeof(hash);
  if (!::CertGetCertificateContextProperty(root, CERT_SHA1_HASH_PROP_ID, hash, &hash_size)) {
    return false;
  }
  CRYPT_HASH_BLOB blob{hash_size, hash};
  for (DWORD location : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE}) {
    const platform::UniqueCertStore store(::CertOpenStore(
        CERT_STORE_PROV_SYSTEM_W, 0, 0, location | CERT_STORE_READONLY_FLAG, L"ROOT"));
    if (!store) continue;
    const platform::UniqueCertContext found(
        ::CertFindCertificateInStore(store.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                     CERT_FIND_SHA1_HASH, &blob, nullptr));
    if (found && found.get()->cbCertEncoded == root->cbCertEncoded &&
        std::equal(root->pbCertEncoded, root->pbCertEncoded + root->cbCertEncoded,
                   found.get()->pbCertEncoded)) {
      return true;
    }
  }
  return false;
}

// The SHA-256 digest of the certificate's SubjectPublicKeyInfo (DER).
uint32_t PublicKeyDigest(PCCERT_CONTEXT certificate, PublisherPin* digest) {
  platform::UniqueLocalMemory<BYTE> encoded;
  DWORD size = 0;
  if (!::CryptEncodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO,
                             &certificate->pCertInfo->SubjectPublicKeyInfo, CRYPT_ENCODE_ALLOC_FLAG,
                             nullptr, encoded.put(), &size)) {
    return ::GetLastError();
  }
  platform::Sha256Digest hash{};
  const uint32_t error = platform::ComputeSha256(
      std::string_view(reinterpret_cast<const char*>(encoded.get()), size), &hash);
  if (error == 0) std::copy(hash.begin(), hash.end(), digest->begin());
  return error;
}

}  // namespace

uint32_t UpdatePackage::Open(const std::wstring& path, const std::vector<PublisherPin>& pins,
                             std::wstring* failure) {
  file_.reset(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file_) {
    *failure = L"open";
    return ::GetLastError();
  }

  TrustState trust(path, file_.get());
  if (const LONG result = trust.Verify()) {
    *failure = L"signature";
    return static_cast<uint32_t>(result);
  }
  const platform::UniqueCertStore carried(
      ::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!carried) {
    *failure = L"chain";
    return ::GetLastError();
  }
  PCCERT_CONTEXT signer = trust.Signer(carried.get());
  if (!signer) {
    *failure = L"signer";
    return static_cast<uint32_t>(TRUST_E_NOSIGNATURE);
  }

  // The chain again, with nothing set aside.
  CERT_CHAIN_PARA parameters{};
  parameters.cbSize = sizeof(parameters);
  LPSTR code_signing = const_cast<LPSTR>(szOID_PKIX_KP_CODE_SIGNING);
  parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
  parameters.RequestedUsage.Usage.rgpszUsageIdentifier = &code_signing;
  platform::UniqueCertChain owned_chain;
  if (!::CertGetCertificateChain(nullptr, signer, nullptr, carried.get(), &parameters, 0, nullptr,
                                 owned_chain.put())) {
    *failure = L"chain";
    return ::GetLastError();
  }
  const CERT_CHAIN_CONTEXT* chain = owned_chain.get();
  // Every status counts except an untrusted root, which our own root check
  // below decides (Wine's chain engine does not judge the roots of the ROOT
  // store as Windows does; a root Windows marks untrusted is not in that
  // store, so the check refuses it too).
  const DWORD status = chain->TrustStatus.dwErrorStatus & ~DWORD{CERT_TRUST_IS_UNTRUSTED_ROOT};
  if (status != CERT_TRUST_NO_ERROR) {
    *failure = L"chain";
    return status;
  }
  if (chain->cChain == 0 || chain->rgpChain[chain->cChain - 1]->cElement == 0) {
    *failure = L"chain";
    return kUntrustedRoot;
  }
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[chain->cChain - 1];
  PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
  if (!IsSelfSigned(root) || !IsInRootStore(root)) {
    *failure = L"root";
    return kUntrustedRoot;
  }

  PublisherPin digest{};
  if (const uint32_t error = PublicKeyDigest(signer, &digest)) {
    *failure = L"publisher key";
    return error;
  }
  if (!IsPinnedPublisher(digest, pins)) {
    *failure = L"publisher";
    return kPublisherNotPinned;
  }
  // Last, so that only a pinned publisher's package reaches the compound
  // file reader: the content against the digest the signature holds.
  return CheckMsiSignedContent(path, signer, failure);
}

std::wstring SystemMsiexecPath() {
  wchar_t folder[MAX_PATH] = {};
  const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::wstring();
  return std::wstring(folder, length) + L"\\msiexec.exe";
}

bool StartUpdateInstaller(const std::wstring& path, const std::vector<PublisherPin>& pins,
                          uint32_t wait_ms, uint32_t* process_id) {
  if (process_id) *process_id = 0;
  UpdatePackage package;
  std::wstring failure;
  if (const uint32_t error = package.Open(path, pins, &failure)) {
    ReportError(error, PLUGIN_ERROR_UPDATE, UPDATE_ERROR_PACKAGE_REFUSED,
                L"Class::Updater - Package refused (" + failure + L")", false);
    return false;
  }

  const std::wstring msiexec = SystemMsiexecPath();
  platform::ChildOptions options;
  options.leave_job = true;
  platform::ChildProcess installer;
  if (const uint32_t error =
          installer.StartCommandLine(msiexec, BuildInstallerCommandLine(msiexec, path), options)) {
    ReportError(error, PLUGIN_ERROR_UPDATE, UPDATE_ERROR_START_PROCESS,
                L"Class::Updater - Failed to start process", false);
    return true;
  }
  if (process_id) *process_id = installer.GetProcessId();
  // The installer has the package open once it waits for input or has ended.
  installer.WaitUntilIdle(wait_ms);
  return true;
}

}  // namespace veloxa
