// The /ws route: checks the handshake and asks the server to upgrade.
#pragma once

#include "api/origin_policy.hpp"

namespace velkar::api {

// Sets res.upgradeToWebSocket for a valid handshake from an admitted origin;
// otherwise answers 405/400/403 with "upgrade failed".
void wsHandler(Request& req, Response& res, const OriginPolicy& policy);

}  // namespace velkar::api
