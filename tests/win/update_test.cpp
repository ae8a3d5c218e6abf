// Module updates end to end under Wine: the installer package check (signed
// by the pinned test publisher, by another publisher, through a root no store
// trusts, unsigned, tampered), and the whole flow in the stand-in browser: an
// exchange with the account server on 127.0.0.1 announces a newer version,
// the next browser start offers it, the user says yes, the download dialog
// fetches and checks the package, Install starts msiexec (which installs it
// and calls OnUpdate) and the browser process ends; the next start removes
// the package.
// Refused packages are named in the dialog, deleted, reported and never reach
// msiexec.
//
// The packages are veloxa.msi signed at build time by osslsigncode with
// certificates made by openssl (tests/win/signing); the test root is added
// to the prefix's ROOT store for the program's run.
#include <windows.h>
// The settings' GetTempPath, not the system's macro.
#undef GetTempPath

#include <gtest/gtest.h>
#include <objbase.h>
#include <wincrypt.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "browser/msi_digest_win.h"
#include "browser/update_package_win.h"
#include "persistence/plugin_dictionary.h"
#include "persistence/plugin_settings.h"
#include "platform/error_report.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/win_owners.h"
#include "resource.h"
#include "server/plugin_user_manager.h"
#include "server/update_flow.h"
#include "standin/standin_browser.h"
#include "support/account_server.h"
#include "support/test_support.h"
#include "win_test_support.h"

namespace veloxa {
namespace {

using testing::AccountAnswer;

constexpr uint32_t kUntrustedRoot = 0x800B0109;
constexpr uint32_t kNotPinned = 0x800B0004;

std::wstring PackagePath(const char* name) {
  return testing::WindowsPath(VELOXA_TEST_PACKAGES) + L"\\" + platform::Utf8ToWide(name);
}

std::string PackageBytes(const char* name) {
  std::string bytes;
  platform::ReadWholeFile(PackagePath(name), &bytes);
  return bytes;
}

bool WaitFor(const std::function<bool()>& condition, uint32_t timeout_ms = 60000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    ::Sleep(20);
  }
  return condition();
}

// The test root in the current user's ROOT store while the program runs.
// No context of the store is kept: Wine writes a system store back to the
// registry only when its last reference goes.
class TestRootTrust : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pem;
    ASSERT_EQ(platform::ReadWholeFile(PackagePath("root.crt"), &pem), 0u);
    DWORD size = 0;
    ASSERT_TRUE(::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size,
                                       nullptr, nullptr));
    der_.resize(size);
    ASSERT_TRUE(::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der_.data(),
                                       &size, nullptr, nullptr));
    HCERTSTORE store = OpenRoot();
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der_.data(), size,
                                                   CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    ::CertCloseStore(store, 0);
  }
  void TearDown() override {
    HCERTSTORE store = OpenRoot();
    if (!store) return;
    PCCERT_CONTEXT root = ::CertCreateCertificateContext(X509_ASN_ENCODING, der_.data(),
                                                         static_cast<DWORD>(der_.size()));
    PCCERT_CONTEXT found = root ? ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                               CERT_FIND_EXISTING, root, nullptr)
                                : nullptr;
    if (found) ::CertDeleteCertificateFromStore(found);  // frees `found`
    if (root) ::CertFreeCertificateContext(root);
    ::CertCloseStore(store, 0);
  }

 private:
  static HCERTSTORE OpenRoot() {
    return ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  }
  std::vector<BYTE> der_;
};
const auto* const kTestRoot = ::testing::AddGlobalTestEnvironment(new TestRootTrust);

