#include "sync/detail/delta.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/files.hpp"
#include "protocol/block_index.hpp"
#include "protocol/layout.hpp"
#include "sync/detail/body_decoder.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velkar::sync {
namespace {

using Span = std::pair<std::int64_t, std::int64_t>;  // first and last byte

bool storedAsSent(const ResponseHead& head) {
    return head.contentEncoding.empty() || util::equalsIgnoreCaseAscii(head.contentEncoding, "identity");
}

// The index, gunzipped, within what an index for a file of this size can
// take (a bomb or a huge body stops there).
class IndexReader final : public ResponseHandler {
public:
    explicit IndexReader(std::int64_t fileSize) {
        const std::uint64_t blocks = std::min<std::uint64_t>(
            protocol::kMaxIndexBlocks, static_cast<std::uint64_t>(fileSize) / protocol::kMinIndexBlockSize + 1);
        limit_ = protocol::kIndexHeaderBytes + blocks * protocol::kIndexBlockBytes;
    }
    util::Status onHead(const ResponseHead& head) override {
        status_ = head.status;
        if (head.status != 200) return util::fail("no block index");
        if (!storedAsSent(head)) return util::fail("block index sent encoded");
        decoder_.emplace(BodyDecoder::Kind::Gzip, [this](const char* d, std::size_t n) -> util::Status {
            if (text_.size() + n > limit_) return util::fail("block index too large");
            text_.append(d, n);
            return {};
        });
        return {};
    }
    util::Status onBody(const char* d, std::size_t n) override {
        arrived_ += static_cast<std::int64_t>(n);
        // gzip adds a few bytes per 32 KiB of data it can't shrink.
        if (static_cast<std::uint64_t>(arrived_) > limit_ + limit_ / 64 + 1024)
            return util::fail("block index too large");
        return decoder_->feed(d, n);
    }
    util::Result<std::string> finish() {
        if (auto st = decoder_->finish(); !st) return std::unexpected(st.error());
        return std::move(text_);
    }
    long status() const { return status_; }
    std::int64_t arrived() const { return arrived_; }

private:
    std::uint64_t limit_ = 0;
    long status_ = 0;
    std::int64_t arrived_ = 0;
    std::optional<BodyDecoder> decoder_;
    std::string text_;
};

// A local copy, read at offsets into a window that slides along it.
class LocalFile {
public:
    bool open(platform::File& file) {
        file_ = &file;
        auto st = file_->stamp();
        if (!st) return false;
        size_ = static_cast<std::int64_t>(st->size);
        return size_ > 0;
    }
    std::int64_t size() const { return size_; }
    // n bytes from `from` (within the file), or null when they can't be read;
    // with avail, also how many bytes from there are at hand (n or more).
    const unsigned char* at(std::int64_t from, std::size_t n, std::size_t window, std::size_t* avail = nullptr) {
        if (from < start_ || from + static_cast<std::int64_t>(n) > start_ + static_cast<std::int64_t>(len_)) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::int64_t>(std::max(window, n), size_ - from));
            if (buf_.size() < want) buf_.resize(want);
            start_ = from;
            len_ = read(buf_.data(), want, from);
            if (len_ < n) return nullptr;
        }
        if (avail) *avail = len_ - static_cast<std::size_t>(from - start_);
        return buf_.data() + (from - start_);
    }
    // The window is needed no more once the blocks are found.
    void dropWindow() {
        std::vector<unsigned char>().swap(buf_);
        start_ = 0;
        len_ = 0;
    }
    // Reads exactly n bytes at from into out.
    bool copy(unsigned char* out, std::size_t n, std::int64_t from) { return read(out, n, from) == n; }

private:
    std::size_t read(unsigned char* out, std::size_t n, std::int64_t from) {
        std::size_t got = 0;
        while (got < n) {
            auto r = file_->readAt(out + got, n - got, from + static_cast<std::int64_t>(got));
            if (!r || *r == 0) break;
            got += *r;
        }
        return got;
    }
    platform::File* file_ = nullptr;
    std::int64_t size_ = 0;
    std::vector<unsigned char> buf_;
    std::int64_t start_ = 0;
    std::size_t len_ = 0;
};

// A block of the new file found locally: in which local file, and where.
struct Where {
    std::int64_t at = -1;  // -1: nowhere
    std::size_t file = 0;
};

