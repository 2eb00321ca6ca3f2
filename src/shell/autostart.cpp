/*
 * Switches the start with the user's session on or off through the platform layer's autostart
 * entry, then deletes leftover startup files. setAutostart first resolves the startup folder and
 * the executable's path, for off as well as on, so a failure there returns before anything has
 * changed.
 */
#include "shell/autostart.hpp"

#include <filesystem>
#include <system_error>

#include "platform/autostart_entry.hpp"
#include "platform/executable.hpp"
#include "util/path.hpp"

namespace velkar::shell {
namespace fs = std::filesystem;

util::Result<std::string> userStartupDir() { return platform::startupFolder(); }

util::Status setRunKeyAutostart(const std::string& exePath) { return platform::writeAutostartEntry(exePath); }

util::Status removeRunKeyAutostart() { return platform::removeAutostartEntry(); }

util::Status setAutostart(bool on) {
    auto dir = userStartupDir();
    if (!dir) return std::unexpected(util::Error::wrap("Autostart-Ordner ermitteln: ", dir.error()));

    auto exe = platform::executablePath();
    if (!exe) return util::fail("Pfad der EXE: nicht ermittelbar");
    std::error_code ec;
    // Made absolute because the entry is read in a later session, where a relative path would
    // start from another folder.
    fs::path abs = fs::absolute(util::pathFromUtf8(*exe), ec);
    if (ec) return std::unexpected(util::Error::wrap("Abs-Pfad der EXE: ", util::Error(ec.message())));

    if (on) {
        if (auto st = setRunKeyAutostart(util::utf8Of(abs)); !st)
            return std::unexpected(util::Error::wrap("konnte RunKey nicht setzen: ", st.error()));
    } else {
        (void)removeRunKeyAutostart();
    }

    // Old ways of starting the tool; they are only ever removed.
    for (const char* name : {"Velkar.lnk", "Velkar_Autostart.cmd"}) fs::remove(util::pathFromUtf8(*dir) / name, ec);
    // fs::remove counts a missing file as no error, and ec is not read after the loop, so the
    // clean-up does not change the result.
    return {};
}

}  // namespace velkar::shell
