/*
 * Keeps the community profile of the engine's server up to date on a board shared between tasks. A
 * refresh fetches the profile, parses it, has its signature checked and only then puts it on the
 * board, so readers never see an unchecked one. Each board method takes the mutex for itself and
 * hands out copies, so no caller works on shared data without the lock.
 */
#include "sync/community.hpp"

#include "protocol/layout.hpp"
#include "sync/client.hpp"
#include "sync/engine.hpp"
#include "sync/trust.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velkar::sync {

std::optional<protocol::CommunityProfile> CommunityBoard::current() const {
    std::lock_guard lk(mu_);
    return profile_;
}

std::vector<std::string> CommunityBoard::origins() const {
    std::lock_guard lk(mu_);
    return profile_ ? profile_->origins : std::vector<std::string>{};
}

void CommunityBoard::set(std::optional<protocol::CommunityProfile> profile) {
    std::lock_guard lk(mu_);
    profile_ = std::move(profile);
    // Only an accepted profile forgets the last problem. Clearing it for nullopt as well would
    // make refuse() log the same reason at every refresh, since it empties the board just before
    // noteProblem().
    if (profile_) problem_.clear();
}

bool CommunityBoard::noteProblem(const std::string& problem) {
    std::lock_guard lk(mu_);
    if (problem_ == problem) return false;
    problem_ = problem;
    return true;
}

util::Result<std::optional<protocol::CommunityProfile>> refreshCommunityProfile(const util::Context& ctx,
                                                                                const Engine& engine) {
    CommunityBoard& board = engine.community();
    const std::string url = protocol::layout::communityProfileURL(engine.baseURL());
    auto refuse = [&](const std::string& why) -> util::Result<std::optional<protocol::CommunityProfile>> {
        board.set(std::nullopt);
        if (board.noteProblem(why))
            util::logf("Warnung: Community-Profil {} übergangen: {}", url, util::escapeControls(why));
        return util::fail(why);
    };
    auto body = fetchSmallFile(ctx, engine, url, protocol::kMaxCommunityProfileBytes);
    // A server out of reach keeps the profile last read; the series list
    // tells the player about the server.
    if (!body) return std::unexpected(body.error());
    if (!*body) {
        board.set(std::nullopt);
        return std::optional<protocol::CommunityProfile>();
    }
    auto profile = protocol::parseCommunityProfile(**body);
    if (!profile) return refuse(profile.error().text());
    // The check gets the bytes as fetched, not the parsed profile, because a signature covers
    // exact bytes.
    auto signedOk = checkCommunityProfile(ctx, engine, **body);
    if (!signedOk) {
        // A cancelled check says nothing about the profile, so the board is left alone.
        if (signedOk.error().isContextEnd()) return std::unexpected(signedOk.error());
        // An older profile served again: the one accepted before stays.
        if (signedOk.error().kind() == util::ErrorKind::Stale) {
            if (board.noteProblem(signedOk.error().text()))
                util::logf("Warnung: Community-Profil {} übergangen: {}", url, signedOk.error().text());
            return std::unexpected(signedOk.error());
        }
        return refuse(signedOk.error().text());
    }
    // The board gets a copy first; moving the profile out before this would store an emptied one.
    board.set(*profile);
    return std::optional<protocol::CommunityProfile>(std::move(*profile));
}

}  // namespace velkar::sync
