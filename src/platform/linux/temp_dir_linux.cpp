#include "platform/temp_dir.hpp"

namespace velkar::platform {

std::string tempDir(const std::function<std::string(const char* name)>& env) {
    // /tmp is shared by every user of the machine, so it is only the last
    // choice: the runtime folder belongs to this user alone.
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"})
        if (auto v = env(name); !v.empty()) return v;
    return "/tmp";
}

}  // namespace velkar::platform