// Where each block of the new file not found yet lies in this local copy
// (number `file`), found by rolling the weak sum over every offset and
// confirming each candidate with the strong hash. After a match the search
// jumps a block ahead; where the next block does not match there, the next
// few blocks' places are tried before rolling (a change in place is passed
// over, not rolled through), and the search ends once every block is found.
// Strong hashes that find nothing are bounded (a hostile index whose weak
// sums match everywhere costs a few passes over the file, not one per byte),
// as is the work per match (blocks of equal content are handed out once).
void locateBlocks(const protocol::BlockIndex& index, LocalFile& local, std::size_t file, std::vector<Where>& source) {
    const std::uint32_t B = index.blockSize;
    const std::size_t n = index.blocks.size();
    const std::int64_t L = local.size();

    struct Key {
        std::uint64_t weak, lo, hi;
        std::uint32_t block;
    };
    auto less = [](const Key& a, const Key& b) {
        return a.weak != b.weak ? a.weak < b.weak : a.lo != b.lo ? a.lo < b.lo : a.hi < b.hi;
    };
    std::vector<Key> keys;
    const bool lastShort = index.fileSize % B != 0;
    const std::size_t full = lastShort ? n - 1 : n;
    keys.reserve(full);
    for (std::size_t i = 0; i < full; ++i) {
        if (source[i].at >= 0) continue;
        const auto& b = index.blocks[i];
        keys.push_back(Key{b.weak, b.strong.lo, b.strong.hi, static_cast<std::uint32_t>(i)});
    }
    std::sort(keys.begin(), keys.end(), less);
    // A filter of 2^20 bits in front of the sorted keys: most offsets of a
    // changed region are turned away by one bit.
    constexpr int kFilterBits = 20;
    std::vector<std::uint64_t> filter(std::size_t{1} << (kFilterBits - 6));
    auto slot = [](std::uint64_t w) { return (w * 0x9E3779B97F4A7C15ULL) >> (64 - kFilterBits); };
    for (const auto& k : keys) filter[slot(k.weak) >> 6] |= 1ULL << (slot(k.weak) & 63);
    std::vector<char> handedOut(keys.size(), 0);
    std::size_t left = keys.size();  // distinct sums not handed out yet
    for (std::size_t i = 1; i < keys.size(); ++i)
        if (!less(keys[i - 1], keys[i])) --left;

    const std::size_t window = std::max<std::size_t>(4u << 20, 2 * static_cast<std::size_t>(B));
    std::int64_t misses = 0;
    // A few passes' worth of strong hashes over this copy, whatever its size.
    const std::int64_t maxMisses = 3 * (L / B) + 8;
    // The key a window at pos with weak sum w matches, or keys.end().
    auto passes = [&](std::uint64_t w) {
        const std::uint64_t sl = slot(w);
        return (filter[sl >> 6] & (1ULL << (sl & 63))) != 0;
    };
    auto match = [&](std::int64_t pos, std::uint64_t w) {
        if (!passes(w)) return keys.end();
        auto it = std::lower_bound(keys.begin(), keys.end(), Key{w, 0, 0, 0}, less);
        if (it == keys.end() || it->weak != w) return keys.end();
        const unsigned char* win = local.at(pos, B, window);
        if (!win) return keys.end();
        const protocol::StrongSum strong = protocol::strongSum(win, B);
        auto hit = std::lower_bound(it, keys.end(), Key{w, strong.lo, strong.hi, 0}, less);
        if (hit != keys.end() && hit->weak == w && hit->lo == strong.lo && hit->hi == strong.hi) return hit;
        ++misses;
        return keys.end();
    };
    auto take = [&](std::vector<Key>::iterator hit, std::int64_t pos) {
        auto& done = handedOut[static_cast<std::size_t>(hit - keys.begin())];
        if (done) return;
        for (auto k = hit; k != keys.end() && !less(*hit, *k); ++k) source[k->block] = Where{pos, file};
        done = 1;
        --left;
    };
    // How many block places past a miss are tried before rolling.
    constexpr int kPeek = 8;
    if (!keys.empty() && L >= B) {
        std::int64_t pos = 0;
        const unsigned char* p = local.at(0, B, window);
        if (!p) return;
        protocol::RollingSum roll;
        roll.init(p, B);
        bool atEdge = true;  // pos follows a match (or is the start): its window was summed whole
        while (left > 0 && misses <= maxMisses) {
            auto hit = match(pos, roll.value());
            if (hit == keys.end() && atEdge) {
                // The blocks after a changed one, where they were.
                for (int k = 1; k <= kPeek && hit == keys.end(); ++k) {
                    const std::int64_t at = pos + static_cast<std::int64_t>(k) * B;
                    if (at + B > L) break;
                    const unsigned char* q = local.at(at, B, window);
                    if (!q) break;
                    if (auto h = match(at, protocol::weakSum(q, B)); h != keys.end()) {
                        hit = h;
                        pos = at;
                    }
                }
                if (hit == keys.end()) atEdge = false;
            }
            if (hit != keys.end()) {
                take(hit, pos);
                pos += B;
                if (pos + B > L) break;
                const unsigned char* next = local.at(pos, B, window);
                if (!next) break;
                roll.init(next, B);
                atEdge = true;
            } else {
                if (pos + B >= L) break;
                std::size_t avail = 0;
                const unsigned char* win = local.at(pos, B + 1, window, &avail);
                if (!win) break;
                // On through what is at hand while the filter turns every offset away.
                const std::size_t steps = avail - B;
                std::size_t i = 0;
                do {
                    roll.roll(win[i], win[i + B]);
                    ++i;
                } while (i < steps && !passes(roll.value()));
                pos += static_cast<std::int64_t>(i);
            }
        }
    }
    // A short last block can only be the local copy's tail, or at its own offset.
    if (lastShort && source[n - 1].at < 0) {
        const std::size_t r = static_cast<std::size_t>(index.fileSize % B);
        const auto& want = index.blocks[n - 1];
        for (std::int64_t at : {L - static_cast<std::int64_t>(r), static_cast<std::int64_t>(n - 1) * B}) {
            if (at < 0 || at + static_cast<std::int64_t>(r) > L) continue;
            const unsigned char* p = local.at(at, r, r);
            if (p && protocol::weakSum(p, r) == want.weak && protocol::strongSum(p, r) == want.strong) {
                source[n - 1] = Where{at, file};
                break;
            }
        }
    }
}

// Bytes of the new file found in a local copy: from `from`, `len` bytes,
// lying at `at` in local file `file`.
struct Piece {
    std::int64_t from = 0, len = 0, at = 0;
    std::size_t file = 0;
};

// Where the bytes of a span of a range answer go.
class SpanTarget {
public:
    virtual ~SpanTarget() = default;
    virtual util::Status begin(const Span& span) = 0;
    virtual util::Status write(const char* d, std::size_t n) = 0;
    // The bytes could not be kept: the whole fetch ends.
    virtual bool failed() const { return false; }
};

// Writes the new file in order: pieces from the local copies, and the bytes
// of the ranges as they arrive.
class Assembler final : public SpanTarget {
public:
    Assembler(std::int64_t fileSize, const std::vector<Piece>& pieces, std::vector<LocalFile>& locals, DeltaSink& sink)
        : size_(fileSize), pieces_(pieces), locals_(locals), sink_(sink) {}

    // Copies the local pieces from the current point up to `to`.
    util::Status localUpTo(std::int64_t to) {
        constexpr std::size_t kCopy = 256 * 1024;
        if (buf_.size() < kCopy) buf_.resize(kCopy);
        while (at_ < to) {
            while (next_ < pieces_.size() && pieces_[next_].from + pieces_[next_].len <= at_) ++next_;
            if (next_ == pieces_.size() || pieces_[next_].from > at_) return util::fail("block not at hand");
            const Piece& p = pieces_[next_];
            const std::int64_t into = at_ - p.from;
            const std::size_t len = static_cast<std::size_t>(
                std::min<std::int64_t>({static_cast<std::int64_t>(kCopy), p.len - into, to - at_}));
            if (!locals_[p.file].copy(buf_.data(), len, p.at + into)) return util::fail("local copy changed while read");
            if (auto st = sink_.write(reinterpret_cast<const char*>(buf_.data()), len); !st) {
                sinkFailed_ = true;
                return st;
            }
            at_ += static_cast<std::int64_t>(len);
        }
        return {};
    }
    util::Status begin(const Span& span) override { return localUpTo(span.first); }
    util::Status write(const char* d, std::size_t n) override {
        if (auto st = sink_.write(d, n); !st) {
            sinkFailed_ = true;
            return st;
        }
        at_ += static_cast<std::int64_t>(n);
        return {};
    }
    util::Status finish() { return localUpTo(size_); }
    std::int64_t at() const { return at_; }
    bool failed() const override { return sinkFailed_; }

private:
    std::int64_t size_;
    const std::vector<Piece>& pieces_;
    std::vector<LocalFile>& locals_;
    DeltaSink& sink_;
    std::vector<unsigned char> buf_;
    std::size_t next_ = 0;
    std::int64_t at_ = 0;
    bool sinkFailed_ = false;
};

