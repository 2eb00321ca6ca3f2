/*
 * Turns UTF-8 into UTF-16 and finds where UTF-16 text can be cut without splitting a surrogate
 * pair. Malformed bytes become U+FFFD instead of an error, so a conversion has no failure result
 * to check. Neither function adds a terminating zero; both work on lengths.
 */
#include "platform/utf16z.hpp"

#include <cstdint>

namespace velkar::platform {

std::u16string toUTF16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        // Stays in force unless a branch below accepts a whole sequence. Only the first byte is
        // then skipped, so a truncated E2 82 at the end gives two U+FFFD.
        std::uint32_t cp = 0xFFFD;
        std::size_t len = 1;
        auto cont = [&](std::size_t k) {
            return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        };
        auto bits = [&](std::size_t k) { return static_cast<std::uint32_t>(s[i + k] & 0x3F); };
        if (b0 < 0x80) {
            cp = b0;
        } else if (b0 >= 0xC2 && b0 < 0xE0 && cont(1)) {
            cp = (static_cast<std::uint32_t>(b0 & 0x1F) << 6) | bits(1);
            len = 2;
        } else if (b0 >= 0xE0 && b0 < 0xF0 && cont(1) && cont(2)) {
            std::uint32_t v = (static_cast<std::uint32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2);
            // Overlong forms and surrogates are not characters.
            if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
                cp = v;
                len = 3;
            }
        } else if (b0 >= 0xF0 && b0 < 0xF5 && cont(1) && cont(2) && cont(3)) {
            std::uint32_t v =
                (static_cast<std::uint32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
            if (v >= 0x10000 && v <= 0x10FFFF) {
                cp = v;
                len = 4;
            }
        }
        // U+1F600 leaves 0xF600 after the subtraction, whose upper and lower ten bits give D83D
        // and DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

// With room for 1 unit, the pair D83D DE00 is cut to 0.
std::size_t utf16CutLength(std::u16string_view units, std::size_t room) {
    if (units.size() <= room) return units.size();
    // A high surrogate as the last unit kept would lose its partner.
    if (room > 0 && units[room - 1] >= 0xD800 && units[room - 1] <= 0xDBFF) return room - 1;
    return room;
}

}  // namespace velkar::platform
