// The SHA-256 digest (BCrypt on Windows, OpenSSL's libcrypto on POSIX).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace veloxa::platform {

using Sha256Digest = std::array<uint8_t, 32>;

// Hashes `bytes`. 0 or a Windows error / NTSTATUS of the provider.
uint32_t ComputeSha256(std::string_view bytes, Sha256Digest* digest);

}  // namespace veloxa::platform
