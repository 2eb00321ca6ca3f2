// Reading the process environment.
#pragma once

#include <cstdlib>
#include <string>

namespace velkar::util {

// The variable's value, or "" when it is unset.
inline std::string getEnv(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

}  // namespace velkar::util
