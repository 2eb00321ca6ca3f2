// File-system error texts in the form "<op> <path>: <reason>".
#pragma once

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <string>

#include "util/error.hpp"

namespace velkar::util {

// A file held open by another program (EBUSY: how the platform reports a
// sharing violation) has the kind ErrorKind::FileInUse. On Windows the path
// is shown with backslashes only, as the player's own paths are.
inline Error fsError(const std::string& op, const std::string& path, int err) {
    std::string reason = err == EBUSY ? "file in use by another program" : std::strerror(err);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    std::string shown = path;
#ifdef _WIN32
    std::replace(shown.begin(), shown.end(), '/', '\\');
#endif
    return Error(op + " " + shown + ": " + reason, err == EBUSY ? ErrorKind::FileInUse : ErrorKind::Generic);
}

}  // namespace velkar::util
