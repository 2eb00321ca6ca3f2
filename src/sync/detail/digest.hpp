// SHA-256 digests of local files, as manifests state them.
#pragma once

#include <string>

#include "util/error.hpp"

namespace velkar::sync {

// 64 lower-case hex digits of the file's SHA-256, streamed in large blocks.
// Errors from opening or reading are returned as "open <path>: …"/"read …".
util::Result<std::string> sha256File(const std::string& path);

}  // namespace velkar::sync
