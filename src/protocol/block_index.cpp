/*
 * Cuts a stream of bytes into blocks, computes a weak sum and a strong hash for each, and turns
 * the result into bytes and back. The sums have a portable loop and, on x86, SSE2 and AVX2 loops
 * that must give the same values, so an encoded index does not depend on the processor that made
 * it. BlockIndexBuilder takes the stream through feed() in pieces of any length; finish() closes a
 * short last block and hands the index over. The parsers check the header's fields against each
 * other before using the count. Constants, key and order of operations shape the sums: changing
 * them makes stored sums stop matching.
 */
#include "protocol/block_index.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "util/hex.hpp"

#if defined(__x86_64__) || defined(__i386__)
#define VELKAR_X86_SUMS 1
#include <immintrin.h>
#else
#define VELKAR_X86_SUMS 0
#endif

namespace velkar::protocol {
namespace {

// Eight characters without an ending zero, so sizeof is exactly the 8 bytes that head() writes and
// the parsers compare.
constexpr char kMagic[8] = {'V', 'L', 'K', 'B', 'I', 'X', '0', '2'};
constexpr char kFineMagic[8] = {'V', 'L', 'K', 'B', 'F', 'N', '0', '1'};

constexpr std::uint64_t P1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t P2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t P3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t P4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t P5 = 0x27D4EB2F165667C5ULL;

// memcpy allows any alignment, and the swap on big-endian machines makes the value little-endian
// everywhere, matching put64() and the vector loads.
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
// Lowest byte first on every machine: 0x01020304 is written as 04 03 02 01.
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Each step can be undone (shifts folded in by xor, odd multipliers), so two different inputs
// never give the same output here.
std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    h ^= h >> 32;
    return h;
}

}  // namespace

void RollingSum::init(const unsigned char* p, std::size_t n) {
    // The weak sum packs a in the low half and b in the high half; they are split here. The length
    // is cut to 32 bits, which is enough because the sums are modulo 2^32.
    const std::uint64_t v = weakSum(p, n);
    a_ = static_cast<std::uint32_t>(v);
    b_ = static_cast<std::uint32_t>(v >> 32);
    n_ = static_cast<std::uint32_t>(n);
}

