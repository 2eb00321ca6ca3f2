// Reading the process environment as UTF-8 (on Windows through the wide
// API: the narrow one garbles folders of users with non-ASCII names).
#pragma once

#include <string>

namespace velkar::platform {

// The variable's value, or "" when it is unset.
std::string getEnv(const char* name);

}  // namespace velkar::platform
