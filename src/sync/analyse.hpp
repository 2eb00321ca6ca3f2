// The comparison of a series' manifest with the installation.
#pragma once

#include <functional>
#include <string_view>

#include "sync/engine.hpp"
#include "sync/file_info.hpp"
#include "sync/local_scan.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace velkar::sync {

// Called once per manifest entry after it has been handled: done (1..total),
// total, and the entry's display path ("" for a blank path).
using AnalysisReporter = std::function<void(int done, int total, std::string_view file)>;

// Fetches the series' manifest from the engine's sync server and compares
// every entry with the file below root by SHA-256, several files at once and
// with the engine's digest cache, reporting in manifest order. Never writes
// to the installation. Callers check that root is set. stats, when given,
// tells how many files were read and how many digests came from the cache.
util::Result<SyncAnalysisResult> analyse(const util::Context& ctx, const Engine& engine, std::string_view root,
                                         std::string_view series, const AnalysisReporter& report = {},
                                         ScanStats* stats = nullptr);

}  // namespace velkar::sync