// The weak sum: a = sum of the bytes, b = sum of (n - i) * byte i, both
// modulo 2^32, computed as b = n * a - s with s = sum of i * byte i.
namespace {

// For the bytes 1, 2, 3: a = 6, s = 0*1 + 1*2 + 2*3 = 8, and b = 3*6 - 8 = 10, the same as 3*1 +
// 2*2 + 1*3. Unsigned wrap-around is intended.
std::uint64_t weakFrom(std::uint32_t a, std::uint32_t s, std::size_t n) {
    const std::uint32_t b = static_cast<std::uint32_t>(n) * a - s;
    return (static_cast<std::uint64_t>(b) << 32) | a;
}

// Can also finish a sum begun elsewhere: the vector versions pass their a and s for the first i
// bytes, while n stays the whole length because b depends on it.
std::uint64_t weakPortable(const unsigned char* p, std::size_t n, std::uint32_t a = 0, std::uint32_t s = 0,
                           std::size_t i = 0) {
    for (; i < n; ++i) {
        a += p[i];
        s += static_cast<std::uint32_t>(i) * p[i];
    }
    return weakFrom(a, s, n);
}

// The strong hash: eight 64-bit lanes take a 64-byte stripe at a time. Each
// lane adds its neighbour's word and the product of the two halves of its
// own word mixed with a key that depends on the stripe's place in its group
// of 16; after each group the lanes are scrambled. Products of 32-bit halves
// and 64-bit adds are what SSE2 and AVX2 do natively, so the vector paths
// compute exactly what the loop below does. A short last stripe is padded
// with zeros; the length goes into the final mix.
constexpr std::size_t kStripe = 64;
constexpr std::size_t kGroup = 16;
constexpr std::uint64_t kScramble = 0x9E3779B1u;
// Filled at compile time. A stripe at place 15 reads words 15 to 22 and the scramble reads words
// 16 to 23, so 24 words are just enough.
constexpr std::array<std::uint64_t, 24> kKey = [] {
    std::array<std::uint64_t, 24> key{};
    std::uint64_t x = 0x56454C4B4152ULL;
    for (auto& k : key) {  // splitmix64
        std::uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        k = z ^ (z >> 31);
    }
    return key;
}();

void stripePortable(std::uint64_t* acc, const unsigned char* p, std::size_t place) {
    const std::uint64_t* key = kKey.data() + place;
    for (std::size_t i = 0; i < 8; ++i) {
        const std::uint64_t d = load64(p + 8 * i);
        const std::uint64_t dk = d ^ key[i];
        // The plain word goes to the neighbouring lane (0 with 1, 2 with 3, and so on), so it
        // still counts when one half of dk is zero and the product below vanishes.
        acc[i ^ 1] += d;
        acc[i] += (dk & 0xFFFFFFFFu) * (dk >> 32);
    }
}
void scramblePortable(std::uint64_t* acc) {
    // A multiplication carries changes only towards higher bits; the shift by 47 first brings the
    // top bits down so that they reach the whole lane.
    for (std::size_t i = 0; i < 8; ++i) acc[i] = (acc[i] ^ (acc[i] >> 47) ^ kKey[16 + i]) * kScramble;
}
void stripesPortable(std::uint64_t* acc, const unsigned char* p, std::size_t count) {
    // Places count from 0 in each call, so all the full stripes of an input must go through one
    // call; splitting them would change both the keys and the scrambles.
    for (std::size_t s = 0; s < count; ++s) {
        stripePortable(acc, p + s * kStripe, s % kGroup);
        if (s % kGroup == kGroup - 1) scramblePortable(acc);
    }
}

using StripesFn = void (*)(std::uint64_t*, const unsigned char*, std::size_t);

// Multiplies to 128 bits and joins both halves by xor, so the high bits of the product are not
// lost.
std::uint64_t fold(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 m = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
}

// The three stripe loops share this frame, so start values, the short last stripe and the final
// mix can't differ between them. Only the loop over full stripes is passed in.
StrongSum strongWith(StripesFn stripes, const unsigned char* p, std::size_t n) {
    std::uint64_t acc[8] = {P3, P1, P2, P4, P5, ~P3, ~P1, P2 ^ P5};
    const std::size_t full = n / kStripe;
    stripes(acc, p, full);
    // With n = 1100 there are 17 full stripes and 12 bytes left; the padded stripe takes place 17
    // % 16 = 1. No scramble follows it, even at place 15. A length that divides by 64 adds no
    // padded stripe.
    if (const std::size_t rest = n % kStripe; rest != 0) {
        unsigned char last[kStripe] = {};
        std::memcpy(last, p + full * kStripe, rest);
        stripePortable(acc, last, full % kGroup);
    }
    // The length separates inputs that padding makes equal, such as a short input and the same one
    // with a zero byte appended.
    std::uint64_t lo = n * P1, hi = (n ^ P4) * P2;
    for (std::size_t i = 0; i < 4; ++i) {
        // The low half uses key words 0 to 7 and the high half words 8 to 15 over the same lane
        // pairs, which gives two different results from one state.
        lo += fold(acc[2 * i] ^ kKey[i], acc[2 * i + 1] ^ kKey[4 + i]);
        hi += fold(acc[2 * i] ^ kKey[8 + i], acc[2 * i + 1] ^ kKey[12 + i]);
    }
    return StrongSum{mix(lo), mix(hi ^ (lo >> 29))};
}

#if VELKAR_X86_SUMS
// 16 bytes a step: their sum (psadbw) and their sum weighted by their place
// in the step (pmaddwd); the weight of each step's start comes from the
// running sums: step c starts at 16 * c, and the sum over c of c * (its sum)
// is (steps - 1) * total - (the sum of the prefixes before each step).
__attribute__((target("sse2"))) std::uint64_t weakSse2(const unsigned char* p, std::size_t n) {
    if (n < 16) return weakPortable(p, n);
    const __m128i zero = _mm_setzero_si128();
    const __m128i wlo = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    const __m128i whi = _mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15);
    __m128i va = zero, vp = zero, vw = zero;
    const std::size_t steps = n / 16;
    for (std::size_t c = 0; c < steps; ++c) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * c));
        // Must come before va takes this step's bytes: vp gathers the totals before each step, and
        // the formula for s below relies on that.
        vp = _mm_add_epi64(vp, va);  // prefix before this step
        va = _mm_add_epi64(va, _mm_sad_epu8(x, zero));
        // Bytes are widened with zeros to 16 bits, so the signed multiplication sees 0 to 255. The
        // 32-bit lanes may wrap, as s is only needed modulo 2^32.
        vw = _mm_add_epi32(vw, _mm_madd_epi16(_mm_unpacklo_epi8(x, zero), wlo));
        vw = _mm_add_epi32(vw, _mm_madd_epi16(_mm_unpackhi_epi8(x, zero), whi));
    }
    alignas(16) std::uint64_t la[2], lp[2];
    alignas(16) std::uint32_t lw[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(la), va);
    _mm_store_si128(reinterpret_cast<__m128i*>(lp), vp);
    _mm_store_si128(reinterpret_cast<__m128i*>(lw), vw);
    const std::uint64_t total = la[0] + la[1], prefixes = lp[0] + lp[1];
    // Example with three steps whose byte sums are 5, 7 and 9: total = 21, prefixes = 0 + 5 + 12 =
    // 17, and 2*21 - 17 = 25 = 0*5 + 1*7 + 2*9. Times 16 this gives the part of s from the steps'
    // starts; lw adds the places within the steps.
    const auto s = static_cast<std::uint32_t>(16 * ((steps - 1) * total - prefixes)) + lw[0] + lw[1] + lw[2] + lw[3];
    // The bytes after the last whole step: for n = 37 the loop took two steps and this adds bytes
    // 32 to 36.
    return weakPortable(p, n, static_cast<std::uint32_t>(total), s, steps * 16);
}

