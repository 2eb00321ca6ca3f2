/*
 * Turns a JSON manifest into file entries by trying one shape after another and returning the
 * first that yields an entry. An array is read as a typed list, then as a list of objects; an
 * object is read through its "files" member, then as a map from path to entry. A shape that yields
 * nothing is passed over quietly, and one common error covers a body that fits none.
 */
#include "protocol/manifest.hpp"

#include "util/json.hpp"
#include "util/log.hpp"

namespace velkar::protocol {
namespace json = util::json;

namespace {

// Manifests are flat; this only stops pathological nesting early.
constexpr std::size_t kManifestMaxDepth = 1000;

// Elements that are no objects or have no path are dropped, so the result can be shorter than the
// input. Callers take an empty result as "not this shape".
std::vector<FileInfo> normalizeObjects(const json::array& a) {
    std::vector<FileInfo> out;
    for (const auto& e : a) {
        if (!e.is_object()) continue;
        FileInfo f = normalizeMapToFileInfo(e.get_object());
        if (!f.RelativePath.empty()) out.push_back(std::move(f));
    }
    return out;
}

}  // namespace

util::Result<std::vector<FileInfo>> readManifest(std::string_view body, std::string_view url) {
    auto unknown = [&] { return util::fail("unbekanntes JSON-Format von " + std::string(url)); };
    // Every reading takes the first JSON value of the same bytes, so one
    // parse serves all four.
    auto parsed = util::parseFirstValue(body, kManifestMaxDepth);
    if (!parsed) return unknown();
    const json::value& v = *parsed;

    if (v.is_array()) {
        const auto& a = v.get_array();
        if (auto typed = fileInfoListFromJson(v); typed && !typed->empty()) {
            util::logf("analyse: ({} entries)", typed->size());
            return std::move(*typed);
        }
        // Nulls are tolerated here and dropped later, but one string or number rules the shape
        // out. [null] passes this test, yields no entry and ends in the error.
        bool allObjects = !a.empty();
        for (const auto& e : a) allObjects = allObjects && (e.is_object() || e.is_null());
        if (allObjects) {
            auto entries = normalizeObjects(a);
            if (!entries.empty()) {
                util::logf("analyse: parsed as []map -> normalized ({} entries)", entries.size());
                return entries;
            }
        }
        return unknown();
    }
    if (!v.is_object() || v.get_object().empty()) return unknown();
    const auto& o = v.get_object();

    if (auto it = o.find("files"); it != o.end() && it->value().is_array()) {
        auto entries = normalizeObjects(it->value().get_array());
        if (!entries.empty()) {
            util::logf("analyse: parsed wrapper.files -> normalized ({} entries)", entries.size());
            return entries;
        }
    }

    std::vector<FileInfo> entries;
    for (const auto& m : o) {
        const json::value& mv = m.value();
        // Array members are skipped, so {"files": []} reaches this loop and ends with no entries.
        // Any other member that is not an object fails the whole manifest.
        if (mv.is_array()) continue;
        if (!mv.is_object()) return unknown();
        FileInfo f = normalizeMapToFileInfo(mv.get_object());
        // The member's key serves as the path only when the entry names none itself.
        if (f.RelativePath.empty()) f.RelativePath = std::string(m.key());
        entries.push_back(std::move(f));
    }
    if (entries.empty()) return unknown();
    util::logf("analyse: parsed top-level map -> normalized ({} entries)", entries.size());
    return entries;
}

}  // namespace velkar::protocol
