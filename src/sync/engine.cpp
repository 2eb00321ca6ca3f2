#include "sync/engine.hpp"

#include "sync/target_locks.hpp"

namespace velkar::sync {

// Metadata bodies are small; files get larger receive buffers (fewer calls
// per megabyte written).
Engine::Engine(EngineSettings settings)
    : settings_(std::move(settings)),
      metadata_(std::make_unique<HttpClient>(64 * 1024, settings_.limits)),
      download_(std::make_unique<HttpClient>(256 * 1024, settings_.limits)),
      digests_(settings_.digestCacheFile.empty() ? nullptr : std::make_unique<DigestCache>(settings_.digestCacheFile)),
      targetLocks_(std::make_unique<TargetLocks>()),
      downloadLimit_(std::make_unique<RateLimiter>()),
      trust_(settings_.trust.file.empty() ? nullptr : std::make_unique<TrustStore>(settings_.trust.file)) {}

Engine::~Engine() = default;

}  // namespace velkar::sync
