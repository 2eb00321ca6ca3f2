/*
 * Sends metadata requests through the engine's metadata client and turns the answers into names,
 * bytes or a yes or no. The client hands the head and then the body chunks to a handler;
 * MetadataReader picks a decoder from the head and lets it write into a string with a size limit.
 * The fetch functions judge the outcome in a fixed order: no usable answer, then the status, then
 * a broken transfer, then finish(), and only after that is the body used. offersContentByDigest
 * keeps no body and brings its own small handler.
 */
#include "sync/client.hpp"

#include "protocol/layout.hpp"
#include "sync/detail/body_decoder.hpp"
#include "protocol/statement.hpp"
#include "sync/http_client.hpp"
#include "util/text.hpp"

namespace velkar::sync {
namespace json = util::json;

namespace {

// Reads a whole metadata body (series list, manifest): decodes "br" and
// "gzip" (any letter case), keeps up to `errorExcerpt` raw bytes of a
// non-200 body for the error text.
class MetadataReader final : public ResponseHandler {
public:
    explicit MetadataReader(std::size_t errorExcerpt, std::size_t maxBody = kMaxMetadataBytes)
        : excerptLimit_(errorExcerpt), maxBody_(maxBody) {}

    // Has to run before onBody() and finish(), which use the decoder made here. A status other
    // than 200 leaves decoder_ empty, and an encoding other than "br" or "gzip" is passed through
    // undecoded.
    util::Status onHead(const ResponseHead& head) override {
        head_ = head;
        gotHead_ = true;
        if (head.status != 200) return {};
        auto kind = BodyDecoder::Kind::Identity;
        if (util::equalsIgnoreCaseAscii(head.contentEncoding, "br"))
            kind = BodyDecoder::Kind::Brotli;
        else if (util::equalsIgnoreCaseAscii(head.contentEncoding, "gzip"))
            kind = BodyDecoder::Kind::Gzip;
        decoder_.emplace(kind, [this](const char* d, std::size_t n) -> util::Status {
            // body_ never grows past maxBody_, so the subtraction can't wrap, while adding n to
            // the size could. With a limit of 1000 and 900 bytes held, 100 more fit and 101 fail
            // before anything is appended.
            if (n > maxBody_ - body_.size())
                return util::fail(maxBody_ >= (1u << 20)
                                      ? "body larger than " + std::to_string(maxBody_ >> 20) + " MiB once decoded"
                                      : "body larger than " + std::to_string(maxBody_) + " bytes");
            body_.append(d, n);
            return {};
        });
        return {};
    }

    util::Status onBody(const char* data, std::size_t n) override {
        if (head_.status != 200) {
            // With a limit of 512, chunks of 300 and 400 bytes give 300 and then 212 bytes. The
            // full excerpt then ends the transfer with an error, which is why the callers look at
            // the status before they report a failed request.
            std::size_t take = std::min(n, excerptLimit_ - excerpt_.size());
            excerpt_.append(data, take);
            // Enough for the error text: stop the transfer here.
            if (excerpt_.size() >= excerptLimit_) return util::fail("excerpt complete");
            return {};
        }
        if (auto st = decoder_->feed(data, n); !st) {
            decodeFailed_ = true;
            // The sink's size error comes through here too. By then the gzip header has been read,
            // so it counts as a body error.
            headerError_ = decoder_->inHeader();
            return st;
        }
        return {};
    }

    // Call it only after a 200, since decoder_ is empty otherwise. It catches a compressed body
    // that stops early although each chunk decoded without error.
    util::Status finish() {
        if (auto st = decoder_->finish(); !st) {
            decodeFailed_ = true;
            headerError_ = decoder_->inHeader();
            return st;
        }
        return {};
    }

