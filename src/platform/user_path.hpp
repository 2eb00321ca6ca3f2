// A folder on the user's own search path (PATH), for typing `velkar` in any
// console. Windows: the value Path under HKCU\Environment; elsewhere the
// shell's start files are the user's to edit, and these calls fail.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace velkar::platform {

// Adds folder at the end of the user's PATH unless it is there already.
util::Status addToUserPath(const std::string& folder);
// Removes every entry that names folder; none is no error.
util::Status removeFromUserPath(const std::string& folder);

// The ';'-separated list with folder appended unless an entry already names
// it, and without every entry that names it. Entries are compared as
// Windows compares folders: letter case and a trailing '\' or '/' aside.
// Other entries, empty ones included, stay as they are. Portable text work.
std::string pathListWith(std::string_view list, std::string_view folder);
std::string pathListWithout(std::string_view list, std::string_view folder);

}  // namespace velkar::platform
