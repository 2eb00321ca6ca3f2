// Looks at many local files at once (stat, digest) and hands the findings
// back strictly in list order, so callers keep the log lines and progress of
// a plain loop while every core hashes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "sync/analyse.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace velkar::sync {

class DigestCache;

struct LocalFile {
    enum class State {
        NotLooked,   // empty path: nothing to look at
        Missing,     // nothing there, or not a regular file (links followed)
        Unreadable,  // a regular file that could not be opened or read
        Hashed,
    };
    State state = State::NotLooked;
    std::int64_t size = 0;  // as stat reported it (Unreadable, Hashed)
    std::string digest;     // 64 lower-case hex digits (Hashed)
    util::Error error;      // Unreadable
};

struct ScanOptions {
    DigestCache* cache = nullptr;  // none: every present file is read
    int threads = 0;               // 0: one per processor it may run on (at most 8)
};

// Calls consume(i, finding) for every i of paths in order, on the calling
// thread. Files ahead of the consumer are examined meanwhile on worker
// threads (a bounded number of findings ahead; one read buffer per thread).
// The context is checked before every call, and between the reads of a file;
// once it has ended the scan stops and returns its error.
util::Result<ScanStats> scanInOrder(const util::Context& ctx, const std::vector<std::string>& paths,
                                    const std::function<void(std::size_t, const LocalFile&)>& consume,
                                    const ScanOptions& opt = {});

// The SHA-256 of an open file, read from its current offset to its end in
// chunks of buf; name appears in error texts ("read <name>: ..."). Stops with
// the context's error once ctx has ended. knownSize: the file's size as just
// looked up (-1: unknown); a short read that reaches it ends the digest.
util::Result<std::string> sha256Of(platform::File& file, const std::string& name, unsigned char* buf,
                                   std::size_t bufSize, const util::Context* ctx = nullptr,
                                   std::int64_t* bytesRead = nullptr, std::int64_t knownSize = -1);

}  // namespace velkar::sync
