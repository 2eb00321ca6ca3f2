// ECDSA P-256 with SHA-256 signatures, checked with the system's own
// implementation (Linux: OpenSSL libcrypto; Windows: BCrypt), so no extra
// library is needed on either side.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace velkar::platform {

// An uncompressed point: 0x04, X, Y (32 bytes each).
using P256PublicKey = std::array<std::uint8_t, 65>;
// r and s, 32 big-endian bytes each (the fixed-size form both systems know).
using P256Signature = std::array<std::uint8_t, 64>;

// True when sig is key's signature of SHA-256(message). A key that is not a
// point of the curve, or any failure of the system's library, gives false.
bool verifyP256(const P256PublicKey& key, std::string_view message, const P256Signature& sig);

}  // namespace velkar::platform