// The bytes of each span that arrived, in memory and in order (small
// things: the fine sums).
class SpanCollector final : public SpanTarget {
public:
    util::Status begin(const Span& span) override {
        parts_.emplace_back(span, std::string());
        parts_.back().second.reserve(static_cast<std::size_t>(span.second - span.first + 1));
        return {};
    }
    util::Status write(const char* d, std::size_t n) override {
        parts_.back().second.append(d, n);
        return {};
    }
    // n bytes at offset `at`, when one span that arrived holds them all.
    const unsigned char* at(std::uint64_t at, std::size_t n) const {
        auto it = std::upper_bound(parts_.begin(), parts_.end(), static_cast<std::int64_t>(at),
                                   [](std::int64_t v, const auto& p) { return v < p.first.first; });
        if (it == parts_.begin()) return nullptr;
        --it;
        const std::uint64_t into = at - static_cast<std::uint64_t>(it->first.first);
        if (into + n > it->second.size()) return nullptr;
        return reinterpret_cast<const unsigned char*>(it->second.data()) + into;
    }

private:
    std::vector<std::pair<Span, std::string>> parts_;
};

// "bytes a-b/size" for exactly this span of a file of this size.
bool isContentRange(std::string_view v, const Span& span, std::int64_t size) {
    return util::trimSpace(v) ==
           "bytes " + std::to_string(span.first) + "-" + std::to_string(span.second) + "/" + std::to_string(size);
}

std::string boundaryOf(std::string_view contentType) {
    const auto semi = contentType.find(';');
    if (!util::equalsIgnoreCaseAscii(util::trimSpace(contentType.substr(0, semi)), "multipart/byteranges")) return {};
    std::string_view rest = semi == std::string_view::npos ? std::string_view() : contentType.substr(semi + 1);
    while (!rest.empty()) {
        const auto next = rest.find(';');
        std::string_view param = util::trimSpace(rest.substr(0, next));
        if (param.size() > 9 && util::equalsIgnoreCaseAscii(param.substr(0, 9), "boundary=")) {
            param.remove_prefix(9);
            if (param.size() >= 2 && param.front() == '"' && param.back() == '"')
                param = param.substr(1, param.size() - 2);
            if (param.empty() || param.size() > 70) return {};
            return std::string(param);
        }
        if (next == std::string_view::npos) break;
        rest.remove_prefix(next + 1);
    }
    return {};
}

// One request for some spans: a 206 with exactly that span, or a
// multipart/byteranges body with exactly these spans in this order.
// Anything else is a doubt, and the transfer stops there.
class RangeReader final : public ResponseHandler {
public:
    RangeReader(const std::vector<Span>& spans, std::int64_t fileSize, SpanTarget& out, const util::Context& ctx,
                RateLimiter* limit)
        : spans_(spans), size_(fileSize), out_(out), ctx_(ctx), limit_(limit) {}

    util::Status onHead(const ResponseHead& head) override {
        status_ = head.status;
        if (head.status != 206 || !storedAsSent(head)) return doubt();
        boundary_ = boundaryOf(head.contentType);
        if (boundary_.empty()) {
            if (spans_.size() != 1 || !isContentRange(head.contentRange, spans_[0], size_)) return doubt();
            return startPart();
        }
        state_ = State::PartHead;
        return {};
    }
    util::Status onBody(const char* d, std::size_t n) override {
        arrived_ += static_cast<std::int64_t>(n);
        if (limit_)
            if (auto st = limit_->take(ctx_, n); !st) return st;
        return feed(d, n);
    }
    // Every span arrived whole.
    bool complete() const {
        return part_ == spans_.size() && (boundary_.empty() ? left_ == 0 : state_ == State::Epilogue);
    }
    bool doubted() const { return doubted_; }
    std::int64_t arrived() const { return arrived_; }
    // The answer's status, 0 before it came.
    long status() const { return status_; }

private:
    enum class State { Body, PartHead, Epilogue };
    util::Status doubt() {
        doubted_ = true;
        return util::fail("range answer not as asked");
    }
    util::Status startPart() {
        if (part_ >= spans_.size()) return doubt();
        if (auto st = out_.begin(spans_[part_]); !st) return st;
        left_ = spans_[part_].second - spans_[part_].first + 1;
        state_ = State::Body;
        return {};
    }
    util::Status feed(const char* d, std::size_t n) {
        while (n > 0) {
            if (state_ == State::Body) {
                const std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(left_, n));
                if (take == 0) return doubt();  // a single-range body longer than its range
                if (auto st = out_.write(d, take); !st) return st;
                d += take;
                n -= take;
                left_ -= static_cast<std::int64_t>(take);
                if (left_ == 0) {
                    ++part_;
                    if (!boundary_.empty()) state_ = State::PartHead;
                }
                continue;
            }
            if (state_ == State::Epilogue) {
                epilogue_ += n;
                return epilogue_ > kMaxHead ? doubt() : util::Status{};
            }
            // A part's head: "\r\n--boundary\r\n" headers "\r\n\r\n", or the
            // closing "\r\n--boundary--".
            const std::size_t take = std::min(n, kMaxHead + 1 - head_.size());
            head_.append(d, take);
            d += take;
            n -= take;
            std::string_view h = head_;
            while (h.starts_with("\r\n")) h.remove_prefix(2);
            const std::string delimiter = "--" + boundary_;
            if (h.size() < delimiter.size() + 2) {
                if (head_.size() > kMaxHead) return doubt();
                continue;
            }
            if (!h.starts_with(delimiter)) return doubt();
            h.remove_prefix(delimiter.size());
            if (h.starts_with("--")) {
                if (part_ != spans_.size()) return doubt();
                state_ = State::Epilogue;
                epilogue_ = h.size() - 2;
                head_.clear();
                continue;
            }
            const auto end = h.find("\r\n\r\n");
            if (end == std::string_view::npos) {
                if (head_.size() > kMaxHead) return doubt();
                continue;
            }
            std::string_view fields = h.substr(0, end + 2);
            std::string rest(h.substr(end + 4));
            std::string range;
            while (!fields.empty()) {
                const auto nl = fields.find("\r\n");
                std::string_view line = fields.substr(0, nl);
                if (line.size() > 14 && util::equalsIgnoreCaseAscii(line.substr(0, 14), "content-range:"))
                    range = std::string(line.substr(14));
                fields.remove_prefix(nl == std::string_view::npos ? fields.size() : nl + 2);
            }
            head_.clear();
            if (part_ >= spans_.size() || !isContentRange(range, spans_[part_], size_)) return doubt();
            if (auto st = startPart(); !st) return st;
            // What came after the head is the part's first bytes.
            if (!rest.empty())
                if (auto st = feed(rest.data(), rest.size()); !st) return st;
        }
        return {};
    }

    static constexpr std::size_t kMaxHead = 4096;
    const std::vector<Span>& spans_;
    const std::int64_t size_;
    SpanTarget& out_;
    const util::Context& ctx_;
    RateLimiter* limit_;
    std::string boundary_;
    std::string head_;
    State state_ = State::Body;
    std::size_t part_ = 0;
    std::int64_t left_ = 0;
    std::size_t epilogue_ = 0;
    std::int64_t arrived_ = 0;
    long status_ = 0;
    bool doubted_ = false;
};

