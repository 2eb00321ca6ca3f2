// The sync server's series list: any JSON, names collected from it, and each
// name made into the manifest address, where it must stay one path segment.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "protocol/layout.hpp"
#include "sync/client.hpp"
#include "util/json.hpp"
#include "util/url.hpp"

using namespace velkar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto v = util::parseWhole(body);
    if (!v) return 0;
    constexpr std::string_view kBase = "http://127.0.0.1:9";
    const std::string prefix = std::string(kBase) + "/file_list/";
    for (const auto& name : sync::collectSeriesNames(*v)) {
        std::string url = protocol::layout::manifestURL(kBase, name);
        FUZZ_CHECK(url.starts_with(prefix) && url.ends_with(".json"), "manifest address: " + url);
        std::string_view segment = std::string_view(url).substr(prefix.size(), url.size() - prefix.size() - 5);
        for (unsigned char c : segment)
            FUZZ_CHECK(c > 0x20 && c < 0x7f && c != '/' && c != '?' && c != '#' && c != '\\',
                       "series name escapes its segment: " + url);
        auto back = util::unescapePath(segment);
        FUZZ_CHECK(back && *back == name, "series name does not survive its escape: " + url);
    }
    return 0;
}
