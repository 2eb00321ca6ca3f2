/*
 * Summarises a file as a list of per-block checksums, a weak and a strong one for each block, and
 * turns that list into bytes and back. BlockIndexBuilder cuts the bytes it is fed into fixed-size
 * blocks, sums each, and hands over the BlockIndex in finish, which therefore comes last.
 * encodeBlockIndex and parseBlockIndex share one little-endian layout, so a change to one needs
 * the same change in the other. The sums are part of that stored format and must come out alike on
 * every machine.
 */
#include "sync/block_index.hpp"

#include <bit>
#include <cstring>

#include "util/hex.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velkar::sync {
namespace {

constexpr char kMagic[8] = {'V', 'L', 'K', 'B', 'I', 'X', '0', '1'};

// Being odd, each of these multiplies without losing bits modulo 2^64. Changing one changes the
// strong sums, so stored indexes would stop matching.
constexpr std::uint64_t P1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t P2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t P3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t P4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t P5 = 0x27D4EB2F165667C5ULL;

// memcpy allows any alignment, and the swap on big-endian machines keeps both the sums and the
// parsed fields the same everywhere.
std::uint64_t load64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}
std::uint32_t load32(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}
void put64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

std::uint64_t round(std::uint64_t acc, std::uint64_t in) {
    acc += in * P2;
    acc = std::rotl(acc, 31);
    return acc * P1;
}
std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    h ^= h >> 32;
    return h;
}

// Upper case is refused, so one digest has one spelling, and no separator or dot can slip into a
// path built from it.
bool isHexDigest(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

// Unpacks weakSum's result, a in the low half and b in the high one, so a window started here
// agrees with the sum of a block holding the same bytes.
void RollingSum::init(const unsigned char* p, std::size_t n) {
    const std::uint64_t v = weakSum(p, n);
    a_ = static_cast<std::uint32_t>(v);
    b_ = static_cast<std::uint32_t>(v >> 32);
    n_ = static_cast<std::uint32_t>(n);
}

// a = sum of the bytes, b = sum of (n - i) * byte i, both modulo 2^32,
// computed as b = n * a - sum of i * byte i.
std::uint64_t weakSum(const unsigned char* p, std::size_t n) {
    std::uint32_t a = 0, s = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // 16 bytes a step: their sum (psadbw) and their sum weighted by their
    // place in the step (pmaddwd); the weight of each step's start comes
    // from the running sums.
    if (n >= 16) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i wlo = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
        const __m128i whi = _mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15);
        __m128i va = zero, vp = zero, vw = zero;
        const std::size_t steps = n / 16;
        for (std::size_t c = 0; c < steps; ++c) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * c));
            // Must precede the update of va. With step sums 5, 7 and 9 the prefixes add up to 0 +
            // 5 + 12 = 17, and 2 * 21 - 17 = 25 is 0 * 5 + 1 * 7 + 2 * 9.
            vp = _mm_add_epi64(vp, va);  // prefix before this step
            va = _mm_add_epi64(va, _mm_sad_epu8(x, zero));
            // Bytes are widened to 16 bits for the multiply; the 32-bit lanes may wrap, which is
            // harmless as s is kept modulo 2^32 anyway.
            vw = _mm_add_epi32(vw, _mm_madd_epi16(_mm_unpacklo_epi8(x, zero), wlo));
            vw = _mm_add_epi32(vw, _mm_madd_epi16(_mm_unpackhi_epi8(x, zero), whi));
        }
        alignas(16) std::uint64_t la[2], lp[2];
        alignas(16) std::uint32_t lw[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(la), va);
        _mm_store_si128(reinterpret_cast<__m128i*>(lp), vp);
        _mm_store_si128(reinterpret_cast<__m128i*>(lw), vw);
        const std::uint64_t total = la[0] + la[1], prefixes = lp[0] + lp[1];
        a = static_cast<std::uint32_t>(total);
        // Step c starts at 16 * c, and the sum over c of c * (its sum) is
        // (steps - 1) * total - (the sum of the prefixes before each step).
        s = static_cast<std::uint32_t>(16 * ((steps - 1) * total - prefixes)) + lw[0] + lw[1] + lw[2] + lw[3];
        i = steps * 16;
    }
#endif
    // Takes the last 15 bytes at most after the vector steps, or the whole input without them; i
    // stays the absolute position, so the weights carry on.
    for (; i < n; ++i) {
        a += p[i];
        s += static_cast<std::uint32_t>(i) * p[i];
    }
    // Bytes 1, 2, 3 give a = 6 and s = 8, so b = 3 * 6 - 8 = 10, the same as 3 * 1 + 2 * 2 + 1 *
    // 3.
    const std::uint32_t b = static_cast<std::uint32_t>(n) * a - s;
    return (static_cast<std::uint64_t>(b) << 32) | a;
}

// Four independent lanes of multiply-rotate rounds over 32-byte stripes,
// then the tail, then two different merges for the two halves.
StrongSum strongSum(const unsigned char* p, std::size_t n) {
    std::uint64_t v1 = P1 + P2, v2 = P2, v3 = 0, v4 = 0 - P1;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        v1 = round(v1, load64(p + i));
        v2 = round(v2, load64(p + i + 8));
        v3 = round(v3, load64(p + i + 16));
        v4 = round(v4, load64(p + i + 24));
    }
    // The length goes in here. Below 32 bytes the lanes keep their start values and t alone
    // carries the data; 45 bytes make one stripe, one 8-byte word and five single bytes.
    std::uint64_t t = P5 + n;
    for (; i + 8 <= n; i += 8) t = std::rotl(t ^ round(0, load64(p + i)), 27) * P1 + P4;
    for (; i < n; ++i) t = std::rotl(t ^ (p[i] * P5), 11) * P1;
    StrongSum out;
    out.lo = mix(std::rotl(v1, 1) + std::rotl(v2, 7) + std::rotl(v3, 12) + std::rotl(v4, 18) + t);
    out.hi = mix((v1 ^ std::rotl(v3, 29)) * P3 + (v2 ^ std::rotl(v4, 17)) * P4 + (t ^ n) * P2);
    return out;
}

