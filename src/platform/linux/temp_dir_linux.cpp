#include "platform/temp_dir.hpp"

#include <cstdlib>

namespace velkar::platform {

std::string tempDir() {
    // /tmp is shared by every user of the machine, so it is only the last
    // choice: the runtime folder belongs to this user alone.
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
        const char* v = std::getenv(name);
        if (v && *v) return v;
    }
    return "/tmp";
}

}  // namespace velkar::platform
