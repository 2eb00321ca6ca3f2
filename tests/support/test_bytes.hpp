// Bytes for tests: reproducible noise, and the digest a manifest names.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <string_view>

#include "platform/sha256.hpp"
#include "util/hex.hpp"

namespace velkar::test {

// n bytes that don't compress, the same for a seed on every platform.
inline std::string noise(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(g());
    return s;
}

using platform::sha256Hex;

}  // namespace velkar::test
