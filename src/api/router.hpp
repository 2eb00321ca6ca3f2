// Path routing with exact paths, one-segment {variables}, sub-trees under a
// prefix, method matching with fall-through to a catch-all, and middleware.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/http_types.hpp"

namespace velkar::api {

using Handler = std::function<void(Request&, Response&)>;
// Returns false when it has answered and the handler must not run.
using Middleware = std::function<bool(Request&, Response&)>;

// Where a handler runs: Inline on the network thread (quick work only), or on
// a worker thread (anything that waits: disk scans, the sync server, dialogs).
enum class RunOn { Inline, Worker };

// The request body a route reads unless it names another limit: enough for
// any settings or setup request. A larger one is refused (413) unread.
inline constexpr std::uint64_t kDefaultBodyLimit = 8 * 1024;

class Router {
public:
    void use(Middleware mw);
    // method "" matches every method. bodyLimit: the largest request body
    // the route reads.
    void handle(std::string method, std::string pattern, Handler h, RunOn where = RunOn::Inline,
                std::uint64_t bodyLimit = kDefaultBodyLimit);
    // Routes of `sub` are matched against the rest of the path below prefix.
    void mount(std::string prefix, Router sub);
    void fallback(Handler h, RunOn where = RunOn::Inline);

    struct Match {
        const Handler* handler = nullptr;
        RunOn where = RunOn::Inline;
        std::uint64_t bodyLimit = kDefaultBodyLimit;
    };
    // Finds the handler and fills req.params; needs the method and path only,
    // so it runs before the body is read. Unclean paths are not routed: see
    // cleanRedirect().
    Match match(Request& req) const;

    // Runs the middleware chain; false when a middleware answered. It sees
    // the request's header only: the body is read after it has let it pass.
    bool runMiddleware(Request& req, Response& res) const;

    // When the path is not in clean form, the 301 target (cleaned path plus query).
    static std::optional<std::string> cleanRedirect(const std::string& rawPath, const std::string& rawQuery);

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;  // "{name}" for a variable
        Handler handler;
        RunOn where;
        std::uint64_t bodyLimit;
    };
    std::vector<Middleware> middleware_;
    std::vector<Route> routes_;
    std::vector<std::pair<std::string, std::shared_ptr<Router>>> mounts_;
    Handler fallback_;
    RunOn fallbackWhere_ = RunOn::Inline;

    const Route* find(const std::string& method, std::string_view rawPath,
                      std::map<std::string, std::string>& params) const;
};

}  // namespace velkar::api
