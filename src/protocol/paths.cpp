/*
 * Handles entry paths as text: normalizeEntryPath cleans one, staysInsideRoot judges the cleaned
 * form, and localPath joins it to the root only after that test. The order matters, because the
 * test looks for ".." only at the start: an uncleaned "a/../../b" would pass it.
 */
#include "protocol/paths.hpp"

#include <algorithm>
#include <cctype>

#include "util/path.hpp"
#include "util/text.hpp"

namespace velkar::protocol {

std::string normalizeEntryPath(std::string_view relativePath) {
    std::string s(util::trimSpace(relativePath));
    if (s.empty()) return s;
    std::replace(s.begin(), s.end(), '\\', '/');
    std::size_t lead = s.find_first_not_of('/');
    s.erase(0, lead == std::string::npos ? s.size() : lead);
    return util::cleanSlashPath(s);
}

bool staysInsideRoot(std::string_view c) {
    if (c.empty() || c == "." || c == "..") return false;
    if (c.starts_with("../")) return false;
    if (c.front() == '/' || c.front() == '\\') return false;
    // The cast is needed because std::isalpha is undefined for negative char values.
    if (c.size() >= 2 && std::isalpha(static_cast<unsigned char>(c[0])) && c[1] == ':') return false;
    return !util::holdsImpossibleNameByte(c);
}

std::optional<std::string> localPath(std::string_view root, std::string_view cleanedRel) {
    if (!staysInsideRoot(cleanedRel) || root.find('\0') != std::string_view::npos) return std::nullopt;
    // Joining to an empty root would put '/' in front and make the relative path absolute.
    if (root.empty()) return std::string(cleanedRel);
    std::string j(root);
    j.push_back('/');
    j.append(cleanedRel);
    return util::cleanSlashPath(j);
}

bool isReservedTemporaryName(std::string_view path) {
    // Lower-casing first makes "X.PART" match too.
    const std::string lower = util::toLowerAscii(path);
    for (std::string_view suffix : {".part", ".part.meta", ".part.old", ".part.prev"})
        if (lower.ends_with(suffix)) return true;
    return false;
}

std::string displayForm(std::string_view slashPath) {
    std::string s(slashPath);
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

}  // namespace velkar::protocol
