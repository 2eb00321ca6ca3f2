/*
 * Looks up headers and query parameters and sets response headers. Header names match without
 * regard to ASCII case, and the first match in the vector wins. The returned views point into the
 * stored headers, so changing those can leave a view dangling.
 */
#include "api/http_types.hpp"

#include "util/text.hpp"
#include "util/url.hpp"

namespace velkar::api {
namespace {
constexpr auto iequals = util::equalsIgnoreCaseAscii;
}  // namespace

std::string_view Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return {};
}

// Tells an absent header from one with an empty value; header() returns an empty view for both.
bool Request::hasHeader(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return true;
    return false;
}

// Splits before decoding, so an escaped separator stays in its value: in a=1%262&b, a yields 1&2
// and b yields an empty string.
std::string Request::query(std::string_view name) const {
    std::string_view q = rawQuery;
    while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view part = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        auto eq = part.find('=');
        auto key = util::unescapeQuery(part.substr(0, eq));
        if (!key || *key != name) continue;
        if (eq == std::string_view::npos) return {};
        auto val = util::unescapeQuery(part.substr(eq + 1));
        return val ? *val : std::string();
    }
    return {};
}

void Response::setHeader(std::string_view name, std::string value) {
    for (auto& [k, v] : headers) {
        // Rewrites the entry in place, keeping its position and the spelling of its name.
        if (iequals(k, name)) {
            v = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::string(name), std::move(value));
}

std::string_view Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return {};
}

}  // namespace velkar::api
