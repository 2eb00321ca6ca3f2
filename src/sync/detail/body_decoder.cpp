/*
 * Turns the chunks of a response body into decoded bytes and passes them to the sink as they
 * appear, so the whole body is never held here. feed() takes chunks cut at any point, because the
 * zlib or Brotli state in Impl carries over from one call to the next. finish() produces no
 * output; it only tells whether the compressed stream reached its end. After an error, inHeader()
 * tells whether gzip decoding had got past its first header.
 */
#include "sync/detail/body_decoder.hpp"

#include <zlib.h>

#if VELKAR_HAVE_BROTLI
#include <brotli/decode.h>
#else
// Without a Brotli library no "br" is asked for; one sent anyway fails to decode.
struct BrotliDecoderState;
#endif

#include <memory>

namespace velkar::sync {

#if VELKAR_HAVE_BROTLI
const std::string_view kMetadataEncodings = "gzip, br";
#else
const std::string_view kMetadataEncodings = "gzip";
#endif

struct BodyDecoder::Impl {
    Kind kind;
    Sink sink;
    z_stream zs{};
    // zlib fills this in while inflate() runs and sets done to 1 once the header is complete. It
    // keeps a pointer to it, so the struct has to stay at one address as long as zs is in use.
    gz_header gzh{};
    bool zInit = false;
    bool memberEnded = false;  // the last gzip member is complete
    bool firstMember = true;   // no gzip member has ended yet
    bool anyInput = false;
    BrotliDecoderState* br = nullptr;
    // Decoded output; only compressed bodies need it, so a plain file body
    // (most downloads) neither allocates nor clears 64 KiB.
    static constexpr std::size_t kOut = 64 * 1024;
    std::unique_ptr<unsigned char[]> outBuf;
    // The buffer is left uninitialised, so only the bytes a decoder reports as produced may be
    // read from it.
    unsigned char* out() {
        if (!outBuf) outBuf = std::make_unique_for_overwrite<unsigned char[]>(kOut);
        return outBuf.get();
    }

    ~Impl() {
        if (zInit) inflateEnd(&zs);
#if VELKAR_HAVE_BROTLI
        if (br) BrotliDecoderDestroyInstance(br);
#endif
    }

    // Prepares zs for the first or the next gzip member. A reset keeps the allocated state and the
    // unread input, but drops the header request, so inflateGetHeader() has to follow each time.
    // gzh is cleared first, or done would still be 1 from the member before.
    util::Status startMember() {
        if (zInit) {
            if (inflateReset(&zs) != Z_OK) return util::fail("gzip: reset failed");
        } else {
            // 16 + MAX_WBITS: gzip wrapper only, as the Content-Encoding says.
            if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return util::fail("gzip: init failed");
            zInit = true;
        }
        gzh = gz_header{};
        inflateGetHeader(&zs, &gzh);
        memberEnded = false;
        return {};
    }