TEST(UpdatePackageTest, OnlyTheTrustedPinnedPublishersPackagePasses) {
  struct Case {
    const char* name;
    const char* package;
    bool pinned;  // the build's pins, or none
    uint32_t error;
    const wchar_t* failure;
  };
  const Case kCases[] = {
      {"test publisher", "signed.msi", true, 0, L""},
      {"test publisher, metadata signature too", "signed-dse.msi", true, 0, L""},
      {"unsigned", "unsigned.msi", true, static_cast<uint32_t>(TRUST_E_NOSIGNATURE), L"signature"},
      {"another publisher of the same root", "other.msi", true, kNotPinned, L"publisher"},
      {"pinned key, untrusted root", "rogue.msi", true, kUntrustedRoot, L"root"},
      {"test publisher, no pins", "signed.msi", false, kNotPinned, L"publisher"},
      {"no such file", "missing.msi", true, ERROR_FILE_NOT_FOUND, L"open"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    UpdatePackage package;
    std::wstring failure;
    const uint32_t error =
        package.Open(PackagePath(c.package),
                     c.pinned ? BuildPublisherPins() : std::vector<PublisherPin>{}, &failure);
    if (c.error == static_cast<uint32_t>(TRUST_E_NOSIGNATURE)) {
      // Windows names the missing signature in more than one way.
      EXPECT_NE(error, 0u);
    } else {
      EXPECT_EQ(error, c.error) << std::hex << error;
    }
    EXPECT_EQ(failure, c.failure);
  }
}

// Windows Installer's class of transforms (packages are 000C1084-...).
constexpr CLSID kTransformClass = {
    0x000C1082, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

uint64_t PackageSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow;
}

// A copy of signed.msi in `folder`, changed after signing by `edit` through
// the compound file's own interface (a null edit rewrites it unchanged).
std::wstring EditedPackage(const testing::TempFolder& folder, const std::wstring& name,
                           const std::function<HRESULT(IStorage*)>& edit) {
  const std::wstring path = folder.File(name);
  if (platform::WriteWholeFile(path, PackageBytes("signed.msi")) != 0) return std::wstring();
  com::ComPtr<IStorage> root;
  HRESULT result = ::StgOpenStorageEx(path.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                      STGFMT_STORAGE, 0, nullptr, nullptr, IID_IStorage,
                                      reinterpret_cast<void**>(root.GetAddressOf()));
  EXPECT_EQ(result, S_OK);
  if (FAILED(result)) return std::wstring();
  if (edit) {
    result = edit(root.Get());
    EXPECT_EQ(result, S_OK);
  }
  EXPECT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  return path;
}

// The name and size of the package's largest stream (its cabinet).
std::pair<std::wstring, uint64_t> LargestStream(IStorage* storage) {
  std::pair<std::wstring, uint64_t> largest;
  com::ComPtr<IEnumSTATSTG> entries;
  if (FAILED(storage->EnumElements(0, nullptr, 0, entries.GetAddressOf()))) return largest;
  STATSTG stat{};
  ULONG fetched = 0;
  while (entries->Next(1, &stat, &fetched) == S_OK && fetched == 1) {
    if (stat.type == STGTY_STREAM && stat.cbSize.QuadPart > largest.second) {
      largest = {stat.pwcsName, stat.cbSize.QuadPart};
    }
    ::CoTaskMemFree(stat.pwcsName);
  }
  return largest;
}

HRESULT FlipFirstByte(IStorage* storage, const std::wstring& name) {
  com::ComPtr<IStream> stream;
  HRESULT result = storage->OpenStream(name.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                       0, stream.GetAddressOf());
  if (FAILED(result)) return result;
  BYTE byte = 0;
  ULONG done = 0;
  if (FAILED(result = stream->Read(&byte, 1, &done)) || done != 1) return E_FAIL;
  byte ^= 0x01;
  if (FAILED(result = stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr))) return result;
  return stream->Write(&byte, 1, &done);
}

// Changes the cabinet and writes the new content digest over the old one in
// the signature, as someone would who cannot sign.
HRESULT ChangeContentAndSignedDigest(IStorage* root) {
  std::vector<uint8_t> before;
  std::vector<uint8_t> after;
  if (ComputeMsiContentDigest(root, MsiDigestAlgorithm::kSha256, &before) != 0) return E_FAIL;
  HRESULT result = FlipFirstByte(root, LargestStream(root).first);
  if (FAILED(result)) return result;
  if (ComputeMsiContentDigest(root, MsiDigestAlgorithm::kSha256, &after) != 0) return E_FAIL;
  com::ComPtr<IStream> stream;
  result = root->OpenStream(
      L"\x05"
      L"DigitalSignature",
      nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, stream.GetAddressOf());
  if (FAILED(result)) return result;
  std::vector<uint8_t> signature(1 << 16);
  ULONG size = 0;
  if (FAILED(result =
                 stream->Read(signature.data(), static_cast<ULONG>(signature.size()), &size))) {
    return result;
  }
  signature.resize(size);
  const auto at = std::search(signature.begin(), signature.end(), before.begin(), before.end());
  if (at == signature.end()) return E_FAIL;
  std::copy(after.begin(), after.end(), at);
  if (FAILED(result = stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr))) return result;
  return stream->Write(signature.data(), size, &size);
}