    const ResponseHead& head() const { return head_; }
    const std::string& excerpt() const { return excerpt_; }
    std::string& body() { return body_; }
    bool gotHead() const { return gotHead_; }
    bool decodeFailed() const { return decodeFailed_; }
    bool headerError() const { return headerError_; }

private:
    std::size_t excerptLimit_;
    std::size_t maxBody_;
    ResponseHead head_;
    std::optional<BodyDecoder> decoder_;
    std::string body_;
    std::string excerpt_;
    bool gotHead_ = false;
    bool decodeFailed_ = false;
    bool headerError_ = false;
};

// An object gives all its keys first, then its values; an inner object's "name" string is added
// once by the lookup and again by the recursion. So {"a":"x","b":{"name":"n"}} yields a, b, x, n,
// name, n. Numbers, booleans and null add nothing themselves, though their keys are kept.
void collectInto(const json::value& v, std::vector<std::string>& out) {
    switch (v.kind()) {
        case json::kind::string: out.emplace_back(v.get_string()); break;
        case json::kind::array:
            for (const auto& e : v.get_array()) collectInto(e, out);
            break;
        case json::kind::object: {
            const auto& o = v.get_object();
            for (const auto& m : o) out.emplace_back(m.key());
            for (const auto& m : o) {
                const json::value& mv = m.value();
                if (mv.is_string()) {
                    out.emplace_back(mv.get_string());
                } else if (mv.is_object()) {
                    const auto& inner = mv.get_object();
                    if (auto it = inner.find("name"); it != inner.end() && it->value().is_string())
                        out.emplace_back(it->value().get_string());
                    collectInto(mv, out);
                } else if (mv.is_array()) {
                    collectInto(mv, out);
                }
            }
            break;
        }
        default: break;
    }
}

}  // namespace

std::vector<std::string> collectSeriesNames(const json::value& v) {
    std::vector<std::string> out;
    collectInto(v, out);
    return out;
}

util::Result<std::vector<std::string>> fetchSeriesList(const util::Context& ctx, const Engine& engine) {
    const std::string& baseURL = engine.baseURL();
    const std::string url = protocol::layout::seriesListURL(baseURL);

    MetadataReader reader(512);
    auto r = engine.metadataClient().get(ctx, url, kMetadataEncodings, reader);
    if (!r && (!reader.gotHead() || r.error().stage == HttpFailure::BuildRequest))
        return std::unexpected(r.error().err);
    if (reader.head().status != 200)
        return util::fail("server " + baseURL + ": " + reader.head().statusText + " \u2013 " + reader.excerpt());
    // With a 200 head, this is a transfer that broke off or a chunk that the decoder or the size
    // limit refused.
    if (!r) return std::unexpected(r.error().err);
    if (auto st = reader.finish(); !st) return std::unexpected(st.error());
    auto v = util::parseWhole(reader.body());
    if (!v) return std::unexpected(v.error());
    return collectSeriesNames(*v);
}

util::Result<std::string> fetchManifestBody(const util::Context& ctx, const Engine& engine, const std::string& url) {
    MetadataReader reader(2048);
    auto r = engine.metadataClient().get(ctx, url, kMetadataEncodings, reader);
    if (!r && r.error().stage == HttpFailure::BuildRequest)
        return util::fail(util::Error::wrap("http new request: ", r.error().err));
    // No head: the request itself failed; a cancellation counts as that too.
    if (!r && (!reader.gotHead() || (r.error().stage == HttpFailure::Transport && r.error().err.isContextEnd())))
        return util::fail(util::Error::wrap("http request failed: ", r.error().err));
    if (reader.head().status != 200)
        return util::fail("server returned " + reader.head().statusText + ": " + reader.excerpt());
    // finish() runs only after a complete transfer. A failed one keeps its own error, which says
    // more than the "unexpected EOF" finish() could give.
    util::Status st = r ? reader.finish() : util::Status(std::unexpected(r.error().err));
    if (!st) {
        // A gzip body without a single byte fails in finish() while still in the header and reads
        // "gzip new reader: EOF"; one cut off after its header reads "read body: unexpected EOF".
        if (reader.decodeFailed() && reader.headerError())
            return util::fail(util::Error::wrap("gzip new reader: ", st.error()));
        return util::fail(util::Error::wrap("read body: ", st.error()));
    }
    return std::move(reader.body());
}

util::Result<std::optional<std::string>> fetchStatement(const util::Context& ctx, const Engine& engine,
                                                        const std::string& url) {
    return fetchSmallFile(ctx, engine, url, protocol::kMaxStatementBytes);
}

util::Result<std::optional<std::string>> fetchSmallFile(const util::Context& ctx, const Engine& engine,
                                                        const std::string& url, std::size_t maxBytes) {
    MetadataReader reader(512, maxBytes);
    // Small: asked for as it is stored.
    auto r = engine.metadataClient().get(ctx, url, "identity", reader);
    // A cancellation is returned as such even when a head arrived, so a cancelled request is never
    // taken for a 404.
    if (!r && (!reader.gotHead() || r.error().stage == HttpFailure::BuildRequest || r.error().err.isContextEnd()))
        return std::unexpected(r.error().err);
    // Tested before r: a 404 page that fills the 512-byte excerpt makes r an error, yet still
    // means there is no file. An empty file with status 200 is different and returns an empty
    // string.
    if (reader.head().status == 404) return std::optional<std::string>();
    if (reader.head().status != 200)
        return util::fail("server returned " + reader.head().statusText + ": " + reader.excerpt());
    if (!r) return std::unexpected(r.error().err);
    if (auto st = reader.finish(); !st) return std::unexpected(st.error());
    return std::optional<std::string>(std::move(reader.body()));
}

bool offersContentByDigest(const util::Context& ctx, const Engine& engine) {
    struct EmptyAnswer final : ResponseHandler {
        long status = 0;
        bool bytes = false;
        util::Status onHead(const ResponseHead& head) override {
            status = head.status;
            return status == 200 ? util::Status{} : util::fail("no");
        }
        // The first byte settles the answer, so the rest of a page is not downloaded.
        util::Status onBody(const char*, std::size_t n) override {
            if (n == 0) return {};
            bytes = true;
            return util::fail("not empty");
        }
    } answer;
    const std::string url = protocol::layout::contentURL(engine.baseURL(), protocol::layout::kEmptyDigest);
    auto r = engine.metadataClient().get(ctx, url, "identity", answer);
    // r must have succeeded as well, because a transfer that broke off before its first byte would
    // also show 200 and no bytes. A cancelled request gives false too.
    return r.has_value() && answer.status == 200 && !answer.bytes;
}

}  // namespace velkar::sync
