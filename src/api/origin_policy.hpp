// Which browser origins may call the API and open /ws, and which Host names
// the loopback server answers.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/router.hpp"

namespace velkar::api {

// The origins the sync server's community profile names (asked anew for
// every request; empty: none).
using CommunityOrigins = std::function<std::vector<std::string>()>;

struct OriginPolicy {
    std::vector<std::string> allowed;  // from parseAllowedOrigins
    std::vector<std::string> own;      // http://localhost[:port], http://127.0.0.1[:port]
    std::vector<std::string> hosts;    // Host header values answered
    std::string frameAncestors;        // who may frame the page: itself, the online page, listed origins
    // The community's server manager: may frame the acsm variant and call
    // the API, but not the setup routes or the trust reset.
    CommunityOrigins community = {};
    bool starList() const { return allowed.size() == 1 && allowed[0] == "*"; }
};

// The text of ALLOW_ORIGINS split at commas and trimmed; empty -> the online
// page's origin.
std::vector<std::string> parseAllowedOrigins(std::string_view text);
OriginPolicy makeOriginPolicy(std::vector<std::string> allowed, const std::string& port);

// Own origins, the allowed list and the community's origins.
bool isOriginAllowed(std::string_view origin, const OriginPolicy& p);
// Whether origin is admitted for this path: a community origin (one that
// only the profile names) is not admitted to the routes that reveal or
// change the set-up (/api/setup/...) or forget the server's key.
bool isOriginAllowedFor(std::string_view origin, std::string_view path, const OriginPolicy& p);
// The acsm variant of the page (/acsm, /acsm/, /acsm.html).
bool isAcsmPath(std::string_view path);
Middleware corsMiddleware(OriginPolicy p);
bool wsCheckOrigin(const Request& req, const OriginPolicy& p);
// The handler for a request sent by the page itself only (its Origin is one
// of the own origins): a request from any other admitted origin, or one
// without an Origin (any local program), gets 403.
Handler ownOriginOnly(const OriginPolicy& p, Handler h);

// Refuses (403) a Host that is not a loopback name with the listening port.
Middleware hostCheckMiddleware(OriginPolicy p);

// Sets on every answer who may frame it (Content-Security-Policy
// frame-ancestors; the acsm variant also by the community's origins) and
// X-Content-Type-Options nosniff.
Middleware framingMiddleware(const OriginPolicy& p);

// The RFC 6454 origin of an absolute URL ("" when it has none).
std::string originOf(std::string_view url);

}  // namespace velkar::api
