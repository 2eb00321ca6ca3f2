// Which file and folder names a published tree may carry: every name must be
// storable on the players' Windows installations and travel through JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkar::publish {

// Why name (one path element) can't be published, or nullopt when it can:
// not UTF-8, control characters, < > : " \ | ? *, a trailing dot or blank,
// or a reserved device name (CON, NUL, COM1, ... with or without extension).
std::optional<std::string> unpublishableName(std::string_view name);

// Pairs of '/'-separated paths (files, and the folders above them) that
// differ only in ASCII letter case and so would land on one file on a
// case-insensitive file system. Each pair once, in input order.
std::vector<std::pair<std::string, std::string>> caseCollisions(const std::vector<std::string>& paths);

}  // namespace velkar::publish