HRESULT AddStream(IStorage* storage, const wchar_t* name, size_t size) {
  com::ComPtr<IStream> stream;
  HRESULT result = storage->CreateStream(name, STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE,
                                         0, 0, stream.GetAddressOf());
  if (FAILED(result)) return result;
  const std::string bytes(size, 'x');
  ULONG written = 0;
  return stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
}

// A changed content is refused by our digest check ("digest"), or before it
// by the platform's trust check where that hashes packages (Windows).
void ExpectFailure(const std::wstring& failure, const std::wstring& expected) {
  if (expected == L"digest" && failure == L"signature") return;
  EXPECT_EQ(failure, expected);
}

// Under Wine the platform's trust check does not hash installer packages:
// packages changed after signing were installed.
TEST(UpdatePackageTest, APackageChangedAfterSigningIsRefused) {
  testing::TempFolder folder;
  com::ScopedCoInitialize apartment;
  const uint32_t kBadDigest = static_cast<uint32_t>(TRUST_E_BAD_DIGEST);
  const uint32_t kAnyError = ~0u;  // the platform names a missing signature in more than one way
  struct Case {
    const char* name;
    std::function<HRESULT(IStorage*)> edit;  // null: rewritten unchanged
    uint32_t error;
    const wchar_t* failure;
  };
  const Case kCases[] = {
      {"rewritten with the same content", nullptr, 0, L""},
      {"one byte of the cabinet changed",
       [](IStorage* root) { return FlipFirstByte(root, LargestStream(root).first); }, kBadDigest,
       L"digest"},
      {"a 5 MB stream added", [](IStorage* root) { return AddStream(root, L"Added", 5 << 20); },
       kBadDigest, L"digest"},
      {"the signature stream removed",
       [](IStorage* root) {
         return root->DestroyElement(
             L"\x05"
             L"DigitalSignature");
       },
       kAnyError, L"signature"},
      {"a stream removed",
       [](IStorage* root) { return root->DestroyElement(LargestStream(root).first.c_str()); },
       kBadDigest, L"digest"},
      {"the cabinet renamed to come first",
       [](IStorage* root) {
         return root->RenameElement(LargestStream(root).first.c_str(), L"\x01");
       },
       kBadDigest, L"digest"},
      {"a storage added",
       [](IStorage* root) {
         com::ComPtr<IStorage> child;
         return root->CreateStorage(L"Added", STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE,
                                    0, 0, child.GetAddressOf());
       },
       kBadDigest, L"digest"},
      {"the cabinet replaced by 5 MB",
       [](IStorage* root) {
         const std::wstring cabinet = LargestStream(root).first;
         const HRESULT removed = root->DestroyElement(cabinet.c_str());
         return FAILED(removed) ? removed : AddStream(root, cabinet.c_str(), 5 << 20);
       },
       kBadDigest, L"digest"},
      {"the root's class changed to a transform's",
       [](IStorage* root) { return root->SetClass(kTransformClass); }, kBadDigest, L"digest"},
      {"content changed, the signed digest rewritten to match", ChangeContentAndSignedDigest,
       kBadDigest, L"signature"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::wstring path = EditedPackage(folder, L"edited.msi", c.edit);
    ASSERT_FALSE(path.empty());
    UpdatePackage package;
    std::wstring failure;
    const auto start = std::chrono::steady_clock::now();
    const uint32_t error = package.Open(path, BuildPublisherPins(), &failure);
    const auto took = std::chrono::steady_clock::now() - start;
    std::printf("  check of %s (%llu bytes): %lld ms\n", c.name,
                static_cast<unsigned long long>(PackageSize(path)),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    if (c.error == kAnyError) {
      EXPECT_NE(error, 0u);
    } else {
      EXPECT_EQ(error, c.error) << std::hex << error;
    }
    ExpectFailure(failure, c.failure);
  }
  // The package the build changed by one byte of its cabinet.
  UpdatePackage tampered;
  std::wstring failure;
  EXPECT_EQ(tampered.Open(PackagePath("tampered.msi"), BuildPublisherPins(), &failure), kBadDigest);
  ExpectFailure(failure, L"digest");
}

TEST(UpdatePackageTest, TheCheckedPackageCannotBeChangedWhileOpen) {
  testing::TempFolder folder;
  const std::wstring path = folder.File(L"veloxa.msi");
  ASSERT_EQ(platform::WriteWholeFile(path, PackageBytes("signed.msi")), 0u);
  {
    UpdatePackage package;
    std::wstring failure;
    ASSERT_EQ(package.Open(path, BuildPublisherPins(), &failure), 0u);
    HANDLE writer = ::CreateFileW(path.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
    // Reading, as msiexec does, stays possible.
    HANDLE reader = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(reader);
  }
  EXPECT_EQ(platform::RemoveFile(path), 0u);
}

TEST(UpdatePackageTest, ARefusedPackageStartsNothingAndIsReported) {
  testing::DrainErrorKeys();
  for (const char* name : {"unsigned.msi", "other.msi", "rogue.msi"}) {
    SCOPED_TRACE(name);
    uint32_t process_id = 99;
    EXPECT_FALSE(StartUpdateInstaller(PackagePath(name), BuildPublisherPins(), 1000, &process_id));
    EXPECT_EQ(process_id, 0u);
    EXPECT_EQ(testing::DrainErrorKeys(), std::vector<std::wstring>{L"0403"});
  }
}

// ---- The whole flow in the stand-in browser --------------------------------------------

std::wstring InstalledModule() {
  wchar_t expanded[MAX_PATH] = {};
  ::ExpandEnvironmentStringsW(L"%ProgramFiles%\\Veloxa\\veloxa.dll", expanded, MAX_PATH);
  return expanded;
}

uint32_t RunMsiexec(const std::vector<std::wstring>& arguments) {
  platform::ChildProcess msiexec;
  if (msiexec.Start(SystemMsiexecPath(), arguments) != 0) return 10001;
  uint32_t exit_code = 10002;
  if (!msiexec.Wait(120000, &exit_code)) {
    msiexec.Kill();
    return 10003;
  }
  return exit_code;
}

// A top-level dialog of any process, by its caption.
HWND FindDialog(const wchar_t* caption) {
  HWND dialog = ::FindWindowW(L"#32770", caption);
  return dialog && ::IsWindowVisible(dialog) ? dialog : nullptr;
}

void Press(HWND dialog, int id) {
  ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                 reinterpret_cast<LPARAM>(::GetDlgItem(dialog, id)));
}

class UpdateFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registration_ =
        std::make_unique<testing::ScopedRegistration>(testing::WindowsPath(VELOXA_DLL_PATH));
    ASSERT_EQ(registration_->result(), 0u);
    server_.SetAnswer(AccountAnswer::kUpdateNewer);
    // The user's data as the installer leaves it: the dictionary's texts.
    CPluginSettings settings;
    CPluginDictionary(&settings, /*force_create=*/true).Create(true);
  }
  void TearDown() override {
    // Whatever was installed goes; the build's module is registered again.
    if (platform::FileExists(InstalledModule())) {
      RunMsiexec({L"/x", PackagePath("signed.msi"), L"/qn"});
    }
    registration_.reset();
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Veloxa");
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Veloxa");
  }

  // One browser start: `mode` "exchange" waits for the announcement and
  // closes; "update" stays until the process ends or `stop_file_` appears.
  uint32_t StartBrowser(const wchar_t* mode, platform::ChildProcess* child) {
    return testing::StartChild("update_browser", {mode, stop_file_}, child);
  }

  testing::ScopedDataFolders folders_;
  testing::AccountServer server_;
  testing::ScopedEnvironment server_env_{L"VELOXA_ACCOUNT_SERVER", server_.Authority()};
  testing::TempFolder signals_;
  std::wstring stop_file_ = signals_.File(L"stop");
  std::unique_ptr<testing::ScopedRegistration> registration_;
};

