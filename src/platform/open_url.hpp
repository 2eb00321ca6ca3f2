// Opening an address with the desktop's default handler.
#pragma once

#include <string>

#include "util/error.hpp"

namespace velkar::platform {

// Windows: ShellExecuteW "open". Linux: xdg-open, started without a shell and
// not waited for.
util::Status openUrl(const std::string& url);

}  // namespace velkar::platform
