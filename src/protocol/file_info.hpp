// One file of a manifest, as the sync server lists it and the publisher writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace velkar::protocol {

// One file of a manifest.
struct FileInfo {
    std::string RelativePath;
    std::int64_t Size = 0;
    double MTime = 0;
    std::string Hash;

    // The local path below root (separators '/' and '\' alike), or nullopt
    // when the path would leave the root or names the root itself.
    std::optional<std::string> Abs(std::string_view root) const;
};

// The SHA-256 an entry names, as a file's digest is compared with it: the
// Hash without the white space around it, in lower case ("" for none).
std::string entryDigest(const FileInfo& f);

// JSON in record order: relative_path, size, mtime, hash.
util::json::value toJson(const FileInfo& f);

// Reads a JSON array of FileInfo records strictly: keys matched exactly or
// without regard to case, unknown keys ignored, null leaves a field empty,
// "size" must be an integer and every known key must have its type. null is
// an empty list.
util::Result<std::vector<FileInfo>> fileInfoListFromJson(const util::json::value& v);

// Reads a generic object by the lenient key table of manifests.
FileInfo normalizeMapToFileInfo(const util::json::object& obj);

}  // namespace velkar::protocol
