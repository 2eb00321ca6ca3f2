// The Windows build fetches whole files: no fetch by blocks.
#include "sync/delta.hpp"

namespace velkar::sync {

bool deltaAvailable() { return false; }

util::Result<DeltaResult> fetchByBlocks(const util::Context&, HttpClient&, const std::string&, const std::string&,
                                        const FileInfo&, const std::string&, const std::string&, DeltaSink&,
                                        RateLimiter*) {
    return DeltaResult{};
}

}  // namespace velkar::sync
