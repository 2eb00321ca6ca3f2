// Small text helpers shared across modules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velkar::util {

inline char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

inline bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

inline std::string toLowerAscii(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = asciiLower(c);
    return out;
}

// ASCII white space: blank, tab, CR, LF, VT, FF.
inline bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Trims ASCII white space at both ends.
inline std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
    return s;
}

// The length of the well-formed UTF-8 sequence that s starts with (1 to 4),
// or 0 when it starts with none (an empty s, a stray or cut sequence, an
// overlong form, a surrogate, a code point above U+10FFFF).
std::size_t utf8SequenceLength(std::string_view s);
// Whether s is well-formed UTF-8 throughout.
bool isValidUtf8(std::string_view s);

// The text with every control character written out, for a terminal or a log
// line: C0 controls and DEL as "\x1b", C1 controls as "\u009b", bytes that
// are no UTF-8 as "\xff". A name from outside then can neither move the
// cursor, recolour, retitle or reach the clipboard, nor fake a line of its own.
std::string escapeControls(std::string_view s);

// "512 B", "1.5 KiB", "3.2 MiB", "1.1 GiB": sizes as the command line, the
// notices and the page write them.
std::string formatBytes(std::int64_t bytes);

// A list of names as people type them (series to sync): each trimmed, blank
// ones dropped, repeats dropped with the first kept in place.
std::vector<std::string> cleanNames(const std::vector<std::string>& names);

}  // namespace velkar::util
