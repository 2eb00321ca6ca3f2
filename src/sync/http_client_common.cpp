// The part of the HTTP client that every implementation shares.
#include <cctype>
#include <string>
#include <utility>

#include "sync/http_client.hpp"
#include "sync/detail/redirect.hpp"

namespace velkar::sync {

// Does the string work of the HTTP client without any I/O: it builds the Range value, words a
// status code, and judges and resolves redirects. The functions keep no state between calls, so
// their results depend on the arguments alone. For a redirect, isFollowedRedirect picks the
// status, resolveReference makes the target absolute and checkRedirect rules on the parsed
// endpoints. Only resolveReference leans on the file's private helpers.
std::string rangeHeaderValue(const RangeRequest& range) {
    if (range.ifRange.find_first_of("\r\n") != std::string::npos) return {};
    // Without spans the range is open-ended, so from = 0 gives "bytes=0-"; once spans are given,
    // from is ignored.
    if (range.spans.empty()) return range.from < 0 ? std::string() : "bytes=" + std::to_string(range.from) + "-";
    std::string v = "bytes=";
    for (const auto& [first, last] : range.spans) {
        // One bad span rejects the whole request, since a shortened list would ask for something
        // other than what the caller expects. A single byte is valid: {5, 5} gives "5-5".
        if (first < 0 || last < first) return {};
        // "bytes=" is 6 characters long, so a longer string means a span is already there: {0,9}
        // and {20,29} give "bytes=0-9,20-29".
        if (v.size() > 6) v += ',';
        v += std::to_string(first) + "-" + std::to_string(last);
    }
    return v;
}

std::string standardStatusText(long code) {
    static const std::pair<long, const char*> texts[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Request Entity Too Large"},
        {414, "Request URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Requested Range Not Satisfiable"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
    };
    for (const auto& [c, t] : texts)
        if (c == code) return std::to_string(code) + " " + t;
    // An unlisted code still gives a non-empty text, such as "299 status code 299".
    return std::to_string(code) + " status code " + std::to_string(code);
}

namespace detail {

util::Status checkRedirect(const Endpoint& server, const Endpoint& from, const Endpoint& to, std::string_view toURL) {
    // Must come before the two acceptances below: after a hop to https, even a return to the
    // original http server is refused.
    if (from.scheme == "https" && to.scheme != "https")
        return util::fail("redirect from https to " + to.scheme + " refused: " + std::string(toURL));
    // Any host and port will do here; only a target that is not https has to match the server.
    if (to.scheme == "https") return {};
    if (to.scheme == server.scheme && to.host == server.host && to.port == server.port) return {};
    return util::fail("redirect to " + std::string(toURL) +
                      " refused: only the sync server itself or an https address is followed");
}

// 300 and 304 are left out although they are 3xx codes: neither orders an automatic move to
// another address.
bool isFollowedRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

namespace {

// RFC 3986 5.2.4.
std::string removeDotSegments(std::string_view in) {
    // Segments move from in to out together with their leading slash. "/a/b/../c" fills out with
    // "/a/b", ".." cuts it back to "/a", and "/c" makes it "/a/c".
    std::string out;
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {
            // Removes two of the three characters, so the second slash stays to start the next
            // segment.
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../") || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            auto slash = out.rfind('/');
            // With nothing left to drop, out stays empty, so ".." cannot climb above the root:
            // "/../x" becomes "/x".
            out.resize(slash == std::string::npos ? 0 : slash);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // The search starts at 1 to pass over the segment's own leading slash; from 0 it would
            // find that slash, take nothing and loop for ever.
            auto next = in.find('/', 1);
            out.append(in.substr(0, next));
            in = next == std::string_view::npos ? std::string_view() : in.substr(next);
        }
    }
    return out;
}

// A colon counts only if everything before it fits a scheme name: "a/b:c" is a relative path
// because of the slash, while "a:b" is absolute.
bool hasScheme(std::string_view ref) {
    auto colon = ref.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(ref[0])))
        return false;
    for (char c : ref.substr(0, colon))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

}  // namespace

std::string resolveReference(std::string_view base, std::string_view ref) {
    ref = ref.substr(0, ref.find('#'));  // a fragment is never sent
    base = base.substr(0, base.find('#'));
    // An absolute reference is returned without dot removal or any use of base.
    if (hasScheme(ref)) return std::string(ref);
    // base has to be an absolute URL, as whatever precedes its first colon is taken for the
    // scheme.
    const auto colon = base.find(':');
    const std::string_view scheme = base.substr(0, colon);
    std::string_view rest = base.substr(colon + 1);
    std::string_view authority;
    if (rest.starts_with("//")) {
        auto end = rest.find_first_of("/?", 2);
        authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    const auto q = rest.find('?');
    const std::string_view basePath = rest.substr(0, q);
    const std::string_view baseQuery = q == std::string_view::npos ? std::string_view() : rest.substr(q);
    const std::string prefix = std::string(scheme) + ":" + std::string(authority);
    if (ref.starts_with("//")) return std::string(scheme) + ":" + std::string(ref);
    // An empty reference, or one that was only a fragment, means the base itself, query included;
    // a reference with only a query replaces just that query.
    if (ref.empty()) return prefix + std::string(basePath) + std::string(baseQuery);
    if (ref.front() == '?') return prefix + std::string(basePath) + std::string(ref);
    // The query is split off before merging, so that slashes and dots inside it are not treated as
    // path segments.
    const auto rq = ref.find('?');
    const std::string_view refPath = ref.substr(0, rq);
    const std::string_view refQuery = rq == std::string_view::npos ? std::string_view() : ref.substr(rq);
    std::string merged;
    // refPath has at least one character here, since empty references and those starting with '?'
    // have already returned.
    if (refPath.front() == '/') {
        merged = refPath;
    } else if (!authority.empty() && basePath.empty()) {
        merged = "/" + std::string(refPath);
    } else {
        // The reference replaces what follows the base path's last slash: "/files/v1/list" with
        // "../x" merges to "/files/v1/../x", which the dot removal turns into "/files/x".
        auto slash = basePath.rfind('/');
        merged =
            std::string(basePath.substr(0, slash == std::string_view::npos ? 0 : slash + 1)) + std::string(refPath);
    }
    return prefix + removeDotSegments(merged) + std::string(refQuery);
}

}  // namespace detail

}  // namespace velkar::sync
