#include "platform/long_path.hpp"

#include <vector>

namespace velkar::platform {
namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }
bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The elements of rest, cleaned; appended to head with '\' between them.
std::string joinCleaned(std::string head, std::string_view rest, std::size_t keep = 0) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    while (at <= rest.size()) {
        std::size_t end = at;
        while (end < rest.size() && !isSeparator(rest[end])) ++end;
        std::string_view part = rest.substr(at, end - at);
        // The system drops trailing dots and blanks of a name ("a." is "a");
        // the literal form would keep them and make names that Explorer
        // can't open.
        if (part != "." && part != "..")
            while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.remove_suffix(1);
        if (part == "..") {
            if (parts.size() > keep) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0 || !head.ends_with('\\')) head += '\\';
        head += parts[i];
    }
    return head;
}

}  // namespace

std::string extendedLengthPath(std::string_view path) {
    // Already in a form the system takes literally (or a device).
    if (path.size() >= 4 && isSeparator(path[0]) && isSeparator(path[1]) && (path[2] == '?' || path[2] == '.') &&
        isSeparator(path[3]))
        return std::string(path);
    // C:\ or C:/
    if (path.size() >= 3 && isDriveLetter(path[0]) && path[1] == ':' && isSeparator(path[2]))
        return joinCleaned("\\\\?\\" + std::string(path.substr(0, 2)) + "\\", path.substr(3));
    // \\server\share\…: the server and the share stay.
    if (path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
        std::string out = joinCleaned("\\\\?\\UNC", path.substr(2), 2);
        // Only a server, or nothing after it: no share to name, leave it be.
        if (out.find('\\', 8) == std::string::npos) return std::string(path);
        return out;
    }
    return std::string(path);
}

}  // namespace velkar::platform
