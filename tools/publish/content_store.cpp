/*
 * Keeps hard links to published files under digest names and drops those left unnamed for long
 * enough. open() makes the folder that the other methods work in; add() and addEmpty() fill it,
 * and sync() flushes its directory entries. settle() comes last: it compares the folder's listing
 * with the names in use and carries first-unnamed times from one run to the next through the
 * record file. That file is read and rewritten in settle() alone.
 */
#include "content_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "file_io.hpp"
#include "platform/files.hpp"
#include "protocol/layout.hpp"
#include "util/fs_error.hpp"

namespace velkar::publish {
namespace {

constexpr const char* kRecordName = ".velkar-publish-content";

// "<name> <since>\n" lines; anything else is passed over (its entry then
// counts as unnamed from now on).
std::map<std::string, std::int64_t> readRecord(const std::string& path) {
    std::map<std::string, std::int64_t> out;
    auto text = platform::readWholeFile(path);
    if (!text) return out;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        const auto sp = line.find(' ');
        if (sp == std::string_view::npos) continue;
        std::int64_t since = 0;
        const std::string_view num = line.substr(sp + 1);
        auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), since);
        // The number must fill the rest of the line, so "abc 12x" is skipped. For a repeated name
        // the first line wins, as emplace doesn't overwrite.
        if (ec == std::errc() && p == num.data() + num.size()) out.emplace(std::string(line.substr(0, sp)), since);
    }
    return out;
}

}  // namespace

util::Result<ContentStore> ContentStore::open(const std::string& out) {
    ContentStore store(out + "/" + std::string(protocol::layout::kContentFolder), out + "/" + kRecordName);
    if (auto st = platform::makeFolders(store.folder_); !st) return std::unexpected(st.error());
    return store;
}

util::Status ContentStore::add(const std::string& name, const std::string& file) {
    const std::string path = folder_ + "/" + name;
    // A name already there counts as success, so repeating an add is harmless.
    if (::link(file.c_str(), path.c_str()) == 0 || errno == EEXIST) return {};
    return util::fail(util::fsError("link", file + " " + path, errno));
}

util::Status ContentStore::addEmpty() {
    const std::string path = folder_ + "/" + std::string(protocol::layout::kEmptyDigest);
    // writeNewFile() refuses an existing path, so without this check a second publish would fail
    // here.
    if (::access(path.c_str(), F_OK) == 0) return {};
    if (auto st = writeNewFile(path, ""); !st) return st;
    return flushFiles({path});
}

void ContentStore::sync() const {
    int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

util::Status ContentStore::settle(const std::unordered_set<std::string>& named, std::int64_t now,
                                  std::int64_t graceSeconds) {
    auto names = platform::folderEntryNames(folder_);
    if (!names) return util::fail(util::fsError("read", folder_, names.error()));
    const auto before = readRecord(record_);
    std::string record;
    util::Status result;
    for (const auto& name : *names) {
        // A named entry gets no record line, so its clock starts afresh if it is dropped again
        // later.
        if (named.contains(name) || name == protocol::layout::kEmptyDigest) continue;
        // Not named now: since the time the record says, or from now on.
        auto it = before.find(name);
        const std::int64_t since = it != before.end() ? it->second : now;
        // With a grace of 86400 and since 1000, the entry stays at 87399 and goes at 87400.
        if (now - since >= graceSeconds) {
            if (::unlink((folder_ + "/" + name).c_str()) == 0) {
                ++removed_;
                continue;
            }
            if (result) result = util::fail(util::fsError("remove", folder_ + "/" + name, errno));
        }
        // Reached after a failed unlink too: the old time is kept, so the next run tries again at
        // once.
        record += name + " " + std::to_string(since) + "\n";
    }
    // Written even after a failed removal; the first error is the one returned.
    if (auto st = platform::replaceFile(record_, record); !st && result) result = st;
    return result;
}

}  // namespace velkar::publish
