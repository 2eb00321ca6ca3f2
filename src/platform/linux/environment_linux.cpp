/*
 * Reads an environment variable; an unset one gives an empty string.
 */
#include "platform/environment.hpp"

#include <cstdlib>

namespace velkar::platform {

std::string getEnv(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

}  // namespace velkar::platform
