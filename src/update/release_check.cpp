/*
 * Finds a signed release on the configured feeds, downloads it and checks the file. findRelease
 * asks the feeds in order and stops at the first with an acceptable release; the statements it
 * fetches go through checkReleaseStatement before they are compared. The Release it returns
 * carries the statement and its feed on to downloadRelease, which fetches the file and has
 * verifyReleaseFile hold it to the statement's size and digest. The functions share no state, and
 * an error of kind Untrusted sets refused content apart from a feed that failed or had nothing
 * suitable.
 */
#include "update/release_check.hpp"

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/sha256.hpp"
#include "protocol/file_info.hpp"
#include "protocol/release_feed.hpp"
#include "sync/client.hpp"
#include "sync/download.hpp"
#include "util/fs_error.hpp"
#include "util/hex.hpp"
#include "util/text.hpp"

namespace velkar::update {
namespace {

// Links the message that checkReleaseStatement writes to the search in askFeed, which tells an
// older release from a real error by this text. Both must go on using the constant.
constexpr std::string_view kOlder = " is older than the running ";

// The Untrusted kind matters more than the wording: askFeed and findRelease decide by it.
util::Error refused(const std::string& why) {
    return util::Error("Signaturprüfung fehlgeschlagen: " + why, util::ErrorKind::Untrusted);
}

// The statement at url, checked; nullopt when the feed has none (404) or it
// is not newer than the running version (older is told in `older`).
util::Result<std::optional<protocol::ReleaseStatement>> askFeed(const util::Context& ctx, const sync::Engine& engine,
                                                                const std::string& url, const UpdateSource& source,
                                                                const UpdateRequest& request, std::string& older) {
    auto text = sync::fetchStatement(ctx, engine, url);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::optional<protocol::ReleaseStatement>();
    auto st = checkReleaseStatement(**text, source, request);
    if (!st) {
        // An older release is no fault of the feed: there is just nothing newer.
        if (st.error().kind() != util::ErrorKind::Untrusted && st.error().text().find(kOlder) != std::string::npos) {
            older = st.error().text();
            return std::optional<protocol::ReleaseStatement>();
        }
        return std::unexpected(st.error());
    }
    return std::optional<protocol::ReleaseStatement>(std::move(*st));
}

}  // namespace

// The signature comes before the other checks, so platform, channel and version are judged only on
// signed text. A request for a version by name returns before the channel and downgrade checks, so
// an older release can be had that way.
util::Result<protocol::ReleaseStatement> checkReleaseStatement(std::string_view text, const UpdateSource& source,
                                                               const UpdateRequest& request) {
    auto parsed = protocol::parseReleaseStatement(text);
    if (!parsed) return std::unexpected(refused("the release statement is unreadable: " + parsed.error().text()));
    const protocol::ReleaseStatement& r = parsed->statement;
    // The signature is verified with the key from source, not with the one the statement names,
    // which only has to match it.
    if (r.key != source.releaseKey || !platform::verifyP256(source.releaseKey, parsed->signedPart, parsed->signature))
        return std::unexpected(refused("the release statement is not signed with Velkar's release key (key " +
                                       protocol::keyId(r.key) + ")"));
    if (r.platform != source.platform)
        return util::fail(fmt::format("the release {} is for {}, not for {}", r.version, r.platform, source.platform));
    if (!request.version.empty()) {
        if (r.version != request.version)
            return util::fail(fmt::format("the feed names version {}, not the {} asked for", r.version,
                                          request.version));
        return parsed->statement;
    }
    // A beta request takes stable releases too, but a stable request takes no beta.
    if (r.channel != request.channel && !(request.channel == "beta" && r.channel == "stable"))
        return util::fail(fmt::format("the release {} is on the {} channel, not on {}", r.version, r.channel,
                                      request.channel));
    // An equal version passes here: when 1.4.0 runs, 1.3.9 is turned down but 1.4.0 is returned,
    // and findRelease then drops it as no update.
    if (protocol::compareVersions(r.version, source.currentVersion) < 0)
        return util::fail(fmt::format("the release {}{}{} (no downgrade unless that version is asked for by name)",
                                      r.version, kOlder, source.currentVersion));
    return parsed->statement;
}

util::Result<std::optional<Release>> findRelease(const util::Context& ctx, const sync::Engine& engine,
                                                 const UpdateSource& source, const UpdateRequest& request,
                                                 std::string* note) {
    std::vector<std::string> channels;
    if (request.version.empty()) {
        channels.push_back(request.channel);
        if (request.channel == "beta") channels.push_back("stable");
    }
    std::string problems;
    bool anyRefused = false;
    bool upToDate = false;
    for (const std::string& feed : source.feeds) {
        std::optional<Release> best;
        bool answered = false;
        std::string problem;
        auto ask = [&](const std::string& url) {
            std::string older;
            auto r = askFeed(ctx, engine, url, source, request, older);
            if (!older.empty() && note) *note = older;
            if (!r) {
                if (r.error().kind() == util::ErrorKind::Untrusted) anyRefused = true;
                problem += (problem.empty() ? "" : "; ") + r.error().text();
                return;
            }
            answered = true;
            // Only a strictly higher version replaces best, so when beta and stable both offer
            // 1.5.0, the one asked first, beta, stays.
            if (*r && (!best || protocol::compareVersions((*r)->version, best->statement.version) > 0))
                best = Release{std::move(**r), feed};
        };
        if (!request.version.empty())
            ask(protocol::release_feed::versionStatementURL(feed, request.version, source.platform));
        for (const auto& channel : channels)
            ask(protocol::release_feed::channelStatementURL(feed, channel, source.platform));
        // Looked at before problem, so that a cancelled search returns the context's error and not
        // a list of feeds that failed because of it.
        if (auto e = ctx.err()) return std::unexpected(*e);
        if (!problem.empty()) {
            problems += (problems.empty() ? "" : "; ") + feed + ": " + problem;
            continue;  // the next feed may serve what this one did not
        }
        if (!answered) continue;
        if (!best) {
            if (!request.version.empty())
                problems += (problems.empty() ? "" : "; ") + feed + ": version " + request.version + " is not published";
            else
                upToDate = true;
            continue;  // a mirror that lags: the next feed may have it
        }
        // The running version itself is no update.
        if (request.version.empty() && protocol::compareVersions(best->statement.version, source.currentVersion) <= 0) {
            upToDate = true;
            continue;
        }
        return best;
    }
    // One feed that answered with nothing newer outweighs the problems of others. Without one, the
    // collected problems become the error, and a single refused statement makes that error
    // Untrusted.
    if (upToDate) return std::optional<Release>();
    if (problems.empty()) return util::fail("no release feed is configured");
    return util::fail(util::Error(problems, anyRefused ? util::ErrorKind::Untrusted : util::ErrorKind::Generic));
}

util::Result<std::string> downloadRelease(const util::Context& ctx, const sync::Engine& engine, const Release& release,
                                          const std::string& folder) {
    if (auto st = platform::makeFolders(folder, 0700); !st) return std::unexpected(st.error());
    protocol::FileInfo entry;
    entry.RelativePath = release.statement.file;
    entry.Size = static_cast<std::int64_t>(release.statement.size);
    entry.MTime = static_cast<double>(release.statement.published);
    entry.Hash = release.statement.sha256;
    sync::FetchOptions opt;
    opt.url = protocol::release_feed::fileURL(release.feedURL, release.statement.file);
    // Held to the digest like a signed series: another content is never installed.
    opt.signedSeries = true;
    if (auto st = sync::fetchFile(ctx, engine, entry, folder, opt); !st) return std::unexpected(st.error());
    const std::string path = *entry.Abs(folder);
    // Reads the finished file back from the disk; when the check fails, the file is not left for a
    // later step to pick up, as far as it can be removed.
    if (auto st = verifyReleaseFile(path, release.statement); !st) {
        (void)platform::removeFile(path);
        return std::unexpected(st.error());
    }
    // Earlier releases fetched here are of no further use: the folder holds
    // the newest one (and the parts of its download) only.
    if (auto names = platform::folderEntryNames(folder))
        for (const auto& name : *names)
            if (!name.starts_with(release.statement.file)) (void)platform::removeFile(folder + "/" + name);
    return path;
}

util::Status verifyReleaseFile(const std::string& path, const protocol::ReleaseStatement& release) {
    auto f = platform::File::open(path, platform::File::Mode::ReadRegular);
    if (!f) return util::fail(util::fsError("open", path, f.error()));
    platform::Sha256 h;
    std::uint64_t total = 0;
    // Read in pieces of up to 1 MiB, so the memory used doesn't depend on the file's size.
    std::string buf(1 << 20, '\0');
    while (true) {
        auto n = f->read(buf.data(), buf.size());
        if (!n) return util::fail(util::fsError("read", path, n.error()));
        if (*n == 0) break;
        total += *n;
        // Stops at the first piece beyond the promised size instead of reading on. The error below
        // then gives the bytes read so far: for a size of 100, a first read of 1048576 bytes ends
        // the loop and is the number reported.
        if (total > release.size) break;
        h.update(buf.data(), *n);
    }
    if (total != release.size)
        return std::unexpected(refused(fmt::format("{} holds {} bytes, the release statement says {}", release.file,
                                                   total, release.size)));
    const auto d = h.finish();
    // The digest is compared as text, so the statement must give it in lower-case hex.
    if (util::hexLower(d.data(), d.size()) != release.sha256)
        return std::unexpected(refused(release.file + " does not have the digest the release statement names"));
    return {};
}

}  // namespace velkar::update
