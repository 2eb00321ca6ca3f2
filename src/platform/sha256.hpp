// SHA-256 on the system's own implementation (Linux: OpenSSL libcrypto, which
// uses the CPU's SHA instructions; Windows: BCrypt).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/hex.hpp"

namespace velkar::platform {

class Sha256 {
public:
    using Digest = std::array<std::uint8_t, 32>;
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t n);
    // The digest of everything fed so far; the object is then used up.
    Digest finish();

    // The digest of one buffer.
    static Digest of(const void* data, std::size_t n) {
        Sha256 h;
        h.update(data, n);
        return h.finish();
    }

private:
    struct State;
    std::unique_ptr<State> state_;
};

// 64 lower-case hex digits of the SHA-256 of n bytes (of bytes).
inline std::string sha256Hex(const void* data, std::size_t n) {
    const auto d = Sha256::of(data, n);
    return util::hexLower(d.data(), d.size());
}
inline std::string sha256Hex(std::string_view bytes) { return sha256Hex(bytes.data(), bytes.size()); }

}  // namespace velkar::platform
