#include "platform/autostart_entry.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/files.hpp"
#include "util/fs_error.hpp"

namespace velkar::platform {
namespace fs = std::filesystem;

namespace {

util::Result<std::string> configHome(const AutostartPlace& place) {
    // The XDG rules ignore a relative value.
    if (place.configHome.starts_with('/')) return place.configHome;
    if (place.home.empty()) return util::fail("HOME ist leer");
    return (fs::path(place.home) / ".config").string();
}

std::string entryPath(const std::string& folder) { return (fs::path(folder) / "Velkar.desktop").string(); }

}  // namespace

util::Result<std::string> startupFolder(const AutostartPlace& place) {
    auto base = configHome(place);
    if (!base) return std::unexpected(base.error());
    const fs::path dir = fs::path(*base) / "autostart";
    std::error_code ec;
    auto st = fs::status(dir, ec);
    if (st.type() == fs::file_type::not_found) {
        // Fresh homes often lack the folder; the entry lives there, so make it.
        if (auto made = platform::makeFolders(dir.string()); !made)
            return std::unexpected(util::Error::wrap("Autostart-Ordner nicht erreichbar: ", made.error()));
        return dir.string();
    }
    if (ec)
        return std::unexpected(
            util::Error::wrap("Autostart-Ordner nicht erreichbar: ", util::fsError("stat", dir.string(), ec.value())));
    if (!fs::is_directory(st)) return util::fail("Autostart-Pfad ist keine Directory: " + dir.string());
    return dir.string();
}

util::Status writeAutostartEntry(const AutostartPlace& place, const std::string& exePath) {
    auto folder = startupFolder(place);
    if (!folder) return std::unexpected(folder.error());
    auto text = desktopEntry(exePath);
    if (!text) return std::unexpected(text.error());

    // Written beside and renamed over the entry so a session start never
    // reads half a file.
    const std::string path = entryPath(*folder);
    return platform::replaceFile(path, *text);
}

util::Status removeAutostartEntry(const AutostartPlace& place) {
    auto base = configHome(place);
    if (!base) return std::unexpected(base.error());
    const std::string path = entryPath((fs::path(*base) / "autostart").string());
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return util::fail(util::fsError("remove", path, errno));
    return {};
}

}  // namespace velkar::platform
