// Every endpoint's request body, sent by an admitted page with a correct
// header: the first byte picks the route, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "server_harness.hpp"

namespace {

// The order matters to saved inputs: with ten routes, a first byte of 13 picks index 3, the
// download, and adding or moving an entry sends old inputs elsewhere.
constexpr std::string_view kRoutes[] = {
    "/api/setup/validate", "/api/setup/reset", "/api/analyse/s1",   "/api/download/s1?parallel=3", "/api/autosync",
    "/api/autostart",      "/api/language",    "/api/setup/browse", "/api/autosync/options",       "/api/trust/reset",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto& srv = velkar::fuzz::server();
    std::string_view route = kRoutes[data[0] % std::size(kRoutes)];
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    // Content-Length is taken from the body itself, so line breaks or NULs in it can't upset the
    // framing; a one-byte input sends an empty body.
    std::string req = "POST " + std::string(route) + " HTTP/1.1\r\nHost: " + srv.host + "\r\nOrigin: " + srv.origin +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n";
    req += body;
    std::string out = velkar::fuzz::exchange(req);
    // An empty answer fails here too.
    FUZZ_CHECK(out.starts_with("HTTP/1.1 "), "no answer to " + std::string(route) + ": " + out.substr(0, 200));
    // Only status 500 counts as a broken route; a body turned down with a 4xx status passes.
    FUZZ_CHECK(!out.starts_with("HTTP/1.1 500"), "a body broke " + std::string(route) + ": " + out.substr(0, 300));
    return 0;
}
