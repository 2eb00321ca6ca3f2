// The per-user entry that starts the tool with the desktop session.
// Windows: the string value "Velkar" under HKCU\...\CurrentVersion\Run.
// Linux: the XDG autostart entry Velkar.desktop.
#pragma once

#include <string>

#include "util/error.hpp"

namespace velkar::platform {

// The variables that tell where the entry lives, as start-up read them (""
// for one that is unset).
struct AutostartPlace {
    std::string configHome;  // XDG_CONFIG_HOME
    std::string home;        // HOME
    std::string appData;     // APPDATA
};

// The user's Startup folder. Windows: %APPDATA%/Microsoft/Windows/Start Menu/
// Programs/Startup, which must exist. Linux: $XDG_CONFIG_HOME/autostart
// (default ~/.config/autostart), created when missing, since the entry itself
// lives there.
util::Result<std::string> startupFolder(const AutostartPlace& place);

// Writes (replaces) the entry so that it starts exePath.
util::Status writeAutostartEntry(const AutostartPlace& place, const std::string& exePath);
// Deletes the entry; a missing entry or key is no error.
util::Status removeAutostartEntry(const AutostartPlace& place);

// The Run value: the path in double quotes, nothing else.
std::string runValue(const std::string& exePath);
// The text of the .desktop entry that starts exePath; its Exec line quotes the
// path so blanks and special characters survive. Fails for a path that a
// desktop entry can't express (a line break).
util::Result<std::string> desktopEntry(const std::string& exePath);

}  // namespace velkar::platform
