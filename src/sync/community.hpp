// The community profile of the engine's sync server (protocol/community_profile.hpp):
// read with the series list, checked against the server's pinned key, and
// kept for the page and the origin policy.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/community_profile.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace velkar::sync {

class Engine;

// The profile last read from the server; shared by every task.
class CommunityBoard {
public:
    std::optional<protocol::CommunityProfile> current() const;
    // The current profile's origins (none without a profile).
    std::vector<std::string> origins() const;
    void set(std::optional<protocol::CommunityProfile> profile);
    // Remembers the last problem; true when it differs from the one before,
    // so that a profile that stays refused is logged once.
    bool noteProblem(const std::string& problem);

private:
    mutable std::mutex mu_;
    std::optional<protocol::CommunityProfile> profile_;
    std::string problem_;
};

// Fetches the profile and its statement, checks them and puts the outcome on
// the engine's board: the profile, or none when the server publishes none
// (404). A profile that breaks the bounds, or that the server's pinned key
// did not sign, is refused: the board is cleared, the error says why and is
// logged once. A server that can't be reached, or that serves a signed
// profile older than the newest accepted (an error of kind Stale, logged
// once), leaves the board as it was.
util::Result<std::optional<protocol::CommunityProfile>> refreshCommunityProfile(const util::Context& ctx,
                                                                                const Engine& engine);

}  // namespace velkar::sync
