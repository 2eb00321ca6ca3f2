// A community profile as a sync server hands it out. Whatever the reader
// accepts keeps its bounds (the origins end up in a policy header and in the
// origin check, the name in the page), writes back to a text that reads as
// the same profile, and that text is a fixed point of reading and writing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "protocol/community_profile.hpp"

using namespace velkar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto p = protocol::parseCommunityProfile(text);
    if (!p) return 0;
    FUZZ_CHECK(p->name.size() <= protocol::kMaxCommunityNameBytes, "name past its bound");
    for (unsigned char c : p->name) FUZZ_CHECK(c >= 0x20 && c != 0x7f, "control character in the name");
    FUZZ_CHECK(p->website.empty() || p->website.starts_with("https://"), "website is no https address");
    FUZZ_CHECK(p->origins.size() <= protocol::kMaxCommunityOrigins, "too many origins");
    for (const auto& o : p->origins) {
        FUZZ_CHECK(protocol::isCommunityOrigin(o), "origin of another form: " + o);
        for (unsigned char c : o)
            FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' || c == '/',
                       "origin could end a policy directive: " + o);
    }
    const std::string written = protocol::encodeCommunityProfile(*p);
    auto back = protocol::parseCommunityProfile(written);
    FUZZ_CHECK(back && *back == *p, "written profile reads back as another");
    FUZZ_CHECK(protocol::encodeCommunityProfile(*back) == written, "written text is no fixed point");
    return 0;
}
