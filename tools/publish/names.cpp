/*
 * Decides which names can be published so that they also work on Windows, and finds paths that
 * would meet there because they differ only in the case of ASCII letters. unpublishableName()
 * judges a single path component and returns the reason for a refusal, or nothing when the name is
 * fine. caseCollisions() looks at the whole list of paths, folders included.
 */
#include "names.hpp"

#include <array>
#include <unordered_map>

#include "util/text.hpp"

namespace velkar::publish {
namespace {

bool validUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length: 0xC3 starts two bytes, while a continuation byte such as
        // 0x80 matches no pattern and gives 0. For C3 A9, 0x03 shifted by six bits plus 0x29 makes
        // U+00E9.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc >> 6) != 0x2) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr std::array<std::uint32_t, 5> minFor = {0, 0, 0x80, 0x800, 0x10000};
        // C0 AF decodes to 0x2F, which fits in one byte; being below minFor[2], it is refused.
        if (cp < minFor[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

bool reservedDeviceName(std::string_view name) {
    // Cut at the first dot, since the extension does not matter: "CON.txt" is refused like "con",
    // "console" is not.
    std::string stem = util::toLowerAscii(name.substr(0, name.find('.')));
    // Windows ignores trailing blanks before the extension as well.
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
    return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

std::optional<std::string> unpublishableName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return "empty or relative name";
    if (!validUtf8(name)) return "name is not valid UTF-8";
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return "name contains a control character (newline, tab, ...)";
        if (std::string_view("<>:\"\\|?*").find(ch) != std::string_view::npos)
            return std::string("name contains '") + ch + "', which Windows does not allow";
    }
    // back() needs a name that is not empty, which the first check ensures.
    if (name.back() == '.' || name.back() == ' ') return "name ends with a dot or a blank, which Windows drops";
    if (reservedDeviceName(name)) return "name is reserved for a device on Windows";
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> caseCollisions(const std::vector<std::string>& paths) {
    std::vector<std::pair<std::string, std::string>> out;
    std::unordered_map<std::string, std::string> seen;  // folded -> first spelling
    auto visit = [&](std::string_view p) {
        // Keeps the first spelling seen. "Img/a" and "img/b" give the pair Img, img.
        auto [it, fresh] = seen.try_emplace(util::toLowerAscii(p), p);
        if (!fresh && it->second != p) {
            std::pair<std::string, std::string> hit(it->second, std::string(p));
            // A folder is visited once for each path below it, so the same pair would otherwise be
            // listed many times.
            for (const auto& o : out)
                if (o == hit) return;
            out.push_back(std::move(hit));
        }
    };
    for (const auto& p : paths) {
        // Visits each parent folder before the path itself: "a/b/c" gives "a", "a/b" and "a/b/c".
        for (auto slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1))
            visit(std::string_view(p).substr(0, slash));
        visit(p);
    }
    return out;
}

}  // namespace velkar::publish
