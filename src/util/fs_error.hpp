// File-system error texts in the form "<op> <path>: <reason>".
#pragma once

#include <cstring>
#include <string>

#include "util/error.hpp"

namespace velkar::util {

inline Error fsError(const std::string& op, const std::string& path, int err) {
    std::string reason = std::strerror(err);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return Error(op + " " + path + ": " + reason);
}

}  // namespace velkar::util
