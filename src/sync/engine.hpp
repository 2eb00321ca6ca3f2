// The sync engine's dependencies, built once at start-up and handed to every
// caller (endpoints, scheduler, command line): where the sync server is, the
// HTTP clients shared by all requests (handed over by whoever builds the
// engine), the clock, and the program's own file name.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/digest_cache.hpp"
#include "sync/http_client.hpp"
#include "sync/ledger.hpp"
#include "sync/rate_limit.hpp"
#include "sync/trust.hpp"
#include "util/clock.hpp"

namespace velkar::sync {

class TargetLocks;
class IndexMemoryBudget;
class GenerationStore;
class CommunityBoard;

// The connections the engine talks through, each safe for concurrent use.
struct EngineClients {
    std::unique_ptr<HttpClient> metadata;         // series list, manifests, statements, block indexes
    std::unique_ptr<HttpClient> download;         // files
    std::unique_ptr<HttpClient> limitedDownload;  // files under the download limit (small receive buffers)

    // The program's own: curl (WinHTTP on Windows) with receive buffers sized
    // for each use, every transfer held to limits.
    static EngineClients standard(TransferLimits limits = {});
};

struct EngineSettings {
    // Absolute http(s) URL of the sync server, without a trailing slash.
    std::string baseURL;
    // The running executable's file name; manifest entries of that name are
    // passed over by the analysis.
    std::string programName;
    // File of the digest cache; empty: no cache, every analysis reads every
    // present file.
    std::string digestCacheFile = {};
    // Times the download limit and the speed and time left of a download;
    // it must outlive the engine.
    const util::Clock* clock = &util::Clock::system();
    // Signed series: where pins are kept, the admin's key, news of a pin.
    // The generations accepted of series that are not signed are kept
    // beside the trust file, in generations.json.
    TrustSettings trust = {};
    // Where each analysis notes the targets a series listed, so the next
    // one can remove the partial downloads of targets it no longer lists;
    // empty: partial downloads of dropped entries stay.
    std::string seriesNotesFolder = {};
    // Where the ledger of every installation root is kept (see ledger.hpp);
    // empty: no ledger, so nothing is removed and every file is installed
    // on its own as soon as it arrived.
    std::string installationsFolder = {};
    // Free bytes of the file system that holds path, or nullopt when that
    // can't be told; empty: asks the system.
    std::function<std::optional<std::int64_t>(const std::string& path)> freeSpace = {};
    // Every sync server this Velkar follows (base URLs), the main one first;
    // empty: this one alone. A series of the same name on a server not in the
    // list is taken for this server's, moved to another address; one of a
    // followed server is a series of its own.
    std::vector<std::string> followedServers = {};
};

class Engine {
public:
    // The clients are the caller's choice (none may be null); the default is
    // built at the call.
    explicit Engine(EngineSettings settings, EngineClients clients = EngineClients::standard());
    // An engine for another sync server (baseURL and trust of settings) that
    // shares everything else with `sharing`: the connections, the digest
    // cache, the per-target locks, the download limit, the trust and
    // generation stores and the ledgers, so that series of several servers
    // installed into one root never write a file at once.
    Engine(EngineSettings settings, const Engine& sharing);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    const std::string& baseURL() const { return settings_.baseURL; }
    const std::string& programName() const { return settings_.programName; }
    const std::string& seriesNotesFolder() const { return settings_.seriesNotesFolder; }
    // What stored notes call a series of this server: "<base URL> <name>"
    // on a followed server other than the main one, else its name (as
    // before there were several).
    std::string seriesKey(std::string_view series) const;
    // Whether server (a base URL) is one this Velkar follows besides this one.
    bool followsOther(std::string_view server) const;
    // The ledgers of the installations; enabled() is false when they are off.
    const LedgerStore& ledgers() const { return ledgers_; }
    // Free bytes of the file system that holds path (see EngineSettings).
    std::optional<std::int64_t> freeSpace(const std::string& path) const;
    const util::Clock& clock() const { return *settings_.clock; }

    // Series list and manifests. Safe for concurrent use.
    HttpClient& metadataClient() const { return *metadata_; }
    // Files. Safe for concurrent use.
    HttpClient& downloadClient() const { return *download_; }
    // Digests of local files remembered across analyses and processes, or
    // null when the cache is off. Safe for concurrent use.
    DigestCache* digestCache() const { return digests_.get(); }
    // The local paths downloads through this engine are writing.
    TargetLocks& targetLocks() const { return *targetLocks_; }
    // Whether a download through this engine is writing a file now.
    bool writingFiles() const;
    // The one budget of every limited download through this engine, so a
    // page's download and auto-sync's together keep the limit.
    RateLimiter& downloadLimit() const { return *downloadLimit_; }
    // Files fetched under that limit, on connections of their own whose
    // small receive buffers keep the line itself near the rate.
    HttpClient& limitedDownloadClient() const { return *limitedDownload_; }
    // Sets the budget's rate (bytes per second; 0 lifts it) and the receive
    // buffers of the limited connections opened from now on.
    void setDownloadLimit(double bytesPerSecond) const;
    // Pinned keys and accepted generations, or null when none are kept.
    TrustStore* trustStore() const { return trust_.get(); }
    const TrustSettings& trustSettings() const { return settings_.trust; }
    // What the last signature check of each series accepted.
    VerifiedManifests& verifiedManifests() const { return *verified_; }
    // Generations accepted of series that are not signed, or null when none
    // are kept.
    GenerationStore* generationStore() const { return generations_.get(); }
    // Set once the server (or what stands in front of it) answered a request
    // for several byte ranges with 416 or the whole file: fetches by blocks
    // then ask for one range per request.
    std::atomic<bool>& oneRangePerRequest() const { return oneRangePerRequest_; }
    // What block indexes of every transfer through this engine may take of
    // memory together.
    IndexMemoryBudget& indexMemory() const { return *indexMemory_; }
    // The server's community profile as last read (community.hpp).
    CommunityBoard& community() const { return *community_; }

private:
    EngineSettings settings_;
    std::shared_ptr<HttpClient> metadata_;
    std::shared_ptr<HttpClient> download_;
    std::shared_ptr<HttpClient> limitedDownload_;
    std::shared_ptr<DigestCache> digests_;
    std::shared_ptr<TargetLocks> targetLocks_;
    std::shared_ptr<RateLimiter> downloadLimit_;
    std::shared_ptr<TrustStore> trust_;
    std::unique_ptr<VerifiedManifests> verified_;
    std::shared_ptr<GenerationStore> generations_;
    mutable std::atomic<bool> oneRangePerRequest_{false};
    std::shared_ptr<IndexMemoryBudget> indexMemory_;
    std::unique_ptr<CommunityBoard> community_;
    LedgerStore ledgers_;
};

// The engines of every sync server one Velkar follows, the main one first.
using Engines = std::vector<std::shared_ptr<const Engine>>;

// The engine whose base URL is url (trailing slashes aside), or null.
std::shared_ptr<const Engine> engineOf(const Engines& engines, std::string_view url);

}  // namespace velkar::sync
