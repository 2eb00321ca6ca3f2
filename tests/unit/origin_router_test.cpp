/*
 * Checks which origins may call the API or frame the page, and which handler a request reaches.
 * The tests build Request and Response objects by hand and call the middlewares, the origin checks
 * and the router directly, so no server or socket is involved. An origin test first turns a list
 * of allowed origins and the page's own port into a policy, then wraps that policy in a middleware
 * or asks it directly. Outcomes are read from the return value, the status and the headers left in
 * the response. The online page's origin is taken from the parser's default list, not spelt out.
 */
#include <gtest/gtest.h>

#include "api/origin_policy.hpp"
#include "api/router.hpp"

using namespace velkar::api;

namespace {

// What one pass through the CORS middleware left behind. ran is the middleware's return value:
// true lets the request go on to its handler, false means the response is already final, as for a
// refusal (403) or a preflight (204).
struct Headers {
    std::string allowOrigin, vary, methods, expose;
    unsigned status = 0;
    bool ran = false;
};

// A null allowEnv is read like an empty variable. An empty origin sends no Origin header at all,
// which the policy treats differently from an origin it does not know.
Headers corsFor(const char* allowEnv, const std::string& origin, const std::string& method = "GET") {
    auto mw = corsMiddleware(makeOriginPolicy(parseAllowedOrigins(allowEnv ? allowEnv : ""), "8787"));
    Request req;
    req.method = method;
    if (!origin.empty()) req.headers.emplace_back("Origin", origin);
    Response res;
    Headers h;
    h.ran = mw(req, res);
    h.status = res.status;
    // Copied into strings of their own, since res ends with this function.
    h.allowOrigin = std::string(res.header("Access-Control-Allow-Origin"));
    h.vary = std::string(res.header("Vary"));
    h.methods = std::string(res.header("Access-Control-Allow-Methods"));
    h.expose = std::string(res.header("Access-Control-Expose-Headers"));
    return h;
}

}  // namespace

TEST(OriginPolicy, ParseAllowedOrigins) {
    // Blanks around an entry go, but the empty entry between two commas and the trailing slash
    // stay, so this text gives four entries.
    EXPECT_EQ(parseAllowedOrigins(" https://a.example , * ,, https://b.example/ "),
              (std::vector<std::string>{"https://a.example", "*", "", "https://b.example/"}));
    // A blank value still gives one entry. The other tests rely on the same for "" when they call
    // front() on the result.
    EXPECT_EQ(parseAllowedOrigins("   ").size(), 1u);
    // The host is put in lower case, the path and query go, and 443 is dropped because it is the
    // default port of https. A port such as 8080 on http stays.
    EXPECT_EQ(originOf("https://Velkar.example:443/page?x"), "https://velkar.example");
    EXPECT_EQ(originOf("http://h:8080/"), "http://h:8080");
}

TEST(OriginPolicy, CorsTable) {
    const std::string own = "http://localhost:8787";
    // One request and what it must leave. An empty allow or vary means the header is absent, and
    // expose only says whether an expose header is there, not what it holds.
    struct Case {
        const char* env;
        std::string origin;
        std::string method;
        bool ran;
        unsigned status;
        std::string allow;
        std::string vary;
        bool expose;
    };
    const std::string defaultOrigin = parseAllowedOrigins("").front();
    for (const auto& c : std::vector<Case>{
             // unset: own and online origins echoed, others refused
             {nullptr, own, "POST", true, 200, own, "Origin", true},
             {nullptr, "http://127.0.0.1:8787", "GET", true, 200, "http://127.0.0.1:8787", "Origin", true},
             {nullptr, defaultOrigin, "GET", true, 200, defaultOrigin, "Origin", true},
             {nullptr, "http://evil.example", "GET", false, 403, "", "", false},
             {nullptr, "http://localhost:8788", "GET", false, 403, "", "", false},
             {nullptr, "", "GET", true, 200, "", "", false},
             // one other site: it and the page pass, the online page does not
             {"https://club.example", "https://club.example", "GET", true, 200, "https://club.example", "Origin", true},
             {"https://club.example", own, "GET", true, 200, own, "Origin", true},
             {"https://club.example", defaultOrigin, "GET", false, 403, "", "", false},
             // the star list answers *, with no expose header when there is no Origin
             {"*", "", "GET", true, 200, "*", "", false},
             {"*", "http://any.example", "GET", true, 200, "*", "", true},
             // a star among others admits but echoes
             {"https://a.example , *", "http://b.example", "GET", true, 200, "http://b.example", "Origin", true},
             // a trailing slash never matches
             {"https://a.example/", "https://a.example", "GET", false, 403, "", "", false},
             // preflight
             {nullptr, own, "OPTIONS", false, 204, own, "Origin", true},
             {nullptr, "", "OPTIONS", false, 204, "", "", false},
         }) {
        auto h = corsFor(c.env, c.origin, c.method);
        // A null env cannot be made into a string, so it is shown as "unset".
        std::string label = std::string(c.env ? c.env : "unset") + " / " + c.origin + " / " + c.method;
        EXPECT_EQ(h.ran, c.ran) << label;
        // No handler runs here, so 200 is simply the status of a request that was let through.
        EXPECT_EQ(h.status, c.status) << label;
        EXPECT_EQ(h.allowOrigin, c.allow) << label;
        EXPECT_EQ(h.vary, c.vary) << label;
        EXPECT_EQ(!h.expose.empty(), c.expose) << label;
        // The methods are compared only where an origin was allowed; the other rows make no claim
        // about that header.
        if (!c.allow.empty()) {
            EXPECT_EQ(h.methods, "GET, POST, OPTIONS") << label;
        }
    }
}

