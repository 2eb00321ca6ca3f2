// The folder for this user's temporary files.
#pragma once

#include <string>

namespace velkar::platform {

// Windows: %TEMP% (GetTempPath). Linux: $TMPDIR, else the per-user runtime
// folder $XDG_RUNTIME_DIR, else /tmp.
std::string tempDir();

}  // namespace velkar::platform
