// Hashing many files on every core.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <optional>
#include <vector>

#include "source_scan.hpp"
#include "protocol/block_index.hpp"

namespace velkar::publish {

struct HashProgress {
    std::atomic<std::int64_t> files{0};
    std::atomic<std::int64_t> bytes{0};
};

struct HashJob {
    const SourceFile* file = nullptr;
    std::string digest;  // set on success
    std::string error;   // set on failure
    // Also sum the file's blocks and fine blocks in the same read (files of
    // at least protocol::kMinIndexedFileSize); set on success.
    bool wantIndex = false;
    std::optional<protocol::BlockIndex> index;
    // Hashed for the index alone: its digest is known already.
    bool indexOnly = false;
};

// Hashes every job with `workers` threads, largest files first so that the
// last big file does not run alone at the end. A file that changed while it
// was read (its stamp moved) is read again.
void hashAll(std::vector<HashJob>& jobs, unsigned workers, HashProgress& progress);

}  // namespace velkar::publish
