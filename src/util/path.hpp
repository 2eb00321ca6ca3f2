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

}  // namespace velkar::util
