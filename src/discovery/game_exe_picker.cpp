#include "discovery/game_exe_picker.hpp"

#include <cstdlib>

#include "platform/environment.hpp"
#include "platform/file_dialog.hpp"

namespace velkar::discovery {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string runNativeFileDialog(const util::Context& ctx) {
    platform::FileDialogOptions o;
    o.title = "AssettoCorsa.exe auswählen";
    o.filterName = "Executables";
    o.extension = "exe";
    o.startDir = platform::getEnv("ProgramFiles");
    return platform::openFileDialog(o, ctx);
}

std::string normalizePath(const std::string& path) {
    std::string_view s = path;
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    if (s.starts_with("file://")) s.remove_prefix(7);

    // Percent escapes as in a URL path segment; '+' stays '+'.
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return std::string(s);
        out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
        i += 2;
    }
    return out;
}

}  // namespace velkar::discovery
