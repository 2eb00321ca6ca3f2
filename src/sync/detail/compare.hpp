// The comparison of manifest entries with the installation: the half of an
// analysis that runs after the manifest has been read.
#pragma once

#include <functional>
#include <set>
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
// hashed at once. Entries whose last path element is ownName, blank ones,
// those leaving the root and those named like a download's temporary files
// (logged) are passed over (reported, never counted). Beside a file found up
// to date, a leftover part of an interrupted download is removed, unless it
// is itself among listed (lower-case normalized targets that some series
// names for this root). Checks the context before every entry and returns
// its error once it has ended.
util::Result<SyncAnalysisResult> compareWithInstallation(const util::Context& ctx,
                                                         const std::vector<protocol::FileInfo>& entries,
                                                         const std::string& root, const std::string& ownName,
                                                         const EntryReporter& report = {}, const ScanOptions& opt = {},
                                                         ScanStats* stats = nullptr,
                                                         const std::set<std::string>* listed = nullptr);

}  // namespace velkar::sync
