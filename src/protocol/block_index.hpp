// Block indexes: for a published file, per block of a fixed size, a weak
// checksum that can roll over a local file byte by byte and a strong hash
// that confirms a match, together with the file's size and SHA-256. The
// publisher writes one per large file; the downloader uses it to find the
// blocks a local copy already has and fetch only the rest.
//
// An index only ever decides which bytes are reused: every assembled file is
// checked against the manifest's SHA-256, so a wrong or hostile index costs
// bytes, never a wrong file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace velkar::protocol {

// The block size the publisher writes: a 1 MiB change costs at most 1.25
// MiB, and an index takes 24 bytes per block (under 0.01 % of its file).
inline constexpr std::uint32_t kIndexBlockSize = 256 * 1024;
// Files below this get no index: a whole download costs about as much.
inline constexpr std::int64_t kMinIndexedFileSize = 1024 * 1024;

// What a reader accepts: block sizes around the publisher's. Small blocks
// make an index large in memory for its bytes on the wire (a few hundred KB
// of compressed all-zero sums can name a million blocks); large ones make the
// search's window and each strong hash large.
inline constexpr std::uint32_t kMinIndexBlockSize = 64 * 1024;
inline constexpr std::uint32_t kMaxIndexBlockSize = 4 * 1024 * 1024;
inline constexpr std::uint64_t kMaxIndexBlocks = 1 << 20;
inline constexpr std::size_t kIndexHeaderBytes = 64;
inline constexpr std::size_t kIndexBlockBytes = 24;

struct StrongSum {
    std::uint64_t lo = 0, hi = 0;
    bool operator==(const StrongSum&) const = default;
};

struct BlockSum {
    std::uint64_t weak = 0;
    StrongSum strong;
};

// The fine sums: a second, finer layer of the same file's blocks, stored
// beside the index as they are (not compressed), so that a player reads by
// range only the sums of the blocks the index did not find locally. 12
// bytes per 4 KiB (0.3 % of the file). A fine block never straddles an
// index block: the index's block size is a multiple of the fine one.
inline constexpr std::uint32_t kFineBlockSize = 4 * 1024;
inline constexpr std::uint32_t kMinFineBlockSize = 1024;
inline constexpr std::uint32_t kMaxFineBlockSize = 64 * 1024;
inline constexpr std::size_t kFineHeaderBytes = 64;
inline constexpr std::size_t kFineSumBytes = 12;

struct FineSum {
    std::uint32_t weak = 0;    // fineWeak of the block's weakSum
    std::uint64_t strong = 0;  // the low half of its strongSum
    bool operator==(const FineSum&) const = default;
};

struct BlockIndex {
    std::uint32_t blockSize = kIndexBlockSize;
    std::int64_t fileSize = 0;
    std::string sha256;  // 64 lower-case hex digits
    // ceil(fileSize / blockSize) blocks; the last may be short.
    std::vector<BlockSum> blocks;
    // ceil(fileSize / fineBlockSize) fine sums, when made (the builder's
    // fineBlockSize not 0); not part of the index's stored form.
    std::uint32_t fineBlockSize = 0;
    std::vector<FineSum> fine;
};

// The weak checksum of a window, and its step one byte on.
class RollingSum {
public:
    void init(const unsigned char* p, std::size_t n);
    void roll(unsigned char out, unsigned char in) {
        a_ += in - static_cast<std::uint32_t>(out);
        b_ += a_ - n_ * static_cast<std::uint32_t>(out);
    }
    std::uint64_t value() const { return (static_cast<std::uint64_t>(b_) << 32) | a_; }

private:
    std::uint32_t a_ = 0, b_ = 0, n_ = 0;
};
std::uint64_t weakSum(const unsigned char* p, std::size_t n);
// A fast 128-bit hash (not a cryptographic one: the file's SHA-256 is what
// is trusted).
StrongSum strongSum(const unsigned char* p, std::size_t n);

// The ways this machine can compute the two sums, the portable one first.
// Every way gives the same values (an index made on one machine is read on
// another); weakSum and strongSum take the widest.
enum class SumPath { Portable, Sse2, Avx2 };
std::vector<SumPath> sumPaths();
std::uint64_t weakSum(SumPath path, const unsigned char* p, std::size_t n);
StrongSum strongSum(SumPath path, const unsigned char* p, std::size_t n);

// A 64-bit weak sum folded to the 32 bits the fine sums keep.
inline std::uint32_t fineWeak(std::uint64_t weak) {
    return static_cast<std::uint32_t>((weak * 0x9E3779B97F4A7C15ULL) >> 32);
}
FineSum fineSum(SumPath path, const unsigned char* p, std::size_t n);
FineSum fineSum(const unsigned char* p, std::size_t n);

// Sums a file's blocks as its bytes stream past, in chunks of any size, and
// with fineBlockSize (a divisor of blockSize, or 0 for none) its fine sums
// in the same pass.
class BlockIndexBuilder {
public:
    // With the widest way this machine has, or with the given one.
    explicit BlockIndexBuilder(std::uint32_t blockSize = kIndexBlockSize, std::uint32_t fineBlockSize = 0);
    BlockIndexBuilder(std::uint32_t blockSize, std::uint32_t fineBlockSize, SumPath path);
    void feed(const unsigned char* p, std::size_t n);
    // The index of everything fed, for a file with this SHA-256.
    BlockIndex finish(std::string sha256);

private:
    void block(const unsigned char* p, std::size_t n);
    std::uint32_t blockSize_;
    std::uint32_t fineBlockSize_;
    SumPath path_;
    std::vector<FineSum> fine_;
    std::int64_t size_ = 0;
    std::string pending_;
    std::vector<BlockSum> blocks_;
};

// The stored form, before compression (the publisher gzips it). sha256 must
// be 64 hex digits.
std::string encodeBlockIndex(const BlockIndex& index);
// Reads the stored form. Anything malformed, inconsistent or beyond the
// bounds above fails; never reads past the input or allocates more than
// the input's size implies.
util::Result<BlockIndex> parseBlockIndex(std::string_view bytes);

// The fine sums' stored form: a 64-byte head (magic, fine block size, flags,
// file size, SHA-256, count), then kFineSumBytes per block at
// fineSumOffset(i). index must hold its fine sums.
std::string encodeFineSums(const BlockIndex& index);
inline std::uint64_t fineSumOffset(std::uint64_t block) { return kFineHeaderBytes + block * kFineSumBytes; }

struct FineSumsHead {
    std::uint32_t blockSize = 0;
    std::int64_t fileSize = 0;
    std::string sha256;
    std::uint64_t count = 0;
};
// Reads the head (the first kFineHeaderBytes of the stored form): a fine
// block size within bounds that divides indexBlockSize, and a count that
// matches the file size.
util::Result<FineSumsHead> parseFineSumsHead(std::string_view head, std::uint32_t indexBlockSize);
// One stored sum (kFineSumBytes at p).
FineSum parseFineSum(const unsigned char* p);

}  // namespace velkar::protocol
