/*
 * Checks UTF-8 and makes text fit for display: escaped controls, tidied name lists, readable
 * sizes. utf8SequenceLength is the base of both isValidUtf8 and escapeControls, which step through
 * the text by its result and take 0 as a malformed byte. They call it only while bytes remain,
 * since an empty text gives 0 too.
 */
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velkar::util {

std::size_t utf8SequenceLength(std::string_view s) {
    if (s.empty()) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    // 80 to BF only continue a sequence, C0 and C1 could only start overlong forms, and F5 upward
    // would pass U+10FFFF.
    const std::size_t len = (c >= 0xC2 && c <= 0xDF)   ? 2
                            : (c >= 0xE0 && c <= 0xEF) ? 3
                            : (c >= 0xF0 && c <= 0xF4) ? 4
                                                       : 0;
    if (len == 0 || s.size() < len) return 0;
    for (std::size_t i = 1; i < len; ++i)
        if ((p[i] & 0xC0) != 0x80) return 0;
    if (len == 3) {
        // The lead byte alone can't rule out every bad form: E0 80 80 decodes to 0 (overlong) and
        // ED A0 80 to 0xD800 (a surrogate).
        const unsigned cp = ((c & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    } else if (len == 4) {
        // F4 is a valid lead, yet F4 90 80 80 decodes to 0x110000, just past the last code point.
        const unsigned cp = ((c & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
        if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    }
    return len;
}

bool isValidUtf8(std::string_view s) {
    while (!s.empty()) {
        const std::size_t len = utf8SequenceLength(s);
        if (len == 0) return false;
        s.remove_prefix(len);
    }
    return true;
}

std::string escapeControls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
            ++p;
            continue;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++p;
            continue;
        }
        // One UTF-8 sequence; a byte that starts none is shown by its value,
        // since a terminal in an 8-bit mode takes 0x9b for a control sequence.
        const std::size_t len =
            utf8SequenceLength(std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)));
        if (len == 0) {
            out += fmt::format("\\x{:02x}", c);
            // Skipping a single byte keeps whatever follows a cut sequence: C3 41 becomes "\xc3A".
            ++p;
            continue;
        }
        // U+0080 to U+009F: the C1 controls (CSI, OSC and the rest).
        if (len == 2 && c == 0xC2 && p[1] < 0xA0) {
            // After C2 the code point equals the second byte: C2 9B is (2 << 6) | 0x1B = 0x9B.
            out += fmt::format("\\u{:04x}", p[1]);
        } else {
            out.append(reinterpret_cast<const char*>(p), len);
        }
        p += len;
    }
    return out;
}

std::vector<std::string> cleanNames(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& raw : names) {
        std::string name(trimSpace(raw));
        // Repeats are compared after trimming and with letter case: " a", "a " and "A" leave "a"
        // and "A".
        if (name.empty() || std::find(out.begin(), out.end(), name) != out.end()) continue;
        out.push_back(std::move(name));
    }
    return out;
}

std::string formatBytes(std::int64_t bytes) {
    if (bytes < 1024) return fmt::format("{} B", bytes);
    static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(bytes);
    int u = -1;
    // At least one pass runs, because smaller values have returned already, so u is a valid index
    // afterwards. It stops at 3, which leaves larger sizes in TiB: 2^50 bytes give "1024.0 TiB".
    while (v >= 1024 && u < 3) {
        v /= 1024;
        ++u;
    }
    return fmt::format("{:.1f} {}", v, units[u]);
}

}  // namespace velkar::util