// The size is taken unchecked: zero would keep feed's loop from advancing, and parseBlockIndex
// accepts only powers of two within its limits.
BlockIndexBuilder::BlockIndexBuilder(std::uint32_t blockSize) : blockSize_(blockSize) {}

void BlockIndexBuilder::block(const unsigned char* p, std::size_t n) {
    blocks_.push_back(BlockSum{weakSum(p, n), strongSum(p, n)});
}

// Between calls pending_ holds less than one block, so block borders depend on the file offset and
// not on how the caller slices the data. With 4096-byte blocks, feeding 5000 bytes leaves 904
// pending; feeding 4000 more completes that block with 3192 and leaves 808.
void BlockIndexBuilder::feed(const unsigned char* p, std::size_t n) {
    size_ += static_cast<std::int64_t>(n);
    if (!pending_.empty()) {
        const std::size_t take = std::min(n, blockSize_ - pending_.size());
        pending_.append(reinterpret_cast<const char*>(p), take);
        p += take;
        n -= take;
        if (pending_.size() < blockSize_) return;
        block(reinterpret_cast<const unsigned char*>(pending_.data()), pending_.size());
        pending_.clear();
    }
    // Whole blocks straight from the caller's buffer: no copy.
    for (; n >= blockSize_; p += blockSize_, n -= blockSize_) block(p, blockSize_);
    pending_.append(reinterpret_cast<const char*>(p), n);
}

// A shorter last block is summed over its real length, and an empty file yields no blocks. The
// blocks are moved out while size_ stays, so a builder serves one file.
BlockIndex BlockIndexBuilder::finish(std::string sha256) {
    if (!pending_.empty()) block(reinterpret_cast<const unsigned char*>(pending_.data()), pending_.size());
    pending_.clear();
    return BlockIndex{blockSize_, size_, std::move(sha256), std::move(blocks_)};
}

std::string encodeBlockIndex(const BlockIndex& index) {
    // Offsets: magic 0, block size 8, a zero word 12, file size 16, digest 24, block count 56,
    // then 24 bytes per block from 64.
    std::string out(kMagic, sizeof kMagic);
    out.reserve(kIndexHeaderBytes + index.blocks.size() * kIndexBlockBytes);
    put32(out, index.blockSize);
    put32(out, 0);
    put64(out, static_cast<std::uint64_t>(index.fileSize));
    std::string digest(32, '\0');
    // A digest that is too short leaves zero bytes at the end instead of reading past the text.
    for (std::size_t i = 0; i < 32 && 2 * i + 1 < index.sha256.size(); ++i)
        digest[i] = static_cast<char>(util::hexDigitValue(index.sha256[2 * i]) * 16 +
                                      util::hexDigitValue(index.sha256[2 * i + 1]));
    out += digest;
    put64(out, index.blocks.size());
    for (const auto& b : index.blocks) {
        put64(out, b.weak);
        put64(out, b.strong.lo);
        put64(out, b.strong.hi);
    }
    return out;
}

util::Result<BlockIndex> parseBlockIndex(std::string_view bytes) {
    // Comes first because the header loads below use fixed offsets.
    if (bytes.size() < kIndexHeaderBytes) return util::fail("block index: too short");
    auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    if (std::memcmp(p, kMagic, sizeof kMagic) != 0) return util::fail("block index: not a block index");
    BlockIndex index;
    index.blockSize = load32(p + 8);
    if (load32(p + 12) != 0) return util::fail("block index: unknown flags");
    // Also rules out zero before the division by the block size.
    if (!std::has_single_bit(index.blockSize) || index.blockSize < kMinIndexBlockSize ||
        index.blockSize > kMaxIndexBlockSize)
        return util::fail("block index: bad block size");
    const std::uint64_t size = load64(p + 16);
    const std::uint64_t count = load64(p + 56);
    if (count > kMaxIndexBlocks) return util::fail("block index: too many blocks");
    // Checked through the count, so the size can't overflow anything below.
    const std::uint64_t expected = size == 0 ? 0 : (size - 1) / index.blockSize + 1;
    // The count is the size divided by the block size, rounded up: 10000 bytes in 4096-byte blocks
    // need 9999 / 4096 + 1 = 3. Subtracting one first avoids the overflow that adding the block
    // size could cause.
    if (count != expected) return util::fail("block index: block count does not match the file size");
    // An exact match, checked before the resize, keeps the record loop inside the input and
    // refuses trailing bytes.
    if (bytes.size() != kIndexHeaderBytes + count * kIndexBlockBytes)
        return util::fail("block index: length does not match the block count");
    index.fileSize = static_cast<std::int64_t>(size);
    index.sha256 = util::hexLower(p + 24, 32);
    index.blocks.resize(count);
    const unsigned char* b = p + kIndexHeaderBytes;
    for (auto& s : index.blocks) {
        s.weak = load64(b);
        s.strong.lo = load64(b + 8);
        s.strong.hi = load64(b + 16);
        b += kIndexBlockBytes;
    }
    return index;
}

// Returns an empty path when the digest is malformed, which callers have to check for.
std::string blockIndexRelPath(std::string_view series, std::string_view sha256) {
    if (!isHexDigest(sha256)) return {};
    std::string out = "block_index/";
    out += series;
    out += '/';
    out += sha256;
    out += ".vbi.gz";
    return out;
}

}  // namespace velkar::sync
