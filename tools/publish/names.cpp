/*
 * Checks names that Windows must be able to store: one function returns the first reason against a
 * single path element, the other finds paths or parent folders spelled alike except for ASCII
 * case.
 */
#include "names.hpp"

#include <unordered_map>

#include "protocol/paths.hpp"
#include "util/text.hpp"

namespace velkar::publish {
namespace {

bool reservedDeviceName(std::string_view name) {
    // Cuts at the first dot, so "COM1.tar.gz" gives "com1"; a name without a dot is taken whole.
    std::string stem = util::toLowerAscii(name.substr(0, name.find('.')));
    // Windows ignores trailing blanks before the extension as well.
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
    // The size check comes first so that stem[3] exists; "com1" matches, "com0" and "com10" don't.
    return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

std::optional<std::string> unpublishableName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return "empty or relative name";
    if (!util::isValidUtf8(name)) return "name is not valid UTF-8";
    for (char ch : name) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass for control
        // characters without the cast.
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return "name contains a control character (newline, tab, ...)";
        if (std::string_view("<>:\"\\|?*").find(ch) != std::string_view::npos)
            return std::string("name contains '") + ch + "', which Windows does not allow";
    }
    if (name.back() == '.' || name.back() == ' ') return "name ends with a dot or a blank, which Windows drops";
    if (reservedDeviceName(name)) return "name is reserved for a device on Windows";
    if (protocol::isReservedTemporaryName(name))
        return "name ends with " + std::string(protocol::kReservedSuffixesText) +
               " (in any letter case), which Velkar keeps for its temporary files";
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> caseCollisions(const std::vector<std::string>& paths) {
    std::vector<std::pair<std::string, std::string>> out;
    std::unordered_map<std::string, std::string> seen;  // folded -> first spelling
    auto visit = [&](std::string_view p) {
        // Later spellings are compared with the first one only: Foo, foo, FOO gives (Foo, foo) and
        // (Foo, FOO).
        auto [it, fresh] = seen.try_emplace(util::toLowerAscii(p), p);
        if (!fresh && it->second != p) {
            std::pair<std::string, std::string> hit(it->second, std::string(p));
            // A folder is visited again for each path below it, which would repeat its pair.
            for (const auto& o : out)
                if (o == hit) return;
            out.push_back(std::move(hit));
        }
    };
    for (const auto& p : paths) {
        // "A/x" and "a/y" differ as whole paths, but their folders collide as (A, a).
        for (auto slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1))
            visit(std::string_view(p).substr(0, slash));
        visit(p);
    }
    return out;
}

}  // namespace velkar::publish
