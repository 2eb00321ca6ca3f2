// A block index as a sync server hands it out (after gunzip). The format
// has one spelling per index, so whatever the reader accepts must write
// back byte for byte, and must hold exactly the blocks its file size needs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "sync/block_index.hpp"

using namespace velkar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto index = sync::parseBlockIndex(bytes);
    if (!index) return 0;
    const std::uint64_t bs = index->blockSize;
    FUZZ_CHECK(bs >= sync::kMinIndexBlockSize && bs <= sync::kMaxIndexBlockSize && (bs & (bs - 1)) == 0,
               "block size out of bounds: " + std::to_string(bs));
    FUZZ_CHECK(index->fileSize >= 0, "negative file size");
    const std::uint64_t need = (static_cast<std::uint64_t>(index->fileSize) + bs - 1) / bs;
    FUZZ_CHECK(index->blocks.size() == need && need <= sync::kMaxIndexBlocks, "block count does not fit the size");
    FUZZ_CHECK(index->sha256.size() == 64, "digest of the wrong length");
    FUZZ_CHECK(sync::encodeBlockIndex(*index) == bytes, "accepted index has a second spelling");
    FUZZ_CHECK(!sync::blockIndexRelPath("S", index->sha256).empty(), "digest makes no index path");
    return 0;
}
