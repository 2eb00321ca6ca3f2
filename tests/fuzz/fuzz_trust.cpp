// trust.json as a damaged disk, another program or an older version may have
// left it. A file that can't be read whole is refused, never written over,
// and set aside when forgotten. Of a readable one, adding one server's pin
// and forgetting it again must keep every other server's entry exactly as it
// was read, and what is written must read back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "scratch.hpp"
#include "protocol/statement.hpp"
#include "sync/trust.hpp"
#include "util/json.hpp"
#include "util/url.hpp"

using namespace velkar;

namespace {

bool same(const sync::TrustedServer& a, const sync::TrustedServer& b) {
    return a.key == b.key && a.pinnedBy == b.pinnedBy && a.configuredKey == b.configuredKey &&
           a.generations == b.generations;
}

constexpr const char* kServer = "https://fuzz.invalid";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = fuzz::scratchDir() + "/trust.json";
    std::string_view text(reinterpret_cast<const char*>(data), size);
    fuzz::writeScratch(path, text);

    // The servers the file names, as the store reads them before any change.
    std::vector<std::string> names;
    // The store reads a file that starts with a byte order mark as well.
    std::string_view body = text;
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    if (auto v = util::parseWhole(body); v && v->is_object())
        if (auto* servers = util::findMember(v->as_object(), "servers"); servers && servers->is_object())
            for (const auto& [url, entry] : servers->as_object()) names.emplace_back(url);

    sync::TrustStore store(path);
    sync::TrustedServer mine;
    mine.key = std::string("04") + std::string(128, 'a');
    mine.pinnedBy = "first-use";
    if (!store.find(kServer)) {
        FUZZ_CHECK(!store.put(kServer, mine).has_value(), "a pin was put into a file that can't be read");
        FUZZ_CHECK(fuzz::readScratch(path) == text, "a file that can't be read was written over");
        FUZZ_CHECK(store.forget(kServer).has_value(), "forgetting a file that can't be read failed");
        FUZZ_CHECK(fuzz::readScratch(path + ".unreadable") == text, "the damaged file was not kept aside");
        auto fresh = store.find(kServer);
        FUZZ_CHECK(fresh && !*fresh, "after forgetting, the file does not read as empty");
        return 0;
    }
    std::map<std::string, sync::TrustedServer> before;
    for (const auto& n : names) {
        auto t = store.find(n);
        FUZZ_CHECK(t.has_value(), "a file read once can't be read again");
        if (*t) {
            FUZZ_CHECK(protocol::parseKeyText((*t)->key).has_value(), "an entry pins a key that can't be read: " + n);
            before.emplace(n, **t);
        }
    }

    // Series names are UTF-8 (the series list is JSON): escaped, the input
    // still picks one.
    mine.generations = {{"gt3", 7}, {util::escapePathSegment(text.substr(0, 16)), UINT64_MAX}};
    auto st = store.put(kServer, mine);
    FUZZ_CHECK(st.has_value(), "put failed: " + (st ? std::string() : st.error().text()));
    // What the file had accepted stays accepted: each series keeps the
    // larger of the two generations.
    sync::TrustedServer want = mine;
    if (auto it = before.find(kServer); it != before.end())
        for (const auto& [series, n] : it->second.generations)
            want.generations[series] = std::max(want.generations[series], n);
    auto found = store.find(kServer);
    FUZZ_CHECK(found && *found && same(**found, want), "the pin just put does not read back");

    st = store.forget(kServer);
    FUZZ_CHECK(st.has_value(), "forget failed");
    auto gone = store.find(kServer);
    FUZZ_CHECK(gone && !*gone, "a forgotten pin is still there");
    for (const auto& [n, t] : before) {
        if (n == kServer) continue;
        auto again = store.find(n);
        FUZZ_CHECK(again && *again && same(**again, t), "a change to another server lost or changed: " + n);
    }
    return 0;
}
