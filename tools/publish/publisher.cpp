#include "publisher.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <unordered_set>

#include "compress.hpp"
#include "digest_cache.hpp"
#include "file_io.hpp"
#include "source_scan.hpp"
#include "sync/file_info.hpp"
#include "platform/files.hpp"
#include "util/fs_error.hpp"
#include "util/json.hpp"

namespace velkar::publish {
namespace fs = std::filesystem;
namespace json = util::json;

namespace {

constexpr const char* kCacheName = ".velkar-publish-digests";
constexpr const char* kLockName = ".velkar-publish.lock";

// True when inner is outer or lies below it (both absolute and clean).
bool within(const std::string& inner, const std::string& outer) {
    if (outer == "/") return true;
    return inner == outer || (inner.starts_with(outer) && inner[outer.size()] == '/');
}

util::Result<std::string> resolveFolder(const std::string& path, bool mustExist) {
    std::error_code ec;
    fs::path p = mustExist ? fs::canonical(path, ec) : fs::weakly_canonical(fs::absolute(path), ec);
    if (ec) return util::fail(util::fsError(mustExist ? "open" : "resolve", path, ec.value()));
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string problemList(const std::string& head, const std::vector<std::string>& problems) {
    std::string text = head;
    for (const auto& p : problems) text += "\n  " + p;
    return text;
}

// Holds an exclusive lock on a file in the tree while this process writes it.
class TreeLock {
public:
    util::Status take(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) return util::fail(util::fsError("open", path, errno));
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0)
            return util::fail("another velkar-publish is writing this tree (" + path + " is locked)");
        return {};
    }
    ~TreeLock() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_ = -1;
};

std::string manifestText(const SourceSeries& s, const std::unordered_map<const SourceFile*, std::string>& digests) {
    json::array arr;
    arr.reserve(s.files.size());
    for (const auto& f : s.files) {
        sync::FileInfo fi;
        fi.RelativePath = f.rel;
        fi.Size = f.stamp.size;
        fi.MTime = static_cast<double>(f.stamp.mtimeNs / 1'000'000'000) +
                   static_cast<double>(f.stamp.mtimeNs % 1'000'000'000) / 1e9;
        fi.Hash = digests.at(&f);
        arr.push_back(sync::toJson(fi));
    }
    return util::toJson(arr);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

class TreeWriter {
public:
    TreeWriter(std::string out, PublishSummary& summary) : out_(std::move(out)), summary_(summary) {}

    util::Status writeSeries(const SourceSeries& s, const std::unordered_map<const SourceFile*, std::string>& digests,
                             const std::unordered_set<const SourceFile*>& rehashed) {
        const std::string base = out_ + "/download_file/" + s.name;
        std::string lastDir;
        for (const auto& f : s.files) {
            const std::string target = base + "/" + f.rel;
            std::string dir = target.substr(0, target.rfind('/'));
            if (dir != lastDir) {
                if (auto st = makeFolders(dir); !st) return st;
                lastDir = std::move(dir);
            }
            auto how = placeFile(f, target, !rehashed.contains(&f));
            if (!how) return std::unexpected(how.error());
            if (*how == Placement::Linked) summary_.linked++;
            if (*how == Placement::Copied) summary_.copied++;
        }

        const std::string manifest = out_ + "/file_list/" + s.name + ".json";
        const std::string text = manifestText(s, digests);
        auto old = platform::readWholeFile(manifest);
        if (old && *old == text && exists(manifest + ".gz") && exists(manifest + ".br")) return {};

        auto gz = gzipBytes(text);
        if (!gz) return std::unexpected(gz.error());
        auto br = brotliBytes(text);
        if (!br) return std::unexpected(br.error());
        if (auto st = platform::replaceFile(manifest + ".gz", *gz); !st) return st;
        if (auto st = platform::replaceFile(manifest + ".br", *br); !st) return st;
        if (auto st = platform::replaceFile(manifest, text); !st) return st;
        summary_.manifestsWritten++;

        // Only now, with no manifest naming them any more, do dropped files go.
        std::unordered_set<std::string_view> keep;
        for (const auto& f : s.files) keep.insert(f.rel);
        std::vector<std::string> stale;
        util::Result<std::vector<sync::FileInfo>> previous = util::fail("none");
        if (old)
            if (auto v = util::parseWhole(*old)) previous = sync::fileInfoListFromJson(*v);
        if (previous) {
            for (const auto& e : *previous)
                if (!keep.contains(e.RelativePath)) stale.push_back(e.RelativePath);
        } else {
            // No usable record of what was published: look at the tree itself.
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec)) {
                if (it->is_directory()) continue;
                std::string rel = it->path().string().substr(base.size() + 1);
                if (!keep.contains(rel)) stale.push_back(std::move(rel));
            }
        }
        for (const auto& rel : stale) {
            // A manifest may name paths that never were ours to remove.
            if (rel.empty() || rel.find("..") != std::string::npos || rel.starts_with("/")) continue;
            const std::string path = base + "/" + rel;
            if (::unlink(path.c_str()) == 0) summary_.removedFiles++;
            pruneEmptyFolders(path.substr(0, path.rfind('/')), base);
        }
        return {};
    }

    util::Status writeSeriesList(const std::vector<SourceSeries>& series) {
        json::array names;
        for (const auto& s : series) names.emplace_back(s.name);
        const std::string path = out_ + "/list_projects";
        const std::string text = util::toJson(names);
        if (auto old = platform::readWholeFile(path); old && *old == text) return {};
        return platform::replaceFile(path, text);
    }

    // Series that are no longer in the source leave the tree, manifests first.
    util::Status removeOtherSeries(const std::vector<SourceSeries>& series) {
        std::unordered_set<std::string> current, manifests;
        for (const auto& s : series) {
            current.insert(s.name);
            for (const char* ext : {".json", ".json.gz", ".json.br"}) manifests.insert(s.name + ext);
        }
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(out_ + "/file_list", ec)) {
            if (manifests.contains(e.path().filename().string())) continue;
            if (auto st = removeTree(e.path().string()); !st) return st;
        }
        for (const auto& e : fs::directory_iterator(out_ + "/download_file", ec)) {
            std::string name = e.path().filename().string();
            if (current.contains(name)) continue;
            if (auto st = removeTree(e.path().string()); !st) return st;
            summary_.removedSeries.push_back(name);
        }
        return {};
    }

private:
    std::string out_;
    PublishSummary& summary_;
};

}  // namespace