// The same with 32 bytes a step. The byte unpacking works within each
// 16-byte half, hence the order of the weights.
__attribute__((target("avx2"))) std::uint64_t weakAvx2(const unsigned char* p, std::size_t n) {
    // Too short for one step; weakSse2() in turn leaves inputs under 16 bytes to the portable
    // loop.
    if (n < 32) return weakSse2(p, n);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i wlo = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
    const __m256i whi = _mm256_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
    __m256i va = zero, vp = zero, vw = zero;
    const std::size_t steps = n / 32;
    for (std::size_t c = 0; c < steps; ++c) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * c));
        vp = _mm256_add_epi64(vp, va);
        va = _mm256_add_epi64(va, _mm256_sad_epu8(x, zero));
        vw = _mm256_add_epi32(vw, _mm256_madd_epi16(_mm256_unpacklo_epi8(x, zero), wlo));
        vw = _mm256_add_epi32(vw, _mm256_madd_epi16(_mm256_unpackhi_epi8(x, zero), whi));
    }
    alignas(32) std::uint64_t la[4], lp[4];
    alignas(32) std::uint32_t lw[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(la), va);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lp), vp);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lw), vw);
    // psadbw leaves one partial sum for every 8 bytes, so four lanes are added here where the SSE2
    // version has two.
    const std::uint64_t total = la[0] + la[1] + la[2] + la[3], prefixes = lp[0] + lp[1] + lp[2] + lp[3];
    std::uint32_t s = static_cast<std::uint32_t>(32 * ((steps - 1) * total - prefixes));
    for (std::uint32_t w : lw) s += w;
    return weakPortable(p, n, static_cast<std::uint32_t>(total), s, steps * 32);
}

