/*
 * Switches the start with the user's session on or off by writing or removing the platform's
 * autostart entry, and deletes two older startup files in either case. The small functions pass
 * straight through to the platform layer, and setAutostart combines them.
 */
#include "shell/autostart.hpp"

#include <filesystem>
#include <system_error>

#include "platform/autostart_entry.hpp"
#include "platform/executable.hpp"
#include "util/path.hpp"

namespace velkar::shell {
namespace fs = std::filesystem;

util::Result<std::string> userStartupDir(const AutostartPlace& place) { return platform::startupFolder(place); }

util::Status setRunKeyAutostart(const AutostartPlace& place, const std::string& exePath) {
    return platform::writeAutostartEntry(place, exePath);
}

util::Status removeRunKeyAutostart(const AutostartPlace& place) { return platform::removeAutostartEntry(place); }

util::Status setAutostart(const AutostartPlace& place, bool on) {
    // Both the folder and the program's path are resolved before anything is changed, so a failure
    // in either leaves the existing entry as it was, also when switching off.
    auto dir = userStartupDir(place);
    if (!dir) return std::unexpected(util::Error::wrap("Autostart-Ordner ermitteln: ", dir.error()));

    auto exe = platform::executablePath();
    if (!exe) return util::fail("Pfad der EXE: nicht ermittelbar");
    std::error_code ec;
    // The entry needs a full path, as a session start does not share this process's working
    // directory.
    fs::path abs = fs::absolute(util::pathFromUtf8(*exe), ec);
    if (ec) return std::unexpected(util::Error::wrap("Abs-Pfad der EXE: ", util::Error(ec.message())));

    if (on) {
        if (auto st = setRunKeyAutostart(place, util::utf8Of(abs)); !st)
            return std::unexpected(util::Error::wrap("konnte RunKey nicht setzen: ", st.error()));
    } else {
        (void)removeRunKeyAutostart(place);
    }

    // Old ways of starting the tool; they are only ever removed.
    for (const char* name : {"Velkar.lnk", "Velkar_Autostart.cmd"}) fs::remove(util::pathFromUtf8(*dir) / name, ec);
    return {};
}

}  // namespace velkar::shell
