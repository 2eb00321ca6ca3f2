/*
 * Keeps the accepted generations and the dated marks in one JSON file. Every public method takes
 * the mutex, reads the whole file and answers from that copy; the two that change something edit
 * the copy and hand it to write. The helpers and write take no lock themselves, so write must be
 * called with mu_ held, and must not lock it again.
 */
#include "sync/detail/generations.hpp"

#include "platform/files.hpp"
#include "util/json.hpp"

namespace velkar::sync {
namespace json = util::json;

namespace {

constexpr std::size_t kMaxFile = 4 * 1024 * 1024;

// {"servers": {<url>: {<series>: <generation>}}, "dated": {<url>: true}}
json::object readAll(const std::string& file) {
    auto text = platform::readWholeFile(file, kMaxFile);
    // A file that can't be read, doesn't parse or isn't an object at the top gives an empty
    // object, which reads as nothing recorded.
    if (!text) return {};
    auto v = util::parseWhole(*text);
    if (!v || !v->is_object()) return {};
    return v->as_object();
}

const json::object* member(const json::object& o, std::string_view name) {
    const json::value* v = util::findMember(o, name);
    return v && v->is_object() ? &v->as_object() : nullptr;
}

std::optional<std::uint64_t> generationIn(const json::object& root, const std::string& server,
                                          const std::string& series) {
    const json::object* servers = member(root, "servers");
    const json::object* s = servers ? member(*servers, server) : nullptr;
    if (!s) return std::nullopt;
    auto g = s->find(series);
    if (g == s->end()) return std::nullopt;
    // A JSON number may be held as signed or unsigned, so both are accepted. A negative number or
    // another type counts as no generation.
    if (g->value().is_uint64()) return g->value().as_uint64();
    if (g->value().is_int64() && g->value().as_int64() >= 0) return static_cast<std::uint64_t>(g->value().as_int64());
    return std::nullopt;
}

// Indexing inserts a null when the name is absent, and anything that isn't an object is replaced
// by an empty one. The returned reference points into o.
json::object& objectAt(json::object& o, std::string_view name) {
    json::value& v = o[name];
    if (!v.is_object()) v = json::object();
    return v.as_object();
}

}  // namespace

std::optional<std::uint64_t> GenerationStore::find(const std::string& server, const std::string& series) const {
    std::lock_guard lk(mu_);
    return generationIn(readAll(file_), server, series);
}

bool GenerationStore::dated(const std::string& server) const {
    std::lock_guard lk(mu_);
    const json::object root = readAll(file_);
    const json::object* d = member(root, "dated");
    return d && d->contains(server);
}

util::Status GenerationStore::raise(const std::string& server, const std::string& series, std::uint64_t generation) {
    std::lock_guard lk(mu_);
    json::object root = readAll(file_);
    // The lock spans the read and the write, so no other thread's change is lost between them.
    // With 7 recorded, raising to 5 or 7 writes nothing; 8 does.
    if (auto known = generationIn(root, server, series); known && *known >= generation) return {};
    objectAt(objectAt(root, "servers"), server)[series] = generation;
    return write(root);
}

util::Status GenerationStore::markDated(const std::string& server) {
    std::lock_guard lk(mu_);
    json::object root = readAll(file_);
    json::object& d = objectAt(root, "dated");
    if (d.contains(server)) return {};
    d[server] = true;
    return write(root);
}

util::Status GenerationStore::write(const json::object& root) const {
    // A bare file name has no parent folder, so there is nothing to create.
    if (auto dir = platform::parentFolder(file_); !dir.empty())
        if (auto st = platform::makeFolders(dir); !st) return st;
    return platform::replaceFile(file_, util::toJsonIndented(root) + "\n", {.privateTemp = true});
}

}  // namespace velkar::sync
