// The folder for this user's temporary files.
#pragma once

#include <functional>
#include <string>

namespace velkar::platform {

// Windows: %TEMP% (GetTempPath). Linux: $TMPDIR, else the per-user runtime
// folder $XDG_RUNTIME_DIR, else /tmp, with env (a variable's value, "" when
// unset) telling the variables. Read once, by start-up's runtime record.
std::string tempDir(const std::function<std::string(const char* name)>& env);

}  // namespace velkar::platform
