// The SHA-1 digest (BCrypt on Windows, OpenSSL's libcrypto on POSIX).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace veloxa::platform {

using Sha1Digest = std::array<uint8_t, 20>;

// Hashes `bytes`. 0 or a Windows error / NTSTATUS of the provider.
uint32_t ComputeSha1(std::string_view bytes, Sha1Digest* digest);

}  // namespace veloxa::platform
