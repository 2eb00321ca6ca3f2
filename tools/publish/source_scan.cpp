/*
 * Turns a source folder into a sorted list of series and their files, collecting problems and
 * warnings on the way instead of stopping at the first. scanSource picks the series folders,
 * resolves each one and gives it to a Walker, which goes down through it and adds files to the
 * series and messages to the shared scan. Links are resolved to their real place before anything
 * is compared or opened, while the published path keeps the link's own name. Folders are
 * recognised by device and inode, so a loop or the published tree is noticed under whatever name
 * it is reached.
 */
#include "source_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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

// True when inner is outer or lies below it (both absolute and clean).
bool within(const std::string& inner, const std::string& outer) {
    if (outer == "/") return true;
    // The character after the prefix must be a slash: "/src/ab" starts with "/src/a" but does not
    // lie below it. inner is longer than outer here, as equal strings were accepted just before.
    return inner == outer || (inner.starts_with(outer) && inner[outer.size()] == '/');
}

// Where the link at path leads, with every link on the way resolved; the
// problem with it otherwise.
std::pair<std::string, std::string> resolveLink(const std::string& path, const std::string& shown) {
    // Given a null buffer, realpath allocates the result with malloc, so it has to go back through
    // free.
    std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
    if (real) return {real.get(), {}};
    // Kept at once, because building the messages may change errno.
    int err = errno;
    if (err == ELOOP) return {{}, shown + ": symbolic link loop"};
    if (err == ENOENT || err == ENOTDIR) return {{}, shown + ": broken symbolic link"};
    return {{}, "cannot read " + shown + ": " + reason(err)};
}

// resolveLink, and a target outside limit counts as a problem too unless the
// options allow such links; where names the limit in the problem's text.
std::pair<std::string, std::string> resolveLinkWithin(const std::string& path, const std::string& shown,
                                                      const std::string& limit, const char* where,
                                                      const ScanOptions& opt) {
    auto resolved = resolveLink(path, shown);
    const std::string& target = resolved.first;
    // The comparison is on text alone, so limit has to be free of links just as target is.
    if (resolved.second.empty() && !opt.allowOutsideLinks && !within(target, limit))
        return {{},
                shown + ": symbolic link to " + target + ", outside " + where +
                    " (--allow-outside-links publishes what such links point to)"};
    return resolved;
}

using FolderIds = std::set<std::pair<dev_t, ino_t>>;

// The published tree and every folder above it, by device and inode: links
// may reach them under any name.
FolderIds treeAndAbove(const std::string& out) {
    FolderIds ids;
    if (out.empty()) return ids;
    std::string at = out;
    // For "/srv/out" this adds the ids of "/srv/out", "/srv" and "/". A folder that stat can't
    // reach, such as a tree not made yet, is skipped and the climb goes on.
    while (true) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0) ids.emplace(st.st_dev, st.st_ino);
        const auto slash = at.find_last_of('/');
        if (slash == std::string::npos || at == "/") break;
        at = slash == 0 ? "/" : at.substr(0, slash);
    }
    return ids;
}

// The publisher's own files (its lock, its digest cache) in a tree it reads.
bool publishersOwnName(std::string_view name) { return name.starts_with(".velkar-publish"); }

class Walker {
public:
    // All arguments but root are held by reference and must outlive the Walker.
    Walker(SourceScan& scan, SourceSeries& series, std::string root, const ScanOptions& opt, const FolderIds& never)
        : scan_(scan), series_(series), root_(std::move(root)), opt_(opt), never_(never) {}

