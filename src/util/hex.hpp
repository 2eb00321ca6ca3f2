// Hexadecimal digits, both ways.
#pragma once

#include <cstddef>
#include <string>

namespace velkar::util {

enum class HexCase { Lower, Upper };

// Appends two digits per byte.
inline void appendHex(std::string& out, const unsigned char* bytes, std::size_t n, HexCase c = HexCase::Lower) {
    const char* digits = c == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
}

// Bytes as lower-case digits, two per byte.
inline std::string hexLower(const unsigned char* bytes, std::size_t n) {
    std::string out;
    out.reserve(2 * n);
    appendHex(out, bytes, n);
    return out;
}

// The value of one hex digit (either case), or -1.
inline int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace velkar::util
