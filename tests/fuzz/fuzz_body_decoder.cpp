// A response body as the sync server sends it: the first byte picks the
// Content-Encoding and how the body is cut into chunks, the rest is the body.
// The sink holds the output to a limit, as the metadata reader does; once it
// has refused, nothing more may reach it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "sync/detail/body_decoder.hpp"

using namespace velkar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    using Kind = sync::BodyDecoder::Kind;
    const Kind kinds[] = {Kind::Identity, Kind::Gzip, Kind::Brotli, Kind::Gzip};
    const Kind kind = kinds[data[0] & 3];
    const std::size_t chunk = std::size_t{1} << ((data[0] >> 2) & 15);  // 1 byte .. 32 KiB
    data++;
    size--;

    constexpr std::size_t kLimit = 1 << 20;
    std::size_t out = 0;
    bool refused = false;
    sync::BodyDecoder dec(kind, [&](const char*, std::size_t n) -> util::Status {
        FUZZ_CHECK(!refused, "output passed on after the sink refused it");
        if (n > kLimit - out) {
            refused = true;
            return util::fail("too large");
        }
        out += n;
        return {};
    });
    bool failed = false;
    for (std::size_t at = 0; at < size && !failed; at += chunk) {
        std::size_t n = std::min(chunk, size - at);
        failed = !dec.feed(reinterpret_cast<const char*>(data) + at, n).has_value();
    }
    if (!failed) failed = !dec.finish().has_value();
    FUZZ_CHECK(!refused || failed, "a refused output reported as success");
    FUZZ_CHECK(out <= kLimit, "output above the limit");
    if (kind == Kind::Identity && !failed) FUZZ_CHECK(out == size, "identity body changed size");
    return 0;
}
