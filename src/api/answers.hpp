// The shared answer forms of the API.
#pragma once

#include <string>
#include <string_view>

#include "api/http_types.hpp"
#include "util/json.hpp"

namespace velkar::api {

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// The answer of an unknown path.
inline constexpr std::string_view kNotFoundText = "404 page not found";

// Whether writeJson names the JSON type, or leaves the content type to the
// sniffing rule (text/plain), as some routes answer.
enum class JsonType { Named, Sniffed };

// JSON text plus one line feed.
void writeJson(Response& res, unsigned status, const util::json::value& v, JsonType type = JsonType::Named);

// What went wrong in a handler, by kind; answerError alone turns a kind into
// its HTTP status. The message is the answer's text as the page shows it.
enum class Fault {
    BadInput,    // 400: a request the handler can't act on
    NotFound,    // 404
    Busy,        // 409
    SaveFailed,  // 500: the settings could not be stored
    Upstream,    // 502: the sync server or the engine behind it failed
};
struct ApiError {
    Fault fault;
    std::string message;
    // What went wrong in words a page can act on ("unreachable",
    // "file_not_found", …), sent as the header X-Velkar-Error beside the
    // unchanged text; empty: no header.
    std::string kind = {};
};

// A plain-text answer: the status, text/plain, nosniff and the text exactly
// as given. Every 4xx/5xx text of the server goes out through here.
void writeText(Response& res, unsigned status, std::string_view text);

// Status by fault, text/plain, nosniff, the message plus one line feed, and
// the kind in X-Velkar-Error when there is one.
void answerError(Response& res, const ApiError& e);
// The answer of an unknown path ("404 page not found").
void answerNotFound(Response& res);

// Decodes a request body as one JSON value (first value only); an empty body
// fails. Callers answer 400 "invalid json" on failure.
util::Result<util::json::value> decodeBody(const Request& req);

}  // namespace velkar::api