// At most `most` spans, in order, made by joining neighbours across the
// smallest gaps first: the bytes of a gap come from the server too, which
// costs less than many requests.
std::vector<Span> coalesced(std::vector<Span> spans, std::size_t most) {
    while (spans.size() > std::max<std::size_t>(most, 1)) {
        std::size_t best = 0;
        for (std::size_t i = 1; i + 1 < spans.size(); ++i)
            if (spans[i + 1].first - spans[i].second < spans[best + 1].first - spans[best].second) best = i;
        spans[best].second = spans[best + 1].second;
        spans.erase(spans.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
    return spans;
}

std::int64_t bytesIn(const std::vector<Span>& spans) {
    std::int64_t n = 0;
    for (const auto& s : spans) n += s.second - s.first + 1;
    return n;
}

// The spans in requests of at most kMaxRangesPerRequest spans and a Range
// header of at most kMaxRangeHeaderBytes each (servers and caches refuse
// longer header lines).
std::vector<std::vector<Span>> requestsFor(const std::vector<Span>& spans) {
    std::vector<std::vector<Span>> out;
    std::size_t header = 0;
    for (const auto& span : spans) {
        const std::size_t len = std::to_string(span.first).size() + std::to_string(span.second).size() + 2;
        if (out.empty() || out.back().size() >= kMaxRangesPerRequest || header + len > kMaxRangeHeaderBytes) {
            out.emplace_back();
            header = 6;  // "bytes="
        }
        out.back().push_back(span);
        header += len;
    }
    return out;
}

// One request for some spans of a resource of `size` bytes.
struct Answer {
    bool complete = false;  // every span arrived whole
    long status = 0;
    std::optional<util::Error> error;
};
util::Result<Answer> askRanges(const util::Context& ctx, HttpClient& client, const std::string& url,
                               const std::vector<Span>& group, std::int64_t size, SpanTarget& target,
                               RateLimiter* limit, std::int64_t& fetched) {
    RangeRequest range;
    range.spans = group;
    RangeReader reader(group, size, target, ctx, limit);
    auto r = client.get(ctx, url, "identity", reader, &range);
    fetched += reader.arrived();
    if (ctx.done()) return std::unexpected(*ctx.err());
    Answer a;
    a.complete = r && reader.complete();
    a.status = reader.status();
    if (!r) a.error = r.error().err;
    return a;
}

// A cache or object store in front of the origin: single ranges from now
// on, for every file of this server.
void sendsNoSeveralRanges(std::atomic<bool>& oneRangePerRequest, const std::string& url) {
    if (!oneRangePerRequest.exchange(true))
        util::logf("{} sendet keine mehreren Bereiche in einer Antwort; einzelne Bereiche werden angefragt", url);
}

// Asks for the spans, several per request until the server is known to send
// no several in one answer, then one per request (joined to at most
// kMaxSingleRanges first). `joined` gets the spans as they were asked for.
// False when an answer was not as asked; a refusal of several spans that
// took nothing of them sets oneRangePerRequest.
util::Result<bool> askAll(const util::Context& ctx, HttpClient& client, const std::string& url,
                          const std::vector<Span>& spans, std::int64_t size, SpanTarget& target, RateLimiter* limit,
                          std::atomic<bool>& oneRangePerRequest, std::int64_t& fetched, std::vector<Span>& joined,
                          const std::function<std::int64_t()>& written) {
    joined.clear();
    std::size_t i = 0;
    if (!oneRangePerRequest.load())
        for (const auto& group : requestsFor(spans)) {
            const std::int64_t before = written();
            auto a = askRanges(ctx, client, url, group, size, target, limit, fetched);
            if (!a) return std::unexpected(a.error());
            if (target.failed()) return std::unexpected(a->error ? *a->error : util::Error("write failed"));
            if (!a->complete) {
                if (group.size() > 1 && written() == before && (a->status == 416 || a->status == 200)) {
                    oneRangePerRequest = true;
                    break;
                }
                return false;
            }
            joined.insert(joined.end(), group.begin(), group.end());
            i += group.size();
        }
    if (i < spans.size()) {
        const std::vector<Span> single =
            coalesced(std::vector<Span>(spans.begin() + static_cast<std::ptrdiff_t>(i), spans.end()), kMaxSingleRanges);
        for (const auto& span : single) {
            auto a = askRanges(ctx, client, url, {span}, size, target, limit, fetched);
            if (!a) return std::unexpected(a.error());
            if (target.failed()) return std::unexpected(a->error ? *a->error : util::Error("write failed"));
            if (!a->complete) return false;
            joined.push_back(span);
        }
    }
    return true;
}

// A run of index blocks not found locally, [first, last], with the fine sums
// of its fine blocks (from fine block firstFine on) and where each was found.
struct Run {
    std::size_t first = 0, last = 0;
    std::uint64_t firstFine = 0;
    std::vector<protocol::FineSum> sums = {};
    std::vector<Where> where = {};
};

// What the fine sums of a run take in memory while read and searched.
constexpr std::uint64_t kFineMemoryPerBlock = protocol::kFineSumBytes + sizeof(protocol::FineSum) + sizeof(Where) + 16;

// Reads the fine sums beside the index for every run (the head and each
// run's sums, by range). False when there are none (an older publisher's
// tree) or they do not fit the index: then the runs stay as they are.
util::Result<bool> readFineSums(const util::Context& ctx, HttpClient& client, const std::string& url,
                                const protocol::BlockIndex& index, std::vector<Run>& runs, RateLimiter* limit,
                                std::atomic<bool>& oneRangePerRequest, std::int64_t& fetched) {
    constexpr std::uint32_t F = protocol::kFineBlockSize;
    const std::uint32_t B = index.blockSize;
    if (url.empty() || runs.empty() || B % F != 0) return false;
    const std::uint64_t count = (static_cast<std::uint64_t>(index.fileSize) - 1) / F + 1;
    const auto size = static_cast<std::int64_t>(protocol::fineSumOffset(count));
    // The head is asked for with the sums: a publisher of another fine block
    // size is read as one that wrote none.
    std::vector<Span> spans{{0, static_cast<std::int64_t>(protocol::kFineHeaderBytes) - 1}};
    for (auto& run : runs) {
        run.firstFine = run.first * (B / F);
        const std::uint64_t end = std::min<std::uint64_t>(count, (run.last + 1) * (B / F));
        const Span span{static_cast<std::int64_t>(protocol::fineSumOffset(run.firstFine)),
                        static_cast<std::int64_t>(protocol::fineSumOffset(end)) - 1};
        if (spans.back().second + 1 >= span.first)
            spans.back().second = span.second;
        else
            spans.push_back(span);
        run.sums.resize(end - run.firstFine);
    }
    // However scattered the runs, a bounded number of requests (the sums
    // between them are cheap).
    if (spans.size() > kMaxSpans) spans = coalesced(spans, kMaxSpans);
    SpanCollector got;
    std::vector<Span> asked;
    std::int64_t none = 0;
    // A refusal of several ranges counts for the server only once single
    // ones came as asked: fine sums cut short may be what was refused.
    std::atomic<bool> single = oneRangePerRequest.load();
    auto ok = askAll(ctx, client, url, spans, size, got, limit, single, fetched, asked, [&] { return none; });
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return false;
    if (single && !oneRangePerRequest) sendsNoSeveralRanges(oneRangePerRequest, url);
    auto bytesAt = [&](std::uint64_t at, std::size_t n) { return got.at(at, n); };
    const unsigned char* h = bytesAt(0, protocol::kFineHeaderBytes);
    if (!h) return false;
    auto head = protocol::parseFineSumsHead(
        std::string_view(reinterpret_cast<const char*>(h), protocol::kFineHeaderBytes), B);
    if (!head || head->blockSize != F || head->fileSize != index.fileSize || head->sha256 != index.sha256)
        return false;
    for (auto& run : runs) {
        const unsigned char* p = bytesAt(protocol::fineSumOffset(run.firstFine), run.sums.size() * protocol::kFineSumBytes);
        if (!p) return false;
        for (auto& sum : run.sums) {
            sum = protocol::parseFineSum(p);
            p += protocol::kFineSumBytes;
        }
        run.where.assign(run.sums.size(), Where{});
    }
    return true;
}

// Where the fine blocks of a run not found yet lie in this local copy: first
// where the neighbouring blocks put them (the run's change was made in
// place, or its neighbours moved with it), then by rolling over the bytes
// between those neighbours that nothing was found in.
void locateFine(Run& run, const protocol::BlockIndex& index, const std::vector<Where>& source, LocalFile& local,
                std::size_t file) {
    constexpr std::uint32_t F = protocol::kFineBlockSize;
    const std::int64_t B = index.blockSize;
    const std::int64_t L = local.size();
    const std::int64_t runBytes = std::min<std::int64_t>((run.last + 1) * B, index.fileSize) - run.first * B;
    // Read ahead about as far as the run reaches, not further: runs are often small and far apart.
    const auto window = static_cast<std::size_t>(std::min<std::int64_t>(4 << 20, runBytes + 2 * B + F));
    auto lenOf = [&](std::size_t k) {
        return static_cast<std::size_t>(
            std::min<std::int64_t>(F, index.fileSize - static_cast<std::int64_t>(run.firstFine + k) * F));
    };
    auto offsetOf = [&](std::size_t k) { return static_cast<std::int64_t>(run.firstFine + k) * F; };
    const bool hasPrev = run.first > 0 && source[run.first - 1].at >= 0 && source[run.first - 1].file == file;
    const bool hasNext =
        run.last + 1 < source.size() && source[run.last + 1].at >= 0 && source[run.last + 1].file == file;
    const std::int64_t prevAt = hasPrev ? source[run.first - 1].at : 0;
    const std::int64_t nextAt = hasNext ? source[run.last + 1].at : 0;
    const std::int64_t dPrev = hasPrev ? prevAt - static_cast<std::int64_t>(run.first - 1) * B : 0;
    const std::int64_t dNext = hasNext ? nextAt - static_cast<std::int64_t>(run.last + 1) * B : 0;
    std::vector<std::int64_t> places{dPrev};
    if (hasNext && dNext != dPrev) places.push_back(dNext);

    auto matches = [&](std::size_t k, std::int64_t at) {
        const std::size_t len = lenOf(k);
        if (at < 0 || at + static_cast<std::int64_t>(len) > L) return false;
        const unsigned char* q = local.at(at, len, window);
        return q && protocol::fineSum(q, len) == run.sums[k];
    };
    std::size_t left = 0;
    for (std::size_t k = 0; k < run.sums.size(); ++k) {
        if (run.where[k].at >= 0) continue;
        for (std::int64_t d : places)
            if (matches(k, offsetOf(k) + d)) {
                run.where[k] = Where{offsetOf(k) + d, file};
                break;
            }
        // A short last block: also the local copy's tail.
        if (run.where[k].at < 0 && lenOf(k) < F && matches(k, L - static_cast<std::int64_t>(lenOf(k))))
            run.where[k] = Where{L - static_cast<std::int64_t>(lenOf(k)), file};
        if (run.where[k].at < 0 && lenOf(k) == F) ++left;
    }
    if (left == 0 || L < F) return;

    // The bytes to roll over: between the neighbours (or around the run's
    // own place), at most a few times the run's size near each end.
    std::int64_t lo = hasPrev ? prevAt + B : static_cast<std::int64_t>(run.first) * B + dNext - B;
    std::int64_t hi = hasNext ? nextAt : static_cast<std::int64_t>(run.first) * B + runBytes + dPrev + B;
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min(hi, L);
    if (hi - lo < F) return;
    const std::int64_t most = 4 * runBytes + 2 * B;
    std::vector<Span> windows;  // [first, end)
    if (hi - lo <= most) {
        windows.emplace_back(lo, hi);
    } else {
        windows.emplace_back(lo, lo + most / 2);
        windows.emplace_back(hi - most / 2, hi);
    }
    std::vector<Span> found;  // [first, end) of what was found here
    for (std::size_t k = 0; k < run.sums.size(); ++k)
        if (run.where[k].at >= 0 && run.where[k].file == file)
            found.emplace_back(run.where[k].at, run.where[k].at + static_cast<std::int64_t>(lenOf(k)));
    std::sort(found.begin(), found.end());
    // Start offsets [a, b] of windows that overlap a gap between finds.
    std::vector<Span> starts;
    for (const auto& [wlo, whi] : windows) {
        std::int64_t at = wlo;
        auto addGap = [&](std::int64_t gs, std::int64_t ge) {
            const std::int64_t a = std::max(wlo, gs - F + 1), b = std::min(whi - F, ge - 1);
            if (a > b) return;
            if (!starts.empty() && starts.back().second + 1 >= a)
                starts.back().second = std::max(starts.back().second, b);
            else
                starts.emplace_back(a, b);
        };
        for (const auto& [fs, fe] : found) {
            if (fe <= at) continue;
            if (fs >= whi) break;
            if (fs > at) addGap(at, fs);
            at = std::max(at, fe);
        }
        if (at < whi) addGap(at, whi);
    }

    struct Key {
        std::uint32_t weak;
        std::uint32_t block;
    };
    std::vector<Key> keys;
    for (std::size_t k = 0; k < run.sums.size(); ++k)
        if (run.where[k].at < 0 && lenOf(k) == F) keys.push_back(Key{run.sums[k].weak, static_cast<std::uint32_t>(k)});
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.weak < b.weak; });
    // A filter of about 64 bits per key in front of them.
    int filterBits = 12;
    while (filterBits < 22 && (std::size_t{1} << filterBits) < 64 * keys.size()) ++filterBits;
    std::vector<std::uint64_t> filter((std::size_t{1} << filterBits) / 64);
    auto slot = [filterBits](std::uint32_t w) { return (w * 0x9E3779B1u) >> (32 - filterBits); };
    for (const auto& k : keys) filter[slot(k.weak) >> 6] |= 1ULL << (slot(k.weak) & 63);
    std::int64_t misses = 0;
    const std::int64_t maxMisses = 3 * (hi - lo) / F + 8;

    for (const auto& [a, b] : starts) {
        std::int64_t pos = a;
        const unsigned char* q = local.at(pos, F, window);
        if (!q) return;
        protocol::RollingSum sum;
        sum.init(q, F);
        auto passes = [&](std::uint32_t w) { return (filter[slot(w) >> 6] & (1ULL << (slot(w) & 63))) != 0; };
        while (left > 0 && misses <= maxMisses) {
            const std::uint32_t w = protocol::fineWeak(sum.value());
            bool matched = false;
            if (passes(w)) {
                auto range = std::equal_range(keys.begin(), keys.end(), Key{w, 0},
                                              [](const Key& x, const Key& y) { return x.weak < y.weak; });
                if (range.first != range.second) {
                    const unsigned char* win = local.at(pos, F, window);
                    if (!win) return;
                    const std::uint64_t strong = protocol::strongSum(win, F).lo;
                    for (auto it = range.first; it != range.second; ++it) {
                        if (run.sums[it->block].strong != strong) continue;
                        matched = true;
                        if (run.where[it->block].at < 0) {
                            run.where[it->block] = Where{pos, file};
                            --left;
                        }
                    }
                    if (!matched) ++misses;
                }
            }
            if (matched) {
                pos += F;
                if (pos > b) break;
                const unsigned char* next = local.at(pos, F, window);
                if (!next) return;
                sum.init(next, F);
            } else {
                if (pos >= b) break;
                std::size_t avail = 0;
                const unsigned char* win = local.at(pos, F + 1, window, &avail);
                if (!win) return;
                const std::size_t steps = std::min<std::size_t>(avail - F, static_cast<std::size_t>(b - pos));
                std::size_t i = 0;
                do {
                    sum.roll(win[i], win[i + F]);
                    ++i;
                } while (i < steps && !passes(protocol::fineWeak(sum.value())));
                pos += static_cast<std::int64_t>(i);
            }
        }
    }
}

