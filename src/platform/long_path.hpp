// The form of a path that Windows' file calls take beyond 260 characters.
#pragma once

#include <string>
#include <string_view>

namespace velkar::platform {

// An absolute path in the extended-length form: "C:\a\b" and "C:/a/b" become
// "\\?\C:\a\b", "\\server\share\a" becomes "\\?\UNC\server\share\a". That
// form is taken literally by the system, so the path is cleaned here as the
// system would clean it: separators become '\', doubled ones and "."
// elements go, ".." takes the element before it (never the drive or the
// share), trailing dots and blanks of a name go. Relative paths,
// drive-relative ones ("C:a", "\a") and paths already in a "\\?\" or "\\.\"
// form come back unchanged. Portable text work: the Windows file calls use
// it, every system tests it.
std::string extendedLengthPath(std::string_view path);

}  // namespace velkar::platform