    // real is the folder's location free of links, shown the path it was
    // reached by (for messages), rel its path below the series folder ("" for
    // the top).
    void walk(const std::string& real, const std::string& shown, const std::string& rel,
              std::set<std::pair<dev_t, ino_t>>& ancestors) {
        DirPtr dir(::opendir(real.c_str()));
        if (!dir) {
            scan_.problems.push_back("cannot read folder " + shown + ": " + reason(errno));
            return;
        }
        const int dfd = ::dirfd(dir.get());
        while (true) {
            // readdir returns null both at the end and on an error, and only errno tells them
            // apart. It is cleared before each call because the work on the previous entry may
            // have set it.
            errno = 0;
            dirent* e = ::readdir(dir.get());
            if (!e) {
                if (errno) scan_.problems.push_back("cannot read folder " + shown + ": " + reason(errno));
                break;
            }
            std::string name = e->d_name;
            if (name == "." || name == ".." || publishersOwnName(name)) continue;
            std::string childShown = shown + "/" + name;
            std::string childReal = real + "/" + name;
            std::string childRel = rel.empty() ? name : rel + "/" + name;
            // Checked before the entry's type is known, so a bad name is a problem for a folder, a
            // link or a socket alike.
            if (auto why = unpublishableName(name)) {
                scan_.problems.push_back(childShown + ": " + *why);
                continue;
            }
            struct stat st {};
            // Without AT_SYMLINK_NOFOLLOW a link would look like its target, and the check against
            // the series folder would be passed by.
            if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                scan_.problems.push_back("cannot read " + childShown + ": " + reason(errno));
                continue;
            }
            if (S_ISLNK(st.st_mode)) {
                // The limit is the series folder at every depth, so a link in a/b may point to a
                // sibling folder a/c of the same series.
                auto [target, problem] = resolveLinkWithin(childReal, childShown, root_, "the series folder", opt_);
                if (!problem.empty()) {
                    scan_.problems.push_back(std::move(problem));
                    continue;
                }
                // Overwrites the link's own data, so that the type, permissions and stamp used
                // below are the target's.
                if (::stat(target.c_str(), &st) != 0) {
                    scan_.problems.push_back("cannot read " + childShown + ": " + reason(errno));
                    continue;
                }
                // Only the real path moves to the target; childShown and childRel keep the link's
                // name. A walk into a linked folder thus starts from a place free of links again,
                // as walk expects of real.
                childReal = std::move(target);
            }
            if (S_ISDIR(st.st_mode)) {
                // A folder that is also one of its own ancestors can only be
                // reached through a link: following it would never end.
                auto id = std::make_pair(st.st_dev, st.st_ino);
                // Asked of plain folders as well as links, since the published tree may simply lie
                // inside a series folder.
                if (never_.contains(id)) {
                    scan_.problems.push_back(childShown + ": leads to the published tree " + opt_.out +
                                             " or a folder above it, which is never published");
                    continue;
                }
                if (ancestors.contains(id)) {
                    scan_.problems.push_back(childShown + ": symbolic link loop (leads back to a folder above it)");
                    continue;
                }
                // The set holds just the folders on the way down to the current one. As the id is
                // taken out again after the walk, two links to the same folder, side by side, are
                // both followed and its files appear under both names; only a way back up is
                // refused.
                ancestors.insert(id);
                walk(childReal, childShown, childRel, ancestors);
                ancestors.erase(id);
            } else if (S_ISREG(st.st_mode)) {
                series_.files.push_back(SourceFile{childRel, std::move(childReal),
                                                   static_cast<std::uint64_t>(st.st_dev),
                                                   static_cast<unsigned>(st.st_mode & 07777), stampOf(st)});
            } else {
                scan_.problems.push_back(childShown + ": not a regular file (device, pipe or socket)");
            }
        }
    }

private:
    SourceScan& scan_;
    SourceSeries& series_;
    std::string root_;  // the series folder, free of links
    const ScanOptions& opt_;
    const FolderIds& never_;
};

}  // namespace

SourceStamp stampOf(const struct stat& st) {
    // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
    return SourceStamp{static_cast<std::int64_t>(st.st_size),
                       static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                       static_cast<std::uint64_t>(st.st_ino)};
}

SourceScan scanSource(const std::string& source, const ScanOptions& opt) {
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
        // Flag 0 follows links, so a link to a folder stays a candidate and a link to a file gets
        // the warning. When the call fails, as for a broken link, the name is kept, so that the
        // loop below reports it as a problem instead of dropping it silently.
        if (::fstatat(::dirfd(top.get()), e->d_name, &st, 0) == 0 && !S_ISDIR(st.st_mode)) {
            scan.warnings.push_back(source + "/" + name + ": not a folder, so not a series; passed over");
            continue;
        }
        names.push_back(std::move(name));
    }
    // readdir gives no useful order; sorting here puts both the series and their messages in name
    // order.
    std::sort(names.begin(), names.end());

    const FolderIds never = treeAndAbove(opt.out);
    for (const auto& name : names) {
        const std::string path = source + "/" + name;
        if (auto why = unpublishableName(name)) {
            scan.problems.push_back(path + ": " + *why);
            continue;
        }
        // A series folder may itself be a link, to a folder inside source.
        auto [root, problem] = resolveLinkWithin(path, path, source, "the source folder", opt);
        if (!problem.empty()) {
            scan.problems.push_back(std::move(problem));
            continue;
        }
        struct stat st {};
        if (::stat(root.c_str(), &st) != 0) {
            scan.problems.push_back("cannot read " + path + ": " + reason(errno));
            continue;
        }
        // The Walker tests only the entries it finds inside a folder, so the series folder itself
        // has to be tested here.
        if (never.contains({st.st_dev, st.st_ino})) {
            scan.problems.push_back(path + ": leads to the published tree " + opt.out +
                                    " or a folder above it, which is never published");
            continue;
        }
        SourceSeries series{name, {}};
        // Starting with the series folder's own id makes a link back to it count as a loop at
        // once.
        std::set<std::pair<dev_t, ino_t>> ancestors{{st.st_dev, st.st_ino}};
        Walker(scan, series, root, opt, never).walk(root, path, "", ancestors);
        // A series whose entries all ran into problems ends here too; its problems stay in the
        // scan beside the warning.
        if (series.files.empty()) {
            scan.warnings.push_back("series " + name + " has no files; it is not published");
            continue;
        }
        std::sort(series.files.begin(), series.files.end(),
                  [](const SourceFile& a, const SourceFile& b) { return a.rel < b.rel; });
        std::vector<std::string> rels;
        rels.reserve(series.files.size());
        for (const auto& f : series.files) rels.push_back(f.rel);
        // A collision does not take the series out of the result, so a caller must look at
        // problems before it uses the series list.
        for (const auto& [a, b] : caseCollisions(rels))
            scan.problems.push_back("series " + name + ": " + a + " and " + b +
                                    " differ only in letter case and would be one file on Windows");
        scan.series.push_back(std::move(series));
    }
    return scan;
}

}  // namespace velkar::publish