// The local pieces of the new file, in order, neighbours that lie next to
// each other in the same local file joined.
std::vector<Piece> piecesOf(const protocol::BlockIndex& index, const std::vector<Where>& source,
                            const std::vector<Run>& runs) {
    constexpr std::uint32_t F = protocol::kFineBlockSize;
    std::vector<Piece> pieces;
    auto add = [&](std::int64_t from, std::int64_t len, const Where& w) {
        if (w.at < 0) return;
        if (!pieces.empty()) {
            Piece& p = pieces.back();
            if (p.file == w.file && p.from + p.len == from && p.at + p.len == w.at) {
                p.len += len;
                return;
            }
        }
        pieces.push_back(Piece{from, len, w.at, w.file});
    };
    const std::int64_t B = index.blockSize;
    std::size_t r = 0;
    for (std::size_t i = 0; i < source.size(); ++i) {
        const std::int64_t from = static_cast<std::int64_t>(i) * B;
        while (r < runs.size() && runs[r].last < i) ++r;
        if (r < runs.size() && runs[r].first <= i && !runs[r].where.empty()) {
            const Run& run = runs[r];
            const std::uint64_t k0 = static_cast<std::uint64_t>(from / F) - run.firstFine;
            for (std::uint64_t k = k0; k < run.sums.size() && k < k0 + static_cast<std::uint64_t>(B / F); ++k) {
                const std::int64_t at = static_cast<std::int64_t>(run.firstFine + k) * F;
                add(at, std::min<std::int64_t>(F, index.fileSize - at), run.where[k]);
            }
        } else {
            add(from, std::min<std::int64_t>(B, index.fileSize - from), source[i]);
        }
    }
    return pieces;
}

