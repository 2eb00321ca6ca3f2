// Raw bytes from a local client, as the loopback server reads them: request
// line and header (router, clean path, Host and Origin policy, body limits
// per route), bodies and pipelined requests. Whatever arrives, the server
// answers with HTTP or closes, and never hangs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "server_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The seeds name the server as 127.0.0.1:PORT; the real port is put in.
    std::string in(reinterpret_cast<const char*>(data), size);
    const auto& srv = velkar::fuzz::server();
    for (std::size_t at = in.find("PORT"); at != std::string::npos; at = in.find("PORT", at))
        in.replace(at, 4, srv.port);
    std::string out = velkar::fuzz::exchange(in);
    FUZZ_CHECK(out.empty() || out.starts_with("HTTP/1.1 "), "an answer that is no HTTP: " + out.substr(0, 200));
    return 0;
}
