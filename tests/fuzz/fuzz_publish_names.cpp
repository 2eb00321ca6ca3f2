// Names of a source tree as the publisher checks them: each path element for
// whether a player's Windows installation can hold it, and the paths together
// for letter-case collisions. Input: '\n'-separated '/'-paths.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "names.hpp"

using namespace velkar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    // A tree holds each path once.
    std::vector<std::string> paths;
    std::set<std::string_view> seen;
    for (std::size_t start = 0; start <= in.size();) {
        std::size_t end = in.find('\n', start);
        if (end == std::string_view::npos) end = in.size();
        std::string_view path = in.substr(start, end - start);
        if (seen.insert(path).second) paths.emplace_back(path);
        for (std::size_t s = 0; s <= path.size();) {
            std::size_t e = path.find('/', s);
            if (e == std::string_view::npos) e = path.size();
            std::string_view name = path.substr(s, e - s);
            if (!publish::unpublishableName(name)) {
                for (unsigned char c : name) FUZZ_CHECK(c >= 0x20 && c != 0x7f, "control byte let through");
                FUZZ_CHECK(name.find_first_of("<>:\"\\|?*") == std::string_view::npos, "reserved byte let through");
            }
            s = e + 1;
        }
        start = end + 1;
    }
    for (const auto& [a, b] : publish::caseCollisions(paths)) FUZZ_CHECK(a != b, "a path collides with itself");
    return 0;
}