// Who may frame the page: itself and the online page always, plus the plain
// origins the admin lists; a star or a malformed entry adds nothing.
TEST(OriginPolicy, FramingHeaders) {
    const std::string online = parseAllowedOrigins("").front();
    struct Case {
        std::vector<std::string> allowed;
        std::string want;
    } cases[] = {
        {{online}, "frame-ancestors 'self' " + online},
        {{"https://club.example", "*", "", "https://a.example/", "https://x.example; script-src *", online},
         "frame-ancestors 'self' " + online + " https://club.example"},
        {{"*"}, "frame-ancestors 'self' " + online},
    };
    for (const auto& c : cases) {
        auto mw = framingMiddleware(makeOriginPolicy(c.allowed, "8787"));
        Request req;
        Response res;
        // Framing does not turn a request away; it adds its headers and lets the request go on.
        EXPECT_TRUE(mw(req, res));
        EXPECT_EQ(res.header("Content-Security-Policy"), c.want);
        EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    }
}

// The community profile's origins: they frame the acsm variant only, and
// call every route but those of the set-up and the trust reset; a changed
// profile takes effect at the next request.
TEST(OriginPolicy, CommunityOriginsFrameTheAcsmVariantAndCallTheApiButNotTheSetup) {
    const std::string online = parseAllowedOrigins("").front();
    // The port is part of an origin, so the second entry is needed for 8443 to be admitted.
    std::vector<std::string> profile = {"https://acsm.example.org", "https://acsm.example.org:8443"};
    OriginPolicy p = makeOriginPolicy({online}, "8787");
    // The callback reads profile by reference, and copies of p share it. Clearing the vector
    // further down therefore changes the answers without building a new policy, and profile has to
    // outlive p.
    p.community = [&profile] { return profile; };

    auto csp = [&](const std::string& path) {
        Request req;
        req.path = path;
        Response res;
        framingMiddleware(p)(req, res);
        return std::string(res.header("Content-Security-Policy"));
    };
    const std::string framed = "frame-ancestors 'self' " + online + " https://acsm.example.org https://acsm.example.org:8443";
    // All three spellings lead to the variant. The path is compared as a whole, which is why
    // /acsm.html/x in the next loop gets the ordinary header.
    for (const char* path : {"/acsm", "/acsm/", "/acsm.html"}) EXPECT_EQ(csp(path), framed) << path;
    for (const char* path : {"/", "/index.html", "/api/trust", "/acsm.html/x"})
        EXPECT_EQ(csp(path), "frame-ancestors 'self' " + online) << path;

    // Folds the outcome into one string: the echoed origin if the request may go on, otherwise the
    // status, as in "refused 403".
    auto cors = [&](const std::string& origin, const std::string& path) {
        Request req;
        req.method = "POST";
        req.path = path;
        req.headers.emplace_back("Origin", origin);
        Response res;
        const bool ran = corsMiddleware(p)(req, res);
        return ran ? std::string(res.header("Access-Control-Allow-Origin")) : "refused " + std::to_string(res.status);
    };
    const std::string club = "https://acsm.example.org";
    EXPECT_EQ(cors(club, "/api/analyse/GT3"), club);
    EXPECT_EQ(cors(club, "/api/list_projects"), club);
    // On the same paths the page itself and the online page still pass, so the refusal depends on
    // the community origin and not on the route alone.
    for (const char* path : {"/api/setup/reset", "/api/setup/browse", "/api/setup/current", "/api/trust/reset"}) {
        EXPECT_EQ(cors(club, path), "refused 403") << path;
        EXPECT_EQ(cors("http://localhost:8787", path), "http://localhost:8787") << path;
        EXPECT_EQ(cors(online, path), online) << path;
    }
    EXPECT_EQ(cors("https://evil.example", "/api/analyse/GT3"), "refused 403");
    // This origin begins with the club's whole origin, so comparing only the beginning would let
    // it in.
    EXPECT_EQ(cors("https://acsm.example.org.evil.example", "/api/analyse/GT3"), "refused 403");

    // The WebSocket check follows the same live profile: the club passes now and is refused once
    // the profile is empty.
    Request ws;
    ws.headers.emplace_back("Origin", club);
    EXPECT_TRUE(wsCheckOrigin(ws, p));
    profile.clear();  // the profile went away (or was refused)
    EXPECT_FALSE(wsCheckOrigin(ws, p));
    EXPECT_EQ(cors(club, "/api/analyse/GT3"), "refused 403");
    EXPECT_EQ(csp("/acsm"), "frame-ancestors 'self' " + online);
}

