/*
 * Works on slash-separated paths purely as text, so links on disk are not resolved. An entry path
 * is first normalised to a cleaned relative form; localPath then refuses one that would leave the
 * root and joins the rest onto it. That check relies on the cleaning having been done before.
 */
#include "sync/paths.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "util/path.hpp"
#include "util/text.hpp"

namespace velkar::sync {

std::string cleanSlashPath(std::string_view p) {
    if (p.empty()) return ".";
    bool rooted = p.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view el = p.substr(i, j - i);
        if (el.empty() || el == ".") {
        } else if (el == "..") {
            // A ".." with nothing left to cancel stays in a relative path but is dropped at the
            // root: "a/../../b" gives "../b", "/../b" gives "/b".
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(el);
        } else {
            parts.push_back(el);
        }
        i = j + 1;
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out.push_back('/');
        out.append(parts[k]);
    }
    if (out.empty()) out.push_back('.');  // (assigning a literal trips a GCC 12 -Wrestrict false positive)
    return out;
}

std::string normaliseEntryPath(std::string_view relativePath) {
    std::string s(util::trimSpace(relativePath));
    if (s.empty()) return s;
    std::replace(s.begin(), s.end(), '\\', '/');
    std::size_t lead = s.find_first_not_of('/');
    // Slashes alone leave an empty string, which cleaning turns into "."; staysInsideRoot refuses
    // that.
    s.erase(0, lead == std::string::npos ? s.size() : lead);
    return cleanSlashPath(s);
}

// Expects cleaned input: only a leading ".." is looked for, so "a/../../b" would slip past that
// test.
bool staysInsideRoot(std::string_view c) {
    if (c.empty() || c == "." || c == "..") return false;
    if (c.starts_with("../")) return false;
    if (c.front() == '/' || c.front() == '\\') return false;
    if (c.size() >= 2 && std::isalpha(static_cast<unsigned char>(c[0])) && c[1] == ':') return false;
    return !util::holdsImpossibleNameByte(c);
}

std::optional<std::string> localPath(std::string_view root, std::string_view cleanedRel) {
    if (!staysInsideRoot(cleanedRel) || root.find('\0') != std::string_view::npos) return std::nullopt;
    if (root.empty()) return std::string(cleanedRel);
    std::string j(root);
    j.push_back('/');
    j.append(cleanedRel);
    return cleanSlashPath(j);
}

std::string displayForm(std::string_view slashPath) {
    std::string s(slashPath);
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}


}  // namespace velkar::sync
