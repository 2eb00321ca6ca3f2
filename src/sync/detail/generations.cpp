#include "sync/detail/generations.hpp"

#include "platform/files.hpp"
#include "util/json.hpp"

namespace velkar::sync {
namespace json = util::json;

namespace {

constexpr std::size_t kMaxFile = 4 * 1024 * 1024;

json::object readAll(const std::string& file) {
    auto text = platform::readWholeFile(file, kMaxFile);
    if (!text) return {};
    auto v = util::parseWhole(*text);
    if (!v || !v->is_object()) return {};
    const json::value* servers = util::findMember(v->as_object(), "servers");
    return servers && servers->is_object() ? servers->as_object() : json::object();
}

std::optional<std::uint64_t> generationIn(const json::object& servers, const std::string& server,
                                          const std::string& series) {
    auto s = servers.find(server);
    if (s == servers.end() || !s->value().is_object()) return std::nullopt;
    auto g = s->value().as_object().find(series);
    if (g == s->value().as_object().end()) return std::nullopt;
    if (g->value().is_uint64()) return g->value().as_uint64();
    if (g->value().is_int64() && g->value().as_int64() >= 0) return static_cast<std::uint64_t>(g->value().as_int64());
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> GenerationStore::find(const std::string& server, const std::string& series) const {
    std::lock_guard lk(mu_);
    return generationIn(readAll(file_), server, series);
}

util::Status GenerationStore::raise(const std::string& server, const std::string& series, std::uint64_t generation) {
    std::lock_guard lk(mu_);
    json::object servers = readAll(file_);
    if (auto known = generationIn(servers, server, series); known && *known >= generation) return {};
    json::value& entry = servers[server];
    if (!entry.is_object()) entry = json::object();
    entry.as_object()[series] = generation;
    json::object root;
    root["servers"] = std::move(servers);
    if (auto dir = platform::parentFolder(file_); !dir.empty())
        if (auto st = platform::makeFolders(dir); !st) return st;
    return platform::replaceFile(file_, util::toJsonIndented(root) + "\n", {.privateTemp = true});
}

}  // namespace velkar::sync