__attribute__((target("sse2"))) void stripesSse2(std::uint64_t* acc, const unsigned char* p, std::size_t count) {
    __m128i a[4];
    // Register j holds lanes 2j and 2j + 1. The state stays in registers through the whole loop
    // and goes back to acc at the end, where strongWith() goes on with it.
    for (int j = 0; j < 4; ++j) a[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(acc + 2 * j));
    const __m128i mul = _mm_set1_epi64x(static_cast<long long>(kScramble));
    for (std::size_t s = 0; s < count; ++s) {
        const unsigned char* stripe = p + s * kStripe;
        const std::uint64_t* key = kKey.data() + s % kGroup;
        for (int j = 0; j < 4; ++j) {
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(stripe + 16 * j));
            const __m128i dk = _mm_xor_si128(d, _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 2 * j)));
            // The multiplication takes the low 32 bits of each 64-bit lane, so the shift supplies
            // the high half as the other factor.
            const __m128i product = _mm_mul_epu32(dk, _mm_srli_epi64(dk, 32));
            // Swaps the two 64-bit words, the same exchange as i ^ 1 in stripePortable().
            const __m128i swapped = _mm_shuffle_epi32(d, _MM_SHUFFLE(1, 0, 3, 2));
            a[j] = _mm_add_epi64(a[j], _mm_add_epi64(product, swapped));
        }
        if (s % kGroup == kGroup - 1) {
            for (int j = 0; j < 4; ++j) {
                __m128i x = _mm_xor_si128(a[j], _mm_srli_epi64(a[j], 47));
                x = _mm_xor_si128(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKey.data() + 16 + 2 * j)));
                // There is no 64-bit multiplication in SSE2, so it is built from two 32-bit ones:
                // low half times mul, plus high half times mul shifted up by 32. What overflows 64
                // bits falls away, as in the portable loop.
                a[j] =
                    _mm_add_epi64(_mm_mul_epu32(x, mul), _mm_slli_epi64(_mm_mul_epu32(_mm_srli_epi64(x, 32), mul), 32));
            }
        }
    }
    for (int j = 0; j < 4; ++j) _mm_storeu_si128(reinterpret_cast<__m128i*>(acc + 2 * j), a[j]);
}

__attribute__((target("avx2"))) void stripesAvx2(std::uint64_t* acc, const unsigned char* p, std::size_t count) {
    __m256i a[2];
    // Two registers here, with lanes 0 to 3 and 4 to 7.
    for (int j = 0; j < 2; ++j) a[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc + 4 * j));
    const __m256i mul = _mm256_set1_epi64x(static_cast<long long>(kScramble));
    for (std::size_t s = 0; s < count; ++s) {
        const unsigned char* stripe = p + s * kStripe;
        const std::uint64_t* key = kKey.data() + s % kGroup;
        for (int j = 0; j < 2; ++j) {
            const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(stripe + 32 * j));
            const __m256i dk = _mm256_xor_si256(d, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(key + 4 * j)));
            const __m256i product = _mm256_mul_epu32(dk, _mm256_srli_epi64(dk, 32));
            // The shuffle works within each 16-byte half, so it swaps words 0 with 1 and 2 with 3.
            // That is exactly the i ^ 1 exchange; a swap across the halves would give a different
            // hash.
            const __m256i swapped = _mm256_shuffle_epi32(d, _MM_SHUFFLE(1, 0, 3, 2));
            a[j] = _mm256_add_epi64(a[j], _mm256_add_epi64(product, swapped));
        }
        if (s % kGroup == kGroup - 1) {
            for (int j = 0; j < 2; ++j) {
                __m256i x = _mm256_xor_si256(a[j], _mm256_srli_epi64(a[j], 47));
                x = _mm256_xor_si256(x, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kKey.data() + 16 + 4 * j)));
                a[j] = _mm256_add_epi64(_mm256_mul_epu32(x, mul),
                                        _mm256_slli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(x, 32), mul), 32));
            }
        }
    }
    for (int j = 0; j < 2; ++j) _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + 4 * j), a[j]);
}
#endif

