/*
 * Cleans paths as text and converts them between UTF-8 and std::filesystem. The '/' cleaner keeps
 * its own stack of elements; the native one relies on lexically_normal and passes through
 * pathFromUtf8 and utf8Of, so its text stays UTF-8. Neither looks at links, so "x/.." vanishes
 * even where x is one.
 */
#include "util/path.hpp"

#include <filesystem>
#include <vector>

namespace velkar::util {
namespace fs = std::filesystem;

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
            // A ".." that was kept can't be popped by the next one: "../../a" stays whole, while
            // "a/../../b" gives "../b".
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back(el);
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

fs::path pathFromUtf8(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string utf8Of(const fs::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

std::string cleanNativePath(const std::string& path) {
    if (path.empty()) return path;
    fs::path p = pathFromUtf8(path).lexically_normal();
    p.make_preferred();
    std::string s = utf8Of(p);
    // "a/b/" -> "a/b", but a bare root stays as it is.
    while (s.size() > 1 && (s.back() == '/' || s.back() == static_cast<char>(fs::path::preferred_separator))) {
        // Cutting "C:\" would leave "C:", which names the current directory of that drive, so the
        // loop stops there.
        const fs::path without = pathFromUtf8(std::string_view(s).substr(0, s.size() - 1));
        if (without.has_root_path() && without == without.root_path()) break;
        s.pop_back();
    }
    return s.empty() ? "." : s;
}

}  // namespace velkar::util
