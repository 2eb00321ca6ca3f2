/*
 * Decides whether a request may become a WebSocket connection. wsHandler runs its checks in a
 * fixed order, and the first that fails is logged and answered through refuse. A request that
 * passes them all only gets a flag set on the response.
 */
#include "api/ws_handshake.hpp"

#include "api/answers.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velkar::api {
namespace {

// Searches a comma-separated header value, ignoring case and surrounding blanks. "keep-alive,
// Upgrade" is split in two, and the second part matches "upgrade".
bool headerHasToken(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        auto comma = value.find(',');
        std::string_view part = value.substr(0, comma);
        // Without a comma the part was the whole rest, so value becomes empty and the loop ends.
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
        if (util::equalsIgnoreCaseAscii(part, token)) return true;
    }
    return false;
}

void refuse(Response& res, unsigned status, std::string_view reason, std::string_view why) {
    util::logf("ws: upgrade failed: websocket: {}", why);
    writeText(res, status, std::string(reason) + "\nupgrade failed\n");
}

}  // namespace

void wsHandler(Request& req, Response& res, const OriginPolicy& policy) {
    if (req.method != "GET") {
        refuse(res, 405, "Method Not Allowed",
               "the client is not using the websocket protocol: request method is not GET");
        return;
    }
    if (!headerHasToken(req.header("Connection"), "upgrade") || !headerHasToken(req.header("Upgrade"), "websocket")) {
        refuse(res, 400, "Bad Request",
               "the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header");
        return;
    }
    if (req.header("Sec-WebSocket-Version") != "13") {
        refuse(res, 400, "Bad Request", "unsupported version: 13 not found in 'Sec-Websocket-Version' header");
        return;
    }
    // Comes after the protocol checks, so a plain GET gets 400 whatever its origin.
    if (!wsCheckOrigin(req, policy)) {
        refuse(res, 403, "Forbidden", "request origin not allowed by Upgrader.CheckOrigin");
        return;
    }
    // Only presence is checked here, not the form of the key.
    if (req.header("Sec-WebSocket-Key").empty()) {
        refuse(res, 400, "Bad Request", "not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank");
        return;
    }
    res.upgradeToWebSocket = true;
}

}  // namespace velkar::api