util::Result<PublishSummary> publish(const PublishOptions& opt, PublishProgress& progress) {
    PublishSummary summary;
    auto source = resolveFolder(opt.source, true);
    if (!source) return std::unexpected(source.error());
    struct stat st {};
    if (::stat(source->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return util::fail("source " + opt.source + " is not a folder");
    auto out = resolveFolder(opt.out, false);
    if (!out) return std::unexpected(out.error());
    if (within(*out, *source))
        return util::fail("the output folder " + *out + " lies inside the source folder " + *source +
                          "; choose an output folder outside it");
    if (within(*source, *out))
        return util::fail("the source folder " + *source + " lies inside the output folder " + *out +
                          "; choose an output folder outside it");
    if (::stat(out->c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return util::fail("output " + *out + " exists and is not a folder");

    if (auto r = makeFolders(*out); !r) return std::unexpected(r.error());
    TreeLock lock;
    if (auto r = lock.take(*out + "/" + kLockName); !r) return std::unexpected(r.error());

    SourceScan scan = scanSource(*source);
    summary.warnings = std::move(scan.warnings);
    if (!scan.problems.empty()) return util::fail(problemList("cannot publish " + *source + ":", scan.problems));

    // Digests: remembered ones for files whose stamp did not move, the rest
    // hashed on every core.
    const std::string cachePath = *out + "/" + kCacheName;
    DigestCache cache = DigestCache::load(cachePath);
    std::unordered_map<const SourceFile*, std::string> digests;
    std::vector<HashJob> jobs;
    for (const auto& s : scan.series) {
        for (const auto& f : s.files) {
            summary.files++;
            summary.bytes += f.stamp.size;
            if (const std::string* d = cache.find(s.name, f.rel, f.stamp))
                digests.emplace(&f, *d);
            else
                jobs.push_back(HashJob{&f, {}, {}});
        }
    }
    for (const auto& j : jobs) progress.bytesToHash += j.file->stamp.size;
    progress.filesToHash = static_cast<std::int64_t>(jobs.size());
    progress.phase = PublishProgress::Hashing;
    unsigned workers = opt.jobs ? opt.jobs : std::max(1u, std::thread::hardware_concurrency());
    auto nowNs = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    progress.hashStartNs = nowNs();
    hashAll(jobs, workers, progress.hashed);
    progress.hashEndNs = nowNs();

    std::unordered_set<const SourceFile*> rehashed;
    std::vector<std::string> problems;
    for (auto& j : jobs) {
        if (!j.error.empty()) {
            problems.push_back(j.error);
            continue;
        }
        summary.hashedFiles++;
        summary.hashedBytes += j.file->stamp.size;
        rehashed.insert(j.file);
        digests.emplace(j.file, std::move(j.digest));
    }
    for (const auto& s : scan.series)
        for (const auto& f : s.files)
            if (auto it = digests.find(&f); it != digests.end()) cache.put(s.name, f.rel, f.stamp, it->second);
    // The digests computed so far are kept even when the publish stops here.
    auto saved = cache.save(cachePath);
    if (!problems.empty()) return util::fail(problemList("cannot publish " + *source + ":", problems));
    if (!saved) return std::unexpected(saved.error());

    progress.phase = PublishProgress::Writing;
    TreeWriter writer(*out, summary);
    if (auto r = makeFolders(*out + "/file_list"); !r) return std::unexpected(r.error());
    if (auto r = makeFolders(*out + "/download_file"); !r) return std::unexpected(r.error());
    for (const auto& s : scan.series)
        if (auto r = writer.writeSeries(s, digests, rehashed); !r) return std::unexpected(r.error());
    if (auto r = writer.writeSeriesList(scan.series); !r) return std::unexpected(r.error());
    if (auto r = writer.removeOtherSeries(scan.series); !r) return std::unexpected(r.error());
    summary.series = static_cast<int>(scan.series.size());
    progress.phase = PublishProgress::Done;
    return summary;
}

}  // namespace velkar::publish
