// The precompressed siblings of a manifest, built in memory.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace velkar::publish {

// gzip member without name or time stamp, so equal input gives equal bytes.
util::Result<std::string> gzipBytes(std::string_view data);
util::Result<std::string> brotliBytes(std::string_view data);

}  // namespace velkar::publish
