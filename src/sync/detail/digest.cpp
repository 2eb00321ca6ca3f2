#include "sync/detail/digest.hpp"

#include <memory>

#include "platform/files.hpp"
#include "sync/detail/local_scan.hpp"
#include "util/fs_error.hpp"

namespace velkar::sync {

util::Result<std::string> sha256File(const std::string& path) {
    // Large reads keep the per-call overhead far below the hashing itself.
    constexpr std::size_t kChunk = 1 << 20;
    thread_local std::unique_ptr<unsigned char[]> buf;
    if (!buf) buf = std::make_unique_for_overwrite<unsigned char[]>(kChunk);

    auto file = platform::File::open(path, platform::File::Mode::ReadSequential);
    if (!file) return util::fail(util::fsError("open", path, file.error()));
    return sha256Of(*file, path, buf.get(), kChunk);
}

}  // namespace velkar::sync
