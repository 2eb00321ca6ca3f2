/*
 * Escapes and decodes the parts of a URL and picks out its host. Both public decoders share
 * unescape and differ only in how they read '+'. escapePath splits at the slashes before it
 * escapes, because escapePathSegment would turn a '/' into %2F.
 */
#include "util/url.hpp"

#include "util/hex.hpp"

namespace velkar::util {
namespace {
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // Both digits must lie inside the text: "%4" fails here, while "%41" passes and gives
            // 4 * 16 + 1 = 65, 'A'.
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hexDigitValue(s[i + 1]), lo = hexDigitValue(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            // With the loop's own step this passes the whole escape, so decoded text is never
            // decoded again: "%2541" gives "%41".
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}
}  // namespace

std::string escapePathSegment(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Taken byte by byte, a multi-byte UTF-8 character becomes several escapes: C3 A9 is written
    // %C3%A9.
    for (unsigned char c : s) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        switch (c) {
            case '-':
            case '_':
            case '.':
            case '~':
            case '$':
            case '&':
            case '+':
            case ':':
            case '=':
            case '@': keep = true;
        }
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            appendHex(out, &c, 1, HexCase::Upper);
        }
    }
    return out;
}

std::string escapePath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    // The last segment is handled before the loop ends, even an empty one, so "a b/" keeps its
    // slash and becomes "a%20b/".
    while (true) {
        auto slash = path.find('/');
        out += escapePathSegment(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        out.push_back('/');
        path.remove_prefix(slash + 1);
    }
    return out;
}

std::optional<std::string> unescapePath(std::string_view s) { return unescape(s, false); }
std::optional<std::string> unescapeQuery(std::string_view s) { return unescape(s, true); }

std::string hostOfURL(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    std::string_view rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    return std::string(rest);
}

}  // namespace velkar::util
