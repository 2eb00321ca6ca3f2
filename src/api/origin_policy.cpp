/*
 * Turns a configured origin list and port into an OriginPolicy and builds request filters from it.
 * The lists are worked out once, and the filters copy what they need, so later changes to the
 * policy object do not reach them. Origins are compared as exact strings, in the lower-case form
 * without default port that browsers send. Listed origins pass for every path; community origins,
 * looked up afresh when needed, are kept off the setup routes. A middleware returns false once it
 * has filled in a final answer itself, and true otherwise.
 */
#include "api/origin_policy.hpp"

#include <algorithm>
#include <cctype>

#include "api/answers.hpp"
#include "build_settings.hpp"
#include "util/text.hpp"

namespace velkar::api {
namespace {

constexpr auto trim = util::trimSpace;
constexpr auto lower = util::toLowerAscii;

void setCommonCors(Response& res, bool expose) {
    res.setHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    res.setHeader("Access-Control-Allow-Headers", "Content-Type, Accept, X-Requested-With, X-Assetto-Root");
    if (expose) res.setHeader("Access-Control-Expose-Headers", "Content-Length, Content-Type");
}

// scheme://host[:port] as a browser sends it, and nothing that could end a
// source expression of a policy header.
bool isPlainOrigin(std::string_view a) {
    auto sep = a.find("://");
    if (sep == std::string_view::npos || originOf(a) != a) return false;
    for (unsigned char c : a.substr(sep + 3))
        if (!std::isalnum(c) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']') return false;
    return true;
}

}  // namespace

std::string originOf(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return {};
    std::string scheme = lower(url.substr(0, sep));
    std::string_view rest = url.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    std::string host(rest), port;
    // A port follows the last ':' unless that colon is inside an IPv6 literal.
    if (auto colon = rest.rfind(':');
        colon != std::string_view::npos && rest.find(']', colon) == std::string_view::npos) {
        host = std::string(rest.substr(0, colon));
        port = std::string(rest.substr(colon + 1));
    }
    if (host.empty()) return {};
    host = lower(host);
    if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
    return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

std::vector<std::string> parseAllowedOrigins(std::string_view text) {
    std::string_view raw = trim(text);
    if (raw.empty()) return {originOf(build::kOnlinePageURL)};
    std::vector<std::string> out;
    while (true) {
        auto comma = raw.find(',');
        // When no comma is left, substr takes the whole rest. Empty items stay in the list ("a,,b"
        // gives three entries) but admit nobody, because isListedOrigin turns an empty origin away
        // first.
        out.emplace_back(trim(raw.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        raw.remove_prefix(comma + 1);
    }
    return out;
}

OriginPolicy makeOriginPolicy(std::vector<std::string> allowed, const std::string& port) {
    OriginPolicy p;
    p.allowed = std::move(allowed);
    std::string suffix = port == "80" ? "" : ":" + port;
    p.own = {"http://localhost" + suffix, "http://127.0.0.1" + suffix};
    for (const char* h : {"localhost", "127.0.0.1", "[::1]"}) {
        p.hosts.push_back(std::string(h) + ":" + port);
        if (port == "80") p.hosts.emplace_back(h);
    }
    // The online page frames the acsm variant; so may a site the admin
    // lists. Only plain origins go in: "*" or anything else would open the
    // settings panel to being framed by any page, or break the header.
    std::vector<std::string> framers = {originOf(build::kOnlinePageURL)};
    for (const auto& a : p.allowed)
        if (isPlainOrigin(a)) framers.push_back(a);
    p.frameAncestors = "frame-ancestors 'self'";
    for (std::size_t i = 0; i < framers.size(); ++i) {
        const auto& f = framers[i];
        // Searches only the entries before i, so the first occurrence is written and later
        // duplicates are skipped.
        if (f.empty() || std::find(framers.begin(), framers.begin() + i, f) != framers.begin() + i) continue;
        p.frameAncestors += " " + f;
    }
    return p;
}

namespace {

bool isListedOrigin(std::string_view origin, const OriginPolicy& p) {
    if (origin.empty()) return false;
    if (std::find(p.own.begin(), p.own.end(), origin) != p.own.end()) return true;
    // A "*" admits any non-empty origin wherever it stands in the list, whereas starList() is true
    // only when it is the sole entry.
    for (const auto& a : p.allowed)
        if (a == "*" || a == origin) return true;
    return false;
}

bool isCommunityOrigin(std::string_view origin, const OriginPolicy& p) {
    // The callback may be unset, and calling an empty std::function throws, hence the test before
    // the call.
    if (origin.empty() || !p.community) return false;
    const auto list = p.community();
    return std::find(list.begin(), list.end(), origin) != list.end();
}

// Routes a community's server manager has no business with: they show the
// player's folders or change the set-up, or drop the server's key.
bool isSetupRoute(std::string_view path) { return path.starts_with("/api/setup/") || path == "/api/trust/reset"; }

}  // namespace

bool isOriginAllowed(std::string_view origin, const OriginPolicy& p) {
    return isListedOrigin(origin, p) || isCommunityOrigin(origin, p);
}

bool isOriginAllowedFor(std::string_view origin, std::string_view path, const OriginPolicy& p) {
    // The listed check comes first, so an origin that is both listed and named by the community
    // keeps its access to the setup routes.
    if (isListedOrigin(origin, p)) return true;
    return !isSetupRoute(path) && isCommunityOrigin(origin, p);
}

bool isAcsmPath(std::string_view path) { return path == "/acsm" || path == "/acsm/" || path == "/acsm.html"; }

Middleware corsMiddleware(OriginPolicy p) {
    return [p = std::move(p)](Request& req, Response& res) {
        std::string origin(req.header("Origin"));
        if (!origin.empty() && isOriginAllowedFor(origin, req.path, p)) {
            // With "*" alone the answer is the same for any origin. Otherwise the caller's origin
            // is echoed, and Vary keeps a cache from handing that answer to a different origin.
            if (p.starList()) {
                res.setHeader("Access-Control-Allow-Origin", "*");
            } else {
                res.setHeader("Access-Control-Allow-Origin", origin);
                res.setHeader("Vary", "Origin");
            }
            setCommonCors(res, true);
        } else if (origin.empty() && p.starList()) {
            res.setHeader("Access-Control-Allow-Origin", "*");
            // A request without Origin passes whatever the list says; the CORS headers are added
            // only when the list is "*" alone.
            setCommonCors(res, false);
        } else if (!origin.empty()) {
            res.status = 403;
            res.body.clear();
            return false;
        }
        // Answers a browser's preflight here, with the headers set above. An OPTIONS request
        // without an Origin ends the same way.
        if (req.method == "OPTIONS") {
            res.status = 204;
            res.body.clear();
            return false;
        }
        return true;
    };
}

bool wsCheckOrigin(const Request& req, const OriginPolicy& p) {
    std::string_view origin = req.header("Origin");
    // Browsers send an Origin with a WebSocket handshake, so an empty one means another kind of
    // client. Unlike the HTTP check, no path is considered, so community origins are admitted.
    if (origin.empty()) return true;
    return isOriginAllowed(origin, p);
}

Handler ownOriginOnly(const OriginPolicy& p, Handler h) {
    return [own = p.own, h = std::move(h)](Request& req, Response& res) {
        // A browser sends its Origin with every POST, also to its own site.
        const std::string_view origin = req.header("Origin");
        // A missing Origin reads as "", which is not among the own origins, so it is refused too.
        if (std::find(own.begin(), own.end(), origin) == own.end())
            return writeText(res, 403, "403 forbidden: only the page itself may do this\n");
        h(req, res);
    };
}

Middleware framingMiddleware(const OriginPolicy& p) {
    return [csp = p.frameAncestors, community = p.community](Request& req, Response& res) {
        std::string policy = csp;
        // The community's origins are fetched per request and only for the acsm paths; other pages
        // keep the fixed policy.
        if (community && isAcsmPath(req.path))
            for (const auto& o : community())
                // Only origins of the profile's form reach here (https, a
                // host name, a port): nothing that could end the directive.
                if ((policy + " ").find(" " + o + " ") == std::string::npos) policy += " " + o;
        res.setHeader("Content-Security-Policy", policy);
        res.setHeader("X-Content-Type-Options", "nosniff");
        return true;
    };
}

Middleware hostCheckMiddleware(OriginPolicy p) {
    return [p = std::move(p)](Request& req, Response& res) {
        // Host names ignore case, so the value is lowered to match the stored lower-case entries.
        // A missing Host becomes "" and is refused.
        std::string host = lower(req.header("Host"));
        if (std::find(p.hosts.begin(), p.hosts.end(), host) != p.hosts.end()) return true;
        writeText(res, 403, "403 forbidden: unknown host\n");
        return false;
    };
}

}  // namespace velkar::api
