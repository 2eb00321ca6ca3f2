// Finding and fetching a new Velkar: a release statement (protocol/statement.hpp)
// is taken only when the release key signed it and it names this platform,
// the chosen channel and a newer version; its file only when it has the
// statement's size and digest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/signature.hpp"
#include "protocol/statement.hpp"
#include "sync/engine.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace velkar::update {

// The running program and where it looks for releases.
struct UpdateSource {
    std::string currentVersion;           // this build's version
    std::string platform;                 // "windows-x64", "linux-x64"
    platform::P256PublicKey releaseKey{};  // the public half of the key releases are signed with
    // Feed base URLs in the order asked: a community's mirror, then the build's feed.
    std::vector<std::string> feeds;
};

// What a check asks for: the newest release of a channel, or one version by
// name (which may be older than the running one: the player asked for it).
struct UpdateRequest {
    std::string channel = "stable";  // "stable" or "beta"; beta also takes stable releases
    std::string version = {};        // "" for the newest
};

struct Release {
    protocol::ReleaseStatement statement;
    std::string feedURL;  // the feed that served it; its file is fetched there
};

// Checks one statement's text against the source and the request. The error
// says in a sentence why it was refused.
util::Result<protocol::ReleaseStatement> checkReleaseStatement(std::string_view text, const UpdateSource& source,
                                                               const UpdateRequest& request);

// Asks the feeds in order and takes the first one that answers with a
// release the checks accept; nullopt when a feed answered and none is newer
// than the running version. A feed that can't be reached, or that serves a
// refused statement, or none newer (a mirror that lags), is passed over for
// the next; when none answered, the error names what each said (of kind
// Untrusted when one was refused). A beta request also looks at the stable
// channel and takes the newer. A statement of an older version counts as
// nothing newer; note (when given) then says so.
util::Result<std::optional<Release>> findRelease(const util::Context& ctx, const sync::Engine& engine,
                                                 const UpdateSource& source, const UpdateRequest& request,
                                                 std::string* note = nullptr);

// Fetches the release's file into folder as the downloader fetches a
// series' file: through "<file>.part", continued after an interruption, and
// installed only with the statement's size and digest (a longer body is cut
// off and refused). Earlier releases' files in folder are removed once it
// is verified. Returns the file's path.
util::Result<std::string> downloadRelease(const util::Context& ctx, const sync::Engine& engine, const Release& release,
                                          const std::string& folder);

// Whether the file at path still has the release's size and digest (checked
// again right before it is run).
util::Status verifyReleaseFile(const std::string& path, const protocol::ReleaseStatement& release);

}  // namespace velkar::update
