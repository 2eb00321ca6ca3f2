#include "sync/community.hpp"

#include "sync/client.hpp"
#include "sync/engine.hpp"
#include "sync/statement.hpp"
#include "sync/trust.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velkar::sync {

std::optional<CommunityProfile> CommunityBoard::current() const {
    std::lock_guard lk(mu_);
    return profile_;
}

std::vector<std::string> CommunityBoard::origins() const {
    std::lock_guard lk(mu_);
    return profile_ ? profile_->origins : std::vector<std::string>{};
}

void CommunityBoard::set(std::optional<CommunityProfile> profile) {
    std::lock_guard lk(mu_);
    profile_ = std::move(profile);
    if (profile_) problem_.clear();
}

bool CommunityBoard::noteProblem(const std::string& problem) {
    std::lock_guard lk(mu_);
    if (problem_ == problem) return false;
    problem_ = problem;
    return true;
}

std::string communityProfileURL(std::string_view baseURL) {
    return std::string(baseURL) + "/" + std::string(kCommunityProfilePath);
}

util::Result<std::optional<CommunityProfile>> refreshCommunityProfile(const util::Context& ctx,
                                                                      const Engine& engine) {
    CommunityBoard& board = engine.community();
    const std::string url = communityProfileURL(engine.baseURL());
    auto refuse = [&](const std::string& why) -> util::Result<std::optional<CommunityProfile>> {
        board.set(std::nullopt);
        if (board.noteProblem(why))
            util::logf("Warnung: Community-Profil {} übergangen: {}", url, util::escapeControls(why));
        return util::fail(why);
    };
    auto body = fetchSmallFile(ctx, engine, url, kMaxCommunityProfileBytes);
    // A server out of reach keeps the profile last read; the series list
    // tells the player about the server.
    if (!body) return std::unexpected(body.error());
    if (!*body) {
        board.set(std::nullopt);
        return std::optional<CommunityProfile>();
    }
    auto profile = parseCommunityProfile(**body);
    if (!profile) return refuse(profile.error().text());
    auto signedOk = checkCommunityProfile(ctx, engine, url, **body);
    if (!signedOk) {
        if (signedOk.error().isContextEnd()) return std::unexpected(signedOk.error());
        return refuse(signedOk.error().text());
    }
    board.set(*profile);
    return std::optional<CommunityProfile>(std::move(*profile));
}

}  // namespace velkar::sync
