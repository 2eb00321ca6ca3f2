/*
 * Finds the handler for a request by comparing path segments, after mounted sub-routers have had
 * their turn. Registration fills the lists, and matching only reads them, in the order they were
 * filled. A path that no route takes ends at the fallback, if one is set. Middleware and the
 * redirect to a clean path are separate steps that the caller runs before match().
 */
#include "api/router.hpp"

#include <optional>

#include "util/path.hpp"
#include "util/url.hpp"

namespace velkar::api {
namespace {

// Always yields at least one segment, and a trailing slash adds an empty one: "/a/b" gives "a" and
// "b", "/a/" gives "a" and "", "/" gives just "". The views point into the caller's text and must
// not outlive it.
std::vector<std::string_view> splitSegments(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (true) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// Lexical clean of an absolute '/' path; a trailing slash is kept.
std::string cleanPath(std::string_view p) {
    std::string out = util::cleanSlashPath(p.starts_with('/') ? std::string(p) : "/" + std::string(p));
    if (out != "/" && p.size() > 1 && p.back() == '/') out.push_back('/');
    return out;
}

}  // namespace

void Router::use(Middleware mw) { middleware_.push_back(std::move(mw)); }

void Router::handle(std::string method, std::string pattern, Handler h, RunOn where, std::uint64_t bodyLimit) {
    Route r{std::move(method), {}, std::move(h), where, bodyLimit};
    for (auto seg : splitSegments(pattern)) r.segments.emplace_back(seg);
    routes_.push_back(std::move(r));
}

// Only the routes and mounts of `sub` take part in matching; its own middleware and fallback are
// not consulted.
void Router::mount(std::string prefix, Router sub) {
    mounts_.emplace_back(std::move(prefix), std::make_shared<Router>(std::move(sub)));
}

void Router::fallback(Handler h, RunOn where) {
    fallback_ = std::move(h);
    fallbackWhere_ = where;
}

const Router::Route* Router::find(const std::string& method, std::string_view path,
                                  std::map<std::string, std::string>& params) const {
    for (const auto& [prefix, sub] : mounts_) {
        // The prefix must end at a segment border: "/api" takes "/api" and "/api/x", but not
        // "/apix".
        if (path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/')) {
            // A mount without a fitting route doesn't end the search; later mounts and this
            // router's own routes still get their chance.
            if (const Route* r = sub->find(method, path.substr(prefix.size()), params)) return r;
        }
    }
    auto segs = splitSegments(path);
    // The first fit wins, so a literal route must be registered before a variable one that would
    // also take its path.
    for (const auto& r : routes_) {
        if (!r.method.empty() && r.method != method) continue;
        if (r.segments.size() != segs.size()) continue;
        // Collected apart, so a route that fails halfway leaves nothing in params.
        std::map<std::string, std::string> vars;
        bool ok = true;
        for (std::size_t i = 0; i < segs.size() && ok; ++i) {
            const auto& want = r.segments[i];
            if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
                if (segs[i].empty())
                    ok = false;
                else
                    vars[want.substr(1, want.size() - 2)] = std::string(segs[i]);
            } else {
                ok = want == segs[i];
            }
        }
        if (ok) {
            for (auto& [k, v] : vars) params[k] = std::move(v);
            return &r;
        }
    }
    return nullptr;
}

Router::Match Router::match(Request& req) const {
    // The match points into this router, which must stay alive and unchanged while the handler is
    // in use.
    if (const Route* r = find(req.method, req.path, req.params)) return {&r->handler, r->where, r->bodyLimit};
    if (fallback_) return {&fallback_, fallbackWhere_};
    return {};
}

bool Router::runMiddleware(Request& req, Response& res) const {
    for (const auto& mw : middleware_)
        if (!mw(req, res)) return false;
    return true;
}

std::optional<std::string> Router::cleanRedirect(const std::string& rawPath, const std::string& rawQuery) {
    auto decoded = util::unescapePath(rawPath);
    std::string_view path = decoded ? std::string_view(*decoded) : std::string_view(rawPath);
    std::string cleaned = cleanPath(path);
    // Compared in decoded form, so escapes alone cause no redirect. "/a//b%20c" decodes to "/a//b
    // c", cleans to "/a/b c" and goes out as "/a/b%20c".
    if (cleaned == path) return std::nullopt;
    // Re-escaped, so the Location is a valid path again and holds no byte
    // that was decoded from the request.
    std::string loc = util::escapePath(cleaned);
    if (!rawQuery.empty()) loc += "?" + rawQuery;
    return loc;
}

}  // namespace velkar::api