TEST_F(UpdateFlowTest, AnAnnouncedVersionIsOfferedDownloadedCheckedAndInstalled) {
  // The first browser start makes the exchange that announces 1.0.0, and
  // removes the package an earlier installation left behind.
  const std::wstring package_path = CPluginSettings().GetTempPath(kUpdatePackageName);
  ASSERT_EQ(platform::WriteWholeFile(package_path, PackageBytes("signed.msi")), 0u);
  {
    platform::ChildProcess browser;
    ASSERT_EQ(StartBrowser(L"exchange", &browser), 0u);
    uint32_t exit_code = 99;
    ASSERT_TRUE(browser.Wait(120000, &exit_code));
    ASSERT_EQ(exit_code, 0u);
    CPluginSettings settings;
    ASSERT_EQ(settings.GetString(SETTING_PLUGIN_UPDATE_VERSION), L"1.0.0");
  }
  EXPECT_FALSE(platform::FileExists(package_path));

  struct Case {
    const char* name;
    const char* package;
    const wchar_t* refused;  // the check that refused it, shown in the dialog; null: installed
  };
  const Case kCases[] = {
      {"unsigned", "unsigned.msi", L"(signature)"},
      {"another publisher", "other.msi", L"(publisher)"},
      {"untrusted root", "rogue.msi", L"(root)"},
      {"changed after signing", "tampered.msi", L"(digest)"},
      {"the test publisher", "signed.msi", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string package = PackageBytes(c.package);
    ASSERT_FALSE(package.empty());
    server_.UpdateContent(
        [&](testing::AccountContent& content) { content.installer_body = package; });
    {
      // The offer is due again, and nothing is stored from the last case.
      CPluginSettings settings;
      settings.Remove(SETTING_PLUGIN_UPDATE_TIME);
      settings.Remove(SETTING_PLUGIN_INFO_PANEL);
      ASSERT_TRUE(settings.Write());
      settings.ResetTab();
    }
    platform::RemoveFile(stop_file_);

    platform::ChildProcess browser;
    ASSERT_EQ(StartBrowser(L"update", &browser), 0u);
    // A browser left waiting by a failed expectation does not outlive the case.
    struct Ender {
      platform::ChildProcess* child;
      ~Ender() {
        uint32_t ignored = 0;
        if (!child->Wait(0, &ignored)) child->Kill();
      }
    } ender{&browser};
    HWND offer = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (offer = FindDialog(L"Update Veloxa")) != nullptr; }));
    Press(offer, IDOK);
    HWND download = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (download = FindDialog(L"Download Veloxa")) != nullptr; }));
    const auto install_enabled = [&] {
      return ::IsWindowEnabled(::GetDlgItem(download, IDC_DOWNLOAD_INSTALL)) != FALSE;
    };
    const auto status = [&] {
      wchar_t text[512] = {};
      ::GetWindowTextW(::GetDlgItem(download, IDC_DOWNLOAD_STATUS), text, 512);
      return std::wstring(text);
    };

    uint32_t exit_code = 99;
    if (!c.refused) {
      ASSERT_TRUE(WaitFor(install_enabled));
      Press(download, IDC_DOWNLOAD_INSTALL);
      // The browser ends at once; msiexec goes on and calls OnUpdate.
      ASSERT_TRUE(browser.Wait(120000, &exit_code));
      EXPECT_EQ(exit_code, 0u);
      EXPECT_TRUE(WaitFor([] { return CPluginSettings().GetValue(SETTING_PLUGIN_INFO_PANEL) == 2; },
                          120000));
      EXPECT_TRUE(platform::FileExists(InstalledModule()));
      // The installer may still read the package: it stays until the next
      // start removes it (as the start of this test shows).
      EXPECT_TRUE(platform::FileExists(package_path));
    } else {
      // Refused: the dialog says why and offers only Cancel.
      ASSERT_TRUE(WaitFor([&] { return status().find(c.refused) != std::wstring::npos; }))
          << status();
      EXPECT_FALSE(install_enabled());
      EXPECT_FALSE(platform::FileExists(package_path));
      Press(download, IDCANCEL);
      // Reported and stored by the tab thread; the browser goes on.
      EXPECT_TRUE(WaitFor([] {
        CPluginSettings settings;
        settings.RefreshTab();
        return settings.GetErrorList().find(L"0403.") != std::wstring::npos;
      }));
      ASSERT_EQ(platform::WriteWholeFile(stop_file_, "stop"), 0u);
      ASSERT_TRUE(browser.Wait(120000, &exit_code));
      EXPECT_EQ(exit_code, 0u);
      EXPECT_FALSE(platform::FileExists(InstalledModule()));
      EXPECT_NE(CPluginSettings().GetValue(SETTING_PLUGIN_INFO_PANEL), 2);
      EXPECT_FALSE(platform::FileExists(package_path));
    }
  }
}

}  // namespace
}  // namespace veloxa

// A browser start in a process of its own (the update ends the process).
// args[0]: "exchange" opens a tab, waits until the exchange stored the
// announcement and closes; "update" opens a tab and stays until the file
// args[1] appears (or the module ends the process).
VELOXA_TEST_CHILD(update_browser) {
  using namespace veloxa;
  com::ScopedCoInitialize com;
  standin::Frame frame;
  frame.OpenTab();
  if (args.at(0) == L"exchange") {
    const bool announced = veloxa::WaitFor(
        [] {
          return CPluginSettings().GetString(SETTING_PLUGIN_UPDATE_VERSION) == L"1.0.0" &&
                 CPluginSettings().GetString(SETTING_REG_SUCCEEDED) == L"true";
        },
        60000);
    return announced ? 0 : 21;
  }
  return veloxa::testing::WaitForFile(args.at(1), 300000) ? 0 : 22;
}