// The index of the entry at indexURL, parsed: nothing when there is none or
// it does not fit the entry (logged); fails only when the context ends.
// fetched grows by the bytes that came.
util::Result<std::optional<protocol::BlockIndex>> readIndex(const util::Context& ctx, HttpClient& client,
                                                            const std::string& indexURL,
                                                            const protocol::FileInfo& entry, const std::string& want,
                                                            std::int64_t& fetched) {
    IndexReader reader(entry.Size);
    auto got = client.get(ctx, indexURL, "identity", reader);
    fetched += reader.arrived();
    if (ctx.done()) return std::unexpected(*ctx.err());
    if (!got) return std::nullopt;
    auto text = reader.finish();
    if (!text) return std::nullopt;
    auto index = protocol::parseBlockIndex(*text);
    std::string().swap(*text);  // the parsed form is all that is needed now
    if (!index) {
        util::logf("Warnung: Blockindex für {} unbrauchbar ({}); die Datei wird ganz geladen", entry.RelativePath,
                   index.error().text());
        return std::nullopt;
    }
    if (index->fileSize != entry.Size || index->sha256 != want) {
        util::logf("Warnung: Blockindex für {} passt nicht zum Manifest; die Datei wird ganz geladen",
                   entry.RelativePath);
        return std::nullopt;
    }
    return std::move(*index);
}

}  // namespace

