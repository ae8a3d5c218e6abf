// The content check of a signed Windows Installer package.
//
// An installer package is a compound file (structured storage). Its
// Authenticode signature lives in the root stream "\x05DigitalSignature": a
// PKCS #7 SignedData whose content, an SpcIndirectDataContent, holds the
// digest of the package. That digest is taken over the contents of every
// stream, storages recursed, with the entries of each storage in the order of
// their UTF-16 names compared as little-endian bytes (a shorter name that is
// a prefix of a longer one comes first), each storage's CLSID after its
// entries; the root's signature streams "\x05DigitalSignature" and
// "\x05MsiDigitalSignatureEx" are left out, and the latter's content, when
// present, is hashed before everything else.
//
// The platform's trust check is not relied on for this (Wine's does not hash
// installer packages at all): the digest is computed here and compared with
// the signed one, and the signed one is tied to the signer by the message's
// signature over its authenticated attributes, whose message digest must be
// the digest of the SpcIndirectDataContent.
#pragma once

#include <windows.h>

#include <objidl.h>
#include <wincrypt.h>

#include <cstdint>
#include <string>
#include <vector>

namespace veloxa {

// The digest algorithms a package signature may use.
enum class MsiDigestAlgorithm { kSha1, kSha256 };

// Hashes the package whose root storage is `root` with `algorithm` as above
// into `*digest`. 0, or a Windows error / HRESULT / NTSTATUS.
uint32_t ComputeMsiContentDigest(IStorage* root, MsiDigestAlgorithm algorithm,
                                 std::vector<uint8_t>* digest);

// Checks that the package at `path` is the package its signature signed:
//  - its "\x05DigitalSignature" stream holds a PKCS #7 SignedData with one
//    signer, `signer` (the certificate whose chain and key the caller judges),
//    whose signature over the authenticated attributes holds;
//  - the attributes' message digest is the digest of the SpcIndirectDataContent;
//  - the digest in it is the digest of the package's content now.
// 0 when all hold; otherwise TRUST_E_NOSIGNATURE (no signature stream),
// TRUST_E_BAD_DIGEST (content or attributes changed), TRUST_E_BAD_DIGEST for
// a malformed signature as well, or the error of a failing call, and
// `*failure` names the step ("digest" for a changed content).
uint32_t CheckMsiSignedContent(const std::wstring& path, PCCERT_CONTEXT signer,
                               std::wstring* failure);

}  // namespace veloxa
