#include "sync/analyse.hpp"

#include <memory>

#include "platform/executable.hpp"
#include "platform/files.hpp"
#include "platform/sha256.hpp"
#include "sync/client.hpp"
#include "sync/paths.hpp"
#include "util/fs_error.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velkar::sync {
namespace json = util::json;

namespace {

// Manifests are flat; this only stops pathological nesting early.
constexpr std::size_t kManifestMaxDepth = 1000;

// Sizes come from the manifest; a hostile one must not overflow the sum.
std::int64_t addSaturating(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

std::vector<FileInfo> normaliseObjects(const json::array& a) {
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
        bool allObjects = !a.empty();
        for (const auto& e : a) allObjects = allObjects && (e.is_object() || e.is_null());
        if (allObjects) {
            auto entries = normaliseObjects(a);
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
        auto entries = normaliseObjects(it->value().get_array());
        if (!entries.empty()) {
            util::logf("analyse: parsed wrapper.files -> normalized ({} entries)", entries.size());
            return entries;
        }
    }

    std::vector<FileInfo> entries;
    for (const auto& m : o) {
        const json::value& mv = m.value();
        if (mv.is_array()) continue;
        if (!mv.is_object()) return unknown();
        FileInfo f = normalizeMapToFileInfo(mv.get_object());
        if (f.RelativePath.empty()) f.RelativePath = std::string(m.key());
        entries.push_back(std::move(f));
    }
    if (entries.empty()) return unknown();
    util::logf("analyse: parsed top-level map -> normalized ({} entries)", entries.size());
    return entries;
}

util::Result<std::string> sha256File(const std::string& path) {
    // Large reads keep the per-call overhead far below the hashing itself.
    constexpr std::size_t kChunk = 1 << 20;
    thread_local std::unique_ptr<unsigned char[]> buf;
    if (!buf) buf = std::make_unique<unsigned char[]>(kChunk);

    auto file = platform::File::open(path, platform::File::Mode::ReadSequential);
    if (!file) return util::fail(util::fsError("open", path, file.error()));
    platform::Sha256 md;
    while (true) {
        auto n = file->read(buf.get(), kChunk);
        if (!n) return util::fail(util::fsError("read", path, n.error()));
        if (*n == 0) break;
        md.update(buf.get(), *n);
    }
    const auto digest = md.finish();
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (auto byte : digest) {
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 15]);
    }
    return out;
}

util::Result<SyncAnalysisResult> analyse(const util::Context& ctx, const shell::Config& cfg, std::string_view series,
                                         const AnalysisReporter& report, std::string_view baseURL) {
    std::string base = baseURL.empty() ? syncBaseURL() : std::string(baseURL);
    std::string url = manifestURL(base, series);
    auto body = fetchManifestBody(ctx, url);
    if (!body) return std::unexpected(body.error());
    auto entriesR = readManifest(*body, url);
    // The body is no longer needed; a large manifest should not stay twice.
    body->clear();
    body->shrink_to_fit();
    if (!entriesR) return std::unexpected(entriesR.error());
    const auto& entries = *entriesR;

    const std::string ownName = programName(platform::argv0());
    const std::string& root = cfg.AssettoCorsaDir;
    const int total = static_cast<int>(std::min<std::size_t>(entries.size(), INT32_MAX));
    auto progress = [&](int i, std::string_view file) {
        if (report) report(i, total, file);
    };

    SyncAnalysisResult res;
    for (int i = 1; i <= total; ++i) {
        if (auto e = ctx.err()) return std::unexpected(*e);
        const FileInfo& f = entries[static_cast<std::size_t>(i - 1)];
        std::string rel = normaliseEntryPath(f.RelativePath);
        if (rel.empty()) {
            progress(i, "");
            continue;
        }
        std::string display = displayForm(rel);
        if (!staysInsideRoot(rel) || programName(rel) == ownName) {
            progress(i, display);
            continue;
        }
        std::string local = joinRoot(root, rel);
        auto stamp = platform::regularFileStamp(local);
        if (!stamp) {
            util::logf("analyse: missing {}", display);
            res.FilesToUpdate.push_back(f);
            res.MissingFiles++;
            res.TotalBytesNeed = addSaturating(res.TotalBytesNeed, f.Size);
        } else if (auto digest = sha256File(local); !digest) {
            util::logf("analyse: hash-error for {}: {}", display, digest.error().text());
            res.FilesToUpdate.push_back(f);
            res.HashMismatches++;
            res.TotalBytesNeed = addSaturating(res.TotalBytesNeed, f.Size);
        } else {
            std::string want = util::toLowerAscii(util::trimSpace(f.Hash));
            if (!want.empty() && util::toLowerAscii(util::trimSpace(*digest)) == want) {
                res.FilesSkipped.push_back(f);
            } else {
                util::logf("analyse: hash-mismatch {} (localSize={} remoteSize={})", display,
                           static_cast<long long>(stamp->size), f.Size);
                res.FilesToUpdate.push_back(f);
                res.HashMismatches++;
                res.TotalBytesNeed = addSaturating(res.TotalBytesNeed, f.Size);
            }
        }
        progress(i, display);
    }
    return res;
}

}  // namespace velkar::sync
