#include "sync/engine.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <cassert>

#include "sync/community.hpp"
#include "platform/files.hpp"
#include "sync/detail/generations.hpp"
#include "sync/detail/delta.hpp"
#include "sync/detail/target_locks.hpp"
#include "util/path.hpp"

namespace velkar::sync {
namespace {
// What block indexes may take together: the indexes of a few dozen files
// of tens of gigabytes at once, far more than a series ever asks for.
constexpr std::uint64_t kIndexMemoryBudget = 64 * 1024 * 1024;
// The transfers of a batch that usually run at once.
constexpr double kLimitedConnections = 8;
}  // namespace

// Metadata bodies are small; files get larger receive buffers (fewer calls
// per megabyte received). curl allocates the buffer anew for every transfer:
// it stays below the heap's threshold for mapping allocations of their own
// (256 KiB, see limitHeapRetention), else every file, however small, costs
// an mmap, a munmap and the page faults of fresh pages.
EngineClients EngineClients::standard(TransferLimits limits) {
    return {.metadata = std::make_unique<HttpClient>(64 * 1024, limits),
            .download = std::make_unique<HttpClient>(128 * 1024, limits),
            .limitedDownload = std::make_unique<HttpClient>(64 * 1024, limits)};
}

Engine::Engine(EngineSettings settings, EngineClients clients)
    : settings_(std::move(settings)),
      metadata_(std::move(clients.metadata)),
      download_(std::move(clients.download)),
      limitedDownload_(std::move(clients.limitedDownload)),
      digests_(settings_.digestCacheFile.empty() ? nullptr : std::make_unique<DigestCache>(settings_.digestCacheFile)),
      targetLocks_(std::make_unique<TargetLocks>()),
      downloadLimit_(std::make_unique<RateLimiter>(*settings_.clock)),
      trust_(settings_.trust.file.empty() ? nullptr : std::make_unique<TrustStore>(settings_.trust.file)),
      verified_(std::make_unique<VerifiedManifests>()),
      community_(std::make_unique<CommunityBoard>()),
      ledgers_(settings_.installationsFolder) {
    assert(metadata_ && download_ && limitedDownload_ && settings_.clock);
    indexMemory_ = std::make_unique<IndexMemoryBudget>(kIndexMemoryBudget);
    if (!settings_.trust.file.empty()) {
        const std::string dir = platform::parentFolder(settings_.trust.file);
        generations_ = std::make_unique<GenerationStore>((dir.empty() ? std::string() : dir + "/") + "generations.json");
    }
}

Engine::Engine(EngineSettings settings, const Engine& sharing)
    : settings_(sharing.settings_),
      metadata_(sharing.metadata_),
      download_(sharing.download_),
      limitedDownload_(sharing.limitedDownload_),
      digests_(sharing.digests_),
      targetLocks_(sharing.targetLocks_),
      downloadLimit_(sharing.downloadLimit_),
      trust_(sharing.trust_),
      verified_(std::make_unique<VerifiedManifests>()),
      generations_(sharing.generations_),
      indexMemory_(sharing.indexMemory_),
      community_(std::make_unique<CommunityBoard>()),
      ledgers_(sharing.ledgers_) {
    settings_.baseURL = std::move(settings.baseURL);
    settings_.trust.configuredKey = std::move(settings.trust.configuredKey);
    settings_.trust.onPinned = std::move(settings.trust.onPinned);
    settings_.followedServers = std::move(settings.followedServers);
}

Engine::~Engine() = default;

std::string Engine::seriesKey(std::string_view series) const {
    const auto& all = settings_.followedServers;
    if (all.empty() || all.front() == settings_.baseURL ||
        std::find(all.begin(), all.end(), settings_.baseURL) == all.end())
        return std::string(series);
    return settings_.baseURL + " " + std::string(series);
}

bool Engine::followsOther(std::string_view server) const {
    return server != settings_.baseURL &&
           std::find(settings_.followedServers.begin(), settings_.followedServers.end(), server) !=
               settings_.followedServers.end();
}

std::optional<std::int64_t> Engine::freeSpace(const std::string& path) const {
    if (settings_.freeSpace) return settings_.freeSpace(path);
    std::error_code ec;
    const auto info = std::filesystem::space(util::pathFromUtf8(path), ec);
    if (ec || info.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
    return static_cast<std::int64_t>(std::min<std::uintmax_t>(info.available, INT64_MAX));
}

void Engine::setDownloadLimit(double bytesPerSecond) const {
    downloadLimit_->setRate(bytesPerSecond);
    // A quarter second of the rate over the parallel transfers: what the
    // server can send ahead of the reading stays small.
    const double perConnection = bytesPerSecond / 4 / kLimitedConnections;
    limitedDownload_->setReceiveBuffer(
        bytesPerSecond > 0 ? static_cast<int>(std::clamp(perConnection, 8.0 * 1024, 1024.0 * 1024)) : 0);
}

bool Engine::writingFiles() const { return targetLocks_->anyHeld(); }

std::shared_ptr<const Engine> engineOf(const Engines& engines, std::string_view url) {
    while (url.size() > 1 && url.back() == '/') url.remove_suffix(1);
    for (const auto& e : engines)
        if (e && e->baseURL() == url) return e;
    return nullptr;
}

}  // namespace velkar::sync
