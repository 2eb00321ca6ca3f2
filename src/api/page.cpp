#include "api/page.hpp"

#include "api/answers.hpp"
#include "util/url.hpp"

namespace velkar::api {
namespace {

void notFoundText(Response& res) { answerNotFound(res); }

}  // namespace

std::string_view contentTypeFor(std::string_view path) {
    auto dot = path.rfind('.');
    if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos)
        return "application/octet-stream";
    std::string ext(path.substr(dot + 1));
    for (auto& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    static const std::pair<const char*, const char*> table[] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"txt", "text/plain; charset=utf-8"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"map", "application/json"},
    };
    for (const auto& [e, t] : table)
        if (ext == e) return t;
    return "application/octet-stream";
}

Handler staticFileHandler(const util::FileTree& web) {
    return [&web](Request& req, Response& res) {
        const std::string& path = req.path;
        // Locations are built from the escaped path: a decoded byte (a line
        // break, say) must never reach a header.
        if (path.ends_with("/index.html")) {
            res.status = 301;
            res.setHeader("Location",
                          util::escapePath(path.substr(0, path.size() - std::string_view("index.html").size())));
            return;
        }
        std::string rel = path.substr(1);
        bool wantsDir = rel.empty() || rel.back() == '/';
        if (!wantsDir) {
            if (auto data = web.read(rel)) {
                res.status = 200;
                res.setHeader("Content-Type", std::string(contentTypeFor(rel)));
                res.body.assign(*data);
                return;
            }
            if (web.isDir(rel)) {
                res.status = 301;
                std::string last = path.substr(path.rfind('/') + 1);
                res.setHeader("Location", util::escapePathSegment(last) + "/");
                return;
            }
            notFoundText(res);
            return;
        }
        // A folder: its index.html, never a listing.
        if (auto data = web.read(rel + "index.html")) {
            res.status = 200;
            res.setHeader("Content-Type", "text/html; charset=utf-8");
            res.body.assign(*data);
            return;
        }
        notFoundText(res);
    };
}

Handler serveIndexWithPage(const util::FileTree& web) {
    return [&web](Request& req, Response& res) {
        auto data = web.read("index.html");
        if (!data) {
            notFoundText(res);
            return;
        }
        std::string page(*data);
        const std::string& p = req.path;
        if (p == "/acsm" || p == "/acsm/" || p.ends_with("acsm.html")) {
            if (auto at = page.find("<html"); at != std::string::npos) page.replace(at, 5, "<html data-page=\"acsm\"");
        }
        res.status = 200;
        res.setHeader("Content-Type", "text/html; charset=utf-8");
        res.body = std::move(page);
    };
}

}  // namespace velkar::api
