// The comparison of manifest entries with the installation: the half of an
// analysis that runs after the manifest has been read.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/file_info.hpp"
#include "sync/analyse.hpp"
#include "sync/detail/local_scan.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace velkar::sync {

// Once per entry, in manifest order: done (1..total), total, display path.
using EntryReporter = std::function<void(int done, int total, std::string_view file)>;

// Compares every entry with its file below root by SHA-256: results, log
// lines and one report per entry in manifest order, however many files are
// hashed at once. Entries whose last path element is ownName, blank ones and
// those leaving the root are passed over (reported, never counted). Checks
// the context before every entry and returns its error once it has ended.
util::Result<SyncAnalysisResult> compareWithInstallation(const util::Context& ctx,
                                                         const std::vector<protocol::FileInfo>& entries,
                                                         const std::string& root, const std::string& ownName,
                                                         const EntryReporter& report = {}, const ScanOptions& opt = {},
                                                         ScanStats* stats = nullptr);

}  // namespace velkar::sync
