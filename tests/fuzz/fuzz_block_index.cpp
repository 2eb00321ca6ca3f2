// A block index as the sync server hands it out (after gzip), and the sums
// the downloader computes over local bytes. The stored form has one
// spelling, so whatever the reader accepts must encode back to the input
// byte for byte, with one block per started block of the file. The input,
// taken as file bytes, also checks the sums' own promises: the rolling sum
// stepped along equals the weak sum of each window, and an index built from
// the bytes fed in pieces equals the one built from them in one go and the
// sums of its slices, and every way this machine has to compute the sums
// gives the same values. The same input read as the head of fine sums must
// be refused or describe a file it covers, and fine sums made beside an
// index are the sums of their slices and leave the index as it was.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "protocol/block_index.hpp"

using namespace velkar;

namespace {

void checkStoredForm(std::string_view bytes) {
    auto index = protocol::parseBlockIndex(bytes);
    if (!index) return;
    const auto bs = static_cast<std::uint64_t>(index->blockSize);
    const auto size = static_cast<std::uint64_t>(index->fileSize);
    FUZZ_CHECK(index->fileSize >= 0, "negative file size");
    FUZZ_CHECK(index->blocks.size() == (size + bs - 1) / bs, "block count does not cover the file");
    FUZZ_CHECK(index->sha256.size() == 64, "digest of the wrong length");
    FUZZ_CHECK(protocol::encodeBlockIndex(*index) == bytes, "an accepted index has a second spelling");
}

void checkRollingSum(const unsigned char* p, std::size_t size) {
    const std::size_t n = std::min<std::size_t>(size, 1 + p[size - 1] % 48);
    protocol::RollingSum r;
    r.init(p, n);
    FUZZ_CHECK(r.value() == protocol::weakSum(p, n), "rolling sum starts off the weak sum");
    for (std::size_t i = 1; i + n <= size; ++i) {
        r.roll(p[i - 1], p[i + n - 1]);
        FUZZ_CHECK(r.value() == protocol::weakSum(p + i, n), "rolling sum drifts at " + std::to_string(i));
    }
}

void checkBuilder(const unsigned char* p, std::size_t size) {
    const std::uint32_t bs = 1 + p[0] % 64;
    protocol::BlockIndexBuilder whole(bs), pieces(bs);
    whole.feed(p, size);
    for (std::size_t at = 0, k = 0; at < size; ++k) {
        std::size_t n = std::min<std::size_t>(size - at, p[k % size] % 97);
        if (n == 0) {
            pieces.feed(p + at, 0);  // an empty piece changes nothing
            n = 1;
        }
        pieces.feed(p + at, n);
        at += n;
    }
    const auto a = whole.finish(std::string(64, 'a'));
    const auto b = pieces.finish(std::string(64, 'a'));
    FUZZ_CHECK(a.fileSize == static_cast<std::int64_t>(size) && b.fileSize == a.fileSize, "file size miscounted");
    FUZZ_CHECK(a.blocks.size() == (size + bs - 1) / bs, "block count does not cover the input");
    FUZZ_CHECK(b.blocks.size() == a.blocks.size(), "feeding in pieces changed the block count");
    for (std::size_t i = 0; i < a.blocks.size(); ++i) {
        const std::size_t off = i * bs, len = std::min<std::size_t>(bs, size - off);
        FUZZ_CHECK(a.blocks[i].weak == protocol::weakSum(p + off, len) &&
                       a.blocks[i].strong == protocol::strongSum(p + off, len),
                   "block " + std::to_string(i) + " is not the sums of its slice");
        FUZZ_CHECK(b.blocks[i].weak == a.blocks[i].weak && b.blocks[i].strong == a.blocks[i].strong,
                   "feeding in pieces changed block " + std::to_string(i));
    }
}

void checkFineSums(const unsigned char* p, std::size_t size) {
    const std::uint32_t indexBlock = 1u << (p[0] % 24);
    if (auto head = protocol::parseFineSumsHead(std::string_view(reinterpret_cast<const char*>(p), size), indexBlock)) {
        const auto bs = static_cast<std::uint64_t>(head->blockSize);
        FUZZ_CHECK(head->fileSize >= 0 && indexBlock % bs == 0, "an accepted head's block size or size is off");
        FUZZ_CHECK(head->count == (static_cast<std::uint64_t>(head->fileSize) + bs - 1) / bs,
                   "an accepted head's count does not cover its file");
    }
    const std::uint32_t fine = 1 + p[0] % 32, bs = fine * (1 + p[size - 1] % 5);
    protocol::BlockIndexBuilder plain(bs), with(bs, fine);
    plain.feed(p, size);
    for (std::size_t at = 0; at < size; at += 61) with.feed(p + at, std::min<std::size_t>(61, size - at));
    const auto a = plain.finish(std::string(64, 'a'));
    const auto b = with.finish(std::string(64, 'a'));
    FUZZ_CHECK(protocol::encodeBlockIndex(a) == protocol::encodeBlockIndex(b), "fine sums changed the index");
    FUZZ_CHECK(b.fine.size() == (size + fine - 1) / fine, "fine sums do not cover the input");
    for (std::size_t k = 0; k < b.fine.size(); ++k) {
        const std::size_t off = k * fine, len = std::min<std::size_t>(fine, size - off);
        FUZZ_CHECK(b.fine[k] == protocol::fineSum(protocol::SumPath::Portable, p + off, len),
                   "fine block " + std::to_string(k) + " is not the sums of its slice");
    }
}

void checkSumPaths(const unsigned char* p, std::size_t size) {
    const auto paths = protocol::sumPaths();
    // Every length up to a few stripes, and the whole input.
    for (std::size_t n : {size, std::min<std::size_t>(size, p[0]), std::min<std::size_t>(size, 64 + p[0] % 193)}) {
        const auto weak = protocol::weakSum(protocol::SumPath::Portable, p, n);
        const auto strong = protocol::strongSum(protocol::SumPath::Portable, p, n);
        for (auto path : paths)
            FUZZ_CHECK(
                protocol::weakSum(path, p, n) == weak && protocol::strongSum(path, p, n) == strong,
                "sum path " + std::to_string(static_cast<int>(path)) + " differs over " + std::to_string(n) + " bytes");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checkStoredForm(std::string_view(reinterpret_cast<const char*>(data), size));
    if (size == 0) return 0;
    checkRollingSum(data, size);
    checkBuilder(data, size);
    checkFineSums(data, size);
    checkSumPaths(data, size);
    return 0;
}
