// Request and response as the router and handlers see them: plain data, no
// network types. The server fills a Request and writes the Response back.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.hpp"

namespace velkar::api {

struct Request {
    std::string method;                                        // "GET", "POST", ...
    std::string target;                                        // as sent: path and query
    std::string path;                                          // decoded path, without query
    std::string rawQuery;                                      // after '?', undecoded
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;
    std::map<std::string, std::string> params;  // path variables, percent-decoded
    // Ends when the client disconnects or the server shuts down.
    util::Context ctx = util::Context::background();

    // First value of a header (case-insensitive name); "" when absent.
    std::string_view header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
    // First value of a query parameter, decoded; "" when absent.
    std::string query(std::string_view name) const;
};

struct Response {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Set by the /ws handler: the server performs the WebSocket upgrade.
    bool upgradeToWebSocket = false;

    // Replaces any earlier value of the same name.
    void setHeader(std::string_view name, std::string value);
    std::string_view header(std::string_view name) const;
};

}  // namespace velkar::api
