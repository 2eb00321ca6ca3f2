#include "source_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "names.hpp"

namespace velkar::publish {
namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

std::string reason(int err) { return std::strerror(err); }

class Walker {
public:
    Walker(SourceScan& scan, SourceSeries& series) : scan_(scan), series_(series) {}

    // dir is open; rel is its path below the series folder ("" for the top).
    void walk(const std::string& path, const std::string& rel, std::set<std::pair<dev_t, ino_t>>& ancestors) {
        DirPtr dir(::opendir(path.c_str()));
        if (!dir) {
            scan_.problems.push_back("cannot read folder " + path + ": " + reason(errno));
            return;
        }
        const int dfd = ::dirfd(dir.get());
        while (true) {
            errno = 0;
            dirent* e = ::readdir(dir.get());
            if (!e) {
                if (errno) scan_.problems.push_back("cannot read folder " + path + ": " + reason(errno));
                break;
            }
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string childPath = path + "/" + name;
            std::string childRel = rel.empty() ? name : rel + "/" + name;
            if (auto why = unpublishableName(name)) {
                scan_.problems.push_back(childPath + ": " + *why);
                continue;
            }
            struct stat st {};
            if (::fstatat(dfd, e->d_name, &st, 0) != 0) {
                int err = errno;
                struct stat lst {};
                if (err == ELOOP)
                    scan_.problems.push_back(childPath + ": symbolic link loop");
                else if (err == ENOENT && ::fstatat(dfd, e->d_name, &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISLNK(lst.st_mode))
                    scan_.problems.push_back(childPath + ": broken symbolic link");
                else
                    scan_.problems.push_back("cannot read " + childPath + ": " + reason(err));
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                // A folder that is also one of its own ancestors can only be
                // reached through a link: following it would never end.
                auto id = std::make_pair(st.st_dev, st.st_ino);
                if (ancestors.contains(id)) {
                    scan_.problems.push_back(childPath + ": symbolic link loop (leads back to a folder above it)");
                    continue;
                }
                ancestors.insert(id);
                walk(childPath, childRel, ancestors);
                ancestors.erase(id);
            } else if (S_ISREG(st.st_mode)) {
                series_.files.push_back(
                    SourceFile{childRel, childPath, static_cast<std::uint64_t>(st.st_dev), stampOf(st)});
            } else {
                scan_.problems.push_back(childPath + ": not a regular file (device, pipe or socket)");
            }
        }
    }

private:
    SourceScan& scan_;
    SourceSeries& series_;
};

}  // namespace

FileStamp stampOf(const struct stat& st) {
    return FileStamp{static_cast<std::int64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     static_cast<std::uint64_t>(st.st_ino)};
}

SourceScan scanSource(const std::string& source) {
    SourceScan scan;
    DirPtr top(::opendir(source.c_str()));
    if (!top) {
        scan.problems.push_back("cannot read source folder " + source + ": " + reason(errno));
        return scan;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(top.get())) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue;
        struct stat st {};
        if (::fstatat(::dirfd(top.get()), e->d_name, &st, 0) == 0 && !S_ISDIR(st.st_mode)) {
            scan.warnings.push_back(source + "/" + name + ": not a folder, so not a series; passed over");
            continue;
        }
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());

    for (const auto& name : names) {
        const std::string path = source + "/" + name;
        if (auto why = unpublishableName(name)) {
            scan.problems.push_back(path + ": " + *why);
            continue;
        }
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            scan.problems.push_back("cannot read " + path + ": " + reason(errno));
            continue;
        }
        SourceSeries series{name, {}};
        std::set<std::pair<dev_t, ino_t>> ancestors{{st.st_dev, st.st_ino}};
        Walker(scan, series).walk(path, "", ancestors);
        if (series.files.empty()) {
            scan.warnings.push_back("series " + name + " has no files; it is not published");
            continue;
        }
        std::sort(series.files.begin(), series.files.end(),
                  [](const SourceFile& a, const SourceFile& b) { return a.rel < b.rel; });
        std::vector<std::string> rels;
        rels.reserve(series.files.size());
        for (const auto& f : series.files) rels.push_back(f.rel);
        for (const auto& [a, b] : caseCollisions(rels))
            scan.problems.push_back("series " + name + ": " + a + " and " + b +
                                    " differ only in letter case and would be one file on Windows");
        scan.series.push_back(std::move(series));
    }
    return scan;
}

}  // namespace velkar::publish