SumPath widestPath() {
    // The processor is asked once, at the first use; later calls read the stored answer.
    static const SumPath path = [] {
        const auto paths = sumPaths();
        return paths.back();
    }();
    return path;
}

}  // namespace

std::vector<SumPath> sumPaths() {
    // Order matters: widestPath() takes the last entry, so paths must be added from the narrowest
    // to the widest.
    std::vector<SumPath> paths{SumPath::Portable};
#if VELKAR_X86_SUMS
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse2")) paths.push_back(SumPath::Sse2);
    if (__builtin_cpu_supports("sse2") && __builtin_cpu_supports("avx2")) paths.push_back(SumPath::Avx2);
#endif
    return paths;
}

// The path must be one that sumPaths() lists on this machine, since nothing here checks whether
// the processor has the instructions. A build without the x86 code takes the portable loop for any
// path.
std::uint64_t weakSum(SumPath path, const unsigned char* p, std::size_t n) {
    switch (path) {
#if VELKAR_X86_SUMS
        case SumPath::Avx2: return weakAvx2(p, n);
        case SumPath::Sse2: return weakSse2(p, n);
#endif
        default: return weakPortable(p, n);
    }
}

StrongSum strongSum(SumPath path, const unsigned char* p, std::size_t n) {
    switch (path) {
#if VELKAR_X86_SUMS
        case SumPath::Avx2: return strongWith(stripesAvx2, p, n);
        case SumPath::Sse2: return strongWith(stripesSse2, p, n);
#endif
        default: return strongWith(stripesPortable, p, n);
    }
}

std::uint64_t weakSum(const unsigned char* p, std::size_t n) { return weakSum(widestPath(), p, n); }
StrongSum strongSum(const unsigned char* p, std::size_t n) { return strongSum(widestPath(), p, n); }

FineSum fineSum(SumPath path, const unsigned char* p, std::size_t n) {
    // A fine sum is smaller than a block's: the weak part goes through fineWeak() and only the low
    // half of the strong hash is kept.
    return FineSum{fineWeak(weakSum(path, p, n)), strongSum(path, p, n).lo};
}
FineSum fineSum(const unsigned char* p, std::size_t n) { return fineSum(widestPath(), p, n); }

BlockIndexBuilder::BlockIndexBuilder(std::uint32_t blockSize, std::uint32_t fineBlockSize, SumPath path)
    : blockSize_(blockSize), fineBlockSize_(fineBlockSize), path_(path) {}

BlockIndexBuilder::BlockIndexBuilder(std::uint32_t blockSize, std::uint32_t fineBlockSize)
    : BlockIndexBuilder(blockSize, fineBlockSize, widestPath()) {}

// Adds one entry to blocks_ and, with fine blocks in use, one to fine_ for each piece. Fine blocks
// start anew at each block, so their size should divide the block size, as parseFineSumsHead()
// demands.
void BlockIndexBuilder::block(const unsigned char* p, std::size_t n) {
    if (fineBlockSize_ == 0) {
        blocks_.push_back(BlockSum{weakSum(path_, p, n), strongSum(path_, p, n)});
        return;
    }
    // The block's weak sum from its fine blocks' ones: with a = sum of the
    // bytes and s = sum of i * byte i, a piece at offset o adds its own a to
    // a and its own s + o * a to s.
    std::uint32_t a = 0, s = 0;
    for (std::size_t o = 0; o < n; o += fineBlockSize_) {
        // The last piece may be shorter, when the block itself is the short end of the file.
        const std::size_t len = std::min<std::size_t>(fineBlockSize_, n - o);
        const std::uint64_t w = weakSum(path_, p + o, len);
        const auto pa = static_cast<std::uint32_t>(w);
        // Turns b back into s, the reverse of weakFrom().
        const auto ps = static_cast<std::uint32_t>(len) * pa - static_cast<std::uint32_t>(w >> 32);
        a += pa;
        // Bytes 1, 2, 3, 4 in pieces of 2: the first has a = 3, s = 2, the second a = 7, s = 4 at
        // offset 2. Together s = 2 + 4 + 2*7 = 20, which equals 0*1 + 1*2 + 2*3 + 3*4.
        s += ps + static_cast<std::uint32_t>(o) * pa;
        fine_.push_back(FineSum{fineWeak(w), strongSum(path_, p + o, len).lo});
    }
    // Only the weak sum can be joined from its pieces; the strong hash has to read the whole block
    // again.
    blocks_.push_back(BlockSum{weakFrom(a, s, n), strongSum(path_, p, n)});
}