    // A chunk may hold the end of one member and the start of another. If 150 bytes hold members
    // of 100 and 50, the first inflate() round that reports the end leaves 50 unread, and the loop
    // starts a new member with them.
    util::Status feedGzip(const char* data, std::size_t n) {
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        zs.avail_in = static_cast<uInt>(n);
        while (zs.avail_in > 0) {
            // Data after a finished member is the next member (multistream).
            if (memberEnded)
                if (auto st = startMember(); !st) return st;
            zs.next_out = out();
            zs.avail_out = kOut;
            int rc = inflate(&zs, Z_NO_FLUSH);
            std::size_t produced = kOut - zs.avail_out;
            // Output goes to the sink before rc is looked at, so bytes decoded ahead of an error
            // are still delivered. It also has to happen before the next round overwrites the
            // buffer.
            if (produced)
                if (auto st = sink(reinterpret_cast<const char*>(out()), produced); !st) return st;
            if (rc == Z_STREAM_END) {
                memberEnded = true;
                firstMember = false;
                continue;
            }
            if (rc == Z_DATA_ERROR) {
                if (gzh.done != 1) return util::fail("gzip: invalid header");
                std::string_view msg = zs.msg ? zs.msg : "";
                if (msg.find("check") != std::string_view::npos || msg.find("length") != std::string_view::npos)
                    return util::fail("gzip: invalid checksum");
                return util::fail("flate: corrupt input (" + std::string(msg) + ")");
            }
            // Z_BUF_ERROR means no progress was possible and is not fatal; the next chunk resumes
            // from the same state.
            if (rc == Z_BUF_ERROR && produced == 0 && zs.avail_in == 0) break;
            if (rc != Z_OK && rc != Z_BUF_ERROR) return util::fail("gzip: decoder error " + std::to_string(rc));
        }
        return {};
    }

#if VELKAR_HAVE_BROTLI
    util::Status feedBrotli(const char* data, std::size_t n) {
        const uint8_t* in = reinterpret_cast<const uint8_t*>(data);
        std::size_t avail = n;
        while (true) {
            uint8_t* o = out();
            std::size_t availOut = kOut;
            auto rc = BrotliDecoderDecompressStream(br, &avail, &in, &availOut, &o, nullptr);
            std::size_t produced = kOut - availOut;
            if (produced)
                if (auto st = sink(reinterpret_cast<const char*>(out()), produced); !st) return st;
            if (rc == BROTLI_DECODER_RESULT_ERROR)
                return util::fail(std::string("brotli: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(br)));
            // Output can still be waiting when all input is taken, so the loop goes by the result
            // code and not by avail.
            if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
            if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
                // Unlike gzip, a Brotli body is a single stream here, and bytes after its end are
                // an error.
                if (avail > 0) return util::fail("brotli: excessive input");
                return {};
            }
            return {};  // needs more input
        }
    }
#else
    util::Status feedBrotli(const char*, std::size_t) { return util::fail("brotli: not supported"); }
#endif
};

BodyDecoder::BodyDecoder(Kind kind, Sink sink) : impl_(std::make_unique<Impl>()) {
    impl_->kind = kind;
    impl_->sink = std::move(sink);
#if VELKAR_HAVE_BROTLI
    // This gives null when memory runs out. A constructor can't return a Status, so feed() reports
    // it.
    if (kind == Kind::Brotli) impl_->br = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
#endif
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
BodyDecoder::~BodyDecoder() = default;

bool BodyDecoder::inHeader() const {
    // Bytes after a complete member are part of the body: a bad header there
    // is a body error, not a failure to start reading.
    return impl_->kind == Kind::Gzip && impl_->firstMember && (!impl_->zInit || impl_->gzh.done != 1);
}

util::Status BodyDecoder::feed(const char* data, std::size_t n) {
    // An empty chunk must not set anyInput, which lets finish() tell an empty gzip body ("EOF")
    // from one cut short ("unexpected EOF").
    if (n == 0) return {};
    impl_->anyInput = true;
    switch (impl_->kind) {
        case Kind::Identity: return impl_->sink(data, n);
        case Kind::Gzip:
            if (!impl_->zInit)
                if (auto st = impl_->startMember(); !st) return st;
            return impl_->feedGzip(data, n);
        case Kind::Brotli:
#if VELKAR_HAVE_BROTLI
            if (!impl_->br) return util::fail("brotli: out of memory");
#endif
            return impl_->feedBrotli(data, n);
    }
    return {};
}

util::Status BodyDecoder::finish() {
    switch (impl_->kind) {
        case Kind::Identity: return {};
        case Kind::Gzip:
            if (!impl_->anyInput) return util::fail("EOF");
            // Also fails when a first member was complete and a second one has only begun,
            // although the first one's output has already gone to the sink.
            if (!impl_->memberEnded) return util::fail("unexpected EOF");
            return {};
        case Kind::Brotli:
#if VELKAR_HAVE_BROTLI
            if (!impl_->br || !BrotliDecoderIsFinished(impl_->br)) return util::fail("unexpected EOF");
            return {};
#else
            return util::fail("brotli: not supported");
#endif
    }
    return {};
}

}  // namespace velkar::sync
