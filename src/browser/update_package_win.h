// Checking a downloaded installer package before anything runs it, and
// starting the installer.
//
// A package is accepted only when all of these hold:
//   1. WinVerifyTrust accepts its Authenticode signature;
//   2. the signer's certificate chain, built again by us, carries no error
//      status (an unknown revocation status is not set aside) and ends in a
//      self-signed root certificate that is in the ROOT store, which we check
//      ourselves (Wine's WinVerifyTrust does not check the root of SHA-256
//      signatures, and its chain engine trusts only its built-in roots);
//   3. the SHA-256 digest of the signer's SubjectPublicKeyInfo is one of the
//      pinned publisher keys;
//   4. the package's content has the digest the signature holds, computed by
//      us (msi_digest_win.h; Wine's WinVerifyTrust does not hash installer
//      packages), and the signer of steps 2 and 3 signed that digest.
// The file stays open, denying writes, from the check until the installer has
// it open, so the package checked is the package installed.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win_owners.h"
#include "server/update_flow.h"

namespace veloxa {

// An installer package opened for reading with writes denied.
class UpdatePackage {
 public:
  UpdatePackage() = default;
  UpdatePackage(const UpdatePackage&) = delete;
  UpdatePackage& operator=(const UpdatePackage&) = delete;

  // Opens `path` and checks it as above against `pins`. 0 when accepted;
  // otherwise the error (a Windows error, an HRESULT of the trust provider,
  // a CERT_TRUST_* status, 0x80096010 (TRUST_E_BAD_DIGEST) for a content
  // that is not what was signed, or 0x800B0109 (CERT_E_UNTRUSTEDROOT) /
  // 0x800B0004 (TRUST_E_SUBJECT_NOT_TRUSTED) for a root or publisher we do
  // not accept), and `*failure` names the step that refused.
  uint32_t Open(const std::wstring& path, const std::vector<PublisherPin>& pins,
                std::wstring* failure);

 private:
  platform::UniqueFileHandle file_;
};

// The system folder's msiexec.exe.
std::wstring SystemMsiexecPath();

// Checks the package at `path` against `pins` and starts the installer on it
// (command line of BuildInstallerCommandLine, flag CREATE_BREAKAWAY_FROM_JOB),
// then waits, at most `wait_ms`, until the installer is idle or ended, so
// that it has opened the package before this process lets it go.
//  - refused: reported (area 4, UPDATE_ERROR_PACKAGE_REFUSED); nothing is
//    started; returns false;
//  - accepted but the installer does not start: reported (area 4,
//    UPDATE_ERROR_START_PROCESS); returns true;
//  - started: returns true, with the installer's process id in `*process_id`
//    (may be null).
bool StartUpdateInstaller(const std::wstring& path, const std::vector<PublisherPin>& pins,
                          uint32_t wait_ms, uint32_t* process_id);

}  // namespace veloxa
