// Lexical path vocabulary shared by every module: nothing here touches the
// file system. One cleaner per separator style: '/' (manifest entries, URL
// paths) and the system's own (paths shown to and picked by the user).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velkar::util {

// std::filesystem paths from UTF-8 text and back. Its narrow strings are in
// the system's code page on Windows; these keep UTF-8 on every system, as
// every path in this program is.
std::filesystem::path pathFromUtf8(std::string_view utf8);
std::string utf8Of(const std::filesystem::path& p);

// Lexical clean of a '/'-separated path: drops "." and empty elements,
// resolves "x/..", keeps a leading "/" (".." at the top of a rooted path is
// dropped); "" becomes ".".
std::string cleanSlashPath(std::string_view p);

// Lexical clean in the system's separator: no "." or ".." elements, no
// doubled or trailing separators (a bare root stays); "" stays "".
std::string cleanNativePath(const std::string& path);

// The last element of a path, split at '/' and '\' alike ("C:\a\b.exe" and
// "./a/b.exe" both give "b.exe").
inline std::string_view baseName(std::string_view path) {
    auto at = path.find_last_of("/\\");
    return at == std::string_view::npos ? path : path.substr(at + 1);
}

// A relative path with '/' and '\' as separators, written with the one
// users of this system read: '\' on Windows, '/' elsewhere.
#ifdef _WIN32
inline constexpr char kSystemSeparator = '\\';
#else
inline constexpr char kSystemSeparator = '/';
#endif
inline std::string inSystemSeparators(std::string_view path) {
    std::string s(path);
    for (char& c : s)
        if (c == '/' || c == '\\') c = kSystemSeparator;
    return s;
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
