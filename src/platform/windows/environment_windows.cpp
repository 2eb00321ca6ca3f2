/*
 * Widens the variable's name and returns what win::envUtf8 gives.
 */
#include "platform/environment.hpp"

#include "platform/windows/win_text.hpp"

namespace velkar::platform {

std::string getEnv(const char* name) { return win::envUtf8(win::widen(name).c_str()); }

}  // namespace velkar::platform
