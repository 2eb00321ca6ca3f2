#include "sync/digest.hpp"

#include <memory>

#include "platform/files.hpp"
#include "platform/sha256.hpp"
#include "util/fs_error.hpp"

namespace velkar::sync {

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

}  // namespace velkar::sync
