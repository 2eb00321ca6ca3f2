// Where the sync server's HTTP clients may follow a redirect. Shared by the
// curl and the WinHTTP client; in a header of its own for the tests.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace velkar::sync::detail {

// Scheme and host in lower case, port with the scheme's default filled in.
struct Endpoint {
    std::string scheme;
    std::string host;
    int port = 0;
};

// How many redirects one request follows.
inline constexpr int kMaxRedirects = 10;

// A redirect from `from` to `to` (the URL in toURL) during a request to the
// sync server `server`: allowed to the server itself (same scheme, host and
// port) or to any https address, never from https to http. Anything else
// would let the server send the player's machine to other hosts or local
// services and install their answer as a file.
util::Status checkRedirect(const Endpoint& server, const Endpoint& from, const Endpoint& to, std::string_view toURL);

// The statuses that are followed when they name a Location.
bool isFollowedRedirect(long status);

// A Location value resolved against the URL it came with (RFC 3986 5.2).
std::string resolveReference(std::string_view base, std::string_view ref);

}  // namespace velkar::sync::detail
