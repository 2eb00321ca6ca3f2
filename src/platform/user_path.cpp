/*
 * Edits a ';'-separated folder list as pure text. Both public functions split the list into views,
 * compare entries with sameFolder and join the result into a new string. The views point into the
 * caller's text, so that text must outlive the work on them.
 */
#include "platform/user_path.hpp"

#include <vector>

namespace velkar::platform {
namespace {

std::vector<std::string_view> entries(std::string_view list) {
    std::vector<std::string_view> out;
    if (list.empty()) return out;
    for (std::size_t at = 0;;) {
        const std::size_t end = list.find(';', at);
        // Empty entries are kept: "a;;b" gives "a", "" and "b", and "a;" gives "a" and "".
        out.push_back(list.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return out;
}

// At least one character stays, so a lone "\" is not emptied; "C:\" becomes "C:".
std::string_view withoutTrailingSeparators(std::string_view s) {
    while (s.size() > 1 && (s.back() == '\\' || s.back() == '/')) s.remove_suffix(1);
    return s;
}

// ASCII letter case only: what an installer and a player type differs there.
bool sameFolder(std::string_view a, std::string_view b) {
    a = withoutTrailingSeparators(a);
    b = withoutTrailingSeparators(b);
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string joined(const std::vector<std::string_view>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Going by index rather than by whether out is empty keeps a leading empty entry: ";a"
        // comes out as ";a" again.
        if (i) out += ';';
        out += parts[i];
    }
    return out;
}

}  // namespace

std::string pathListWith(std::string_view list, std::string_view folder) {
    auto parts = entries(list);
    for (auto p : parts)
        if (sameFolder(p, folder)) return std::string(list);
    // A list that ends in ';' gets no empty entry in between.
    if (!parts.empty() && parts.back().empty()) parts.pop_back();
    parts.push_back(folder);
    return joined(parts);
}

std::string pathListWithout(std::string_view list, std::string_view folder) {
    std::vector<std::string_view> kept;
    for (auto p : entries(list))
        if (!sameFolder(p, folder)) kept.push_back(p);
    return joined(kept);
}

}  // namespace velkar::platform
