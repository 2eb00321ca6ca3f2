// The parts of the file layer that need nothing but the File API.
#include "platform/files.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include "platform/executable.hpp"
#include "util/fs_error.hpp"

namespace velkar::platform {

namespace {
constexpr std::size_t kReadBlock = 16384;
}  // namespace

// Closes its own handle before taking over the other's, and leaves the source at kClosed so that
// one object owns the handle. Without the self check, assigning a File to itself would close it.
File& File::operator=(File&& o) noexcept {
    if (this != &o) {
        close();
        h_ = std::exchange(o.h_, kClosed);
    }
    return *this;
}

File::~File() { close(); }

std::string parentFolder(const std::string& path) {
    auto sep = path.find_last_of(kPathSeparators);
    // "a/b/c" gives "a/b", while a bare name or a separator only at the very start gives "".
    if (sep == std::string::npos || sep == 0) return {};
    return path.substr(0, sep);
}

util::Result<std::string> readWholeFile(const std::string& path, std::size_t limit) {
    auto f = File::open(path, File::Mode::ReadRegular);
    if (!f) return util::fail(util::fsError("open", path, f.error()));
    // Read in place into a buffer sized from the file; one byte more than the
    // limit is room enough to tell a file that is too large.
    const std::size_t cap = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
    const auto stamp = f->stamp();
    const std::size_t expected = stamp ? static_cast<std::size_t>(stamp->size) : 0;
    // The extra byte lets the end be noticed without growing: a 100-byte file gets 101 bytes,
    // fills 100, and the next read returns 0. Without a stamp the buffer starts at 1 byte and
    // grows in the loop.
    std::string text(std::min(expected + 1, cap), '\0');
    std::size_t have = 0;
    while (have < cap) {
        // Grows by at least kReadBlock and otherwise doubles, up to cap: 1 becomes 16385, 20000
        // becomes 40000. This also covers a file that grows while it is read.
        if (have == text.size()) text.resize(std::min(have + std::max<std::size_t>(have, kReadBlock), cap));
        auto n = f->read(text.data() + have, text.size() - have);
        if (!n) return util::fail(util::fsError("read", path, n.error()));
        if (*n == 0) break;
        have += *n;
    }
    // With limit 10, cap is 11, so an 11th byte proves the file too large without reading the
    // rest.
    if (have > limit) return util::fail("read " + path + ": file too large");
    text.resize(have);
    return text;
}

util::Status replaceFile(const std::string& path, std::string_view bytes, const ReplaceOptions& opt) {
    return replaceFileWith(path, [&](const PieceWriter& write) { write(bytes); }, opt);
}

util::Status replaceFileWith(const std::string& path, const std::function<void(const PieceWriter&)>& fill,
                             const ReplaceOptions& opt) {
    static std::atomic<unsigned> counter{0};
    const std::string tmp = opt.privateTemp ? path + ".tmp." + std::to_string(currentPid()) + "." +
                                                  std::to_string(counter.fetch_add(1, std::memory_order_relaxed))
                                            : path + ".tmp";
    if (tmp.find('\0') != std::string::npos) return util::fail(util::fsError("open", tmp, EINVAL));
    const File::Mode fresh = opt.readableByAll ? File::Mode::CreateNewShared : File::Mode::CreateNew;
    auto f = File::open(tmp, opt.privateTemp ? fresh : File::Mode::Fresh);
    if (!f && f.error() == EEXIST && opt.privateTemp && removeFile(tmp) == 0) f = File::open(tmp, fresh);
    if (!f) return util::fail(util::fsError("open", tmp, f.error()));
    util::Status st;
    fill([&](std::string_view piece) {
        if (!st) return false;
        if (int e = f->writeAll(piece.data(), piece.size()); e != 0) st = util::fail(util::fsError("write", tmp, e));
        return st.has_value();
    });
    if (st && opt.syncBeforeRename) f->sync();
    if (int e = f->close(); e != 0 && st) st = util::fail(util::fsError("close", tmp, e));
    if (!st) {
        removeFile(tmp);
        return st;
    }
    if (int e = renameReplacing(tmp, path); e != 0) {
        if (!opt.keepTempOnFailedRename) removeFile(tmp);
        return util::fail(util::fsError("rename", tmp + " " + path, e));
    }
    return {};
}

}  // namespace velkar::platform
