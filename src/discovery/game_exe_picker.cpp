/*
 * Prepares the file-open dialog for the game's executable and tidies path text. The title comes
 * from a language table and the start folder from the stored root or the discovery search; the
 * dialog itself is left to the platform layer.
 */
#include "discovery/game_exe_picker.hpp"

#include "platform/file_dialog.hpp"
#include "platform/files.hpp"
#include "util/path.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace velkar::discovery {

std::string fileDialogTitle(std::string_view language) {
    static constexpr std::pair<std::string_view, std::string_view> kTitles[] = {
        {"de", "AssettoCorsa.exe auswählen"},           {"es", "Selecciona AssettoCorsa.exe"},
        {"fr", "Choisissez AssettoCorsa.exe"},           {"hu", "Válaszd ki az AssettoCorsa.exe fájlt"},
        {"nl", "Kies AssettoCorsa.exe"},
    };
    for (const auto& [code, title] : kTitles)
        if (code == language) return std::string(title);
    // Codes match whole, so "de-AT" or "" gets the English title.
    return "Choose AssettoCorsa.exe";
}

std::string fileDialogStartFolder(const std::string& storedRoot, const SearchEnvironment& places,
                                  const std::string& fallback) {
    // A root that has since been deleted or moved fails this test, and then the Steam places are
    // searched.
    if (!storedRoot.empty() && platform::entryKind(storedRoot) == platform::EntryKind::Directory) return storedRoot;
    const auto found = autoDiscoverAssettoCorsa(places);
    if (!found.best.empty()) return util::utf8Of(util::pathFromUtf8(found.best).parent_path());
    return fallback;
}

std::string runNativeFileDialog(const util::Context& ctx, const std::string& startDir, const std::string& language) {
    platform::FileDialogOptions o;
    o.title = fileDialogTitle(language);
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