IndexMemoryBudget::Share::~Share() {
    if (!budget_) return;
    std::lock_guard lk(budget_->mu_);
    budget_->free_ += bytes_;
}

IndexMemoryBudget::Share IndexMemoryBudget::take(std::uint64_t bytes) {
    std::lock_guard lk(mu_);
    if (bytes > free_) return {};
    free_ -= bytes;
    return Share(this, bytes);
}

std::uint64_t indexMemoryFor(std::int64_t fileSize) {
    const std::uint64_t blocks = std::min<std::uint64_t>(
        protocol::kMaxIndexBlocks, static_cast<std::uint64_t>(std::max<std::int64_t>(fileSize, 0)) /
                                           protocol::kMinIndexBlockSize + 1);
    // The text as read, its parsed sums, the search's sorted keys and marks,
    // and where each block comes from.
    constexpr std::uint64_t kPerBlock = protocol::kIndexBlockBytes + sizeof(protocol::BlockSum) + 32 + 1 + 16;
    return protocol::kIndexHeaderBytes + blocks * kPerBlock;
}

util::Result<DeltaResult> fetchByBlocks(const util::Context& ctx, HttpClient& client, const std::string& indexURL,
                                        const std::string& fileURL, const protocol::FileInfo& entry,
                                        const std::string& want, std::span<platform::File* const> files,
                                        DeltaSink& sink, RateLimiter* limit, std::atomic<bool>& oneRangePerRequest,
                                        IndexMemoryBudget& budget) {
    DeltaResult result;
    if (indexURL.empty() || entry.Size <= 0) return result;
    std::vector<LocalFile> locals;
    for (platform::File* f : files) {
        if (!f || !f->isOpen()) continue;
        if (LocalFile local; local.open(*f)) locals.push_back(std::move(local));
    }
    if (locals.empty()) return result;

    // Taken before the index is read: what it may cost once parsed and
    // searched, so many transfers of hostile indexes at once stay bounded.
    auto share = budget.take(indexMemoryFor(entry.Size));
    if (!share) {
        util::logf("Warnung: Blockindex für {} hätte jetzt keinen Platz im Speicher; die Datei wird ganz geladen",
                   entry.RelativePath);
        return result;
    }
    auto read = readIndex(ctx, client, indexURL, entry, want, result.fetched);
    if (!read) return std::unexpected(read.error());
    if (!*read) return result;
    const protocol::BlockIndex& index = **read;

    std::vector<Where> source(index.blocks.size());
    for (std::size_t i = 0; i < locals.size(); ++i) locateBlocks(index, locals[i], i, source);
    // The runs of blocks not found, searched again by their fine sums.
    std::vector<Run> runs;
    bool anyFound = false;
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i].at >= 0) {
            anyFound = true;
        } else if (!runs.empty() && runs.back().last + 1 == i) {
            runs.back().last = i;
        } else {
            runs.push_back(Run{i, i});
        }
    }
    // A copy none of whose blocks is found is no older version of the file:
    // fetched whole, without asking for fine sums.
    if (!anyFound) return result;
    if (!runs.empty()) {
        std::uint64_t fineBlocks = 0;
        for (const auto& run : runs)
            fineBlocks += (run.last - run.first + 1) * (index.blockSize / protocol::kFineBlockSize);
        auto fineShare = budget.take(fineBlocks * kFineMemoryPerBlock);
        bool fine = false;
        if (fineShare) {
            auto read = readFineSums(ctx, client, protocol::layout::fineSumsURL(indexURL), index, runs, limit,
                                     oneRangePerRequest, result.fetched);
            if (!read) return std::unexpected(read.error());
            fine = *read;
        }
        if (fine) {
            for (auto& run : runs)
                for (std::size_t i = 0; i < locals.size(); ++i) locateFine(run, index, source, locals[i], i);
        } else {
            runs.clear();
        }
    }
    for (auto& local : locals) local.dropWindow();

    const std::vector<Piece> pieces = piecesOf(index, source, runs);
    runs.clear();
    std::vector<Span> missing;
    std::int64_t at = 0;
    for (const auto& p : pieces) {
        result.reused += p.len;
        if (p.from > at) missing.emplace_back(at, p.from - 1);
        at = p.from + p.len;
    }
    if (at < entry.Size) missing.emplace_back(at, entry.Size - 1);
    if (result.reused == 0) return result;
    // However scattered the change, a bounded number of requests.
    if (missing.size() > kMaxSpans) {
        const std::vector<Span> joined = coalesced(missing, kMaxSpans);
        result.reused -= bytesIn(joined) - bytesIn(missing);
        missing = joined;
    }
    sink.planned(result.reused);

    Assembler out(entry.Size, pieces, locals, sink);
    std::vector<Span> asked;
    std::atomic<bool> single = oneRangePerRequest.load();
    auto done = askAll(ctx, client, fileURL, missing, entry.Size, out, limit, single, result.fetched, asked,
                       [&] { return out.at(); });
    if (!done) return std::unexpected(done.error());
    if (single && !oneRangePerRequest) sendsNoSeveralRanges(oneRangePerRequest, fileURL);
    // What joining fetched of bytes at hand is not reused.
    result.reused -= bytesIn(asked) - bytesIn(missing);
    if (*done)
        if (auto st = out.finish(); !st) {
            if (out.failed()) return std::unexpected(st.error());
            done = false;
        }
    if (!*done) {
        result.kind = out.at() > 0 ? DeltaResult::Abandoned : DeltaResult::NotUsed;
        result.reused = 0;
        return result;
    }
    result.kind = DeltaResult::Assembled;
    return result;
}

}  // namespace velkar::sync

