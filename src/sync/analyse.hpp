// The comparison of a series' manifest with the installation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "sync/engine.hpp"
#include "protocol/file_info.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace velkar::sync {

// What an analysis found: the entries to fetch, those passed over, and the
// sum of what the fetch needs.
struct SyncAnalysisResult {
    std::vector<protocol::FileInfo> FilesToUpdate;
    std::vector<protocol::FileInfo> FilesSkipped;
    std::int64_t TotalBytesNeed = 0;
    int MissingFiles = 0;
    int HashMismatches = 0;
};

// files_to_update, files_skipped, total_bytes_needed, missing_files, hash_mismatches.
util::json::value toJson(const SyncAnalysisResult& r);

// What an analysis read of the installation.
struct ScanStats {
    std::size_t filesRead = 0;  // files whose content was hashed
    std::size_t fromCache = 0;  // digests the cache supplied
    std::int64_t bytesRead = 0;
};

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
