#include "protocol/file_info.hpp"

#include <cmath>
#include <limits>

#include "protocol/paths.hpp"
#include "util/text.hpp"

namespace velkar::protocol {
namespace json = util::json;

namespace {

// A JSON number that fits the field. A literal beyond the range of a double
// (1e400) parses as infinity, and an integer beyond int64 has no value in
// the field: both count as a value of the wrong type, never as 0 or a limit.
std::optional<double> finiteNumber(const json::value& v) {
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    if (v.is_double() && std::isfinite(v.get_double())) return v.get_double();
    return std::nullopt;
}

// A number truncated toward zero, when the result fits int64.
std::optional<std::int64_t> truncatedInt64(const json::value& v) {
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64()) {
        if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v.get_uint64());
    }
    if (!v.is_double()) return std::nullopt;
    double d = std::trunc(v.get_double());
    // -2^63 is exact as a double; 2^63 is the first value past the top.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

util::Status readRecord(const json::object& o, FileInfo& f) {
    // Every member is applied in order, so of two spellings of one key the
    // later one wins.
    for (const auto& m : o) {
        std::string_view key(m.key().data(), m.key().size());
        const json::value& v = m.value();
        if (util::equalsIgnoreCaseAscii(key, "relative_path")) {
            if (v.is_null()) continue;
            if (!v.is_string()) return util::fail("json: cannot unmarshal relative_path: not a string");
            f.RelativePath = std::string(v.get_string());
        } else if (util::equalsIgnoreCaseAscii(key, "size")) {
            if (v.is_null()) continue;
            if (!v.is_int64()) return util::fail("json: cannot unmarshal size: not an int64");
            f.Size = v.get_int64();
        } else if (util::equalsIgnoreCaseAscii(key, "mtime")) {
            if (v.is_null()) continue;
            auto t = finiteNumber(v);
            if (!t) return util::fail("json: cannot unmarshal mtime: not a number in range");
            f.MTime = *t;
        } else if (util::equalsIgnoreCaseAscii(key, "hash")) {
            if (v.is_null()) continue;
            if (!v.is_string()) return util::fail("json: cannot unmarshal hash: not a string");
            f.Hash = std::string(v.get_string());
        }
    }
    return {};
}

}  // namespace

// Trimmed like the analysis does, so a download writes the very file that the
// analysis compared (" cars/x.kn5" and "cars/x.kn5" are one file).
std::optional<std::string> FileInfo::Abs(std::string_view root) const {
    return localPath(root, normalizeEntryPath(RelativePath));
}

std::string entryDigest(const FileInfo& f) { return util::toLowerAscii(util::trimSpace(f.Hash)); }

json::value toJson(const FileInfo& f) {
    json::object o;
    o.reserve(4);
    o.emplace("relative_path", f.RelativePath);
    o.emplace("size", f.Size);
    o.emplace("mtime", f.MTime);
    o.emplace("hash", f.Hash);
    return o;
}

util::Result<std::vector<FileInfo>> fileInfoListFromJson(const json::value& v) {
    std::vector<FileInfo> out;
    if (v.is_null()) return out;
    if (!v.is_array()) return util::fail("json: cannot unmarshal into a list of files: not an array");
    const auto& a = v.get_array();
    out.reserve(a.size());
    for (const auto& e : a) {
        FileInfo f;
        if (e.is_object()) {
            if (auto st = readRecord(e.get_object(), f); !st) return std::unexpected(st.error());
        } else if (!e.is_null()) {
            return util::fail("json: cannot unmarshal a list element: not an object");
        }
        out.push_back(std::move(f));
    }
    return out;
}

FileInfo normalizeMapToFileInfo(const json::object& obj) {
    FileInfo f;
    for (const char* key : {"relative_path", "relativePath", "path", "file", "name"}) {
        auto it = obj.find(key);
        if (it != obj.end() && it->value().is_string() && !it->value().get_string().empty()) {
            f.RelativePath = std::string(it->value().get_string());
            break;
        }
    }
    if (auto it = obj.find("size"); it != obj.end()) f.Size = truncatedInt64(it->value()).value_or(0);
    if (auto it = obj.find("mtime"); it != obj.end()) f.MTime = finiteNumber(it->value()).value_or(0);
    for (const char* key : {"hash", "file_hash", "sha256"}) {
        auto it = obj.find(key);
        if (it == obj.end()) continue;
        if (it->value().is_string()) f.Hash = std::string(it->value().get_string());
        break;
    }
    return f;
}

}  // namespace velkar::protocol
