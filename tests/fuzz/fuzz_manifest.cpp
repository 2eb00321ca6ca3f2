// A manifest body from the sync server, in any shape: read into entries, each
// entry's path put through the rules that keep writes inside the
// installation, and the entries sent back the way the page returns them for
// a download (JSON out, read strictly in again).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "protocol/file_info.hpp"
#include "protocol/manifest.hpp"
#include "util/json.hpp"

using namespace velkar;

namespace {

constexpr std::string_view kRoot = "/games/ac";

bool hasDotDotSegment(std::string_view p) {
    std::size_t start = 0;
    while (start <= p.size()) {
        std::size_t end = p.find('/', start);
        if (end == std::string_view::npos) end = p.size();
        if (p.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto entries = protocol::readManifest(body, "http://127.0.0.1/file_list/s.json");
    if (!entries) return 0;

    util::json::array list;
    for (const auto& e : *entries) {
        if (auto p = e.Abs(kRoot)) {
            FUZZ_CHECK(p->starts_with(std::string(kRoot) + "/"), "entry leaves the root: " + *p);
            FUZZ_CHECK(!hasDotDotSegment(*p), "entry path keeps '..': " + *p);
            FUZZ_CHECK(p->find('\0') == std::string::npos, "entry path holds NUL");
        }
        list.push_back(protocol::toJson(e));
    }

    // The page posts the analysis' entries back unchanged: they must read back.
    auto text = util::toJson(util::json::value(std::move(list)));
    auto parsed = util::parseWhole(text);
    FUZZ_CHECK(parsed.has_value(), "written entries are no JSON: " + text);
    auto back = protocol::fileInfoListFromJson(*parsed);
    FUZZ_CHECK(back.has_value(), "written entries don't read back: " + text);
    FUZZ_CHECK(back->size() == entries->size(), "entry count changed on the way back");
    for (std::size_t i = 0; i < back->size(); ++i) {
        const auto& a = (*entries)[i];
        const auto& b = (*back)[i];
        FUZZ_CHECK(a.RelativePath == b.RelativePath && a.Size == b.Size && a.Hash == b.Hash,
                   "entry changed on the way back: " + a.RelativePath);
    }
    return 0;
}
