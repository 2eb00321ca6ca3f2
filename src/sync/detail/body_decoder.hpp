// Streaming decoders for response bodies by Content-Encoding.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "util/error.hpp"

namespace velkar::sync {

// The Accept-Encoding of series list and manifest requests: "gzip, br", or
// "gzip" where the build has no Brotli decoder.
extern const std::string_view kMetadataEncodings;

class BodyDecoder {
public:
    enum class Kind { Identity, Gzip, Brotli };
    using Sink = std::function<util::Status(const char*, std::size_t)>;

    BodyDecoder(Kind kind, Sink sink);
    ~BodyDecoder();
    BodyDecoder(const BodyDecoder&) = delete;
    BodyDecoder& operator=(const BodyDecoder&) = delete;

    // Decodes a chunk and passes the output on. Errors are the decoder's own
    // ("gzip: invalid header", ...) or the sink's.
    util::Status feed(const char* data, std::size_t n);
    // Ends the stream: a member cut short fails with "unexpected EOF".
    util::Status finish();

    // True until the first gzip member's header has been read (errors before
    // that point are header errors; later members belong to the body).
    bool inHeader() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velkar::sync
