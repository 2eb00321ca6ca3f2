#include "platform/autostart_entry.hpp"

namespace velkar::platform {

std::string runValue(const std::string& exePath) { return "\"" + exePath + "\""; }

util::Result<std::string> desktopEntry(const std::string& exePath) {
    if (exePath.find_first_of("\n\r") != std::string::npos || exePath.find('\0') != std::string::npos)
        return util::fail("Pfad der EXE enthält einen Zeilenumbruch");
    // Inside a quoted Exec argument ", `, $ and \ take a backslash; the value
    // is then a string value whose own escaping doubles every backslash; '%'
    // starts a field code and is written "%%".
    std::string arg;
    for (char c : exePath) {
        switch (c) {
            case '"': arg += "\\\\\""; break;
            case '`': arg += "\\\\`"; break;
            case '$': arg += "\\\\$"; break;
            case '\\': arg += "\\\\\\\\"; break;
            case '%': arg += "%%"; break;
            default: arg += c;
        }
    }
    std::string text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=Velkar\n";
    text += "Comment=Keeps Assetto Corsa in step with the sync server\n";
    text += "Exec=\"" + arg + "\"\n";
    text += "Terminal=false\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    return text;
}

}  // namespace velkar::platform