// Between calls pending_ holds less than one block. With blocks of 4096, 4000 bytes pending and
// 10000 coming in, 96 fill the pending block, two blocks are taken directly and 1712 bytes wait.
// The block size must be above zero, or the loop would not advance.
void BlockIndexBuilder::feed(const unsigned char* p, std::size_t n) {
    size_ += static_cast<std::int64_t>(n);
    if (!pending_.empty()) {
        const std::size_t take = std::min(n, blockSize_ - pending_.size());
        pending_.append(reinterpret_cast<const char*>(p), take);
        p += take;
        n -= take;
        // The input is used up and the block is still not full.
        if (pending_.size() < blockSize_) return;
        block(reinterpret_cast<const unsigned char*>(pending_.data()), pending_.size());
        pending_.clear();
    }
    // Whole blocks straight from the caller's buffer: no copy.
    for (; n >= blockSize_; p += blockSize_, n -= blockSize_) block(p, blockSize_);
    pending_.append(reinterpret_cast<const char*>(p), n);
}

// The digest comes from the caller and is stored as given. An empty stream gives no blocks at all.
// A builder serves one stream: the lists are moved out, but size_ keeps its total.
BlockIndex BlockIndexBuilder::finish(std::string sha256) {
    if (!pending_.empty()) block(reinterpret_cast<const unsigned char*>(pending_.data()), pending_.size());
    pending_.clear();
    BlockIndex index;
    index.blockSize = blockSize_;
    index.fileSize = size_;
    index.sha256 = std::move(sha256);
    index.blocks = std::move(blocks_);
    if (fineBlockSize_ != 0) {
        index.fineBlockSize = fineBlockSize_;
        index.fine = std::move(fine_);
    }
    return index;
}

namespace {

// magic, block size, flags, file size, digest, count: 64 bytes.
std::string head(const char (&magic)[8], std::uint32_t blockSize, const BlockIndex& index, std::uint64_t count) {
    std::string out(magic, sizeof magic);
    put32(out, blockSize);
    put32(out, 0);
    put64(out, static_cast<std::uint64_t>(index.fileSize));
    std::string digest(32, '\0');
    // Two hex digits make one byte. A text shorter than 64 digits leaves the remaining bytes zero,
    // so the digest field keeps its 32 bytes.
    for (std::size_t i = 0; i < 32 && 2 * i + 1 < index.sha256.size(); ++i)
        digest[i] = static_cast<char>(util::hexDigitValue(index.sha256[2 * i]) * 16 +
                                      util::hexDigitValue(index.sha256[2 * i + 1]));
    out += digest;
    put64(out, count);
    return out;
}

}  // namespace

// Each record is 24 bytes: weak sum, then low and high half of the strong hash. parseBlockIndex()
// reads them at offsets 0, 8 and 16.
std::string encodeBlockIndex(const BlockIndex& index) {
    std::string out = head(kMagic, index.blockSize, index, index.blocks.size());
    out.reserve(kIndexHeaderBytes + index.blocks.size() * kIndexBlockBytes);
    for (const auto& b : index.blocks) {
        put64(out, b.weak);
        put64(out, b.strong.lo);
        put64(out, b.strong.hi);
    }
    return out;
}

