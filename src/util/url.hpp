// Percent-encoding of one URL path segment and decoding of escapes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkar::util {

// Keeps ASCII letters, digits and - _ . ~ $ & + : = @; every other byte
// becomes %XX with upper-case hex digits.
std::string escapePathSegment(std::string_view s);
// A decoded '/'-separated path escaped segment by segment; the slashes stay.
std::string escapePath(std::string_view path);

// Decodes %XX escapes ('+' stays '+'). nullopt when a '%' is not followed by
// two hex digits.
std::optional<std::string> unescapePath(std::string_view s);

// Decodes a query component ('+' is a blank). nullopt on a bad escape.
std::optional<std::string> unescapeQuery(std::string_view s);

// The host (with its port, when it has one) of an absolute URL: what a
// player reads as a server's name; the text itself when it has no "://".
std::string hostOfURL(std::string_view url);

}  // namespace velkar::util
