/*
 * Finds out which generation a published tree shows, makes the next one and switches to it. The
 * order of calls is open, create, filling the folder, switchTo and then removeSuperseded, with
 * discard in place of the last two when the filling fails. visible_ and number_ follow what
 * `current` names, and superseded_ gathers during a switch what may go afterwards. New links are
 * made under a temporary name and renamed into place, so a name that players use never holds a
 * half-made link.
 */
#include "tree_layout.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "file_io.hpp"
#include "platform/files.hpp"
#include "protocol/layout.hpp"
#include "util/fs_error.hpp"

namespace velkar::publish {
namespace fs = std::filesystem;

namespace {

constexpr const char* kCurrent = "current";
constexpr const char* kGenerations = "generations";
// Exchanged in this order when an older tree is taken over: a manifest
// fetched after its own exchange then names files that are there already.
constexpr std::array<std::string_view, 6> kEntries = {
    protocol::layout::kFileFolder,       protocol::layout::kBlockIndexFolder,
    protocol::layout::kManifestFolder,   protocol::layout::kSeriesList,
    protocol::layout::kCommunityProfile, protocol::layout::kCommunityStatement};
constexpr const char* kTmpPrefix = ".velkar-publish-tmp-";

std::optional<std::string> linkTarget(const std::string& path) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    // readlink cuts a long target without an error, so a completely filled buffer counts as no
    // answer.
    if (n < 0 || static_cast<std::size_t>(n) == sizeof buf) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

// n of "generations/<n>", the only form `current` is given.
std::optional<unsigned long> generationNumber(std::string_view target) {
    const std::string_view prefix = "generations/";
    if (!target.starts_with(prefix)) return std::nullopt;
    target.remove_prefix(prefix.size());
    unsigned long n = 0;
    auto [p, ec] = std::from_chars(target.data(), target.data() + target.size(), n);
    // Refusing a leading zero gives each number one spelling and leaves 0 free to mean that there
    // is no generation yet.
    if (ec != std::errc() || p != target.data() + target.size() || target.starts_with('0')) return std::nullopt;
    return n;
}

// The target is relative, so it is resolved from the folder the link lies in.
std::string fixedTarget(const std::string& name) { return std::string(kCurrent) + "/" + name; }

bool isDirectory(const std::string& path, bool followLinks) {
    struct stat st {};
    return (followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0 && S_ISDIR(st.st_mode);
}

// Makes a symbolic link at path, replacing whatever a stopped run left there.
util::Status makeLink(const std::string& target, const std::string& path) {
    if (auto st = removeTree(path); !st) return st;
    if (::symlink(target.c_str(), path.c_str()) != 0) return util::fail(util::fsError("symlink", path, errno));
    return {};
}

// Makes the renames in the folder last through a power cut where it can; errors are ignored, as
// the switch has already happened.
void syncFolder(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

TreeLayout TreeLayout::inspect(const std::string& out) {
    TreeLayout layout(out);
    if (auto target = linkTarget(out + "/" + kCurrent))
        if (auto n = generationNumber(*target); n && isDirectory(out + "/" + *target, false)) {
            layout.number_ = *n;
            layout.visible_ = out + "/" + *target;
        }
    // No usable `current`: real manifest or file folders directly in out mark an older tree, and
    // links of those names don't count.
    if (layout.visible_.empty()) {
        if (isDirectory(out + "/" + std::string(protocol::layout::kManifestFolder), false) ||
            isDirectory(out + "/" + std::string(protocol::layout::kFileFolder), false))
            layout.visible_ = out;
    } else {
        layout.inLayout_ = true;
        // A missing link gives nullopt, which equals no target, so one absent or different entry
        // is enough to make this false.
        for (std::string_view name : kEntries)
            if (linkTarget(out + "/" + std::string(name)) != fixedTarget(std::string(name))) layout.inLayout_ = false;
    }
    return layout;
}

util::Result<TreeLayout> TreeLayout::open(const std::string& out) {
    const std::string gens = out + "/" + kGenerations;
    if (auto st = platform::makeFolders(gens); !st) return std::unexpected(st.error());
    TreeLayout layout = inspect(out);

    // What a stopped publish left: generations never switched to, and the
    // temporary names of a switch.
    std::error_code ec;
    // Both paths are built from the same out, so comparing them as text works. With no generation
    // visible, or an older tree, nothing matches and every generation is removed.
    for (const auto& e : fs::directory_iterator(gens, ec))
        if (e.path().string() != layout.visible_)
            if (auto st = removeTree(e.path().string()); !st) return std::unexpected(st.error());
    if (ec) return util::fail(util::fsError("read", gens, ec.value()));
    // Folders that fixEntry moved aside carry this prefix too, so those that removeSuperseded
    // could not delete go here.
    for (const auto& e : fs::directory_iterator(out, ec))
        if (e.path().filename().string().starts_with(kTmpPrefix))
            if (auto st = removeTree(e.path().string()); !st) return std::unexpected(st.error());
    if (ec) return util::fail(util::fsError("read", out, ec.value()));
    return layout;
}

util::Result<std::string> TreeLayout::create() {
    const unsigned long n = number_ + 1;
    const std::string path = out_ + "/" + kGenerations + "/" + std::to_string(n);
    // mkdir fails if the folder exists, so a generation is never filled twice. With `current` on
    // generations/7 this makes 8.
    if (::mkdir(path.c_str(), 0755) != 0) return util::fail(util::fsError("mkdir", path, errno));
    // The umask cuts the mode given to mkdir, for example to 0700 under 077; chmod sets it in
    // full.
    if (::chmod(path.c_str(), 0755) != 0) return util::fail(util::fsError("chmod", path, errno));
    return path;
}

util::Status TreeLayout::fixEntry(const std::string& name) {
    const std::string path = out_ + "/" + name;
    if (linkTarget(path) == fixedTarget(name)) return {};
    const std::string tmp = out_ + "/" + kTmpPrefix + name;
    if (auto st = makeLink(fixedTarget(name), tmp); !st) return st;
    // Only a real folder needs this path, since rename can't put a link over a folder. A file,
    // another link or nothing at all is handled by the last rename.
    if (isDirectory(path, false)) {
        // A real folder from an older tree: swapped with the link in one step,
        // then removed with the rest of what players saw before.
        if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
            // After the exchange the temporary name holds the old folder, so that is the one to
            // remove.
            superseded_.push_back(tmp);
            return {};
        }
        // These three mean that the exchange isn't supported here; any other error ends the
        // switch.
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return util::fail(util::fsError("exchange", tmp + " " + path, errno));
        // A file system that can't exchange: a moment with nothing there.
        const std::string old = tmp + "-old";
        if (::rename(path.c_str(), old.c_str()) != 0) return util::fail(util::fsError("rename", path, errno));
        superseded_.push_back(old);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) return util::fail(util::fsError("rename", tmp + " " + path, errno));
    return {};
}

util::Status TreeLayout::switchTo(const std::string& gen) {
    // The last part of the path, "8" for "/srv/out/generations/8". It must be a number, as
    // create() makes it, because std::stoul below throws otherwise.
    const std::string name = gen.substr(gen.rfind('/') + 1);
    const std::string tmp = out_ + "/" + kTmpPrefix + kCurrent;
    if (auto st = makeLink(std::string(kGenerations) + "/" + name, tmp); !st) return st;
    // From this rename on players see gen, if the fixed links are there already. An error after it
    // leaves `current` on gen, so gen is no longer one to discard.
    if (::rename(tmp.c_str(), (out_ + "/" + kCurrent).c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return util::fail(util::fsError("rename", tmp + " " + out_ + "/" + kCurrent, err));
    }
    // For an older tree visible_ is out itself, which must stay; fixEntry lists its replaced
    // folders one by one.
    if (!visible_.empty() && visible_ != out_) superseded_.push_back(visible_);
    visible_ = gen;
    number_ = std::stoul(name);
    // Done after `current` names gen, because the fixed links lead through it and would otherwise
    // point to the generation before, or to nothing.
    for (std::string_view entry : kEntries)
        if (auto st = fixEntry(std::string(entry)); !st) return st;
    inLayout_ = true;
    syncFolder(out_);
    return {};
}

util::Status TreeLayout::removeSuperseded() {
    util::Status result;
    // Goes on after a failure and returns the first error, so one stubborn folder doesn't keep the
    // others.
    for (const auto& path : superseded_)
        if (auto st = removeTree(path); !st && result) result = st;
    superseded_.clear();
    return result;
}

// The result can be dropped because `current` doesn't name gen, so the next open removes what is
// left.
void TreeLayout::discard(const std::string& gen) { (void)removeTree(gen); }

}  // namespace velkar::publish
