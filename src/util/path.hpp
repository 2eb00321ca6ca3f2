// Lexical path vocabulary shared by every module: nothing here touches the
// file system.
#pragma once

#include <string_view>

namespace velkar::util {

// The last element of a path, split at '/' and '\' alike ("C:\a\b.exe" and
// "./a/b.exe" both give "b.exe").
inline std::string_view baseName(std::string_view path) {
    auto at = path.find_last_of("/\\");
    return at == std::string_view::npos ? path : path.substr(at + 1);
}

// True when the text holds a byte that no file name on this system can hold:
// NUL everywhere (a system call would silently cut the path short there), and
// on Windows also control characters and <>:"|?* (a ':' would name an
// alternate stream of another file). '/' and '\\' are separators, not names.
inline bool holdsImpossibleNameByte(std::string_view path) {
    for (char ch : path) {
        auto c = static_cast<unsigned char>(ch);
        if (c == 0) return true;
#ifdef _WIN32
        if (c < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*') return true;
#endif
    }
    return false;
}

}  // namespace velkar::util
