#include "sync/detail/delta.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "platform/files.hpp"
#include "protocol/block_index.hpp"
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
    // n bytes from `from` (within the file), or null when they can't be read.
    const unsigned char* at(std::int64_t from, std::size_t n, std::size_t window) {
        if (from >= start_ && from + static_cast<std::int64_t>(n) <= start_ + static_cast<std::int64_t>(len_))
            return buf_.data() + (from - start_);
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(std::max(window, n), size_ - from));
        if (buf_.size() < want) buf_.resize(want);
        start_ = from;
        len_ = read(buf_.data(), want, from);
        return len_ >= n ? buf_.data() : nullptr;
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
// jumps a block ahead. Strong hashes that find nothing are bounded (a
// hostile index whose weak sums match everywhere costs a few passes over
// the file, not one per byte), as is the work per match (blocks of equal
// content are handed out once).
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

    const std::size_t window = std::max<std::size_t>(4u << 20, 2 * static_cast<std::size_t>(B));
    if (!keys.empty() && L >= B) {
        std::int64_t pos = 0;
        const unsigned char* p = local.at(0, B, window);
        if (!p) return;
        protocol::RollingSum roll;
        roll.init(p, B);
        std::int64_t misses = 0;
        // A few passes' worth of strong hashes over this copy, whatever its size.
        const std::int64_t maxMisses = 3 * (L / B) + 8;
        while (true) {
            const std::uint64_t w = roll.value();
            bool matched = false;
            const std::uint64_t s = slot(w);
            if (filter[s >> 6] & (1ULL << (s & 63))) {
                auto it = std::lower_bound(keys.begin(), keys.end(), Key{w, 0, 0, 0}, less);
                if (it != keys.end() && it->weak == w) {
                    const unsigned char* win = local.at(pos, B, window);
                    if (!win) break;
                    const protocol::StrongSum strong = protocol::strongSum(win, B);
                    auto hit = std::lower_bound(it, keys.end(), Key{w, strong.lo, strong.hi, 0}, less);
                    if (hit != keys.end() && hit->weak == w && hit->lo == strong.lo && hit->hi == strong.hi) {
                        matched = true;
                        auto& done = handedOut[static_cast<std::size_t>(hit - keys.begin())];
                        if (!done)
                            for (auto k = hit; k != keys.end() && !less(*hit, *k); ++k)
                                source[k->block] = Where{pos, file};
                        done = 1;
                    } else if (++misses > maxMisses) {
                        break;
                    }
                }
            }
            if (matched) {
                pos += B;
                if (pos + B > L) break;
                const unsigned char* next = local.at(pos, B, window);
                if (!next) break;
                roll.init(next, B);
            } else {
                if (pos + B >= L) break;
                const unsigned char* win = local.at(pos, B + 1, window);
                if (!win) break;
                roll.roll(win[0], win[B]);
                ++pos;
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

// Writes the new file in order: blocks from the local copies, and the bytes
// of the ranges as they arrive.
class Assembler {
public:
    Assembler(const protocol::BlockIndex& index, const std::vector<Where>& source, std::vector<LocalFile>& locals,
              DeltaSink& sink)
        : index_(index), source_(source), locals_(locals), sink_(sink) {}

    // Copies the local blocks from the current point up to `to`, a block edge.
    util::Status localUpTo(std::int64_t to) {
        const std::uint32_t B = index_.blockSize;
        if (buf_.size() < B) buf_.resize(B);
        while (at_ < to) {
            const std::size_t block = static_cast<std::size_t>(at_ / B);
            const std::size_t len = static_cast<std::size_t>(std::min<std::int64_t>(B, index_.fileSize - at_));
            const Where& from = source_[block];
            if (from.at < 0 || at_ % B != 0) return util::fail("block not at hand");
            if (!locals_[from.file].copy(buf_.data(), len, from.at)) return util::fail("local copy changed while read");
            if (auto st = sink_.write(reinterpret_cast<const char*>(buf_.data()), len); !st) {
                sinkFailed_ = true;
                return st;
            }
            at_ += static_cast<std::int64_t>(len);
        }
        return {};
    }
    util::Status remote(const char* d, std::size_t n) {
        if (auto st = sink_.write(d, n); !st) {
            sinkFailed_ = true;
            return st;
        }
        at_ += static_cast<std::int64_t>(n);
        return {};
    }
    std::int64_t at() const { return at_; }
    bool sinkFailed() const { return sinkFailed_; }

private:
    const protocol::BlockIndex& index_;
    const std::vector<Where>& source_;
    std::vector<LocalFile>& locals_;
    DeltaSink& sink_;
    std::vector<unsigned char> buf_;
    std::int64_t at_ = 0;
    bool sinkFailed_ = false;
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
    RangeReader(const std::vector<Span>& spans, std::int64_t fileSize, Assembler& out, const util::Context& ctx,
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
        if (auto st = out_.localUpTo(spans_[part_].first); !st) return st;
        left_ = spans_[part_].second - spans_[part_].first + 1;
        state_ = State::Body;
        return {};
    }
    util::Status feed(const char* d, std::size_t n) {
        while (n > 0) {
            if (state_ == State::Body) {
                const std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(left_, n));
                if (take == 0) return doubt();  // a single-range body longer than its range
                if (auto st = out_.remote(d, take); !st) return st;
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
    Assembler& out_;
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
    IndexReader reader(entry.Size);
    auto got = client.get(ctx, indexURL, "identity", reader);
    result.fetched += reader.arrived();
    if (ctx.done()) return std::unexpected(*ctx.err());
    if (!got) return result;
    auto text = reader.finish();
    if (!text) return result;
    auto index = protocol::parseBlockIndex(*text);
    std::string().swap(*text);  // the parsed form is all that is needed now
    if (!index) {
        util::logf("Warnung: Blockindex für {} unbrauchbar ({}); die Datei wird ganz geladen", entry.RelativePath,
                   index.error().text());
        return result;
    }
    if (index->fileSize != entry.Size || index->sha256 != want) {
        util::logf("Warnung: Blockindex für {} passt nicht zum Manifest; die Datei wird ganz geladen",
                   entry.RelativePath);
        return result;
    }

    std::vector<Where> source(index->blocks.size());
    for (std::size_t i = 0; i < locals.size(); ++i) {
        locateBlocks(*index, locals[i], i, source);
        locals[i].dropWindow();
    }
    const std::uint32_t B = index->blockSize;
    std::vector<Span> missing;
    for (std::size_t i = 0; i < source.size(); ++i) {
        const std::int64_t first = static_cast<std::int64_t>(i) * B;
        const std::int64_t last = std::min<std::int64_t>(first + B, entry.Size) - 1;
        if (source[i].at >= 0) {
            result.reused += last - first + 1;
        } else if (!missing.empty() && missing.back().second + 1 == first) {
            missing.back().second = last;
        } else {
            missing.emplace_back(first, last);
        }
    }
    if (result.reused == 0) return result;
    sink.planned(result.reused);

    Assembler out(*index, source, locals, sink);
    // One request: Done, or the server would not send several ranges in one
    // answer (416, or the whole file) and nothing of it was taken, or any
    // other doubt.
    enum class Asked { Done, SeveralRefused, Failed };
    auto ask = [&](const std::vector<Span>& group) -> util::Result<Asked> {
        RangeRequest range;
        range.spans = group;
        RangeReader ranges(group, entry.Size, out, ctx, limit);
        const std::int64_t before = out.at();
        auto r = client.get(ctx, fileURL, "identity", ranges, &range);
        result.fetched += ranges.arrived();
        if (ctx.done()) return std::unexpected(*ctx.err());
        if (out.sinkFailed()) return std::unexpected(r ? util::Error("write failed") : r.error().err);
        if (r && ranges.complete()) return Asked::Done;
        if (group.size() > 1 && out.at() == before && (ranges.status() == 416 || ranges.status() == 200))
            return Asked::SeveralRefused;
        return Asked::Failed;
    };
    auto giveUp = [&] {
        result.kind = out.at() > 0 ? DeltaResult::Abandoned : DeltaResult::NotUsed;
        result.reused = 0;
        return result;
    };
    std::size_t i = 0;
    while (i < missing.size() && !oneRangePerRequest.load()) {
        const std::vector<Span> group(
            missing.begin() + static_cast<std::ptrdiff_t>(i),
            missing.begin() + static_cast<std::ptrdiff_t>(std::min(missing.size(), i + kMaxRangesPerRequest)));
        auto asked = ask(group);
        if (!asked) return std::unexpected(asked.error());
        if (*asked == Asked::Failed) return giveUp();
        if (*asked == Asked::SeveralRefused) {
            // A cache or object store in front of the origin: single ranges
            // from now on, for every file of this server.
            if (!oneRangePerRequest.exchange(true))
                util::logf("{} sendet keine mehreren Bereiche in einer Antwort; einzelne Bereiche werden angefragt",
                           fileURL);
            break;
        }
        i += group.size();
    }
    if (i < missing.size()) {
        const std::vector<Span> rest(missing.begin() + static_cast<std::ptrdiff_t>(i), missing.end());
        const std::vector<Span> single = coalesced(rest, kMaxSingleRanges);
        // What joining fetches of blocks at hand is not reused.
        result.reused -= bytesIn(single) - bytesIn(rest);
        for (const auto& span : single) {
            auto asked = ask({span});
            if (!asked) return std::unexpected(asked.error());
            if (*asked != Asked::Done) return giveUp();
        }
    }
    if (auto st = out.localUpTo(entry.Size); !st) {
        if (out.sinkFailed()) return std::unexpected(st.error());
        result.kind = out.at() > 0 ? DeltaResult::Abandoned : DeltaResult::NotUsed;
        result.reused = 0;
        return result;
    }
    result.kind = DeltaResult::Assembled;
    return result;
}

}  // namespace velkar::sync
