#include "discovery/game_exe_picker.hpp"

#include "platform/file_dialog.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace velkar::discovery {

std::string runNativeFileDialog(const util::Context& ctx, const std::string& startDir) {
    platform::FileDialogOptions o;
    o.title = "AssettoCorsa.exe auswählen";
    o.filterName = "Executables";
    o.extension = "exe";
    o.startDir = startDir;
    return platform::openFileDialog(o, ctx);
}

bool nativeFileDialogAvailable() { return platform::fileDialogAvailable(); }

std::string normalizePath(const std::string& path) {
    std::string_view s = util::trimSpace(path);
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    if (s.starts_with("file://")) s.remove_prefix(7);
    // Percent escapes as in a URL path segment; '+' stays '+'. A path with a
    // stray '%' is taken as it stands.
    return util::unescapePath(s).value_or(std::string(s));
}

}  // namespace velkar::discovery
