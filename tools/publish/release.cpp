/*
 * Turns one installer file and its options into a signed statement and puts both into a feed
 * folder. The statement is filled in, signed and parsed back before the first write, so an error
 * up to there leaves the feed untouched. The channel's statement is written last, with the same
 * text as the version's.
 */
#include "release.hpp"

#include "platform/files.hpp"
#include "platform/sha256.hpp"
#include "protocol/release_feed.hpp"
#include "signing.hpp"

namespace velkar::publish {
namespace {

// Cuts after the last slash: "out/app-1.4.0.deb" gives "app-1.4.0.deb"; a path without a slash
// comes back whole.
std::string baseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

util::Status writeInFeed(const std::string& feed, const std::string& rel, std::string_view bytes) {
    const std::string path = feed + "/" + rel;
    if (auto st = platform::makeFolders(platform::parentFolder(path)); !st) return st;
    return platform::replaceFile(path, bytes, {.syncBeforeRename = true});
}

}  // namespace

util::Result<protocol::ReleaseStatement> publishRelease(const ReleaseOptions& opt) {
    protocol::ReleaseStatement r;
    r.version = opt.version;
    r.platform = opt.platform;
    r.channel = opt.channel;
    r.file = baseName(opt.file);
    r.notes = opt.notes;
    r.published = opt.published;
    if (!protocol::isReleaseVersion(r.version))
        return util::fail("--version: \"" + r.version + "\" is no version (numbers and dots, e.g. 1.4.0 or 1.5.0-beta.1)");
    if (r.channel != "stable" && r.channel != "beta") return util::fail("--channel: stable or beta");
    if (!protocol::isReleaseFileName(r.file))
        return util::fail(r.file + ": a release's file name holds only letters, digits, '.', '_', '-' and '+'");
    auto key = SigningKey::load(opt.keyFile);
    if (!key) return std::unexpected(key.error());
    r.key = key->publicKey();
    // Size, digest and the feed's copy all come from this one read, so they agree even if the
    // source file changes meanwhile.
    auto bytes = platform::readWholeFile(opt.file);
    if (!bytes) return std::unexpected(bytes.error());
    r.size = bytes->size();
    r.sha256 = platform::sha256Hex(*bytes);
    // Checked the way Velkar reads it, so a wrong field fails here, not on players' machines.
    const std::string unsignedPart = protocol::unsignedText(r);
    auto sig = key->sign(unsignedPart);
    if (!sig) return std::unexpected(sig.error());
    const std::string text = unsignedPart + protocol::signatureLine(*sig);
    if (auto check = protocol::parseReleaseStatement(text); !check) return std::unexpected(check.error());

    namespace feed = protocol::release_feed;
    if (auto st = writeInFeed(opt.feed, feed::filePath(r.file), *bytes); !st) return std::unexpected(st.error());
    if (auto st = writeInFeed(opt.feed, feed::versionStatementPath(r.version, r.platform), text); !st)
        return std::unexpected(st.error());
    const std::string channelPath = feed::channelStatementPath(r.channel, r.platform);
    // An old channel statement that can't be read or parsed counts as none and is replaced. With
    // 1.5.0 in the channel, publishing 1.4.1 ends here with success, its file and version
    // statement already written; publishing 1.5.0 again replaces the channel's statement.
    if (auto old = platform::readWholeFile(opt.feed + "/" + channelPath, protocol::kMaxStatementBytes))
        if (auto p = protocol::parseReleaseStatement(*old);
            p && protocol::compareVersions(p->statement.version, r.version) > 0)
            return r;
    if (auto st = writeInFeed(opt.feed, channelPath, text); !st) return std::unexpected(st.error());
    return r;
}

}  // namespace velkar::publish