util::Result<BlockIndex> parseBlockIndex(std::string_view bytes) {
    if (bytes.size() < kIndexHeaderBytes) return util::fail("block index: too short");
    auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    if (std::memcmp(p, kMagic, sizeof kMagic) != 0) return util::fail("block index: not a block index");
    BlockIndex index;
    index.blockSize = load32(p + 8);
    if (load32(p + 12) != 0) return util::fail("block index: unknown flags");
    // A power of two also rules out zero, so the division below is always defined.
    if (!std::has_single_bit(index.blockSize) || index.blockSize < kMinIndexBlockSize ||
        index.blockSize > kMaxIndexBlockSize)
        return util::fail("block index: bad block size");
    const std::uint64_t size = load64(p + 16);
    const std::uint64_t count = load64(p + 56);
    // This limit must come before the length check below, which multiplies the count.
    if (count > kMaxIndexBlocks) return util::fail("block index: too many blocks");
    // Checked through the count, so the size can't overflow anything below.
    const std::uint64_t expected = size == 0 ? 0 : (size - 1) / index.blockSize + 1;
    // Rounds up without adding to the size, which could overflow: 10000 bytes in blocks of 4096
    // give 9999 / 4096 + 1 = 3.
    if (count != expected) return util::fail("block index: block count does not match the file size");
    // Exact, so extra bytes at the end are refused too. Only after this is memory taken for the
    // blocks, so a false count can't ask for more than the input backs.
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

// The same header as the index but with the fine block size and its own magic, followed by records
// of 12 bytes: 4 for the weak part, 8 for the strong.
std::string encodeFineSums(const BlockIndex& index) {
    std::string out = head(kFineMagic, index.fineBlockSize, index, index.fine.size());
    out.reserve(fineSumOffset(index.fine.size()));
    for (const auto& f : index.fine) {
        put32(out, f.weak);
        put64(out, f.strong);
    }
    return out;
}

// Needs only the header bytes and does not compare the count with the length of the input, so the
// records can be read separately with parseFineSum().
util::Result<FineSumsHead> parseFineSumsHead(std::string_view bytes, std::uint32_t indexBlockSize) {
    if (bytes.size() < kFineHeaderBytes) return util::fail("fine sums: too short");
    auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    if (std::memcmp(p, kFineMagic, sizeof kFineMagic) != 0) return util::fail("fine sums: not fine sums");
    FineSumsHead h;
    h.blockSize = load32(p + 8);
    if (load32(p + 12) != 0) return util::fail("fine sums: unknown flags");
    // The fine size must divide the index's block size, so that fine blocks never straddle two
    // index blocks.
    if (!std::has_single_bit(h.blockSize) || h.blockSize < kMinFineBlockSize || h.blockSize > kMaxFineBlockSize ||
        indexBlockSize % h.blockSize != 0)
        return util::fail("fine sums: bad block size");
    const std::uint64_t size = load64(p + 16);
    h.count = load64(p + 56);
    // Bounded by the count, as in the index.
    if (h.count > static_cast<std::uint64_t>(kMaxIndexBlocks) * (kMaxIndexBlockSize / kMinFineBlockSize))
        return util::fail("fine sums: too many blocks");
    if (h.count != (size == 0 ? 0 : (size - 1) / h.blockSize + 1))
        return util::fail("fine sums: block count does not match the file size");
    h.fileSize = static_cast<std::int64_t>(size);
    h.sha256 = util::hexLower(p + 24, 32);
    return h;
}

// Reads 12 bytes without a length check; the caller makes sure they are there.
FineSum parseFineSum(const unsigned char* p) { return FineSum{load32(p), load64(p + 4)}; }

}  // namespace velkar::protocol
