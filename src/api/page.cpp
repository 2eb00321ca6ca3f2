#include "api/page.hpp"

#include <cstdint>
#include <cstdio>

#include "api/answers.hpp"
#include "util/url.hpp"

namespace velkar::api {
namespace {

void notFoundText(Response& res) { answerNotFound(res); }

// A segment that starts with a dot names nothing the page serves: such
// files are never embedded, and ".gz/" holds the compressed twins.
bool hiddenPath(std::string_view rel) {
    for (std::size_t at = 0; at <= rel.size();) {
        auto end = rel.find('/', at);
        if (end == std::string_view::npos) end = rel.size();
        if (end > at && rel[at] == '.') return true;
        at = end + 1;
    }
    return false;
}

// The validator of one representation: FNV-1a over its bytes. The files
// are built in, so it changes only with a new build that changed them.
std::string entityTag(std::string_view bytes) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char tag[48];
    std::snprintf(tag, sizeof tag, "\"%016llx-%llx\"", static_cast<unsigned long long>(h),
                  static_cast<unsigned long long>(bytes.size()));
    return tag;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// True when If-None-Match names the tag (or is "*"); weak tags compare by
// their opaque part, as the weak comparison of a GET asks.
bool tagMatches(std::string_view header, std::string_view tag) {
    while (!header.empty()) {
        auto comma = header.find(',');
        std::string_view item = trim(header.substr(0, comma));
        if (item == "*") return true;
        if (item.starts_with("W/")) item.remove_prefix(2);
        if (item == tag) return true;
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    return false;
}

void addVary(Response& res, std::string_view field) {
    std::string vary(res.header("Vary"));
    res.setHeader("Vary", vary.empty() ? std::string(field) : vary + ", " + std::string(field));
}

// Sends one embedded file: its gzip twin when the client takes gzip, a
// validator and a rule that has the browser check back before reusing it
// (the paths carry no version, so a new build must be seen at once), and 304
// when the browser's copy is current.
void sendFile(const util::FileTree& web, std::string_view rel, std::string_view data, std::string contentType,
              Request& req, Response& res) {
    std::string_view body = data;
    bool gzip = false;
    if (auto twin = web.read(".gz/" + std::string(rel)); twin && acceptsGzip(req.header("Accept-Encoding"))) {
        body = *twin;
        gzip = true;
    }
    const std::string tag = entityTag(body);
    res.setHeader("ETag", tag);
    res.setHeader("Cache-Control", "no-cache");
    if (web.read(".gz/" + std::string(rel))) addVary(res, "Accept-Encoding");
    if (tagMatches(req.header("If-None-Match"), tag)) {
        res.status = 304;
        return;
    }
    res.status = 200;
    res.setHeader("Content-Type", std::move(contentType));
    if (gzip) res.setHeader("Content-Encoding", "gzip");
    res.body.assign(body);
}

}  // namespace

bool acceptsGzip(std::string_view acceptEncoding) {
    bool star = false;
    while (!acceptEncoding.empty()) {
        auto comma = acceptEncoding.find(',');
        std::string_view item = trim(acceptEncoding.substr(0, comma));
        std::string_view coding = trim(item.substr(0, item.find(';')));
        bool refused = false;
        if (auto semi = item.find(';'); semi != std::string_view::npos) {
            std::string params = lower(item.substr(semi + 1));
            std::string_view p = params;
            if (auto q = p.find("q="); q != std::string_view::npos) {
                std::string_view v = trim(p.substr(q + 2));
                v = v.substr(0, v.find(';'));
                // q=0, 0.0, 0.00, 0.000: not acceptable.
                refused = !v.empty() && v.find_first_not_of("0.") == std::string_view::npos;
            }
        }
        const std::string name = lower(coding);
        if (name == "gzip" || name == "x-gzip") return !refused;
        if (name == "*") star = !refused;
        if (comma == std::string_view::npos) break;
        acceptEncoding.remove_prefix(comma + 1);
    }
    return star;
}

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
        if (hiddenPath(rel)) {
            notFoundText(res);
            return;
        }
        bool wantsDir = rel.empty() || rel.back() == '/';
        if (!wantsDir) {
            if (auto data = web.read(rel)) {
                sendFile(web, rel, *data, std::string(contentTypeFor(rel)), req, res);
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
            sendFile(web, rel + "index.html", *data, "text/html; charset=utf-8", req, res);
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
