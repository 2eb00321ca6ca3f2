// The shared answer forms of the API.
#pragma once

#include <string_view>

#include "api/http_types.hpp"
#include "util/json.hpp"

namespace velkar::api {

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// JSON text plus one line feed. withType=false leaves the content type to the
// sniffing rule (text/plain), as some routes answer.
void writeJson(Response& res, unsigned status, const util::json::value& v, bool withType = true);
// Status, text/plain, nosniff, message plus one line feed.
void writeTextError(Response& res, unsigned status, std::string_view message);

// Decodes a request body as one JSON value (first value only); an empty body
// fails. Callers answer 400 "invalid json" on failure.
util::Result<util::json::value> decodeBody(const Request& req);

}  // namespace velkar::api