TEST(OriginPolicy, Port80OwnOriginsHaveNoPort) {
    // With an empty list only the own origins are left. Browsers omit port 80 from an http origin,
    // so the own origin is spelt without it, and the spelling with :80 does not match.
    auto p = makeOriginPolicy({}, "80");
    EXPECT_TRUE(isOriginAllowed("http://localhost", p));
    EXPECT_FALSE(isOriginAllowed("http://localhost:80", p));
    // An empty origin is not an allowed one, although the CORS middleware lets a request without
    // an Origin header pass.
    EXPECT_FALSE(isOriginAllowed("", p));
}

TEST(Router, MatchingAndFallThrough) {
    Router api;
    // The handlers write here by reference, so it must outlive both routers.
    std::string hit;
    api.handle("GET", "/setup/current", [&](Request&, Response&) { hit = "current"; });
    api.handle("POST", "/analyse/{series}", [&](Request& r, Response&) { hit = "analyse:" + r.params["series"]; });
    Router root;
    // Routes keep the paths they were given in api and answer below the prefix: /setup/current
    // becomes /api/setup/current. They are added before the move, as api is given away here.
    root.mount("/api", std::move(api));
    root.handle("GET", "/acsm", [&](Request&, Response&) { hit = "acsm"; });
    root.fallback([&](Request&, Response&) { hit = "files"; });

    struct Case {
        std::string method, path, want;
    };
    for (const auto& c : std::vector<Case>{
             {"GET", "/api/setup/current", "current"},
             {"POST", "/api/setup/current", "files"},        // wrong method falls through
             {"GET", "/api/setup/current/", "files"},        // exact path only
             {"POST", "/api/analyse/GT 3", "analyse:GT 3"},  // decoded segment
             {"POST", "/api/analyse/a/b", "files"},          // one segment only
             {"POST", "/api/analyse/", "files"},
             {"GET", "/acsm", "acsm"},
             {"GET", "/acsm/x", "files"},
             {"GET", "/apix/setup/current", "files"},
         }) {
        Request req;
        req.method = c.method;
        req.path = c.path;
        // Cleared so that a row cannot pass on the handler name left by the row before.
        hit.clear();
        auto m = root.match(req);
        // Stops the test here if nothing matched, because the handler is dereferenced below. With
        // a fallback set, even an unknown path has one.
        ASSERT_TRUE(m.handler) << c.path;
        Response res;
        (*m.handler)(req, res);
        EXPECT_EQ(hit, c.want) << c.method << " " << c.path;
    }
}

// No value means the path is already clean and needs no redirect; a trailing slash alone is no
// reason for one. "/a/./b/" with q=1 loses the dot, keeps its last slash and gets the query back:
// "/a/b/?q=1". Climbing stops at the root, and %20 stays encoded. "//x" must become "/x", since a
// browser reads a leading double slash as a host name.
TEST(Router, CleanRedirects) {
    struct Case {
        std::string path, query;
        std::optional<std::string> want;
    };
    for (const auto& c : std::vector<Case>{
             {"/", "", std::nullopt},
             {"/acsm/", "", std::nullopt},
             {"//x", "", "/x"},
             {"/a/../b", "", "/b"},
             {"/a/./b/", "q=1", "/a/b/?q=1"},
             {"/../..", "", "/"},
             {"/a%20b//c", "", "/a%20b/c"},
         }) {
        EXPECT_EQ(Router::cleanRedirect(c.path, c.query), c.want) << c.path;
    }
}

// Only the page itself: not the online page the default list admits, not an
// origin ALLOW_ORIGINS names (a star included), not a program that sends no
// Origin at all.
TEST(OriginPolicy, OwnOriginOnlyRoutes) {
    const std::string online = parseAllowedOrigins("").front();
    struct Case {
        const char* env;
        std::string origin;
        bool ran;
    } cases[] = {
        {"", "http://localhost:8787", true},
        {"", "http://127.0.0.1:8787", true},
        {"", online, false},
        {"", "", false},
        {"https://a.example", "https://a.example", false},
        {"*", "https://b.example", false},
        {"*", "", false},
        {"", "http://localhost:8788", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.env) + " / " + c.origin);
        bool ran = false;
        // The wrapper decides before the inner handler is called: on a refusal ran stays false and
        // the 403 comes from the wrapper.
        auto h = ownOriginOnly(makeOriginPolicy(parseAllowedOrigins(c.env), "8787"),
                               [&](Request&, Response& res) {
                                   ran = true;
                                   res.status = 200;
                               });
        Request req;
        req.method = "POST";
        // Without an Origin header the CORS middleware would let this request through; here it
        // must end in 403.
        if (!c.origin.empty()) req.headers.emplace_back("Origin", c.origin);
        Response res;
        h(req, res);
        EXPECT_EQ(ran, c.ran);
        EXPECT_EQ(res.status, c.ran ? 200u : 403u);
    }
}
