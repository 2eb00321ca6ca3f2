// Reading a manifest body into FileInfo entries, whatever its shape.
#pragma once

#include <string_view>
#include <vector>

#include "protocol/file_info.hpp"
#include "util/error.hpp"

namespace velkar::protocol {

// The entries of a manifest body in any of its four shapes (typed list,
// object list, {"files": [...]} wrapper, path map), tried in that order; url
// only names the manifest in the error "unbekanntes JSON-Format von <url>".
util::Result<std::vector<FileInfo>> readManifest(std::string_view body, std::string_view url);

}  // namespace velkar::protocol
