// WebSocket frames from a page on /ws, after a valid handshake: whatever the
// frames hold, the session ends cleanly when the client goes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& srv = velkar::fuzz::server();
    const std::string handshake = "GET /ws HTTP/1.1\r\nHost: " + srv.host + "\r\nOrigin: " + srv.origin +
                                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    (void)velkar::fuzz::exchange(std::string_view(reinterpret_cast<const char*>(data), size), handshake);
    return 0;
}