namespace velkar::sync {

util::Result<std::optional<std::int64_t>> estimateByBlocks(const util::Context& ctx, HttpClient& client,
                                                           const std::string& indexURL,
                                                           const protocol::FileInfo& entry, const std::string& want,
                                                           platform::File& file,
                                                           std::atomic<bool>& oneRangePerRequest,
                                                           IndexMemoryBudget& budget) {
    if (indexURL.empty() || entry.Size < protocol::kMinIndexedFileSize || !file.isOpen()) return std::nullopt;
    LocalFile local;
    if (!local.open(file)) return std::nullopt;
    auto share = budget.take(indexMemoryFor(entry.Size));
    if (!share) return std::nullopt;
    std::int64_t fetched = 0;
    auto read = readIndex(ctx, client, indexURL, entry, want, fetched);
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::nullopt;
    const protocol::BlockIndex& index = **read;

    const std::int64_t B = index.blockSize;
    const std::int64_t L = local.size();
    const std::size_t n = index.blocks.size();
    // Where the local copy's bytes lie for a change of size before them.
    const std::int64_t moved = L - entry.Size;
    const std::size_t window = std::max<std::size_t>(4u << 20, static_cast<std::size_t>(B));
    auto lengthOf = [&](std::int64_t from, std::int64_t most) { return std::min(most, entry.Size - from); };
    // Block i at its place, then moved: one pass over the copy each.
    std::vector<Where> source(n);
    for (const std::int64_t shift : {std::int64_t{0}, moved}) {
        if (shift != 0 && moved == 0) break;
        for (std::size_t i = 0; i < n; ++i) {
            if (i % 64 == 0 && ctx.done()) return std::unexpected(*ctx.err());
            if (source[i].at >= 0) continue;
            const std::int64_t from = static_cast<std::int64_t>(i) * B;
            const auto len = static_cast<std::size_t>(lengthOf(from, B));
            const std::int64_t at = from + shift;
            if (at < 0 || at + static_cast<std::int64_t>(len) > L) continue;
            const unsigned char* p = local.at(at, len, window);
            if (p && protocol::strongSum(p, len) == index.blocks[i].strong) source[i].at = at;
        }
    }
    std::int64_t reused = 0;
    std::vector<Run> runs;
    for (std::size_t i = 0; i < n; ++i) {
        if (source[i].at >= 0)
            reused += lengthOf(static_cast<std::int64_t>(i) * B, B);
        else if (!runs.empty() && runs.back().last + 1 == i)
            runs.back().last = i;
        else
            runs.push_back(Run{i, i});
    }
    // As the download does: a copy none of whose blocks is found comes whole.
    if (reused == 0) return fetched + entry.Size;
    if (!runs.empty()) {
        constexpr std::int64_t F = protocol::kFineBlockSize;
        std::uint64_t fineBlocks = 0;
        for (const auto& run : runs) fineBlocks += (run.last - run.first + 1) * (index.blockSize / F);
        auto fineShare = budget.take(fineBlocks * kFineMemoryPerBlock);
        bool fine = false;
        if (fineShare) {
            auto sums = readFineSums(ctx, client, protocol::layout::fineSumsURL(indexURL), index, runs, nullptr,
                                     oneRangePerRequest, fetched);
            if (!sums) return std::unexpected(sums.error());
            fine = *sums;
        }
        // The fine blocks of each run where its neighbours put them, or at
        // their place, or moved: a pass over the run per distinct shift.
        for (auto& run : runs) {
            if (!fine) break;
            std::vector<std::int64_t> shifts{0, moved};
            if (run.first > 0) shifts.push_back(source[run.first - 1].at - static_cast<std::int64_t>(run.first - 1) * B);
            if (run.last + 1 < n)
                shifts.push_back(source[run.last + 1].at - static_cast<std::int64_t>(run.last + 1) * B);
            std::sort(shifts.begin(), shifts.end());
            shifts.erase(std::unique(shifts.begin(), shifts.end()), shifts.end());
            const auto runWindow = static_cast<std::size_t>(
                std::min<std::int64_t>(4 << 20, static_cast<std::int64_t>(run.last - run.first + 1) * B + F));
            std::vector<char> found(run.sums.size(), 0);
            for (const std::int64_t shift : shifts) {
                if (ctx.done()) return std::unexpected(*ctx.err());
                for (std::size_t k = 0; k < run.sums.size(); ++k) {
                    if (found[k]) continue;
                    const std::int64_t from = static_cast<std::int64_t>(run.firstFine + k) * F;
                    const auto len = static_cast<std::size_t>(lengthOf(from, F));
                    const std::int64_t at = from + shift;
                    if (at < 0 || at + static_cast<std::int64_t>(len) > L) continue;
                    const unsigned char* p = local.at(at, len, runWindow);
                    if (p && protocol::fineSum(p, len) == run.sums[k]) {
                        found[k] = 1;
                        reused += static_cast<std::int64_t>(len);
                    }
                }
            }
        }
    }
    return fetched + (entry.Size - reused);
}

}  // namespace velkar::sync
