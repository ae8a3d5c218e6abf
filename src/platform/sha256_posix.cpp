/*
 * Computes the digest with OpenSSL's one-shot EVP_Digest; a failed call or an unexpected digest
 * length is reported as kErrorInvalidFunction.
 */
#include <openssl/evp.h>

#include "platform/error.h"
#include "platform/sha256.h"

namespace veloxa::platform {

uint32_t ComputeSha256(std::string_view bytes, Sha256Digest* digest) {
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest->data(), &length, EVP_sha256(),
                 /*impl=*/nullptr) != 1 ||
      length != digest->size()) {
    return kErrorInvalidFunction;
  }
  return kErrorSuccess;
}

}  // namespace veloxa::platform
