// Manifest reading and the comparison of a series with the installation.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/config_store.hpp"
#include "sync/file_info.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace velkar::sync {

// Called once per manifest entry after it has been handled: done (1..total),
// total, and the entry's display path ("" for a blank path).
using AnalysisReporter = std::function<void(int done, int total, std::string_view file)>;

// Fetches the series' manifest from the sync server (syncBaseURL() unless
// baseURL is given) and compares every entry with the file below
// cfg.AssettoCorsaDir by SHA-256. Never writes to the installation.
util::Result<SyncAnalysisResult> analyse(const util::Context& ctx, const shell::Config& cfg, std::string_view series,
                                         const AnalysisReporter& report = {}, std::string_view baseURL = {});

// The entries of a manifest body in any of its four shapes; url only names
// the manifest in the error.
util::Result<std::vector<FileInfo>> readManifest(std::string_view body, std::string_view url);

// 64 lower-case hex digits of the file's SHA-256.
util::Result<std::string> sha256File(const std::string& path);

}  // namespace velkar::sync
