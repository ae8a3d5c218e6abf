// SHA-1 and SHA-256 through the system's CNG provider.
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>

#include "platform/sha1.h"
#include "platform/sha256.h"
#include "platform/win_owners.h"

namespace veloxa::platform {
namespace {

// The `algorithm` digest of `bytes` into digest[0, size); 0 or the status.
uint32_t ComputeHash(LPCWSTR algorithm_id, std::string_view bytes, uint8_t* digest, size_t size) {
  UniqueAlgorithmProvider algorithm;
  NTSTATUS status = ::BCryptOpenAlgorithmProvider(algorithm.put(), algorithm_id,
                                                  /*pszImplementation=*/nullptr, /*dwFlags=*/0);
  if (status < 0) return static_cast<uint32_t>(status);
  // The hash object lives in memory the provider allocates (Windows 7 and later).
  UniqueHashObject hash;
  status = ::BCryptCreateHash(algorithm.get(), hash.put(), /*pbHashObject=*/nullptr,
                              /*cbHashObject=*/0, /*pbSecret=*/nullptr, /*cbSecret=*/0,
                              /*dwFlags=*/0);
  if (status < 0) return static_cast<uint32_t>(status);
  // BCryptHashData takes a 32-bit length: long input goes in pieces.
  for (std::string_view rest = bytes; !rest.empty();) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(rest.size(), 0x40000000));
    status = ::BCryptHashData(hash.get(), reinterpret_cast<PUCHAR>(const_cast<char*>(rest.data())),
                              chunk, /*dwFlags=*/0);
    if (status < 0) return static_cast<uint32_t>(status);
    rest.remove_prefix(chunk);
  }
  status = ::BCryptFinishHash(hash.get(), digest, static_cast<ULONG>(size), /*dwFlags=*/0);
  if (status < 0) return static_cast<uint32_t>(status);
  return 0;
}

}  // namespace

uint32_t ComputeSha1(std::string_view bytes, Sha1Digest* digest) {
  return ComputeHash(BCRYPT_SHA1_ALGORITHM, bytes, digest->data(), digest->size());
}

uint32_t ComputeSha256(std::string_view bytes, Sha256Digest* digest) {
  return ComputeHash(BCRYPT_SHA256_ALGORITHM, bytes, digest->data(), digest->size());
}

}  // namespace veloxa::platform
